#include "common/logging.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/algorithm/string.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

std::atomic<int32_t> _dudiLogLevel{qor::LOG_LEVEL_INFO};

namespace qor {

std::atomic<int32_t> Logger::logLevel{LOG_LEVEL_INFO};

namespace {

// Private enterprise number in the SD-ID; an arbitrary constant of this project.
constexpr const char* kSdId = "qor@62187";
constexpr int kFacilityLocal6 = 22 << 3;
constexpr size_t kFirstBodyBuffer = 2048;
constexpr size_t kLastBodyBuffer = 2097152;

struct LogConfig {
  std::string nodeType = "qor-ryx";
  std::unordered_map<std::string, std::unordered_set<std::string>> rules;
};

// Never destroyed: threads that are never joined may still log while the process exits.
LogConfig& config() {
  static LogConfig* c = new LogConfig;
  return *c;
}

struct LevelInfo {
  int severity;
  const char* name;
};

bool levelInfo(int level, LevelInfo* out) {
  static const LevelInfo kTable[] = {{2, "FATAL"}, {3, "ERROR"}, {4, "WARNING"},
                                     {6, "INFO"},  {7, "DEBUG"}, {7, "TRACE"}};
  if (level < 1 || level > 6) return false;
  *out = kTable[level - 1];
  return true;
}

// The line of one message: "QOR <pid> - [<structured data>] <body>", the body's runs of
// newlines folded into one blank. `level` must be valid.
std::string formatLine(int level, const std::string& subcomp, const char* s2comp,
                       const std::string& entid, const std::vector<std::string>& tags,
                       const std::string& body) {
  LevelInfo info{0, ""};
  levelInfo(level, &info);
  const LogConfig& cfg = config();
  std::string sd = "[";
  sd += kSdId;
  sd += " comp=\"" + cfg.nodeType + "\"";
  sd += " subcomp=\"" + subcomp + "\"";
  if (s2comp) sd += std::string(" s2comp=\"") + s2comp + "\"";
  if (!entid.empty()) sd += " entId=\"" + entid + "\"";
  sd += " tid=\"" + std::to_string(static_cast<long>(syscall(SYS_gettid))) + "\"";
  sd += std::string(" level=\"") + info.name + "\"";
  bool invalid = false;
  for (const std::string& t : tags) {
    size_t colon = t.find(':');
    std::string key = colon == std::string::npos ? "" : t.substr(0, colon);
    std::string value = colon == std::string::npos ? t : t.substr(colon + 1);
    if (key.empty() && value.empty()) continue;
    if (key.empty()) key = "tag";
    bool accepted = cfg.rules.empty();
    if (!accepted) {
      auto it = cfg.rules.find(key);
      accepted = it != cfg.rules.end() && (it->second.empty() || it->second.count(value) > 0);
    }
    if (accepted) {
      sd += " " + key + "=\"" + value + "\"";
    } else {
      invalid = true;
    }
  }
  if (invalid) sd += " invalid=\"true\"";
  sd += "]";

  std::string folded;
  folded.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\n') {
      folded += ' ';
      while (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else {
      folded += body[i];
    }
  }
  return "QOR " + std::to_string(getpid()) + " - " + sd + " " + folded;
}

// A log reader that takes nothing for this long is taken as stuck: the message is dropped, and
// so is every later one that finds the socket full, without waiting, until the reader takes one
// again. Long enough that a busy but working reader (journald rotating its files) loses
// nothing; short enough that it never holds the packet path for long.
constexpr auto kSendWait = std::chrono::seconds(1);

// Waits until `fd` can take a write, at most `wait`. False on a time-out.
bool writable(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// The client side of the local system log socket. send() on a datagram socket is atomic per
// message, so senders share the connection; only (re)connecting excludes them. Sending never
// blocks for longer than kSendWait: a stuck log reader must not stop the threads that log.
class SyslogClient {
 public:
  void setPath(const std::string& path) {
    std::unique_lock<std::shared_mutex> g(fdMu_);
    path_ = path;
    closeLocked();
    nextAttempt_ = {};
    socketStuck_.store(false);
  }

  void send(int priority, const std::string& line) {
    std::string msg = header(priority);
    msg += line;
    if (mirrorStderr_) mirror(line);
    const Outcome outcome = deliver(msg);
    if (outcome == Outcome::kDropped) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      pending_.fetch_add(1, std::memory_order_relaxed);
    } else if (outcome == Outcome::kSent && pending_.load(std::memory_order_relaxed) != 0) {
      reportDropped();
    }
  }

  void setMirror(bool on) { mirrorStderr_ = on; }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  static std::string header(int priority) {
    char head[64];
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    size_t n = snprintf(head, sizeof head, "<%d>", priority);
    n += strftime(head + n, sizeof head - n, "%b %e %H:%M:%S qor-dudi: ", &tmv);
    return std::string(head, n);
  }

  // kDropped: the reader did not take it in time (counted); kLost: no log socket to send to
  // (a host without a log daemon, a message the socket refuses), as with any syslog client.
  enum class Outcome { kSent, kDropped, kLost };

  Outcome deliver(const std::string& msg) {
    // A log daemon that restarted refuses the old connection; the message is sent again once
    // over a new one rather than lost.
    for (int attempt = 0; attempt < 2; ++attempt) {
      int used;
      {
        // Shared: senders run in parallel; a reconnect waits until no sender uses the old fd.
        std::shared_lock<std::shared_mutex> g(fdMu_);
        used = fd_;
        if (used >= 0) {
          if (sendNow(used, msg)) return Outcome::kSent;
          if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return sendWhenRoom(used, msg) ? Outcome::kSent : Outcome::kDropped;
          }
          if (errno != ECONNREFUSED && errno != ENOTCONN && errno != EBADF) return Outcome::kLost;
        }
      }
      if (!reconnect(used)) return Outcome::kLost;
    }
    return Outcome::kLost;
  }

  bool sendNow(int fd, const std::string& msg) {
    if (::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) return false;
    sent_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // The reader's queue is full. The message waits for room, at most kSendWait; when nothing at
  // all went through meanwhile the reader is taken as stuck, and later messages are dropped at
  // once until one goes through again. (Senders that only lost the race for room to others
  // drop their message but do not mark the reader stuck.)
  bool sendWhenRoom(int fd, const std::string& msg) {
    if (socketStuck_.load(std::memory_order_relaxed)) return false;
    const uint64_t before = sent_.load(std::memory_order_relaxed);
    const auto deadline = std::chrono::steady_clock::now() + kSendWait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !writable(fd, left)) break;
      if (sendNow(fd, msg)) return true;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    }
    if (sent_.load(std::memory_order_relaxed) == before) {
      socketStuck_.store(true, std::memory_order_relaxed);
    }
    return false;
  }

  // The copy on standard error (the journal of a service manager, a terminal, a file) gets the
  // same bound. A copy that is not written is not counted: the line itself went to the log.
  void mirror(const std::string& line) {
    std::string copy = line + "\n";
    if (mirrorStuck_.load(std::memory_order_relaxed)) {
      if (!writable(STDERR_FILENO, std::chrono::milliseconds(0))) return;
    } else if (!writable(STDERR_FILENO, kSendWait)) {
      mirrorStuck_.store(true, std::memory_order_relaxed);
      return;
    }
    mirrorStuck_.store(false, std::memory_order_relaxed);
    (void)!write(STDERR_FILENO, copy.data(), copy.size());
  }

  // The first message through after a stuck spell says how many were lost. A message dropped
  // meanwhile is counted towards the next report.
  void reportDropped() {
    socketStuck_.store(false, std::memory_order_relaxed);
    const uint64_t lost = pending_.exchange(0, std::memory_order_relaxed);
    if (lost == 0 || !dudiLogEnabled(LOG_LEVEL_ERROR)) return;
    char body[160];
    snprintf(body, sizeof body,
             "%llu log messages dropped: the system log took none of them within %lld ms",
             static_cast<unsigned long long>(lost),
             static_cast<long long>(
                 std::chrono::duration_cast<std::chrono::milliseconds>(kSendWait).count()));
    const std::string line =
        formatLine(LOG_LEVEL_ERROR, "qor-dudi", nullptr, "", {"DUDI001"}, body);
    if (deliver(header(kFacilityLocal6 | 3) + line) != Outcome::kSent) pending_.fetch_add(lost);
    if (mirrorStderr_) mirror(line);
  }

  // Replaces the connection that failed (or the missing one, -1) by a new one. False when no
  // connection can be made now; a host without a log daemon is not retried on every message.
  bool reconnect(int failed) {
    std::unique_lock<std::shared_mutex> g(fdMu_);
    // Another sender has already replaced the connection that failed.
    if (fd_ >= 0 && fd_ != failed) return true;
    closeLocked();
    auto now = std::chrono::steady_clock::now();
    if (now < nextAttempt_) return false;
    nextAttempt_ = now + std::chrono::seconds(1);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) {
      close(fd);
      return false;
    }
    memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return false;
    }
    fd_ = fd;
    socketStuck_.store(false, std::memory_order_relaxed);
    return true;
  }

  void closeLocked() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // Guards fd_, path_ and nextAttempt_.
  std::shared_mutex fdMu_;
  std::string path_ = "/dev/log";
  int fd_ = -1;
  std::chrono::steady_clock::time_point nextAttempt_{};
  // Set when a message waited kSendWait in vain; cleared by the next message that goes through.
  std::atomic<bool> socketStuck_{false};
  std::atomic<bool> mirrorStuck_{false};
  // Messages sent; lost since construction, and since the last report of them.
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> pending_{0};
  // Set only before main.
  bool mirrorStderr_ = false;
};

SyslogClient& syslogClient() {
  static SyslogClient* c = new SyslogClient;
  return *c;
}

std::vector<std::string> splitAll(const std::string& text, char sep) {
  std::vector<std::string> pieces;
  boost::split(pieces, text, [sep](char c) { return c == sep; });
  return pieces;
}

void stripNewline(char* line) {
  size_t n = strlen(line);
  if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
}

void loadStructuredDataRules(const std::string& path, LogConfig& cfg) {
  cfg.rules.clear();
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return;
  char buf[512];
  while (fgets(buf, sizeof buf, f)) {
    size_t len = strlen(buf);
    // A line longer than 511 characters ends the reading; one of exactly 511 is still read.
    if (len == sizeof buf - 1 && buf[len - 1] != '\n') {
      int c = getc(f);
      if (c != '\n' && c != EOF) break;
    }
    if (buf[0] == '#') continue;
    stripNewline(buf);
    std::vector<std::string> pieces = splitAll(buf, ':');
    if (pieces.size() != 2) continue;
    std::string values = boost::algorithm::trim_copy(pieces[1]);
    std::unordered_set<std::string> set;
    if (!values.empty()) {
      for (const std::string& v : splitAll(values, ',')) set.insert(v);
    }
    cfg.rules[pieces[0]] = std::move(set);
  }
  fclose(f);
}

void loadLogLevelFromEnvironment() {
  const char* env = getenv("QOR_LOG_LEVEL");
  if (!env) return;
  char copy[10];
  strncpy(copy, env, 9);
  copy[9] = '\0';
  static const char* kNames[] = {"PANIC", "ERROR", "WARNING", "INFO", "VERBOSE", "TRIVIA"};
  const char* text = nullptr;
  for (int i = 0; i < 6; ++i) {
    if (strcmp(copy, kNames[i]) == 0) {
      Logger::logLevel.store(i + 1, std::memory_order_relaxed);
      text = kNames[i];
    }
  }
  if (!text) {
    writeSyslog(3, "Invalid log level %s, ignore", copy);
    Logger::logLevel.store(LOG_LEVEL_INFO, std::memory_order_relaxed);
    text = "INFO";
  }
  writeSyslog(6, "Set log level to %s", text);
}

void loadNodeType(const std::string& path, LogConfig& cfg) {
  cfg.nodeType = "qor-ryx";
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return;
  char buf[256];
  while (fgets(buf, sizeof buf, f)) {
    if (buf[0] == '#') continue;
    stripNewline(buf);
    std::vector<std::string> pieces = splitAll(buf, ':');
    if (pieces.size() != 2 || pieces[0] != "node-type") continue;
    std::string value = boost::algorithm::trim_copy(pieces[1]);
    std::vector<std::string> words = splitAll(value, ' ');
    cfg.nodeType = boost::algorithm::trim_copy(words[0]);
  }
  fclose(f);
}

bool isDecimalInt32(const char* text) {
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  if (!*p) return false;
  for (const char* q = p; *q; ++q) {
    if (*q < '0' || *q > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  return errno == 0 && *end == '\0' && v >= INT32_MIN && v <= INT32_MAX;
}

void checkSyslogMethod() {
  const char* env = getenv("QOR_SYSLOG_METHOD");
  if (env && strcmp(env, "DEVLOG") != 0 && !isDecimalInt32(env)) {
    writeSyslog(3,
                "Invalid UDP port provided in QOR_SYSLOG_METHOD environment variable: %s. Using "
                "default syslog UDP port",
                env);
  }
  writeSyslog(6, "Use default syslog");
}

__attribute__((constructor)) void configureBeforeMain() {
  if (const char* sock = getenv("QOR_LOG_SOCKET"); sock && *sock) setLogSocketPath(sock);
  if (const char* mirror = getenv("QOR_LOG_STDERR"); mirror && strcmp(mirror, "1") == 0) {
    syslogClient().setMirror(true);
  }
  configureLogging("/opt/orvane/qor-common/logging/structured-data.txt", "/etc/qor_issue");
}

}  // namespace

void configureLogging(const std::string& structuredDataPath, const std::string& nodeTypePath) {
  LogConfig& cfg = config();
  loadStructuredDataRules(structuredDataPath, cfg);
  loadLogLevelFromEnvironment();
  loadNodeType(nodeTypePath, cfg);
  checkSyslogMethod();
}

const std::string& logNodeType() { return config().nodeType; }

void setLogSocketPath(const std::string& path) { syslogClient().setPath(path); }

void writeSyslog(int severity, const char* format, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return;
  syslogClient().send(kFacilityLocal6 | severity, buf);
}

Logger::Logger(LibraryLogLevel level) : level_(level), body_(new std::ostringstream) {}

Logger& Logger::subcomp(const char* name) {
  subcomp_ = name ? name : "";
  return *this;
}

Logger& Logger::tag(const char* text) {
  if (text && *text) tags_.emplace_back(text);
  return *this;
}

Logger& Logger::s2comp(const char* name) {
  s2comp_ = name;
  return *this;
}

Logger& Logger::entid(const char* id) {
  if (id && *id) entid_ = id;
  return *this;
}

Logger& Logger::put(const char* format, ...) {
  if (!format || !*format) return *this;
  std::vector<char> buf;
  for (size_t size = kFirstBodyBuffer; size <= kLastBodyBuffer; size *= 2) {
    buf.resize(size);
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf.data(), size, format, ap);
    va_end(ap);
    if (n < 0) return *this;
    if (static_cast<size_t>(n) < size) {
      body_->write(buf.data(), n);
      return *this;
    }
  }
  return *this;
}

Logger::~Logger() {
  try {
    LevelInfo info;
    if (!levelInfo(level_, &info)) {
      writeSyslog(3, "Invalid log level %d", static_cast<int>(level_));
      return;
    }
    std::string line = formatLine(level_, subcomp_.empty() ? "qor-dudi" : subcomp_, s2comp_, entid_,
                                  tags_, body_->str());
    if (level_ > Logger::logLevel.load(std::memory_order_relaxed)) return;
    syslogClient().send(kFacilityLocal6 | info.severity, line);
  } catch (const std::exception& e) {
    writeSyslog(3, "Failed to log message: %s", e.what());
  } catch (...) {
    writeSyslog(3, "Failed to log message: unknown error");
  }
}

uint64_t droppedLogMessages() { return syslogClient().dropped(); }

}  // namespace qor
