// Stands in for the system log socket in a test: binds a datagram socket of its own, points the
// service's logger at it, and reads the service's log lines back.
//
// A thread of the capture receives every datagram as it arrives: a Unix datagram socket queues
// only a few messages (net.unix.max_dgram_qlen, often 10) before the sender blocks, and a test
// that logs more lines than that before reading them would hang. Sending is synchronous, so a
// line whose log call has returned is seen by the next read.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.h"

namespace dudi_test {

// Both log thresholds (the service's and the logger's) set to `level`, a qor::LOG_LEVEL_*, for
// the object's lifetime.
class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(int level);
  ~ScopedLogLevel();
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

 private:
  int32_t previousService_;
  int32_t previousLogger_;
};

struct LogLine {
  std::string level;  // "ERROR", "DEBUG", ...
  std::string body;   // the message text after the structured data
};

class LogCapture {
 public:
  // Leaves the log thresholds as they are.
  LogCapture();
  // Sets both log thresholds (the service's and the logger's) to `level`, a qor::LOG_LEVEL_*,
  // for its lifetime.
  explicit LogCapture(int level);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The socket's path, for a child process's QOR_LOG_SOCKET.
  const std::string& path() const { return path_; }

  // The datagrams one by one, each taken once: the next, or "" when none arrives within the
  // time-out; or every one received and not yet taken.
  std::string next(int timeoutMs = 2000);
  std::vector<std::string> drain();

  // Every line received since the start or the last clear(), taken or not.
  std::vector<LogLine> lines();
  void clear();
  // True when a line of `level` has exactly `body` (after the logger's folding of newlines).
  bool has(const std::string& level, const std::string& body);
  // The bodies of all lines of `level`.
  std::vector<std::string> bodies(const std::string& level);

  // Stops and restarts the receiving thread, for a test that forks: a child made while another
  // thread allocates can inherit the allocator's lock held (AddressSanitizer's allocator is not
  // fork-safe). Datagrams sent meanwhile wait in the socket.
  void pause();
  void resume();

  // Parts of a datagram "<PRI>Mmm dd hh:mm:ss qor-dudi: QOR <pid> - [qor@62187 ...] body":
  // the text after "qor-dudi: ", the text after the structured data, the priority (-1 when
  // missing), and the level with the body.
  static std::string text(const std::string& datagram);
  static std::string body(const std::string& datagram);
  static int priority(const std::string& datagram);
  static LogLine parse(const std::string& datagram);

 private:
  void receivePending();
  void receiveLoop();

  std::string path_;
  int fd_ = -1;
  std::optional<ScopedLogLevel> level_;
  int wake_ = -1;  // an eventfd that pause() writes to end the receiving thread
  std::thread receiver_;
  // Guards the fields below and every read of the socket, so that arrival order is kept.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<char> buffer_;
  std::vector<std::string> received_;
  size_t taken_ = 0;  // received_[0, taken_) were handed out by next() or drain()
};

}  // namespace dudi_test
