#include "tarnfw/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tarnfw {

namespace {

std::string timeText() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm utc;
  gmtime_r(&ts.tv_sec, &utc);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  snprintf(buf + n, sizeof buf - n, ".%06ldZ", ts.tv_nsec / 1000);
  return buf;
}

}  // namespace

void Journal::openFromEnvironment() {
  if (envRead_) return;
  envRead_ = true;
  const char* path = getenv("TARNFW_JOURNAL");
  if (path && *path) setPath(path);
}

void Journal::setPath(const std::string& path) {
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

bool Journal::enabled() {
  openFromEnvironment();
  return fd_ >= 0;
}

void Journal::append(const char* event, const journal::Object& fields) {
  if (!enabled()) return;
  journal::Object entry;
  entry[journal::field::kSeq] = ++seq_;
  entry[journal::field::kTime] = timeText();
  entry[journal::field::kEvent] = event;
  for (const auto& [name, value] : fields.items()) entry[name] = value;
  if (!journal::writeLine(fd_, journal::line(std::move(entry))) && !writeFailureLogged_) {
    writeFailureLogged_ = true;
    fprintf(stderr, "tarnfw: journal %s: line %llu not written whole: %s\n", path_.c_str(),
            static_cast<unsigned long long>(seq_), errno ? strerror(errno) : "short write");
  }
}

}  // namespace tarnfw
