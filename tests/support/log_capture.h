// Collects the service's log lines in a test: binds a datagram socket of its own, points the
// logger at it and drains it on a thread (the kernel queues only a few datagrams per socket, so
// a logger without a reader would block). lines() returns everything logged so far.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.h"

namespace distdpi::testing {

struct LogLine {
  std::string level;  // "ERROR", "DEBUG", ...
  std::string body;   // the message text after the structured data
};

class LogCapture {
 public:
  // Both thresholds are set to `level` for the capture's lifetime.
  explicit LogCapture(int level = qor::LOG_LEVEL_DEBUG) {
    static std::atomic<int> counter{0};
    path_ = "/tmp/dudi-log-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address(path_);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("log capture socket");
      std::abort();
    }
    reader_ = std::thread([this] { drain(); });
    previousService_ = _dudiLogLevel.exchange(level);
    previousLogger_ = qor::Logger::logLevel.exchange(level);
    qor::setLogSocketPath(path_);
  }

  ~LogCapture() {
    _dudiLogLevel.store(previousService_);
    qor::Logger::logLevel.store(previousLogger_);
    const char* configured = std::getenv("QOR_LOG_SOCKET");
    qor::setLogSocketPath(configured && *configured ? configured : "/dev/log");
    send(kStop);
    reader_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  // Everything logged before the call, in order.
  std::vector<LogLine> lines() {
    std::string mark = kMark + std::to_string(++marks_);
    send(mark);
    std::unique_lock<std::mutex> lock(mutex_);
    seen_.wait(lock, [&] { return lastMark_ == mark; });
    return lines_;
  }

  void clear() {
    lines();
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
  }

  // True when a line of `level` has exactly `body` (after the logger's folding of newlines).
  bool has(const std::string& level, const std::string& body) {
    for (const LogLine& line : lines()) {
      if (line.level == level && line.body == body) return true;
    }
    return false;
  }

  // The bodies of all lines of `level`.
  std::vector<std::string> bodies(const std::string& level) {
    std::vector<std::string> out;
    for (const LogLine& line : lines()) {
      if (line.level == level) out.push_back(line.body);
    }
    return out;
  }

 private:
  static constexpr const char* kStop = "\x01stop";
  static constexpr const char* kMark = "\x01mark";

  static sockaddr_un address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }

  void send(const std::string& text) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address(path_);
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
  }

  void drain() {
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) continue;
      std::string datagram(buf.data(), static_cast<size_t>(n));
      if (datagram == kStop) return;
      std::lock_guard<std::mutex> guard(mutex_);
      if (datagram.rfind(kMark, 0) == 0) {
        lastMark_ = datagram;
        seen_.notify_all();
        continue;
      }
      lines_.push_back(parse(datagram));
    }
  }

  // "<PRI>Mmm dd hh:mm:ss qor-dudi: QOR <pid> - [qor@62187 ... level="X" ...] body"
  static LogLine parse(const std::string& datagram) {
    LogLine line;
    size_t sd = datagram.find("[qor@");
    size_t end = sd == std::string::npos ? std::string::npos : datagram.find("] ", sd);
    if (end == std::string::npos) {
      line.body = datagram;
      return line;
    }
    size_t level = datagram.find(" level=\"", sd);
    if (level != std::string::npos && level < end) {
      size_t start = level + 8;
      line.level = datagram.substr(start, datagram.find('"', start) - start);
    }
    line.body = datagram.substr(end + 2);
    return line;
  }

  std::string path_;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable seen_;
  std::vector<LogLine> lines_;
  std::string lastMark_;
  int marks_ = 0;
  int32_t previousService_ = 0;
  int32_t previousLogger_ = 0;
};

}  // namespace distdpi::testing
