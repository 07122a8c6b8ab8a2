// The built service's control socket, driven with the Open vSwitch client as an operator would.
// Runs as root: the default configuration file paths and the IDS dump file are fixed paths under
// /var; what a test puts there is removed or restored afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/channel_stat_names.h"
#include "dudi_version.h"
#include "support/appctl.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/pipeline_counter_names.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using dudi_test::AppctlResult;
using dudi_test::Json;
using dudi_test::keysOf;
using dudi_test::LogCapture;
using dudi_test::parseJson;

using dudi_test::Env;
using dudi_test::readFile;
using dudi_test::writeFile;

// Puts a fixed path back as it was: its old contents, or nothing (folders the test made
// included).
class Preserved {
 public:
  // Must be constructed before the test or the service touches the path, because what it finds now
  // is what the destructor restores.
  explicit Preserved(fs::path path) : path_(std::move(path)) {
    if (fs::exists(path_)) old_ = readFile(path_);
    // Walks up to the first folder that exists. With only /var/log present,
    // /var/log/qor-idps/filter_stats.txt records /var/log/qor-idps; when the parent exists,
    // nothing is recorded.
    for (fs::path p = path_.parent_path(); !p.empty() && !fs::exists(p); p = p.parent_path()) {
      createdDirs_.push_back(p);
    }
  }
  ~Preserved() {
    std::error_code ec;
    // This asks whether there was a file, not whether it had contents: an empty old file is
    // written back empty and not removed.
    if (old_) {
      writeFile(path_, *old_);
    } else {
      // The error_code overload reports a failure, such as a file that cannot be removed, without
      // throwing out of the destructor.
      fs::remove(path_, ec);
    }
    // remove_all also takes whatever else was put into these folders, which is acceptable only
    // because none of them existed before. The innermost folder comes first.
    for (const fs::path& dir : createdDirs_) fs::remove_all(dir, ec);
  }

 private:
  fs::path path_;
  std::optional<std::string> old_;
  std::vector<fs::path> createdDirs_;
};

// One qor-dudi process with its own control socket, log socket and stderr file.
class Service {
 public:
  // The log sink exists before the process is launched, so its path can be passed in the
  // environment and the first log lines have a receiver. The caller's variables are added after
  // the two sockets.
  explicit Service(const Env& env)
      : dir_(dudi_test::freshDirectory("qor-dudi-cli")),
        socket_((dir_ / "run" / "dudi.sock").string()),
        sink_(std::make_unique<LogCapture>()) {
    Env all = {{"QOR_LOG_SOCKET", sink_->path()}, {"QOR_DUDI_SOCKET", socket_}};
    all.insert(all.end(), env.begin(), env.end());
    process_ = dudi_test::Process(dudi_test::serviceLaunch(QOR_DUDI_BINARY, dir_, all));
  }
  ~Service() {
    // The order matters: the process may log while it stops and still uses its directory, so it
    // ends first, then the sink goes, then the files.
    process_.stop(SIGTERM);
    sink_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // True once the server thread has announced itself.
  bool waitUntilServing() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      // Lines that arrive before the announcement are read and dropped. The deadline is checked
      // between reads, so the wait can run past 30 seconds by the length of one read.
      std::string d = sink_->next(500);
      if (LogCapture::body(d) == "DUDI CLI server is running") {
        return true;
      }
    }
    return false;
  }

  // The logs can also hold lines that other threads of the service wrote during the command, so
  // the tests search them for a line and do not compare the whole list.
  struct Call {
    AppctlResult result;
    std::vector<std::string> logs;  // the datagrams the command caused
  };

  // The sink is read all the time: a full socket queue would block the service's logging, the
  // server thread's included. Log lines are sent before the reply, so once the client returns
  // they have all been queued.
  Call call(const std::vector<std::string>& command) {
    // Throws away what was logged before the command, so that a line left by an earlier call
    // cannot satisfy a check on this one.
    sink_->drain();
    Call c;
    c.result = dudi_test::appctl(socket_, command);
    c.logs = sink_->drain();
    return c;
  }
  // For checks on the reply text alone: the exit status, the error text and the log lines of the
  // command are dropped.
  std::string reply(const std::vector<std::string>& command) { return call(command).result.out; }

  const fs::path& dir() const { return dir_; }
  // Holds everything written since the service started, so in a shared service it includes the
  // output of earlier tests.
  std::string stderrText() const { return readFile(dir_ / "stderr.txt"); }

 private:
  // Members are initialised in this order and socket_ is built from dir_, so dir_ must stay ahead
  // of it.
  fs::path dir_;
  std::string socket_;
  std::unique_ptr<LogCapture> sink_;
  dudi_test::Process process_;
};

// Both conditions must hold for the same datagram: the body has to be equal in full, while the
// level is looked for as level="INFO" in the raw text.
bool logged(const std::vector<std::string>& logs, const std::string& level,
            const std::string& body) {
  return std::any_of(logs.begin(), logs.end(), [&](const std::string& d) {
    return LogCapture::body(d) == body && d.find("level=\"" + level + "\"") != std::string::npos;
  });
}

::testing::AssertionResult sortedObject(const Json& object) {
  // The parsed tree keeps members in the order of the reply, so this checks the order as sent.
  // Names compare byte by byte; an empty object passes, and so do equal neighbours.
  std::vector<std::string> keys = keysOf(object);
  if (std::is_sorted(keys.begin(), keys.end())) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "members not in ascending order";
}

// Order and repeated names are lost here, which is why the tests check the order separately with
// sortedObject.
std::set<std::string> keySet(const Json& object) {
  std::vector<std::string> keys = keysOf(object);
  return {keys.begin(), keys.end()};
}

// Numbers start at 0: indexed("pkt_consumer_thread_status_", 3, "") ends with
// pkt_consumer_thread_status_2.
std::vector<std::string> indexed(const std::string& prefix, int count, const std::string& suffix) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i) + suffix);
  return names;
}

// All tests of this suite talk to one process, so log levels and the loaded configuration carry
// over from test to test. A test that changes a level has to put it back, since others look for
// INFO lines.
class QorDudiCliTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new Service({});
    ASSERT_TRUE(service_->waitUntilServing());
  }
  static void TearDownTestSuite() {
    // Deleting the object stops the process and removes its directory; the pointer is static, so
    // nothing else would do it.
    delete service_;
    service_ = nullptr;
  }
  static Service* service_;
};
Service* QorDudiCliTest::service_ = nullptr;

TEST_F(QorDudiCliTest, SocketAndItsDirectoryAreForRootOnly) {
  struct stat dir {};
  struct stat sock {};
  ASSERT_EQ(0, stat((service_->dir() / "run").c_str(), &dir));
  ASSERT_EQ(0, stat((service_->dir() / "run" / "dudi.sock").c_str(), &sock));
  // The mask drops the file type but keeps the set-id and sticky bits, so a mode such as 01700
  // fails as well as 0750.
  EXPECT_EQ(0700u, dir.st_mode & 07777);
  EXPECT_TRUE(S_ISSOCK(sock.st_mode));
  EXPECT_EQ(0600u, sock.st_mode & 07777);
}

// One sequence, since every step depends on the thresholds the previous one left.
TEST_F(QorDudiCliTest, LogLevelsAndDebugMode) {
  struct Step {
    std::vector<std::string> command;
    std::string reply;
    std::string info;  // the INFO line it logs ("" when not checked)
  };
  // "off" and "WARN" are refused, yet their "setting log level" line is expected: the command logs
  // before it judges the value. debug/disable goes to info and not back to the trace level set
  // before debug/enable. The last step restores info for the tests that follow.
  const std::vector<Step> steps = {
      {{"get/loglevel"}, R"({"Logging level":"info"})", "CliServer: getting log level info"},
      {{"set/loglevel", "off"},
       R"({"Set log level":"failed"})",
       "CliServer: setting log level from info to off"},
      {{"set/loglevel", "WARN"},
       R"({"Set log level":"failed"})",
       "CliServer: setting log level from info to WARN"},
      {{"set/loglevel", "verbose"}, R"({"Set log level":"failed"})", ""},
      {{"get/loglevel"}, R"({"Logging level":"info"})", ""},
      {{"set/loglevel", "trace"},
       R"({"Set log level":"success"})",
       "CliServer: setting log level from info to trace"},
      {{"get/loglevel"}, R"({"Logging level":"trace"})", "CliServer: getting log level trace"},
      {{"debug/enable"}, R"({"result":"success"})", "CliServer: enabling debug."},
      {{"get/loglevel"}, R"({"Logging level":"debug"})", ""},
      {{"debug/disable"}, R"({"result":"success"})", "CliServer: disabling debug."},
      {{"get/loglevel"}, R"({"Logging level":"info"})", ""},
      {{"set/loglevel", "error"}, R"({"Set log level":"success"})", ""},
      {{"get/loglevel"}, R"({"Logging level":"error"})", ""},
      {{"set/loglevel", "info"}, R"({"Set log level":"success"})", ""},
  };
  for (const Step& s : steps) {
    // The last word tells the steps apart: the level for a set command, the command itself where
    // there is no argument.
    SCOPED_TRACE(s.command.back());
    Service::Call c = service_->call(s.command);
    // A refused level is still an answered command: the client exits with 0 and the failure shows
    // only in the reply text.
    EXPECT_EQ(0, c.result.status) << c.result.err;
    EXPECT_EQ(s.reply, c.result.out);
    if (!s.info.empty()) {
      EXPECT_TRUE(logged(c.logs, "INFO", s.info));
    }
  }
}

TEST_F(QorDudiCliTest, LibraryLogLevels) {
  const std::set<std::string> components = {
      "core",   "device", "filter",       "rule",   "connection", "attribute", "dns",
      "domain", "uuid",   "revalidation", "ids",    "journal",    "memory",    "handle",
      "hash",   "timer",  "stats",        "config", "ioctl"};
  // Returns the distinct levels over all components, so a set with one element shows that every
  // component has that level. On the way it checks the log line, the member order and the
  // component names.
  auto levelsOfAll = [&] {
    Service::Call c = service_->call({"get/libloglevel", "all"});
    EXPECT_TRUE(logged(c.logs, "INFO", "CliServer: getting tarnfwlib log level."));
    Json reply = parseJson(c.result.out);
    EXPECT_EQ(std::set<std::string>{"libLogLevel"}, keySet(reply));
    const Json& levels = reply.get_child("libLogLevel");
    EXPECT_TRUE(sortedObject(levels)) << c.result.out;
    EXPECT_EQ(components, keySet(levels));
    std::set<std::string> values;
    for (const auto& member : levels) values.insert(member.second.data());
    return values;
  };
  // Relies on no earlier change of these levels in the shared service. The test sets them all to
  // off again at its end, so it can run repeatedly on the same process.
  EXPECT_EQ(std::set<std::string>{"off"}, levelsOfAll());

  Service::Call set = service_->call({"set/libloglevel", "all", "verbose"});
  EXPECT_EQ(R"({"result":"success"})", set.result.out);
  EXPECT_TRUE(logged(set.logs, "INFO", "CliServer: setting tarnfwlib log level for all"));
  EXPECT_EQ(std::set<std::string>{"verbose"}, levelsOfAll());

  // Changing dns alone must leave the rest: core, asked two lines further down, still has the
  // verbose that was set for all.
  EXPECT_EQ(R"({"result":"success"})", service_->reply({"set/libloglevel", "dns", "trace"}));
  EXPECT_EQ(R"({"libLogLevel":{"dns":"trace"}})", service_->reply({"get/libloglevel", "dns"}));
  EXPECT_EQ(R"({"libLogLevel":{"core":"verbose"}})", service_->reply({"get/libloglevel", "core"}));

  // Replies are compared as raw text, spaces included. This one has a space on both sides of the
  // colon, unlike the success reply.
  const std::string unknown = R"({"result" : "unknown component"})";
  EXPECT_EQ(unknown, service_->reply({"get/libloglevel", "nosuch"}));
  EXPECT_EQ(unknown, service_->reply({"set/libloglevel", "nosuch", "debug"}));
  EXPECT_EQ(R"({"result":"valid lib log levels: off, debug, verbose, noise, trace"})",
            service_->reply({"set/libloglevel", "all", "loud"}));
  EXPECT_EQ(R"({"libLogLevel":{"dns":"trace"}})", service_->reply({"get/libloglevel", "dns"}))
      << "an invalid level changes nothing";

  EXPECT_EQ(R"({"result":"success"})", service_->reply({"set/libloglevel", "all", "off"}));
  EXPECT_EQ(std::set<std::string>{"off"}, levelsOfAll());
}

TEST_F(QorDudiCliTest, ArgumentCountsAndUsageTexts) {
  struct Case {
    std::vector<std::string> command;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"get/loglevel", "x"}, "\"get/loglevel\" command takes at most 0 arguments"},
      {{"set/loglevel"}, "\"set/loglevel\" command requires at least 1 arguments"},
      {{"set/libloglevel", "all"}, "\"set/libloglevel\" command requires at least 2 arguments"},
      {{"config/dump", "a", "b"}, "\"config/dump\" command takes at most 1 arguments"},
      {{"config/match"}, "\"config/match\" command requires at least 1 arguments"},
  };
  for (const Case& c : cases) {
    AppctlResult r = service_->call(c.command).result;
    // Status 2 with the message on the error output marks a command rejected for its argument
    // count, in contrast to a refused value, which gives status 0 and a normal reply.
    EXPECT_EQ(2, r.status) << c.command[0];
    EXPECT_NE(std::string::npos, r.err.find(c.error)) << r.err;
  }

  std::string list = service_->reply({"list-commands"});
  const std::vector<std::pair<std::string, std::string>> usages = {
      {"get/loglevel", ""},
      {"set/loglevel", "<fatal|error|warn|info|debug|trace|off>"},
      {"get/libloglevel", "<COMPONENT|all>"},
      {"set/libloglevel", "<COMPONENT|all> <debug|verbose|noise|trace|off>"},
      {"debug/enable", ""},
      {"debug/disable", ""},
      {"get/stats", ""},
      {"get/idsfilterstats", "<filter-name>"},
      {"dump/idsfilterstats", ""},
      {"test/threads", ""},
      {"config/dump", "[full file name]"},
      {"config/load", "[full file name]"},
      {"config/match", "<fqdn pattern>"},
      {"get/version", ""},
  };
  std::istringstream lines(list);
  std::map<std::string, std::string> listed;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name;
    // The first word is the command and the rest is its usage. The heading line is split in the
    // same way and ends up under "The", which does no harm because only the names in usages are
    // looked up.
    words >> name;
    std::string usage;
    // std::ws skips the padding between the columns. For a command without a usage the line is
    // already used up, getline reads nothing and usage stays empty, as the table expects.
    std::getline(words >> std::ws, usage);
    listed[name] = usage;
  }
  for (const auto& [name, usage] : usages) {
    // Fatal and placed before the lookup, since listed[name] would add an empty entry for a
    // missing command and match those with an empty usage.
    ASSERT_TRUE(listed.count(name)) << name << " not in\n" << list;
    EXPECT_EQ(usage, listed[name]) << name;
  }
}

TEST_F(QorDudiCliTest, StatisticsNameEveryCounter) {
  const std::set<std::string> producer = distdpi::testing_support::pipelineCounterNames();
  std::set<std::string> user;
  std::set<std::string> oversubscription;
  // Sorts each channel counter into the group under which get/stats must report it, using the same
  // name table and the same test as the control code.
  for (int i = 0; i < SLG_USER_STATS_COUNT; ++i) {
    (DpiCLI::isOversubscriptionStat(i) ? oversubscription : user)
        .insert(DpiCLI::kChannelStatNames[i]);
  }
  // A set keeps a repeated name once, so these sizes also fail when two counters of one group
  // share a name.
  ASSERT_EQ(user.size(), 16u) << "the channel's names are distinct";
  ASSERT_EQ(oversubscription.size(), 8u);
  // Counters of the packet path that stay 0 while no packet arrived.
  const std::vector<std::string> zeroWhileIdle = {"packets_in", "dp_packets_out",
                                                  "dpi_engine_queue[0]", "flows_expired_last"};

  // The second round shows that asking once does not change the names, their order or the idle
  // counters.
  for (int round = 0; round < 2; ++round) {
    Service::Call c = service_->call({"get/stats"});
    ASSERT_EQ(0, c.result.status) << c.result.err;
    EXPECT_TRUE(logged(c.logs, "INFO", "CliServer: getting dudi stats."));
    Json reply = parseJson(c.result.out);
    EXPECT_TRUE(sortedObject(reply));
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping and
    // would split the macro's arguments at the commas inside them.
    EXPECT_EQ((std::set<std::string>{"oversubscription statistics", "producer statistics",
                                     "slipgateuser statistics"}),
              keySet(reply));
    const std::vector<std::pair<std::string, const std::set<std::string>*>> groups = {
        {"producer statistics", &producer},
        {"slipgateuser statistics", &user},
        {"oversubscription statistics", &oversubscription}};
    for (const auto& [group, names] : groups) {
      const Json& members = reply.get_child(group);
      EXPECT_TRUE(sortedObject(members)) << group;
      EXPECT_EQ(*names, keySet(members)) << group;
      for (const auto& member : members) {
        const std::string& v = member.second.data();
        // Digits only, so a sign or a decimal point fails. The check for an empty text is separate
        // because all_of is true for one.
        EXPECT_TRUE(!v.empty() && std::all_of(v.begin(), v.end(), ::isdigit))
            << member.first << " = " << v;
      }
    }
    for (const std::string& name : zeroWhileIdle) {
      EXPECT_EQ("0", reply.get_child("producer statistics").find(name)->second.data()) << name;
    }
  }
}

TEST_F(QorDudiCliTest, IdsFilterStatisticsOfNoFilter) {
  // An empty argument satisfies the argument count, so the command itself has to refuse it.
  Service::Call empty = service_->call({"get/idsfilterstats", ""});
  EXPECT_EQ(R"({"result" : "invalid input, please specify a filter name"})", empty.result.out);
  EXPECT_TRUE(
      logged(empty.logs, "WARNING", "GetIdsFilterStats: argv Invalid input, filter name empty"));
  // The "getting idps stats" line must not appear: an empty name is refused before the request is
  // announced.
  for (const std::string& d : empty.logs)
    EXPECT_EQ(std::string::npos, d.find("level=\"INFO\"")) << d;

  // A name that is not empty passes the first check, so here the INFO line comes as well as the
  // warning of the failed lookup.
  Service::Call unknown = service_->call({"get/idsfilterstats", "no-such-filter"});
  EXPECT_EQ(R"({"result":"failed to get stats for the specified filter"})", unknown.result.out);
  EXPECT_TRUE(
      logged(unknown.logs, "INFO", "CliServer: getting idps stats for filter: no-such-filter"));
  EXPECT_TRUE(
      logged(unknown.logs, "WARNING",
             "GetIdsFilterStats: Unable to get ids filter stats for filter no-such-filter"));
}

TEST_F(QorDudiCliTest, IdsDumpFileWithoutIdsFilters) {
  const std::string path = "/var/log/qor-idps/filter_stats.txt";
  // Taken before the command writes the file, and held in an object so that the path is also
  // restored when an assertion leaves the test early.
  Preserved keep(path);
  Service::Call c = service_->call({"dump/idsfilterstats"});
  EXPECT_EQ(
      R"({"result":"Successfully dumped ids filter stats at /var/log/qor-idps/filter_stats.txt"})",
      c.result.out);
  EXPECT_TRUE(logged(c.logs, "INFO", "CliServer: dumping idps stats to: " + path));
  // Checked apart from the contents: without any filter the command must still create the file,
  // and an empty text alone would not prove that.
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ("", readFile(path));
}

// About 8 seconds: the statistics object pauses 2 seconds after probing each component.
TEST_F(QorDudiCliTest, ThreadTestOnIdleService) {
  Service::Call c = service_->call({"test/threads"});
  ASSERT_EQ(0, c.result.status) << c.result.err;
  EXPECT_TRUE(logged(c.logs, "INFO", "CliServer: testing threads."));
  Json reply = parseJson(c.result.out);
  EXPECT_TRUE(sortedObject(reply));
  // Every thread is alive: the data path update thread too, which the packet channel's update
  // loop calls at least every millisecond also while no packet comes.
  std::vector<std::string> running = indexed("dpi_engine_thread_status_", 6, "");
  // With the six engine threads, the three update threads and the cleanup thread this makes 13
  // names.
  for (const std::string& n : indexed("pkt_consumer_thread_status_", 3, "")) running.push_back(n);
  for (const std::string& n : indexed("dp_update_thread_status_", 3, "")) running.push_back(n);
  running.emplace_back("flow_table_cleanup_thread_status");
  std::set<std::string> names(running.begin(), running.end());
  // Equality of the sets fails for a missing thread and also for one that is reported but not
  // listed here.
  EXPECT_EQ(names, keySet(reply)) << c.result.out;
  for (const std::string& n : running) EXPECT_EQ("RUNNING", reply.get<std::string>(n)) << n;
}

// Writes the configuration file format: one block per expression, with its UUID lines in inner
// braces. An entry with two UUIDs gives one EXPRESSION line and two UUID lines; an empty list
// gives only the outer braces.
std::string configText(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& entries) {
  std::string text = "{\n";
  for (const auto& [expression, uuids] : entries) {
    text += "\t{\n\t\tEXPRESSION: " + expression + "\n\t\t{\n";
    for (const std::string& u : uuids) text += "\t\t\tUUID: " + u + "\n";
    text += "\t\t}\n\t}\n";
  }
  return text + "}\n";
}

TEST_F(QorDudiCliTest, ConfigurationFileLoadMatchAndDump) {
  const std::string a = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
  const std::string b = "11111111-2222-3333-4444-555555555555";
  const std::string c = "ffffffff-0000-1111-2222-333333333333";
  const std::string given = (service_->dir() / "given.dat").string();
  // The file receives www\.example\.com with single backslashes, which make the dots literal in
  // the pattern. The second expression has two UUIDs, to cover a match with several results.
  writeFile(given, configText({{"www\\.example\\.com", {a}}, {"mail\\.example\\.org", {b, c}}}));

  Service::Call load = service_->call({"config/load", given});
  // The path goes between the raw string, which ends just before it, and the closing quote and
  // brace, so the whole reply is compared.
  EXPECT_EQ(R"({"result":"loaded new config from )" + given + "\"}", load.result.out);
  EXPECT_TRUE(logged(load.logs, "INFO", "CliServer: loading new config."));

  Service::Call match = service_->call({"config/match", "www.example.com"});
  EXPECT_EQ(R"({"match result":[")" + a + "\"]}", match.result.out);
  EXPECT_TRUE(logged(match.logs, "INFO", "CliServer: matching fqdn pattern."));
  // The order of the two UUIDs is not part of the expectation, so they are compared as a set.
  Json two = parseJson(service_->reply({"config/match", "mail.example.org"}));
  std::set<std::string> matched;
  for (const auto& e : two.get_child("match result")) matched.insert(e.second.data());
  EXPECT_EQ((std::set<std::string>{b, c}), matched);
  // Without a match the member holds a text and not an empty array, so a reader of this reply has
  // to expect both forms.
  EXPECT_EQ(R"({"match result":"no matching UUIDs found"})",
            service_->reply({"config/match", "www.example.net"}));

  const std::string dumped = (service_->dir() / "given.dump").string();
  Service::Call dump = service_->call({"config/dump", dumped});
  EXPECT_EQ(R"({"result":"config written to )" + dumped + "\"}", dump.result.out);
  EXPECT_TRUE(logged(dump.logs, "INFO", "CliServer: dumping config."));
  // Only the expression and its UUID are searched for, so the layout of the dump may differ from
  // the file that was loaded.
  std::string text = readFile(dumped);
  EXPECT_NE(std::string::npos, text.find("EXPRESSION: www\\.example\\.com")) << text;
  EXPECT_NE(std::string::npos, text.find("UUID: " + a)) << text;

  EXPECT_EQ(R"({"result":"failed"})",
            service_->reply({"config/load", (service_->dir() / "missing.dat").string()}));
  const std::string broken = (service_->dir() / "broken.dat").string();
  // Opens its blocks like a valid file but has no EXPRESSION line and no closing braces, so the
  // load fails on the contents and not on opening the file.
  writeFile(broken, "{\n{\nno expression here\n");
  EXPECT_EQ(R"({"result":"failed"})", service_->reply({"config/load", broken}));
  EXPECT_EQ(R"({"match result":[")" + a + "\"]}",
            service_->reply({"config/match", "www.example.com"}))
      << "a failed load keeps the active configuration";

  {
    // Without an argument config/load reads this fixed path. The inner scope restores it as soon
    // as the two checks are done; the service keeps the loaded configuration in memory.
    const std::string defaultLoad = "/var/run/qor-dudi-config.dat";
    Preserved keep(defaultLoad);
    const std::string d = "12345678-9abc-def0-1234-56789abcdef0";
    writeFile(defaultLoad, configText({{"default\\.example\\.net", {d}}}));
    EXPECT_EQ(R"({"result":"loaded new config from /var/run/qor-dudi-config.dat"})",
              service_->reply({"config/load"}));
    EXPECT_EQ(R"({"match result":[")" + d + "\"]}",
              service_->reply({"config/match", "default.example.net"}));
  }
  {
    const std::string defaultDump = "/var/run/qor-dudi-config.dump";
    Preserved keep(defaultDump);
    EXPECT_EQ(R"({"result":"config written to /var/run/qor-dudi-config.dump"})",
              service_->reply({"config/dump"}));
    // The dump must show the configuration loaded in the block above, so these two blocks cannot
    // change places.
    EXPECT_NE(std::string::npos, readFile(defaultDump).find("EXPRESSION: default\\.example\\.net"));
  }
}

// The socket also carries the Open vSwitch library's own commands; the README describes each.
TEST_F(QorDudiCliTest, LibraryCommandsAreTheDocumentedOnes) {
  const std::set<std::string> service = {
      "get/loglevel",  "set/loglevel", "get/libloglevel",    "set/libloglevel",     "debug/enable",
      "debug/disable", "get/stats",    "get/idsfilterstats", "dump/idsfilterstats", "test/threads",
      "config/dump",   "config/load",  "config/match",       "get/version"};
  const std::set<std::string> library = {"list-commands", "version", "coverage/show",
                                         "coverage/read-counter"};
  std::istringstream lines(service_->reply({"list-commands"}));
  std::set<std::string> listed;
  std::string line;
  // Read and dropped before the loop, since its first word would otherwise count as a command and
  // break the comparison of the whole set.
  std::getline(lines, line);  // "The available commands are:"
  for (; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name;
    // A blank line yields no word and is skipped.
    if (words >> name) listed.insert(name);
  }
  std::set<std::string> expected = service;
  expected.insert(library.begin(), library.end());
  // Exact in both directions: a command that is added or removed fails here until the lists above,
  // and the documentation they stand for, follow.
  EXPECT_EQ(expected, listed);
}

// The library's "version" command names the program and its version.
TEST_F(QorDudiCliTest, LibraryVersionCommandNamesTheService) {
  AppctlResult r = service_->call({"version"}).result;
  EXPECT_EQ(0, r.status);
  // rfind with position 0 tests for a prefix: it returns 0 when the text begins with the name,
  // version and line end, and npos otherwise.
  EXPECT_EQ(0u, r.out.rfind(std::string("qor-dudi ") + DUDI_VERSION + "\n", 0)) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Open vSwitch Library ")) << r.out;
}

TEST_F(QorDudiCliTest, Version) {
  Service::Call c = service_->call({"get/version"});
  EXPECT_TRUE(logged(c.logs, "INFO", "CliServer: getting version."));
  Json reply = parseJson(c.result.out);
  EXPECT_EQ((std::set<std::string>{"Core Engine", "Name", "Protocol Bundle"}), keySet(reply));
  EXPECT_EQ("qmdpi", reply.get<std::string>("Name"));
  // The two version texts must be present but are not fixed here, so another engine or bundle
  // version does not break the test.
  EXPECT_FALSE(reply.get<std::string>("Core Engine").empty());
  EXPECT_FALSE(reply.get<std::string>("Protocol Bundle").empty());
}

// The unixctl library's own diagnostics (its vlog lines) must not reach the service's stderr,
// even after connections that end without a request.
TEST_F(QorDudiCliTest, LibraryDiagnosticsStayOffStderr) {
  AppctlResult bad = service_->call({"no/such/command"}).result;
  EXPECT_EQ(2, bad.status);
  EXPECT_NE(std::string::npos, bad.err.find("is not a valid command")) << bad.err;
  // The library's lines carry the module name between bars. "|stream" has no closing bar, so
  // longer module names that begin with it are caught too.
  std::string err = service_->stderrText();
  EXPECT_EQ(std::string::npos, err.find("|unixctl|")) << err;
  EXPECT_EQ(std::string::npos, err.find("|jsonrpc|")) << err;
  EXPECT_EQ(std::string::npos, err.find("|stream")) << err;
}

// A replay on an IDS filter, slow enough that the channel is still open while the test asks.
class QorDudiCliIdsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string capture = std::string(DUDI_FIXTURES) + "/captures/dns_udp_tcp.pcap";
    // The same capture is listed three times to make the replay last longer, and realtime keeps
    // its recorded pace. The filter name set here is the one the test asks for.
    service_ = new Service({{"SLIPGATE_SOURCE", "pcap:" + capture + "," + capture + "," + capture},
                            {"SLIPGATE_REPLAY", "realtime"},
                            {"SLIPGATE_IDS", "1"},
                            {"SLIPGATE_FILTER", "ids-test"}});
    ASSERT_TRUE(service_->waitUntilServing());
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static Service* service_;
};
Service* QorDudiCliIdsTest::service_ = nullptr;

TEST_F(QorDudiCliIdsTest, KnownFilterStatisticsAndDump) {
  Service::Call c = service_->call({"get/idsfilterstats", "ids-test"});
  ASSERT_EQ(0, c.result.status) << c.result.err;
  EXPECT_TRUE(logged(c.logs, "INFO", "CliServer: getting idps stats for filter: ids-test"));
  Json reply = parseJson(c.result.out);
  EXPECT_TRUE(sortedObject(reply));
  // Exactly these five members: another counter in the reply fails the test as much as a missing
  // one.
  EXPECT_EQ((std::set<std::string>{"filter_name", "oversub_bypass", "oversub_drop", "pkts_ids_in",
                                   "pkts_ids_out"}),
            keySet(reply))
      << c.result.out;
  EXPECT_EQ("ids-test", reply.get<std::string>("filter_name"));
  EXPECT_NE(std::string::npos, c.result.out.find("\"pkts_ids_in\":")) << "an integer, not a text";

  const std::string path = "/var/log/qor-idps/filter_stats.txt";
  Preserved keep(path);
  EXPECT_EQ(
      R"({"result":"Successfully dumped ids filter stats at /var/log/qor-idps/filter_stats.txt"})",
      service_->reply({"dump/idsfilterstats"}));
  // The dump holds "name: value" lines and not JSON. No value is compared for the packet counter,
  // since packets may still arrive while the test runs.
  std::string text = readFile(path);
  EXPECT_NE(std::string::npos, text.find("filter_name: ids-test")) << text;
  EXPECT_NE(std::string::npos, text.find("pkts_ids_in: ")) << text;
}

}  // namespace
