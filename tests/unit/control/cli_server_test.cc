// The control server in the test's own process: replies without a service and with the
// service's real statistics object and DPI engine, argument counts, the socket's access rights, a
// failing command, and the end of the server thread.

#include "control/cli_server.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.h"
#include "control/channel_stat_names.h"
#include "control/dudi_stats.h"
#include "distdpi/service_view.h"
#include "dpi/dpi_engine.h"
#include "packet/data_path_update.h"
#include "packet/flow_table.h"
#include "packet/packet_handler.h"
#include "support/appctl.h"
#include "support/fake_connector.h"
#include "support/log_capture.h"
#include "support/pipeline_counter_names.h"
#include "tarnfw/tarnfw.h"
#include "tarnfw/tarnfw_testing.h"

namespace {

namespace fs = std::filesystem;
using DpiCLI::CliServer;
using dudi_test::appctl;
using dudi_test::Json;
using dudi_test::keysOf;
using dudi_test::LogCapture;
using dudi_test::parseJson;

// Also passed as a group id by the tests that need a group which is neither root's nor the
// configured one.
constexpr uid_t kNobody = 65534;

// The body has to match as a whole, not in part, and the same line has to carry the level:
// "WARNING" is looked up as level="WARNING", quotes included.
bool logged(const std::vector<std::string>& logs, const std::string& level,
            const std::string& body) {
  return std::any_of(logs.begin(), logs.end(), [&](const std::string& d) {
    return LogCapture::body(d) == body && d.find("level=\"" + level + "\"") != std::string::npos;
  });
}

// Connects to `socket` from a child process running as nobody, in group `gid`; returns the
// connect errno (0 on success).
int connectAsNobody(const std::string& socket, gid_t gid) {
  // A child does the switch because a process that has given up root cannot take it back, and the
  // later checks and the cleanup still need it.
  pid_t pid = fork();
  if (pid == 0) {
    // Groups go first and the user last: after setuid the child would have no right to change its
    // groups. Clearing the supplementary groups keeps those of root from opening the socket. 100
    // marks a failed switch, so it is not taken for 0 or EACCES.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(kNobody) != 0) _exit(100);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed structure and the byte left free keep the path terminated.
    strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // _exit leaves out the exit handlers and the buffered output that the child copied from the
    // test process. An exit status holds 8 bits, enough for errno values such as EACCES (13).
    _exit(rc == 0 ? 0 : errno);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which is neither success nor an errno.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// SetUp() prepares the folder and the environment but does not start the server, so a test can
// still change the variables before it calls start(). The server object comes from instance() and
// is not owned here, so TearDown() has to leave it stopped for the next test.
class CliServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folders.
    dir_ = fs::path(::testing::TempDir()) / ("cli-server-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // "run" is not created here: the server has to make it, and the access tests check the mode it
    // gets.
    socket_ = (dir_ / "run" / "dudi.sock").string();
    setenv("QOR_DUDI_SOCKET", socket_.c_str(), 1);
    // A group inherited from the caller's environment would change the modes the tests expect.
    unsetenv("QOR_DUDI_SOCKET_GROUP");
    cli_ = CliServer::instance();
    ASSERT_NE(nullptr, cli_);
    cli_->setWakeOnStopForTesting(true);
  }
  void TearDown() override {
    // The thread is stopped and joined before the variables and the folder it works with are taken
    // away. Some tests have called stop() already or never got a socket, so both calls have to
    // bear being made again.
    cli_->stop();
    cli_->joinForTesting();
    sink_.drain();
    unsetenv("QOR_DUDI_SOCKET");
    unsetenv("QOR_DUDI_SOCKET_GROUP");
    fs::remove_all(dir_);
  }

  // The lines logged so far since the last call.
  std::vector<std::string> logs() {
    std::vector<std::string> all = sink_.drain();
    // The copy lets waitForLog() find lines that an earlier call has already taken out of the
    // sink.
    seen_.insert(seen_.end(), all.begin(), all.end());
    return all;
  }
  // Polls every 10 ms for at most 5 seconds. It searches everything seen in this test, so a line
  // from an earlier start() also counts, and it does not look at the level.
  bool waitForLog(const std::string& body) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      logs();
      for (const std::string& d : seen_) {
        if (LogCapture::body(d) == body) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Tests wait for this before they look at the socket, rather than rely on start() having
  // returned.
  bool serving() { return waitForLog("DUDI CLI server is running"); }

  // Fixture members are built before SetUp() runs, so the capture is in place before the server is
  // started.
  LogCapture sink_;
  fs::path dir_;
  std::string socket_;
  CliServer* cli_ = nullptr;
  std::vector<std::string> seen_;
};

TEST_F(CliServerTest, RepliesWithoutService) {
  // With a null service the handlers report the failure in the reply text and r.error stays false.
  // execute() is called directly, without the socket, and replies are compared byte for byte,
  // spacing included.
  cli_->start(nullptr);
  struct Case {
    std::vector<std::string> argv;
    std::string reply;
  };
  // argv[0] is the command and the rest are its arguments. For "get/idsfilterstats" a real name
  // gets as far as the missing service, while an empty name is refused as input.
  const std::vector<Case> cases = {
      {{"debug/enable"}, R"({"result":"failed"})"},
      {{"debug/disable"}, R"({"result":"failed"})"},
      {{"get/stats"}, R"({"result":"failed"})"},
      {{"get/idsfilterstats", "ids-test"},
       R"({"result":"failed to get stats for the specified filter"})"},
      {{"dump/idsfilterstats"},
       R"({"result":"Failed to dump ids filter stats at /var/log/qor-idps/filter_stats.txt"})"},
      {{"test/threads"}, "{}"},
      {{"config/dump"}, R"({"result":"failed"})"},
      {{"config/dump", (dir_ / "x.dump").string()}, R"({"result":"failed"})"},
      {{"config/load"}, R"({"result":"failed"})"},
      {{"config/match", "www.example.com"}, R"({"result":"failed"})"},
      {{"get/version"}, R"({"unknown":"failed"})"},
      // These need no service.
      {{"get/idsfilterstats", ""}, R"({"result" : "invalid input, please specify a filter name"})"},
      {{"get/libloglevel", "nosuch"}, R"({"result" : "unknown component"})"},
      {{"set/libloglevel", "all", "loud"},
       R"({"result":"valid lib log levels: off, debug, verbose, noise, trace"})"},
  };
  // Read instead of assumed, because the level belongs to the whole process and not to this
  // fixture.
  int before = _dudiLogLevel.load();
  for (const Case& c : cases) {
    CliServer::Reply r = cli_->execute(c.argv);
    EXPECT_FALSE(r.error) << c.argv[0];
    EXPECT_EQ(c.reply, r.text) << c.argv[0];
  }
  EXPECT_EQ(before, _dudiLogLevel.load()) << "a failed debug switch leaves the thresholds";
  EXPECT_FALSE(fs::exists(dir_ / "x.dump"));
  std::vector<std::string> lines = logs();
  EXPECT_TRUE(logged(lines, "WARNING",
                     "DumpIdsFilterStats: Unable to dump ids filter stats at path "
                     "/var/log/qor-idps/filter_stats.txt"));
}

TEST_F(CliServerTest, ArgumentCountsAreCheckedBeforeHandlers) {
  cli_->start(nullptr);
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  // The count leaves out the command name: "config/load" with "a" and "b" is 2 arguments against a
  // limit of 1. Had that command reached its handler, the missing service would have given a
  // "failed" reply with r.error false, as in RepliesWithoutService.
  const std::vector<Case> cases = {
      {{"set/loglevel"}, "\"set/loglevel\" command requires at least 1 arguments"},
      {{"get/version", "x"}, "\"get/version\" command takes at most 0 arguments"},
      {{"config/load", "a", "b"}, "\"config/load\" command takes at most 1 arguments"},
      {{"no/such"}, "\"no/such\" is not a valid command"},
  };
  for (const Case& c : cases) {
    CliServer::Reply r = cli_->execute(c.argv);
    EXPECT_TRUE(r.error) << c.argv[0];
    EXPECT_EQ(c.error, r.text);
  }
}

// Both thresholds follow "set/loglevel"; names outside the table, upper case and "off" leave them.
TEST_F(CliServerTest, SetLogLevelChangesBothThresholds) {
  cli_->start(nullptr);
  struct Case {
    std::string name;
    bool set;
    int level;  // both thresholds afterwards
  };
  // The order matters, since each case starts from the levels the one before left: "trace" sets 6
  // and the four refused names after it must still show 6. "info" comes last and leaves 4; the
  // base fixture does not reset the levels, and other tests expect "info" from "get/loglevel".
  const std::vector<Case> cases = {
      {"trace", true, 6}, {"off", false, 6},  {"WARN", false, 6}, {"verbose", false, 6},
      {"", false, 6},     {"fatal", true, 1}, {"warn", true, 3},  {"info", true, 4},
  };
  for (const Case& c : cases) {
    CliServer::Reply r = cli_->execute({"set/loglevel", c.name});
    EXPECT_EQ(c.set ? R"({"Set log level":"success"})" : R"({"Set log level":"failed"})", r.text)
        << c.name;
    EXPECT_EQ(c.level, _dudiLogLevel.load()) << c.name;
    EXPECT_EQ(c.level, qor::Logger::logLevel.load()) << c.name;
  }
}

// A component whose level cannot be read is left out of "all"; asked for alone, it is reported
// with the level value it started with (0, "off") and a warning.
TEST_F(CliServerTest, LibraryLevelReadFailures) {
  cli_->start(nullptr);
  ASSERT_EQ(R"({"result":"success"})", cli_->execute({"set/libloglevel", "all", "noise"}).text);
  for (uint32_t c = 0; c < TARNFW_COMPONENT_COUNT; ++c) {
    // Starts at a value the test does not expect, so a call that reports success without writing
    // the level is noticed. "noise" is 3, counting off, debug, verbose, noise from 0.
    uint32_t level = 99;
    ASSERT_EQ(0, FW_GetLibVerboseLevel(c, &level));
    EXPECT_EQ(3u, level) << c;
  }
  // One read is made to fail. It hits "core", which drops out of the reply, while "device" is read
  // as usual and still shows "noise".
  tarnfw::testing::failNext(tarnfw::testing::Call::GetLibVerboseLevel, 1, -1);
  std::string all = cli_->execute({"get/libloglevel", "all"}).text;
  EXPECT_EQ(std::string::npos, all.find("\"core\"")) << all;
  EXPECT_NE(std::string::npos, all.find("\"device\":\"noise\"")) << all;

  // Empties the log so that the warning checked below can only come from the next command.
  logs();
  tarnfw::testing::failNext(tarnfw::testing::Call::GetLibVerboseLevel, 1, -1);
  // The level was set to "noise" above, so "off" shows that the reply carries the starting value
  // and not the level in force. The component name is accepted in upper case and answered in lower
  // case.
  EXPECT_EQ(R"({"libLogLevel":{"dns":"off"}})", cli_->execute({"get/libloglevel", "DNS"}).text);
  EXPECT_TRUE(logged(logs(), "WARNING", "Unable to get tarnfwlib component (6) log level."));
  // TearDown() does not undo the library levels set above, so the test does it here.
  EXPECT_EQ(R"({"result":"success"})", cli_->execute({"set/libloglevel", "all", "off"}).text);
}

// A handler that throws is logged and answered with an error; the server goes on serving.
TEST_F(CliServerTest, FailingCommandIsLoggedAndServerGoesOn) {
  // The handler gets the arguments without the command name, so args[0] is "std" or "other". The
  // command is registered before start(), ahead of the first request.
  CliServer::registerCommandForTesting("test/throw", 1, 1,
                                       [](const std::vector<std::string>& args) -> std::string {
                                         if (args[0] == "std") throw std::runtime_error("broken");
                                         // An int is not a std::exception, so only a catch-all can
                                         // stop it.
                                         throw 42;
                                       });
  cli_->start(nullptr);
  ASSERT_TRUE(serving());
  for (const char* kind : {"std", "other"}) {
    // Without this, the second round could find the first round's error line.
    logs();
    // Sent through the socket and not with execute(), so the exception has to be stopped inside
    // the running server.
    dudi_test::AppctlResult r = appctl(socket_, {"test/throw", kind});
    EXPECT_EQ(2, r.status) << kind;
    EXPECT_NE(std::string::npos, r.err.find("failed to process command")) << r.err;
    std::vector<std::string> lines = logs();
    EXPECT_TRUE(logged(lines, "ERROR", "failed to process command")) << kind;
    for (const std::string& d : lines) {
      if (LogCapture::body(d) == "failed to process command") {
        EXPECT_NE(std::string::npos, d.find("DUDI001"));
      }
    }
    // A good answer to the next command shows that the server outlived the exception. "info"
    // relies on the level that earlier tests left behind.
    dudi_test::AppctlResult next = appctl(socket_, {"get/loglevel"});
    EXPECT_EQ(0, next.status);
    EXPECT_EQ(R"({"Logging level":"info"})", next.out);
  }
}

TEST_F(CliServerTest, SocketIsForRootOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  cli_->start(nullptr);
  ASSERT_TRUE(serving());
  struct stat dir {};
  struct stat sock {};
  ASSERT_EQ(0, stat((dir_ / "run").c_str(), &dir));
  ASSERT_EQ(0, stat(socket_.c_str(), &sock));
  // 07777 keeps the set-id and sticky bits in the comparison, so none of them may be set either.
  EXPECT_EQ(0700u, dir.st_mode & 07777);
  EXPECT_EQ(0600u, sock.st_mode & 07777);
  EXPECT_EQ(EACCES, connectAsNobody(socket_, kNobody));
}

TEST_F(CliServerTest, ConfiguredGroupMayConnect) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  struct group* daemon = getgrnam("daemon");
  ASSERT_NE(nullptr, daemon);
  // Copied at once: getgrnam() returns static storage that a later lookup in this process may
  // overwrite.
  gid_t gid = daemon->gr_gid;
  setenv("QOR_DUDI_SOCKET_GROUP", "daemon", 1);
  cli_->start(nullptr);
  ASSERT_TRUE(serving());
  struct stat dir {};
  struct stat sock {};
  ASSERT_EQ(0, stat((dir_ / "run").c_str(), &dir));
  ASSERT_EQ(0, stat(socket_.c_str(), &sock));
  // To connect, the group needs search permission on the folder and write permission on the
  // socket. 0750 and 0660 give both and leave others with nothing.
  EXPECT_EQ(0750u, dir.st_mode & 07777);
  EXPECT_EQ(gid, dir.st_gid);
  EXPECT_EQ(0660u, sock.st_mode & 07777);
  EXPECT_EQ(gid, sock.st_gid);
  // The folders above "run" also have to let this user through, or connect() would fail whatever
  // the mode of the socket.
  EXPECT_EQ(0, connectAsNobody(socket_, gid));
  EXPECT_EQ(EACCES, connectAsNobody(socket_, kNobody)) << "other groups stay out";
}

TEST_F(CliServerTest, UnknownGroupLeavesSocketForRootOnly) {
  setenv("QOR_DUDI_SOCKET_GROUP", "no-such-group-here", 1);
  cli_->start(nullptr);
  ASSERT_TRUE(serving());
  // serving() has already emptied the sink, so the line is looked up in seen_ and not through
  // logs().
  EXPECT_TRUE(
      logged(seen_, "ERROR",
             "Control socket group no-such-group-here not found: the socket is for root only"));
  struct stat sock {};
  ASSERT_EQ(0, stat(socket_.c_str(), &sock));
  EXPECT_EQ(0600u, sock.st_mode & 07777);
}

// A socket placed in a directory that exists already (such as /tmp in development) leaves that
// directory's mode alone; the socket's own mode keeps others out.
TEST_F(CliServerTest, ExistingDirectoryKeepsItsMode) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  fs::path shared = dir_ / "shared";
  fs::create_directories(shared);
  // create_directories() applies the umask, so the mode is set explicitly.
  ASSERT_EQ(0, chmod(shared.c_str(), 0755));
  // Replaces the path from SetUp(), which has to happen before start().
  socket_ = (shared / "dudi.sock").string();
  setenv("QOR_DUDI_SOCKET", socket_.c_str(), 1);
  cli_->start(nullptr);
  ASSERT_TRUE(serving());
  struct stat dir {};
  struct stat sock {};
  ASSERT_EQ(0, stat(shared.c_str(), &dir));
  ASSERT_EQ(0, stat(socket_.c_str(), &sock));
  EXPECT_EQ(0755u, dir.st_mode & 07777);
  EXPECT_EQ(0600u, sock.st_mode & 07777);
  EXPECT_EQ(EACCES, connectAsNobody(socket_, kNobody));
}

// True only when something listens at the path. A socket file whose server is gone refuses the
// connection and gives false, as does a missing file.
bool connectable(const std::string& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The service's own folder is made private even when it exists already, and refused when
// someone else owns it. Uses the default path; what it changes there is put back.
TEST_F(CliServerTest, DefaultFolderIsMadePrivateOrRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "the default folder is root's";
  const fs::path dir = fs::path(DpiCLI::kDefaultSocketPath).parent_path();
  // The test starts its own server on this path and changes the folder's owner, which would
  // disturb a running service.
  if (connectable(DpiCLI::kDefaultSocketPath)) GTEST_SKIP() << "a service uses the default socket";
  // Noted before create_directories() below, which may add the parent as well; the cleanup needs
  // to know how much of the path is new.
  const bool parentExisted = fs::exists(dir.parent_path());
  struct stat before {};
  // "before" holds values only if "existed" is true, and the cleanup reads it only then.
  const bool existed = stat(dir.c_str(), &before) == 0;
  fs::create_directories(dir);
  // Starts from an open mode, so the 0700 checked later has to come from the server.
  ASSERT_EQ(0, chmod(dir.c_str(), 0755));
  unsetenv("QOR_DUDI_SOCKET");

  cli_->start(nullptr);
  EXPECT_TRUE(serving());
  struct stat st {};
  ASSERT_EQ(0, stat(dir.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  // The first server thread must be gone before the folder changes hands and start() is called
  // again.
  cli_->stop();
  cli_->joinForTesting();

  // A group of -1 leaves the group as it is; only the owner changes.
  ASSERT_EQ(0, chown(dir.c_str(), kNobody, static_cast<gid_t>(-1)));
  ASSERT_EQ(0, chmod(dir.c_str(), 0755));
  logs();
  cli_->start(nullptr);
  // Read without waiting: the refusal has to be logged by the time start() returns. The text is
  // that of EPERM.
  EXPECT_TRUE(
      logged(logs(), "ERROR", "Cannot create qor-dudi unixctl server: Operation not permitted"));
  ASSERT_EQ(0, stat(dir.c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 07777) << "left as its owner set it";

  if (existed) {
    EXPECT_EQ(0, chown(dir.c_str(), before.st_uid, before.st_gid));
    EXPECT_EQ(0, chmod(dir.c_str(), before.st_mode & 07777));
  } else {
    // Removes only what the test made: the folder alone, or its parent with it when that was
    // missing before.
    fs::remove_all(parentExisted ? dir : dir.parent_path());
  }
}

TEST_F(CliServerTest, UnusableSocketPathLeavesServiceWithoutSocket) {
  struct Case {
    std::string path;
    std::string error;
  };
  fs::path file = dir_ / "plain-file";
  // The temporary stream is closed at the end of the statement, so the file is there before a case
  // uses it as if it were a folder, which gives ENOTDIR. The relative path is refused with EINVAL.
  std::ofstream(file.string()) << "x";
  const std::vector<Case> cases = {
      {"relative/dudi.sock", "Cannot create qor-dudi unixctl server: Invalid argument"},
      {(file / "dudi.sock").string(), "Cannot create qor-dudi unixctl server: Not a directory"},
  };
  for (const Case& c : cases) {
    setenv("QOR_DUDI_SOCKET", c.path.c_str(), 1);
    cli_->start(nullptr);
    std::vector<std::string> lines = logs();
    EXPECT_TRUE(logged(lines, "ERROR", c.error)) << c.path;
    EXPECT_FALSE(logged(lines, "INFO", "DUDI CLI server is running")) << c.path;
    // Commands still work in-process; nothing to wake at stop.
    EXPECT_EQ(R"({"Logging level":"info"})", cli_->execute({"get/loglevel"}).text);
    cli_->stop();
    EXPECT_FALSE(logged(logs(), "ERROR", "unixctl client create failed"));
  }
}

TEST_F(CliServerTest, StopEndsServerThreadAndRemovesSocket) {
  cli_->start(nullptr);
  ASSERT_TRUE(serving());
  ASSERT_TRUE(fs::exists(socket_));
  cli_->stop();
  // The thread ends on its own time after stop(), so this waits; the socket file is checked only
  // once the thread has logged its end.
  EXPECT_TRUE(waitForLog("Cli server terminated"));
  EXPECT_FALSE(fs::exists(socket_));
  EXPECT_NE(0, appctl(socket_, {"get/loglevel"}).status);
}

// The service as the control socket sees it: the pipeline components as the service creates
// them (no thread started), registered with a real statistics object, and the DPI engine.
class TestService : public distdpi::ServiceView {
 public:
  std::shared_ptr<distdpi::DUDIStatsControl> statsControl() const override { return stats; }
  std::shared_ptr<distdpi::DPIVersionInterface> dpiVersions() const override { return engine; }

  // Members are built in this order and destroyed in reverse. The connector comes first, so it is
  // there for as long as this object's components are, and stats, dataPath and table each come
  // before the members that take them as an argument.
  distdpi::testing_support::ScopedFakeConnector connector;
  std::shared_ptr<distdpi::DUDIStats> stats =
      std::make_shared<distdpi::DUDIStats>(std::chrono::milliseconds(0));
  std::shared_ptr<distdpi::DataPathUpdate> dataPath =
      std::make_shared<distdpi::DataPathUpdate>(stats);
  std::shared_ptr<distdpi::FlowTable> table =
      std::make_shared<distdpi::FlowTable>(6, dataPath, stats);
  // The table and the engine are given the same 6, and "test/threads" then lists
  // dpi_engine_thread_status_0 to _5.
  std::shared_ptr<distdpi::DPIEngine> engine =
      std::make_shared<distdpi::DPIEngine>(table, 6, stats);
  distdpi::PacketHandler handler{table, stats};
};

// A component whose one worker answers every probe, as a running thread does.
class AnsweringComponent : public distdpi::DUDIStatsInterface {
 public:
  void getStats(distdpi::CounterTable& counters) override {
    // The value is the number of times it was asked: 1 for the first "get/stats", 2 for the
    // second.
    counters["answering_calls"] = ++calls_;
  }
  void getThreadStatus(distdpi::StatusTable& statuses) override {
    // Reading the status uses up the probe, so "RUNNING" appears only if probeThreads() was called
    // since the last read.
    statuses["answering_thread_status"] = probed_ ? "RUNNING" : "BUSY/ABORTED";
    probed_ = false;
  }
  void probeThreads() override { probed_ = true; }
  void debugEnable() override { debug = true; }
  void debugDisable() override { debug = false; }
  bool debug = false;

 private:
  uint64_t calls_ = 0;
  bool probed_ = false;
};

class CliServerServiceTest : public CliServerTest {
 protected:
  void SetUp() override {
    // The base has to set the socket path before start(), and answering_ is registered before the
    // first request can arrive.
    CliServerTest::SetUp();
    service_.stats->addComponent(&answering_);
    cli_->start(&service_);
  }
  void TearDown() override {
    // The server is stopped and joined first, so no command from the socket can be using the
    // engine when it is stopped. engine->stop() is also reached in tests that never called run().
    CliServerTest::TearDown();
    service_.engine->stop();
    _dudiLogLevel.store(qor::LOG_LEVEL_INFO);
    qor::Logger::logLevel.store(qor::LOG_LEVEL_INFO);
  }
  Json reply(const std::vector<std::string>& argv) {
    CliServer::Reply r = cli_->execute(argv);
    EXPECT_FALSE(r.error) << argv[0] << ": " << r.text;
    return parseJson(r.text);
  }
  // Equal neighbours and an empty object pass, so the tests compare the names separately.
  static bool sorted(const Json& object) {
    std::vector<std::string> keys = keysOf(object);
    return std::is_sorted(keys.begin(), keys.end());
  }
  // Order and repeats are lost here; a test that cares about order has to call sorted() as well.
  static std::set<std::string> keySet(const Json& object) {
    std::vector<std::string> keys = keysOf(object);
    return {keys.begin(), keys.end()};
  }

  // Registered in service_.stats by address. Declared before service_, it is destroyed after it.
  AnsweringComponent answering_;
  TestService service_;
};

TEST_F(CliServerServiceTest, StatisticsReportEveryRegisteredCounterAndTheChannelGroups) {
  // The fake connector's two counts have to come out as packets_freed (7) and
  // packets_freed_in_error (2).
  service_.connector->freeCount.store(7);
  service_.connector->freeCountError.store(2);
  std::set<std::string> producer = distdpi::testing_support::pipelineCounterNames();
  producer.insert("answering_calls");
  std::set<std::string> user;
  std::set<std::string> oversubscription;
  // Each channel counter goes into exactly one of the two groups. The sets are compared whole
  // later, so a name that is missing, extra or in the wrong group fails the test.
  for (int i = 0; i < SLG_USER_STATS_COUNT; ++i) {
    (DpiCLI::isOversubscriptionStat(i) ? oversubscription : user)
        .insert(DpiCLI::kChannelStatNames[i]);
  }

  // The second round shows that the names stay the same while the values are collected again:
  // answering_calls goes from 1 to 2.
  for (uint64_t round = 1; round <= 2; ++round) {
    Json stats = reply({"get/stats"});
    EXPECT_TRUE(sorted(stats));
    EXPECT_EQ((std::set<std::string>{"oversubscription statistics", "producer statistics",
                                     "slipgateuser statistics"}),
              keySet(stats));
    const Json& counters = stats.get_child("producer statistics");
    EXPECT_TRUE(sorted(counters));
    EXPECT_EQ(producer, keySet(counters));
    EXPECT_EQ(7u, counters.get<uint64_t>("packets_freed"));
    EXPECT_EQ(2u, counters.get<uint64_t>("packets_freed_in_error"));
    EXPECT_EQ(0u, counters.get<uint64_t>("packets_in"));
    EXPECT_EQ(round, counters.get<uint64_t>("answering_calls")) << "asked afresh each time";
    EXPECT_EQ(user, keySet(stats.get_child("slipgateuser statistics")));
    EXPECT_EQ(oversubscription, keySet(stats.get_child("oversubscription statistics")));
  }
  EXPECT_TRUE(waitForLog("CliServer: getting dudi stats."));
}

TEST_F(CliServerServiceTest, ThreadTestNamesEveryWorkerWithItsAnswer) {
  Json statuses = reply({"test/threads"});
  EXPECT_TRUE(sorted(statuses));
  std::vector<std::string> names;
  for (const auto& [name, status] : statuses) {
    names.push_back(name);
    // The pipeline's threads are not started: none of them answered.
    const std::string expected = name == "answering_thread_status" ? "RUNNING" : "BUSY/ABORTED";
    EXPECT_EQ(expected, status.data()) << name;
  }
  // The vector keeps the order of the reply, so this checks order and names together: 1 answering,
  // 3 update, 6 engine, 1 cleanup and 3 consumer entries, 14 in all.
  EXPECT_EQ(
      (std::vector<std::string>{"answering_thread_status", "dp_update_thread_status_0",
                                "dp_update_thread_status_1", "dp_update_thread_status_2",
                                "dpi_engine_thread_status_0", "dpi_engine_thread_status_1",
                                "dpi_engine_thread_status_2", "dpi_engine_thread_status_3",
                                "dpi_engine_thread_status_4", "dpi_engine_thread_status_5",
                                "flow_table_cleanup_thread_status", "pkt_consumer_thread_status_0",
                                "pkt_consumer_thread_status_1", "pkt_consumer_thread_status_2"}),
      names);
  EXPECT_TRUE(waitForLog("CliServer: testing threads."));
}

TEST_F(CliServerServiceTest, DebugSwitchReachesThresholdsAndComponents) {
  EXPECT_EQ("success", reply({"debug/enable"}).get<std::string>("result"));
  EXPECT_EQ(qor::LOG_LEVEL_DEBUG, _dudiLogLevel.load());
  EXPECT_EQ(qor::LOG_LEVEL_DEBUG, qor::Logger::logLevel.load());
  // Shows that the switch is passed on to the registered components and does not stop at the two
  // levels.
  EXPECT_TRUE(answering_.debug);
  EXPECT_EQ("success", reply({"debug/disable"}).get<std::string>("result"));
  EXPECT_EQ(qor::LOG_LEVEL_INFO, _dudiLogLevel.load());
  EXPECT_EQ(qor::LOG_LEVEL_INFO, qor::Logger::logLevel.load());
  EXPECT_FALSE(answering_.debug);
}

TEST_F(CliServerServiceTest, ConfigurationLoadMatchAndDump) {
  const std::string a = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
  const std::string b = "11111111-2222-3333-4444-555555555555";
  const std::string given = (dir_ / "given.dat").string();
  // The dots are escaped, so the expression matches them literally. Both UUIDs belong to the one
  // expression, and a match has to return the two together.
  std::ofstream(given) << "{\n\t{\n\t\tEXPRESSION: www\\.example\\.com\n\t\t{\n"
                       << "\t\t\tUUID: " << a << "\n\t\t\tUUID: " << b << "\n\t\t}\n\t}\n}\n";

  EXPECT_EQ(R"({"result":"loaded new config from )" + given + "\"}",
            cli_->execute({"config/load", given}).text);
  Json matched = reply({"config/match", "www.example.com"});
  std::set<std::string> uuids;
  // Collected into a set, so the order in which the UUIDs are listed does not matter; the keys are
  // ignored.
  for (const auto& [unused, uuid] : matched.get_child("match result")) uuids.insert(uuid.data());
  EXPECT_EQ((std::set<std::string>{a, b}), uuids);
  // With no match the result is a plain text in place of the list.
  EXPECT_EQ(R"({"match result":"no matching UUIDs found"})",
            cli_->execute({"config/match", "www.example.net"}).text);

  const std::string dumped = (dir_ / "out.dump").string();
  // Dumps what "config/load" put in force above, so it has to come after it. The expression must
  // come out still escaped, as it was given.
  EXPECT_EQ(R"({"result":"config written to )" + dumped + "\"}",
            cli_->execute({"config/dump", dumped}).text);
  std::ifstream in(dumped);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, text.find("EXPRESSION: www\\.example\\.com")) << text;
  EXPECT_NE(std::string::npos, text.find("UUID: " + a)) << text;
  EXPECT_TRUE(waitForLog("CliServer: matching fqdn pattern."));
}

TEST_F(CliServerServiceTest, VersionNamesTheDpiLibraryOnceItIsSetUp) {
  // Before set-up the library has no versions to give.
  Json unset = reply({"get/version"});
  EXPECT_EQ((std::set<std::string>{"Core Engine", "Name", "Protocol Bundle"}), keySet(unset));
  EXPECT_EQ("qmdpi", unset.get<std::string>("Name"));
  EXPECT_EQ("", unset.get<std::string>("Core Engine"));
  EXPECT_EQ("", unset.get<std::string>("Protocol Bundle"));
  service_.engine->run();
  Json versions = reply({"get/version"});
  EXPECT_EQ((std::set<std::string>{"Core Engine", "Name", "Protocol Bundle"}), keySet(versions));
  EXPECT_EQ("qmdpi", versions.get<std::string>("Name"));
  // Checked only for not being empty, since the text depends on the library in use.
  EXPECT_FALSE(versions.get<std::string>("Core Engine").empty());
  EXPECT_FALSE(versions.get<std::string>("Protocol Bundle").empty());
  EXPECT_TRUE(waitForLog("CliServer: getting version."));
}

}  // namespace
