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

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not a valid one.
size_t utf8Length(const std::string& s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3f);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return n;
}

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

void appendJsonString(std::string& out, const std::string& text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t n = utf8Length(text, i); n > 0) {
      out.append(text, i, n);
      i += n;
    } else {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      ++i;
    }
  }
  out += '"';
}

void JsonObject::key(const char* name) {
  if (!first_) text_ += ',';
  first_ = false;
  appendJsonString(text_, name);
  text_ += ':';
}

JsonObject& JsonObject::field(const char* name, const std::string& text) {
  key(name);
  appendJsonString(text_, text);
  return *this;
}

JsonObject& JsonObject::field(const char* name, uint64_t number) {
  key(name);
  text_ += std::to_string(number);
  return *this;
}

JsonObject& JsonObject::signedField(const char* name, int64_t number) {
  key(name);
  text_ += std::to_string(number);
  return *this;
}

JsonObject& JsonObject::nullField(const char* name) {
  key(name);
  text_ += "null";
  return *this;
}

JsonObject& JsonObject::raw(const char* name, const std::string& json) {
  key(name);
  text_ += json;
  return *this;
}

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

void Journal::append(const std::string& event, const JsonObject& fields) {
  if (!enabled()) return;
  JsonObject head;
  head.field("seq", ++seq_).field("time", timeText()).field("event", event);
  std::string line = head.str();
  std::string rest = fields.str();
  if (rest.size() > 2) {
    line.back() = ',';
    line.append(rest, 1, std::string::npos);
  }
  line += '\n';
  ssize_t n;
  do {
    n = write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(line.size()) && !writeFailureLogged_) {
    writeFailureLogged_ = true;
    fprintf(stderr, "tarnfw: journal %s: line %llu not written whole: %s\n", path_.c_str(),
            static_cast<unsigned long long>(seq_), n < 0 ? strerror(errno) : "short write");
  }
}

}  // namespace tarnfw
