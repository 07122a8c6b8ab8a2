// Runs a piece of a test in a forked child process, for what ends or changes the whole process
// (signal handlers, the service's start-up with its threads and environment). The child reports
// through lines written to `out`; the parent gets them back with the child's wait status.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace distdpi {
namespace testing_support {

struct ChildResult {
  int status = -1;  // as from waitpid
  bool timedOut = false;
  std::vector<std::string> lines;  // what the child wrote, one entry per line

  bool exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool killedBy(int signo) const { return WIFSIGNALED(status) && WTERMSIG(status) == signo; }
};

// `body` runs in the child; returning from it ends the child with status 0 (without running
// destructors or exit handlers). `parent`, when given, runs in the parent with the child's pid
// once the child has written its first line. A child that is not done within `timeout` is
// killed. The parent must have no other thread running while it forks (see LogSink::pause).
inline ChildResult runInChild(const std::function<void(FILE* out)>& body,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20),
                              const std::function<void(pid_t)>& parent = nullptr) {
  ChildResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    FILE* out = fdopen(fds[1], "w");
    setvbuf(out, nullptr, _IOLBF, 0);
    body(out);
    fflush(out);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  bool told = false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, n);
    if (!told && parent && text.find('\n') != std::string::npos) {
      told = true;
      parent(pid);
    }
  }
  close(fds[0]);
  waitpid(pid, &result.status, 0);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.lines.push_back(line);
  return result;
}

}  // namespace testing_support
}  // namespace distdpi
