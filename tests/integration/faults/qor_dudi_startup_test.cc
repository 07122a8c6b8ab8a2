// The built service where its start or its end meets what an operator's host may give it: a
// second instance on the same control socket, a replay capture or a journal that cannot be
// had, a live interface that is not there yet, no file descriptor left, a replay so short that
// it ends before the firewall model has written its report, and a replay of copies.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/appctl.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using dudi_test::Clock;
using dudi_test::LogCapture;
using std::chrono::seconds;

const std::string kCaptures = std::string(DUDI_FIXTURES) + "/captures/";

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = dudi_test::freshDirectory("qor-dudi-startup"); }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }

  dudi_test::Launch launch(const fs::path& dir, dudi_test::Env env) {
    fs::create_directories(dir);
    env.insert(env.begin(), {"QOR_LOG_SOCKET", log_.path()});
    return dudi_test::serviceLaunch(QOR_DUDI_BINARY, dir, env);
  }

  // The service's log lines of `level` seen so far, kept across calls.
  std::vector<std::string> lines(const std::string& level) {
    for (const std::string& d : log_.drain()) seen_.push_back(d);
    std::vector<std::string> out;
    for (const std::string& d : seen_) {
      if (d.find("level=\"" + level + "\"") != std::string::npos) {
        out.push_back(LogCapture::body(d));
      }
    }
    return out;
  }
  bool loggedWithin(const std::string& level, const std::string& prefix, int secondsToWait) {
    for (auto deadline = Clock::now() + seconds(secondsToWait); Clock::now() < deadline;) {
      for (const std::string& l : lines(level)) {
        if (l.rfind(prefix, 0) == 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string diagnostics(const fs::path& dir) {
    std::string all = dudi_test::readFile(dir / "stderr.txt");
    for (const std::string& l : lines("ERROR")) all += "ERROR " + l + "\n";
    for (const std::string& l : lines("WARNING")) all += "WARNING " + l + "\n";
    return all;
  }

  fs::path dir_;
  LogCapture log_;
  std::vector<std::string> seen_;
};

// A second service on the same control socket refuses to start, before it touches the socket:
// the first keeps it.
TEST_F(StartupTest, ASecondInstanceIsRefused) {
  const std::string socket = (dir_ / "shared" / "dudi.sock").string();
  dudi_test::Process first(launch(dir_ / "first", {{"QOR_DUDI_SOCKET", socket}}));
  ASSERT_TRUE(dudi_test::waitForPath(socket, Clock::now() + seconds(10)));
  dudi_test::Process second(launch(dir_ / "second", {{"QOR_DUDI_SOCKET", socket}}));
  EXPECT_EQ(second.waitFor(seconds(15)), 1) << "the second instance started";
  const std::string err = dudi_test::readFile(dir_ / "second" / "stderr.txt");
  EXPECT_NE(err.find("qor-dudi: another qor-dudi (pid " + std::to_string(first.pid()) +
                     ") serves the control socket " + socket),
            std::string::npos)
      << err;
  EXPECT_TRUE(first.running());
  auto reply = dudi_test::appctl(socket, {"get/loglevel"});
  EXPECT_EQ(reply.status, 0) << reply.err;
  EXPECT_EQ(first.stop(SIGTERM), 0);
}

// What a replay needs and cannot have does not heal: the service ends with status 1 and says
// why, instead of trying again every five minutes.
TEST_F(StartupTest, AReplayThatCannotStartEndsTheService) {
  struct Case {
    const char* name;
    dudi_test::Env env;
    std::string channelError;
  };
  const std::string missing = (dir_ / "no-such.pcap").string();
  const std::string journal = (dir_ / "no-such-folder" / "journal.jsonl").string();
  const Case cases[] = {
      {"missing capture",
       {{"SLIPGATE_SOURCE", "pcap:" + missing}},
       "cannot open capture " + missing},
      {"journal that cannot be opened",
       {{"SLIPGATE_SOURCE", "pcap:" + kCaptures + "http_nginx.pcap"},
        {"SLIPGATE_JOURNAL", journal}},
       "cannot open journal " + journal},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / ("case" + std::to_string(++n));
    seen_.clear();
    dudi_test::Process service(launch(dir, c.env));
    EXPECT_EQ(service.waitFor(seconds(20)), 1) << diagnostics(dir);
    EXPECT_TRUE(loggedWithin("ERROR", c.channelError, 2)) << diagnostics(dir);
    EXPECT_TRUE(
        loggedWithin("ERROR", "packet channel cannot start (InitSlipgateUser returned -2)", 2))
        << diagnostics(dir);
  }
}

// A live interface may come later: the service keeps trying, and says so at WARNING each time.
TEST_F(StartupTest, AMissingLiveInterfaceIsRetriedWithAWarning) {
  const std::string iface = "qdno" + std::to_string(getpid() % 100000);
  dudi_test::Process service(launch(dir_, {{"SLIPGATE_SOURCE", "live:" + iface}}));
  EXPECT_TRUE(loggedWithin(
      "WARNING",
      "packet channel not available (InitSlipgateUser returned -1); trying again in 300 s", 20))
      << diagnostics(dir_);
  EXPECT_TRUE(service.running());
  EXPECT_EQ(dudi_test::appctl((dir_ / "dudi.sock").string(), {"get/loglevel"}).status, 0);
}

// CPU time the process used, in clock ticks.
long cpuTicks(pid_t pid) {
  std::istringstream in(dudi_test::readFile("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  std::vector<std::string> fields;
  while (in >> field) fields.push_back(field);
  // utime and stime are fields 14 and 15; the command name (2) has no blank here.
  return fields.size() > 15 ? std::stol(fields[13]) + std::stol(fields[14]) : -1;
}

int connectTo(const std::string& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Out of descriptors, the control server cannot accept the clients that keep coming; it backs
// off instead of spinning on them, and accepts again once descriptors are free.
TEST_F(StartupTest, TheControlServerBacksOffAtTheDescriptorLimit) {
  // No database client connection: gRPC ends the process when it cannot create a descriptor,
  // which is not what this test is about (its client leaves descriptors to spare).
  dudi_test::Process service(launch(dir_, {{"LOAMDB_ENDPOINT", "none"}}));
  const std::string socket = (dir_ / "dudi.sock").string();
  ASSERT_TRUE(dudi_test::waitForPath(socket, Clock::now() + seconds(10)));
  // Descriptors run out only once the start is over: the DPI workers' libraries (nDPI, and the
  // libgcrypt it starts) end the process when they cannot read their settings. The thread test
  // answers RUNNING for a worker once it is in its loop.
  bool workersUp = false;
  for (int attempt = 0; attempt < 4 && !workersUp; ++attempt) {
    const dudi_test::AppctlResult threads = dudi_test::appctl(socket, {"test/threads"});
    ASSERT_EQ(threads.status, 0) << threads.err;
    const dudi_test::Json reply = dudi_test::parseJson(threads.out);
    workersUp = true;
    for (int i = 0; i < 6; ++i) {
      workersUp =
          workersUp &&
          reply.get<std::string>("dpi_engine_thread_status_" + std::to_string(i), "") == "RUNNING";
    }
  }
  ASSERT_TRUE(workersUp) << "the DPI workers did not start";
  size_t open = 0;
  for (const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(service.pid()) + "/fd")) {
    (void)entry;
    ++open;
  }
  rlimit normal{};
  ASSERT_EQ(prlimit(service.pid(), RLIMIT_NOFILE, nullptr, &normal), 0) << strerror(errno);
  rlimit low = normal;
  low.rlim_cur = open + 4;
  ASSERT_EQ(prlimit(service.pid(), RLIMIT_NOFILE, &low, nullptr), 0) << strerror(errno);
  std::vector<int> clients;
  for (int i = 0; i < 16; ++i) {
    int fd = connectTo(socket);
    if (fd >= 0) clients.push_back(fd);
  }
  ASSERT_TRUE(loggedWithin("WARNING", "control socket: the file descriptor limit is reached", 10))
      << diagnostics(dir_);
  const long before = cpuTicks(service.pid());
  std::this_thread::sleep_for(seconds(3));
  const long used = cpuTicks(service.pid()) - before;
  const long perSecond = sysconf(_SC_CLK_TCK);
  EXPECT_LT(used, perSecond * 3 / 5) << "the control thread spins: " << used << " ticks in 3 s";

  for (int fd : clients) ::close(fd);
  ASSERT_EQ(prlimit(service.pid(), RLIMIT_NOFILE, &normal, nullptr), 0) << strerror(errno);
  EXPECT_TRUE(loggedWithin("INFO", "control socket: accepting again", 10)) << diagnostics(dir_);
  EXPECT_EQ(dudi_test::appctl(socket, {"get/loglevel"}).status, 0);
}

std::map<std::string, uint64_t> readReport(const fs::path& path) {
  std::map<std::string, uint64_t> values;
  std::istringstream in(dudi_test::readFile(path));
  std::string name;
  uint64_t value;
  while (in >> name >> value) values[name] = value;
  return values;
}

size_t countLines(const std::string& text, const std::string& needle) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

// A replay over in a few milliseconds: the firewall model's report, the proof that no handle
// leaked, still accounts for every handle, because the service closes the firewall at the end.
TEST_F(StartupTest, TheFaultReportOfAShortReplayIsComplete) {
  const fs::path report = dir_ / "report.txt";
  dudi_test::Process service(
      launch(dir_, {{"SLIPGATE_SOURCE", "pcap:" + kCaptures + "tls13_nginx.pcap"},
                    {"TARNFW_FAULT_REPORT", report.string()}}));
  ASSERT_EQ(service.waitFor(seconds(30)), 0) << diagnostics(dir_);
  std::map<std::string, uint64_t> values = readReport(report);
  EXPECT_GT(values["handles.created"], 0u) << dudi_test::readFile(report);
  EXPECT_EQ(values["handles.created"], values["handles.released"]);
  EXPECT_EQ(values["handles.live"], 0u);
  EXPECT_EQ(values["handles.leaks"], 0u);
}

// Copies (an IDS filter's packets) are freed as copies and never passed on, and the results of
// the last ones are programmed before the service ends: a copy replay programs every
// connection an in-path replay of the same capture programs.
TEST_F(StartupTest, ACopyReplayProgramsEveryResult) {
  const std::string capture = kCaptures + "mixed.pcap";
  auto replay = [&](const std::string& name, bool copies) {
    const fs::path dir = dir_ / name;
    const std::string journal = (dir / "journal.jsonl").string();
    dudi_test::Env env = {{"SLIPGATE_SOURCE", "pcap:" + capture},
                          {"TARNFW_JOURNAL", journal},
                          {"SLIPGATE_JOURNAL", (dir / "channel.jsonl").string()}};
    if (copies) env.push_back({"SLIPGATE_IDS", "1"});
    dudi_test::Process service(launch(dir, env));
    EXPECT_EQ(service.waitFor(seconds(30)), 0) << diagnostics(dir);
    return dir;
  };
  const fs::path inPath = replay("in-path", false);
  const size_t expected =
      countLines(dudi_test::readFile(inPath / "journal.jsonl"), "\"connection_attributes\"");
  ASSERT_GT(expected, 0u);
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    const fs::path dir = replay("copies" + std::to_string(run), true);
    EXPECT_EQ(countLines(dudi_test::readFile(dir / "journal.jsonl"), "\"connection_attributes\""),
              expected);
    const std::string summary = dudi_test::readFile(dir / "channel.jsonl");
    EXPECT_NE(summary.find("\"sent\":0,"), std::string::npos) << "a copy was passed on";
  }
}

}  // namespace
