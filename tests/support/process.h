// Starts the programs a test runs (the built service, the tools, the Open vSwitch client, etcd)
// and pieces of a test that must run in a process of their own. Every wait is bounded where the
// caller gives a deadline; a child still running when its Process goes is stopped and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace dudi_test {

using Clock = std::chrono::steady_clock;
using Env = std::vector<std::pair<std::string, std::string>>;

// How a child is started. Its environment is the test's (or an empty one), less `unset` and
// every variable whose name starts with one of `unsetPrefixes`, then `set` in order.
struct Launch {
  std::vector<std::string> argv;  // argv[0] is the program, looked up in PATH without a '/'
  Env set;
  std::vector<std::string> unset;
  std::vector<std::string> unsetPrefixes;
  bool emptyEnvironment = false;
  // Files that standard output and standard error are appended to; "" keeps the test's.
  std::string stdoutPath;
  std::string stderrPath;
  // Open descriptors to use instead, when not -1.
  int stdoutFd = -1;
  int stderrFd = -1;
  int stopSignal = SIGTERM;  // sent by the destructor to a child still running
};

// The environment a Launch gives its child, as NAME=value entries.
std::vector<std::string> childEnvironment(const Launch& launch);

class Process {
 public:
  Process() = default;
  // Runs launch.argv.
  explicit Process(const Launch& launch);
  // Runs `body` in a forked child set up as `launch` says (argv is not used); the child ends
  // with status 0 when `body` returns, without running destructors or exit handlers.
  Process(const Launch& launch, const std::function<void()>& body);
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // False once the child has ended (it is reaped then).
  bool running();
  void signal(int signo) const;
  // Waits for the child to end: its exit code, 128 + the signal that ended it, or -1 when it is
  // still running at the deadline.
  int waitUntil(Clock::time_point deadline);
  int waitFor(std::chrono::milliseconds timeout) { return waitUntil(Clock::now() + timeout); }
  // Sends `signo` and waits; a child still running after `grace` is killed.
  int stop(int signo, std::chrono::milliseconds grace = std::chrono::seconds(10));
  // The status as waitpid gave it once the child has ended, else -1.
  int waitStatus() const { return status_; }
  int exitCode() const;

 private:
  void start(const Launch& launch, const std::function<void()>* body);

  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
  int stopSignal_ = SIGTERM;
};

// What a program run to its end wrote.
struct Output {
  int status = -1;  // as Process::exitCode; -1 when it had to be killed at the time-out
  std::string out;
  std::string err;
};

// Runs launch.argv to its end, collecting its standard output and error (stdoutPath and
// stderrPath are not used); killed after `timeout`.
Output run(const Launch& launch, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The words of a command line separated by blanks, for argv (no quoting, no shell).
std::vector<std::string> words(const std::string& text);

// The launch of the built service as every whole-binary test starts it: an environment cleared
// of every variable that the service or a platform library reads, its control socket at
// <dir>/dudi.sock, its database end point a closed loopback port and its standard error appended
// to <dir>/stderr.txt, then `env` (which may override both). With an empty `binary`, for
// Process(launch, body).
Launch serviceLaunch(const std::string& binary, const std::filesystem::path& dir, const Env& env,
                     const std::vector<std::string>& args = {});

// True once `path` exists (a control socket, a file the child writes) before the deadline.
bool waitForPath(const std::filesystem::path& path, Clock::time_point deadline);

// Runs a piece of a test in a forked child process, for what ends or changes the whole process
// (signal handlers, the service's start-up with its threads and environment). The child reports
// through lines written to `out`; the parent gets them back with the child's wait status.
struct ChildResult {
  int status = -1;  // as from waitpid
  bool timedOut = false;
  std::vector<std::string> lines;  // what the child wrote, one entry per line

  bool exitedWith(int code) const;
  bool killedBy(int signo) const;
};

// `body` runs in the child; returning from it ends the child with status 0 (without running
// destructors or exit handlers). `parent`, when given, runs in the parent with the child's pid
// once the child has written its first line. A child that is not done within `timeout` is
// killed. The parent must have no other thread running while it forks (see LogCapture::pause).
ChildResult runInChild(const std::function<void(FILE* out)>& body,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20),
                       const std::function<void(pid_t)>& parent = nullptr);

}  // namespace dudi_test
