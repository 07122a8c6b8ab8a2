/*
 * Reports the life cycle of one process to a service manager over a Unix datagram socket, or only
 * to its own log when NOTIFY_SOCKET is unset or empty. Start fixes the socket address and
 * descriptor, StartProcessHeartbeat then runs heartbeatLoop on a thread, and notify sends the
 * state strings from either thread. A mutex and a condition variable let StopProcessHeartbeat end
 * the loop in the middle of an interval. The address and the health check are read without a lock,
 * so both have to be set before that thread starts.
 */
#include "kelp/kelp_pm_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum KelpLevel { kError = 1, kWarning = 2, kInfo = 3, kDebug = 4 };

constexpr const char* kLevelNames[] = {"", "ERROR", "WARNING", "INFO", "DEBUG"};

// Names match in either case, so "debug" gives 4. "off" gives 0, which is below kError and
// silences KELP_LOG altogether.
int levelFromEnvironment() {
  const char* env = getenv("KELP_LOG_LEVEL");
  if (!env || !*env) return kInfo;
  for (int level = kError; level <= kDebug; ++level) {
    if (strcasecmp(env, kLevelNames[level]) == 0) return level;
  }
  if (strcasecmp(env, "off") == 0) return 0;
  fprintf(stderr, "kelp: unknown KELP_LOG_LEVEL \"%s\", using INFO\n", env);
  return kInfo;
}

}  // namespace

// The client's own log: one line per message on standard error, written with one write call so
// that lines of several threads do not interleave.
#define KELP_LOG(level, ...)                                               \
  do {                                                                     \
    if (logLevel_ >= (level)) kelpWrite(processName_, level, __VA_ARGS__); \
  } while (0)

namespace {

__attribute__((format(printf, 3, 4))) void kelpWrite(const std::string& name, int level,
                                                     const char* format, ...) {
  char body[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(body, sizeof body, format, ap);
  va_end(ap);
  char line[640];
  int n = snprintf(line, sizeof line, "kelp %s[%d]: %s %s\n", name.c_str(),
                   static_cast<int>(getpid()), kLevelNames[level], body);
  if (n < 0) return;
  // snprintf returns the length the whole line would have had. A line of 700 characters is cut to
  // the 639 that fit beside the terminating zero; writing 700 would read past the buffer.
  size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  (void)!write(STDERR_FILENO, line, len);
}

}  // namespace

KelpPmClient::KelpPmClient(std::string processName)
    : processName_(std::move(processName)), logLevel_(levelFromEnvironment()) {}

KelpPmClient::~KelpPmClient() {
  // The heartbeat thread sends on fd_, so it is joined before the descriptor is closed. STOPPING=1
  // is not sent from here, only from Stop.
  StopProcessHeartbeat();
  if (fd_ >= 0) close(fd_);
}

bool KelpPmClient::Start() {
  if (started_) return true;
  const char* socketPath = getenv("NOTIFY_SOCKET");
  if (!socketPath || !*socketPath) {
    KELP_LOG(kInfo, "started without a service manager; heartbeats are log lines");
    started_ = true;
    return true;
  }
  notifySocket_ = socketPath;
  if (notifySocket_[0] != '/' && notifySocket_[0] != '@') {
    KELP_LOG(kError, "NOTIFY_SOCKET \"%s\" is neither a path nor an abstract socket",
             notifySocket_.c_str());
    // Cleared again on failure, because the other methods take a non-empty notifySocket_ to mean
    // that there is a socket to send on.
    notifySocket_.clear();
    return false;
  }
  // Strictly shorter than sun_path, so that the copy in notify leaves a zero byte after a path.
  if (notifySocket_.size() >= sizeof(sockaddr_un::sun_path)) {
    KELP_LOG(kError, "NOTIFY_SOCKET \"%s\" is too long", notifySocket_.c_str());
    notifySocket_.clear();
    return false;
  }
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    KELP_LOG(kError, "cannot create the notification socket: %s", strerror(errno));
    notifySocket_.clear();
    return false;
  }
  started_ = true;
  return notify("READY=1");
}

bool KelpPmClient::StartProcessHeartbeat(int interval, int timeout) {
  return StartProcessHeartbeat(std::chrono::seconds(interval), std::chrono::seconds(timeout));
}

bool KelpPmClient::StartProcessHeartbeat(std::chrono::milliseconds interval,
                                         std::chrono::milliseconds timeout) {
  // Checked before the running heartbeat is stopped, so a refused call leaves that one going. A
  // timeout equal to interval is accepted.
  if (interval.count() <= 0 || timeout < interval) {
    KELP_LOG(kError, "invalid heartbeat: interval %lld ms, timeout %lld ms",
             static_cast<long long>(interval.count()), static_cast<long long>(timeout.count()));
    return false;
  }
  StopProcessHeartbeat();
  // Sent before the thread starts, so the new time-out goes out ahead of the first heartbeat. 30 s
  // become "WATCHDOG_USEC=30000000".
  if (!notifySocket_.empty()) {
    notify("WATCHDOG_USEC=" +
           std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count()));
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    stopHeartbeat_ = false;
  }
  KELP_LOG(kInfo, "heartbeat every %lld ms, time-out %lld ms",
           static_cast<long long>(interval.count()), static_cast<long long>(timeout.count()));
  heartbeatThread_ = std::thread(&KelpPmClient::heartbeatLoop, this, interval);
  return true;
}

void KelpPmClient::StopProcessHeartbeat() {
  // Not joinable before the first start and after an earlier stop, which makes repeated calls
  // harmless.
  if (!heartbeatThread_.joinable()) return;
  {
    // Changed under mu_ so that the loop cannot test the flag, miss the notification and then
    // sleep for a whole interval.
    std::lock_guard<std::mutex> g(mu_);
    stopHeartbeat_ = true;
  }
  cv_.notify_all();
  // Waits for a health check that is still running. The check itself must not call this, as a
  // thread cannot join itself.
  heartbeatThread_.join();
}

void KelpPmClient::Stop() {
  // Stopped first so that no WATCHDOG=1 can follow STOPPING=1.
  StopProcessHeartbeat();
  if (!started_) return;
  started_ = false;
  if (!notifySocket_.empty()) notify("STOPPING=1");
  KELP_LOG(kInfo, "stopped");
}

uint64_t KelpPmClient::heartbeats() const {
  std::lock_guard<std::mutex> g(mu_);
  return heartbeats_;
}

uint64_t KelpPmClient::withheld() const {
  std::lock_guard<std::mutex> g(mu_);
  return withheld_;
}

void KelpPmClient::setHealthCheck(std::function<bool()> healthy) { healthy_ = std::move(healthy); }

// Heartbeat thread. Deadlines follow the monotonic clock, so a wall-clock step neither skips nor
// doubles heartbeats.
void KelpPmClient::heartbeatLoop(std::chrono::milliseconds interval) {
  auto next = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopHeartbeat_) {
    // The health check and the send run without mu_, so a slow check does not block the counters
    // or the request to stop.
    lock.unlock();
    const bool sent = heartbeat();
    lock.lock();
    ++(sent ? heartbeats_ : withheld_);
    // Added to the previous deadline rather than to the current time, so the time a heartbeat
    // takes does not shift the later ones.
    next += interval;
    if (cv_.wait_until(lock, next, [this] { return stopHeartbeat_; })) break;
  }
}

bool KelpPmClient::heartbeat() {
  if (healthy_ && !healthy_()) {
    // Logged on the change only; unhealthy_ keeps a long stall from repeating the line at every
    // interval.
    if (!unhealthy_) KELP_LOG(kWarning, "heartbeat withheld: the process reports itself stuck");
    unhealthy_ = true;
    return false;
  }
  if (unhealthy_) KELP_LOG(kInfo, "heartbeat resumed");
  unhealthy_ = false;
  if (!notifySocket_.empty()) {
    notify("WATCHDOG=1");
  } else {
    KELP_LOG(kDebug, "heartbeat");
  }
  return true;
}

// Called from the owner's thread and the heartbeat thread; sendto on a datagram socket needs no
// lock and the address is fixed after Start.
bool KelpPmClient::notify(const std::string& state) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, notifySocket_.data(), notifySocket_.size());
  // A path counts its terminating zero, an abstract name does not, since there each byte belongs
  // to the name. "/run/x" has 6 characters and adds 7 to the offset; "@abc" adds 4, its '@'
  // replaced by a zero byte.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + notifySocket_.size());
  if (addr.sun_path[0] == '@') {
    addr.sun_path[0] = '\0';
  } else {
    ++len;
  }
  if (sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
             len) < 0) {
    KELP_LOG(kWarning, "cannot notify %s with %s: %s", notifySocket_.c_str(), state.c_str(),
             strerror(errno));
    return false;
  }
  KELP_LOG(kDebug, "sent %s", state.c_str());
  return true;
}
