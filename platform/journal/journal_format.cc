#include "journal/journal_format.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace journal {

namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not a valid one (overlong
// forms, surrogates and code points above U+10FFFF are not).
size_t utf8Length(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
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

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void makeValid(Object& value) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    if (!isValidUtf8(text)) text = validUtf8(text);
  } else if (value.is_array()) {
    for (Object& item : value) makeValid(item);
  } else if (value.is_object()) {
    bool namesValid = true;
    for (auto& [name, member] : value.items()) {
      namesValid = namesValid && isValidUtf8(name);
      makeValid(member);
    }
    if (!namesValid) {
      Object renamed = Object::object();
      for (auto& [name, member] : value.items()) renamed[validUtf8(name)] = std::move(member);
      value = std::move(renamed);
    }
  }
}

// Deepest nesting of arrays and objects in a JSON text, strings skipped.
int nesting(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::string validUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    if (size_t n = utf8Length(bytes, i); n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    const auto byte = static_cast<unsigned char>(bytes[i++]);
    out += static_cast<char>(0xc0 | (byte >> 6));
    out += static_cast<char>(0x80 | (byte & 0x3f));
  }
  return out;
}

std::string line(Object object) {
  makeValid(object);
  return object.dump() + "\n";
}

bool writeLine(int fd, const std::string& text) {
  // One writer at a time in the process: taking a cut line back off the end of the file must
  // not cut another journal's line appended meanwhile (both journals may share a file).
  static std::mutex writing;
  std::lock_guard<std::mutex> lock(writing);
  size_t done = 0;
  int error = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      error = n < 0 ? errno : ENOSPC;
      break;
    }
  }
  if (done == text.size()) return true;
  if (done > 0) {
    // A line cut short (a full disk) would be read as a damaged record and would glue itself to
    // the next line: the part written is taken back. An O_APPEND write leaves the offset at the
    // end of what it wrote, which is the end of the file.
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end < static_cast<off_t>(done) || ::ftruncate(fd, end - static_cast<off_t>(done)) != 0) {
      // Still better than a fragment glued to the next line.
      (void)!::write(fd, "\n", 1);
    }
  }
  errno = error;
  return false;
}

std::optional<nlohmann::json> parseLine(std::string_view text) {
  if (nesting(text) > kMaxDepth) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(validUtf8(text), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string isoTime(int64_t micros) {
  int64_t seconds = micros / 1000000;
  int64_t rest = micros % 1000000;
  if (rest < 0) {
    rest += 1000000;
    seconds -= 1;
  }
  const time_t t = static_cast<time_t>(seconds);
  tm utc{};
  gmtime_r(&t, &utc);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  snprintf(buf + n, sizeof buf - n, ".%06lldZ", static_cast<long long>(rest));
  return buf;
}

int64_t nowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace journal
