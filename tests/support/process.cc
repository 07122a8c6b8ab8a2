/*
 * Starts child processes with fork, to run either a program or a callable, and collects their exit
 * status and output. The environment and argument vectors are built before the fork; the child
 * then redirects its output and execs or calls the body. The parent keeps the pid until a waitpid
 * has reaped the child, after which the object sends no more signals to it. The one-shot helpers
 * add pipes: one starts its child through the Process class, the other forks by itself and reads
 * lines from a single pipe.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace dudi_test {

namespace fs = std::filesystem;

namespace {

// Every environment variable that the service or one of its platform libraries reads starts
// with one of these.
const std::vector<std::string> kServicePrefixes = {"QOR_",    "SLIPGATE_", "TARNFW_",      "QMDPI_",
                                                   "LOAMDB_", "KELP_",     "NOTIFY_SOCKET"};

// The pointers lead into the strings' own buffers, so the vector passed in must outlive the result
// and stay unchanged. exec needs the closing null.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// In the child between fork and exec: only calls that do not allocate.
void redirect(const std::string& path, int given, int fd) {
  // A descriptor wins over a path. The copy dup2 makes is not close-on-exec, so it survives exec
  // even when the given descriptor does not.
  if (given >= 0) {
    if (dup2(given, fd) < 0) _exit(126);
    return;
  }
  if (path.empty()) return;
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (file < 0) _exit(126);
  if (dup2(file, fd) < 0) _exit(126);
  close(file);
}

// A child ended by SIGKILL (9) gives 137.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::vector<std::string> childEnvironment(const Launch& launch) {
  std::vector<std::string> env;
  if (!launch.emptyEnvironment) {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  }
  auto removed = [&](const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('='));
    for (const std::string& u : launch.unset) {
      if (name == u) return true;
    }
    for (const std::string& p : launch.unsetPrefixes) {
      if (name.rfind(p, 0) == 0) return true;
    }
    return false;
  };
  // Removal comes before `set`, so a variable given there reaches the child even when its name
  // matches a removed prefix.
  env.erase(std::remove_if(env.begin(), env.end(), removed), env.end());
  for (const auto& [name, value] : launch.set) {
    // A lambda may not capture a structured binding (before C++20).
    const std::string prefix = name + "=";
    // Dropping the earlier entry lets the last pair of a name win and leaves one entry for it. The
    // '=' in the prefix keeps A from matching AB=1.
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }),
              env.end());
    env.push_back(prefix + value);
  }
  return env;
}

Process::Process(const Launch& launch) { start(launch, nullptr); }

Process::Process(const Launch& launch, const std::function<void()>& body) { start(launch, &body); }

Process::~Process() {
  if (pid_ > 0 && !ended_) stop(stopSignal_);
}

// The member defaults apply first, so the assignment finds no child of its own to stop.
Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !ended_) stop(stopSignal_);
    // The source is left without a pid, so its destructor stops nothing and one object alone reaps
    // the child.
    pid_ = std::exchange(other.pid_, -1);
    ended_ = std::exchange(other.ended_, false);
    status_ = std::exchange(other.status_, -1);
    stopSignal_ = other.stopSignal_;
  }
  return *this;
}

void Process::start(const Launch& launch, const std::function<void()>* body) {
  stopSignal_ = launch.stopSignal;
  // Everything the child needs is made before the fork: a child of a threaded test must not
  // allocate before exec.
  std::vector<std::string> env = childEnvironment(launch);
  std::vector<char*> envp = pointers(env);
  std::vector<std::string> args = launch.argv;
  std::vector<char*> argv = pointers(args);
  // With nothing to run, pid_ stays -1 and the object behaves as one without a child.
  if (body == nullptr && args.empty()) return;
  // Text still buffered at the fork would exist in both processes and could be written twice.
  fflush(nullptr);
  pid_ = fork();
  // The parent returns here, and so does a failed fork, whose -1 the other methods take as no
  // child.
  if (pid_ != 0) return;
  redirect(launch.stdoutPath, launch.stdoutFd, STDOUT_FILENO);
  redirect(launch.stderrPath, launch.stderrFd, STDERR_FILENO);
  if (body != nullptr) {
    // No exec hands over the environment in this case, so environ is pointed at it. The strings
    // are locals of this call, which lasts as long as the body runs.
    environ = envp.data();
    (*body)();
    fflush(nullptr);
    _exit(0);
  }
  execvpe(argv[0], argv.data(), envp.data());
  // Reached only when exec fails. 127 tells that apart from the 126 of a failed redirection.
  _exit(127);
}

bool Process::running() {
  if (pid_ <= 0 || ended_) return false;
  int status = 0;
  // This reaps the child, which can be done only once. ended_ then keeps later calls from
  // signalling a pid the system may have given to another process.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    ended_ = true;
    return false;
  }
  return true;
}

void Process::signal(int signo) const {
  if (pid_ > 0 && !ended_) kill(pid_, signo);
}

int Process::waitUntil(Clock::time_point deadline) {
  // The child is checked before the clock, so one that has already ended gives its code even past
  // the deadline.
  while (running()) {
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return exitCode();
}

int Process::stop(int signo, std::chrono::milliseconds grace) {
  if (pid_ <= 0 || ended_) return exitCode();
  kill(pid_, signo);
  // The second check catches a child that ended just after the deadline check. The blocking wait
  // below can do without a deadline because SIGKILL cannot be caught.
  if (waitUntil(Clock::now() + grace) == -1 && running()) {
    kill(pid_, SIGKILL);
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) status_ = status;
    ended_ = true;
  }
  return exitCode();
}

int Process::exitCode() const { return ended_ ? decode(status_) : -1; }

Output run(const Launch& launch, std::chrono::milliseconds timeout) {
  Output result;
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the original pipe ends out of the program; it holds only the copies on
  // descriptors 1 and 2.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }
  Launch piped = launch;
  piped.stdoutFd = outPipe[1];
  piped.stderrFd = errPipe[1];
  Process child(piped);
  // While the parent held a write end, read would never report end of file and the loop would last
  // until the deadline.
  close(outPipe[1]);
  close(errPipe[1]);
  // Both pipes are drained together, so that neither can fill up and block the child.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  const auto deadline = Clock::now() + timeout;
  bool late = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    // A time-out or an interrupted poll goes back to the top, where the time left is worked out
    // again.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can still be drained.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  if (late) {
    child.stop(SIGKILL);
    return result;
  }
  // Closed pipes do not prove that the child has ended, hence the extra five seconds. If it is
  // still running then, the status is -1 and the destructor stops it.
  result.status = child.waitUntil(deadline + std::chrono::seconds(5));
  return result;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

Launch serviceLaunch(const std::string& binary, const fs::path& dir, const Env& env,
                     const std::vector<std::string>& args) {
  Launch l;
  if (!binary.empty()) l.argv.push_back(binary);
  l.argv.insert(l.argv.end(), args.begin(), args.end());
  l.unsetPrefixes = kServicePrefixes;
  // Port 1 of loopback refuses at once: a database on the default end point (the demo's, another
  // run's) never feeds a test that did not ask for one.
  l.set = {{"QOR_DUDI_SOCKET", (dir / "dudi.sock").string()},
           {"LOAMDB_ENDPOINT", "tcp://127.0.0.1:1"}};
  // Appended last, so that the caller's values replace the defaults above when the environment is
  // built.
  l.set.insert(l.set.end(), env.begin(), env.end());
  l.stderrPath = (dir / "stderr.txt").string();
  return l;
}

bool waitForPath(const fs::path& path, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fs::exists(path);
}

bool ChildResult::exitedWith(int code) const {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool ChildResult::killedBy(int signo) const {
  return WIFSIGNALED(status) && WTERMSIG(status) == signo;
}

ChildResult runInChild(const std::function<void(FILE* out)>& body,
                       std::chrono::milliseconds timeout,
                       const std::function<void(pid_t)>& parent) {
  ChildResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    FILE* out = fdopen(fds[1], "w");
    // Line buffering sends each line at its newline, so the parent callback can run while the body
    // is still working.
    setvbuf(out, nullptr, _IOLBF, 0);
    body(out);
    fflush(out);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  bool told = false;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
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
    text.append(buf, static_cast<size_t>(n));
    // The flag makes this a single call. It runs inside the read loop, so the time it takes counts
    // against the timeout.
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

}  // namespace dudi_test
