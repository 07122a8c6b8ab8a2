/*
 * Turns each append into one JSON line on a descriptor that is opened by setPath or, at the first
 * enabled() or append(), from TARNFW_JOURNAL. Without an open descriptor append does nothing and
 * takes no sequence number. A failed write is not retried: it is counted, and the first one is
 * reported on stderr.
 */
#include "tarnfw/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarnfw {

void Journal::openFromEnvironment() {
  if (envRead_) return;
  envRead_ = true;
  const char* path = getenv("TARNFW_JOURNAL");
  if (path && *path) setPath(path);
}

void Journal::setPath(const std::string& path) {
  // Set here too, so that the environment cannot replace a path the caller gave, even an empty
  // one.
  envRead_ = true;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  path_ = path;
  writeFailureLogged_ = false;
  if (path.empty()) return;
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    fprintf(stderr, "tarnfw: cannot open journal %s: %s\n", path.c_str(), strerror(errno));
  }
}

void Journal::reportLosses() const {
  if (linesLost_ == 0) return;
  fprintf(stderr, "tarnfw: journal %s: %llu lines not written\n", path_.c_str(),
          static_cast<unsigned long long>(linesLost_));
}

bool Journal::enabled() {
  openFromEnvironment();
  return fd_ >= 0;
}

void Journal::append(const char* event, const journal::Object& fields) {
  if (!enabled()) return;
  journal::Object entry;
  const std::string now = journal::isoTime(journal::nowMicros());
  // The number is taken before the write, so a lost line leaves a gap in the sequence.
  entry[journal::field::kSeq] = ++seq_;
  entry[journal::field::kTime] = now;
  entry[journal::field::kEvent] = event;
  entry[journal::field::kJournalVersion] = journal::kFormatVersion;
  entry[journal::field::kTimestamp] = now;
  entry[journal::field::kEventType] = event;
  // Runs last, so a caller's field replaces a built-in one of the same name.
  for (const auto& [name, value] : fields.items()) entry[name] = value;
  if (journal::writeLine(fd_, journal::line(std::move(entry)))) return;
  ++linesLost_;
  if (!writeFailureLogged_) {
    writeFailureLogged_ = true;
    fprintf(stderr, "tarnfw: journal %s: line %llu not written whole: %s\n", path_.c_str(),
            static_cast<unsigned long long>(seq_), errno ? strerror(errno) : "short write");
  }
}

}  // namespace tarnfw
