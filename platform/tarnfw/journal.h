// The firewall journal: one JSON object per committed change, appended to a file (internal).
#pragma once

#include <cstdint>
#include <string>

#include "journal/journal_format.h"

namespace tarnfw {

// Thread-compatible: the model calls it under its own lock, which also orders "seq".
class Journal {
 public:
  // Opens `path` for appending ("" closes); the first call wins over TARNFW_JOURNAL.
  void setPath(const std::string& path);
  bool enabled();
  // Puts "seq", "time" and "event" in front of `fields` and appends them as one line with a
  // single write().
  void append(const char* event, const journal::Object& fields);
  // Said on stderr when lines could not be written (a full disk): the first failure is said at
  // once, this the count, when the last firewall is closed.
  void reportLosses() const;

 private:
  void openFromEnvironment();
  bool envRead_ = false;
  int fd_ = -1;
  std::string path_;
  uint64_t seq_ = 0;
  bool writeFailureLogged_ = false;
  uint64_t linesLost_ = 0;
};

}  // namespace tarnfw
