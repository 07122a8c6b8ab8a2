// The service's diagnostics: one qor::Logger object per message, emitted as one line to the
// local system log (facility LOCAL6) with an RFC 5424 structured-data element.
//
// Call sites use the DUDI_* macros below: they test both thresholds before anything is built,
// so a suppressed message costs two integer comparisons and evaluates none of its arguments.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace qor {

enum LibraryLogLevel : int {
  LOG_LEVEL_FATAL = 1,
  LOG_LEVEL_ERROR = 2,
  LOG_LEVEL_WARNING = 3,
  LOG_LEVEL_INFO = 4,
  LOG_LEVEL_DEBUG = 5,
  LOG_LEVEL_TRACE = 6,
};

class Logger {
 public:
  // The logger's own threshold. Written by the start-up configuration and the control socket,
  // read by every thread; relaxed atomics keep that race benign.
  static std::atomic<int32_t> logLevel;

  explicit Logger(LibraryLogLevel level);
  virtual ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  Logger& subcomp(const char* name);
  Logger& tag(const char* text);
  // Keeps the pointer: the caller keeps the text alive until the message is emitted.
  Logger& s2comp(const char* name);
  Logger& entid(const char* id);
  Logger& put(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  LibraryLogLevel level_;
  std::string entid_;
  std::vector<std::string> tags_;
  std::unique_ptr<std::ostringstream> body_;
  std::string subcomp_;
  const char* s2comp_ = nullptr;
};

}  // namespace qor

// The service's own threshold; changed only by the control socket, always together with
// qor::Logger::logLevel.
extern std::atomic<int32_t> _dudiLogLevel;

namespace qor {

inline bool dudiLogEnabled(int level) {
  return _dudiLogLevel.load(std::memory_order_relaxed) > level - 1 &&
         Logger::logLevel.load(std::memory_order_relaxed) > level - 1;
}

// Low-level access used by the start-up configuration, the filter connector's wrappers and
// tests: writes one line straight to the system log with the given syslog severity (LOCAL6).
void writeSyslog(int severity, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace qor

#define DUDI_LOG(level, ...)                                                  \
  do {                                                                        \
    if (::qor::dudiLogEnabled(level)) {                                       \
      ::qor::Logger dudi_logger_(static_cast<::qor::LibraryLogLevel>(level)); \
      dudi_logger_.subcomp("qor-dudi");                                       \
      if ((level) == ::qor::LOG_LEVEL_ERROR) dudi_logger_.tag("DUDI001");     \
      dudi_logger_.put(__VA_ARGS__);                                          \
    }                                                                         \
  } while (0)

#define DUDI_ERROR(...) DUDI_LOG(::qor::LOG_LEVEL_ERROR, __VA_ARGS__)
#define DUDI_WARN(...) DUDI_LOG(::qor::LOG_LEVEL_WARNING, __VA_ARGS__)
#define DUDI_INFO(...) DUDI_LOG(::qor::LOG_LEVEL_INFO, __VA_ARGS__)
#define DUDI_DEBUG(...) DUDI_LOG(::qor::LOG_LEVEL_DEBUG, __VA_ARGS__)
#define DUDI_TRACE(...) DUDI_LOG(::qor::LOG_LEVEL_TRACE, __VA_ARGS__)

namespace qor {

// The start-up configuration (permitted structured-data tags, QOR_LOG_LEVEL, node type,
// QOR_SYSLOG_METHOD). Runs once before main with the installed paths; tests call it again with
// files of their own. Not thread-safe: call it only while no other thread logs.
void configureLogging(const std::string& structuredDataPath, const std::string& nodeTypePath);

// The node type written into every line ("comp"), as configured.
const std::string& logNodeType();

// Messages the system log did not take in time (a reader that stopped reading), since the
// process started ("log_messages_dropped"). A message waits at most one second for room in the
// log socket, and none while the reader is known to be stuck; the first message that goes
// through afterwards is followed by an ERROR line saying how many were dropped.
uint64_t droppedLogMessages();

// Where lines are sent: a Unix datagram socket, "/dev/log" unless QOR_LOG_SOCKET names another
// one (read once, before main). Tests point it at a socket of their own.
void setLogSocketPath(const std::string& path);

}  // namespace qor
