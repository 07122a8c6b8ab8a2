// The built service, started as an operator would, with the test's own log socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_sink.h"

namespace {

using distdpi::testing_support::LogSink;

pid_t startService(const std::string& logSocket, const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("QOR_LOG_SOCKET", logSocket.c_str(), 1);
    unsetenv("QOR_LOG_STDERR");
    unsetenv("QOR_LOG_LEVEL");
    unsetenv("NOTIFY_SOCKET");
    std::string control = testing::TempDir() + "dudi-" + std::to_string(getpid()) + ".sock";
    setenv("QOR_DUDI_SOCKET", control.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(QOR_DUDI_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(QOR_DUDI_BINARY, argv.data());
    _exit(127);
  }
  return pid;
}

// The signals whose handler the process has installed (SigCgt of /proc/<pid>/status).
unsigned long long caughtSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

bool handlersInstalled(pid_t pid) {
  unsigned long long mask =
      (1ull << (SIGHUP - 1)) | (1ull << (SIGABRT - 1)) | (1ull << (SIGTERM - 1));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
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
  LogSink sink;
  pid_t pid = startService(sink.path(), c.args);
  ASSERT_GT(pid, 0);

  std::string starting;
  std::vector<std::string> before;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (starting.empty() && std::chrono::steady_clock::now() < deadline) {
    std::string d = sink.next(1000);
    if (LogSink::body(d) == "Starting dUDI  ") starting = d;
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
  EXPECT_NE(std::to_string(pid), m[1].str()) << "logged by the supervising thread";

  ASSERT_TRUE(handlersInstalled(pid));
  int status = 0;
  ASSERT_EQ(0, waitpid(pid, &status, WNOHANG)) << "the service ended by itself: " << status;
  ASSERT_EQ(0, kill(pid, c.signo));
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

  for (const std::string& d : sink.drain()) before.push_back(d);
  for (const std::string& d : before) {
    std::string body = LogSink::body(d);
    EXPECT_NE("dUDI cleanup called ", body);
    EXPECT_NE("Exiting dUDI ", body);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, QorDudiSignalsTest,
                         testing::Values(Case{SIGTERM, {}}, Case{SIGHUP, {}}, Case{SIGABRT, {}},
                                         Case{SIGTERM, {"-x", "extra", "--unknown"}}),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(sigabbrev_np(info.param.signo)) +
                                  (info.param.args.empty() ? "" : "WithArgs");
                         });

}  // namespace
