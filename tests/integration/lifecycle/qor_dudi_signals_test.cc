// The built service, started as an operator would, with the test's own log socket.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/process.h"

namespace {

using dudi_test::LogCapture;

// Launches the service with its own control socket, so runs never share one: the pid separates
// parallel test processes, and the static counter separates launches within one process. In
// process 4711 the first launch gets dudi-4711-1.sock and the second dudi-4711-2.sock.
dudi_test::Process startService(const std::string& logSocket,
                                const std::vector<std::string>& args) {
  static int runs = 0;
  const std::string dir = testing::TempDir();
  const std::string control =
      dir + "dudi-" + std::to_string(getpid()) + "-" + std::to_string(++runs) + ".sock";
  dudi_test::Launch launch = dudi_test::serviceLaunch(
      QOR_DUDI_BINARY, dir, {{"QOR_LOG_SOCKET", logSocket}, {"QOR_DUDI_SOCKET", control}}, args);
  launch.stderrPath.clear();
  return dudi_test::Process(launch);
}

// The signals whose handler the process has installed (SigCgt of /proc/<pid>/status).
unsigned long long caughtSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The value is hexadecimal after a 7-character label and a tab, which stoull skips. A process
    // catching just HUP (1), ABRT (6) and TERM (15) shows 0x1 + 0x20 + 0x4000 = 0x4021.
    if (line.rfind("SigCgt:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  // Also reached when the process is gone and its status file cannot be opened; the caller then
  // sees no handlers and keeps polling.
  return 0;
}

bool handlersInstalled(pid_t pid) {
  unsigned long long mask =
      (1ull << (SIGHUP - 1)) | (1ull << (SIGABRT - 1)) | (1ull << (SIGTERM - 1));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // All three bits must be set at once; other caught signals are masked out.
    if ((caughtSignals(pid) & mask) == mask) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct Case {
  int signo;
  std::vector<std::string> args;
};

class QorDudiSignalsTest : public testing::TestWithParam<Case> {};

// The first line has the service's exact layout, logged by the supervising thread; a signal ends
// the process at once with status 0 and without the stop sequence's lines.
TEST_P(QorDudiSignalsTest, SignalEndsProcessCleanly) {
  const Case& c = GetParam();
  LogCapture sink;
  dudi_test::Process service = startService(sink.path(), c.args);
  const pid_t pid = service.pid();
  ASSERT_GT(pid, 0);

  std::string starting;
  std::vector<std::string> before;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Every line read on the way is kept, the start line included, because the final check covers
  // the whole log.
  while (starting.empty() && std::chrono::steady_clock::now() < deadline) {
    std::string d = sink.next(1000);
    if (LogCapture::body(d) == "Starting dUDI  ") starting = d;
    if (!d.empty()) before.push_back(d);
  }
  ASSERT_FALSE(starting.empty()) << "no start line";
  std::string comp = access("/etc/qor_issue", R_OK) == 0 ? "[^\"]*" : "qor-ryx";
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      starting, m,
      std::regex("<182>[A-Z][a-z]{2} [ 1-3][0-9] \\d\\d:\\d\\d:\\d\\d qor-dudi: QOR " +
                 std::to_string(pid) + " - \\[qor@62187 comp=\"" + comp +
                 "\" subcomp=\"qor-dudi\" tid=\"(\\d+)\" level=\"INFO\"\\] Starting dUDI  ")))
      << starting;
  // On Linux the main thread's id equals the pid, so a different tid proves that another thread
  // logged the line.
  EXPECT_NE(std::to_string(pid), m[1].str()) << "logged by the supervising thread";

  // Signalling earlier would meet the default action, which kills the process and makes WIFEXITED
  // false.
  ASSERT_TRUE(handlersInstalled(pid));
  ASSERT_TRUE(service.running()) << "the service ended by itself: " << service.waitStatus();
  service.stop(c.signo);
  const int status = service.waitStatus();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

  // Adds what was logged since the start line, so both sides of the signal are checked.
  for (const std::string& d : sink.drain()) before.push_back(d);
  for (const std::string& d : before) {
    std::string body = LogCapture::body(d);
    EXPECT_NE("dUDI cleanup called ", body);
    EXPECT_NE("Exiting dUDI ", body);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, QorDudiSignalsTest,
                         testing::Values(Case{SIGTERM, {}}, Case{SIGHUP, {}}, Case{SIGABRT, {}},
                                         Case{SIGTERM, {"-x", "extra", "--unknown"}}),
                         [](const testing::TestParamInfo<Case>& info) {
                           // Gives TERM, HUP, ABRT and TERMWithArgs; the suffix keeps the two
                           // SIGTERM cases apart, as gtest needs unique names.
                           return std::string(sigabbrev_np(info.param.signo)) +
                                  (info.param.args.empty() ? "" : "WithArgs");
                         });

}  // namespace
