#include "config/config_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <sstream>

#include "common/logging.h"
#include "config/config_store.h"

namespace distdpi {

namespace {

constexpr const char* kTrimCharacters = " \t\n\r\f\v";
constexpr const char* kExpressionTag = "EXPRESSION:";
constexpr const char* kUuidTag = "UUID:";

// Parser states, named after what the next line may be.
enum ParseState : int {
  kBeforeFile = 0,
  kDone = 1,
  kFileOpen = 2,
  kEntryClosed = 3,
  kEntryOpen = 4,
  kExpressionRead = 5,
  kUuidListClosed = 6,
  kInUuidList = 7,
  kInvalid = -1,
  // The line did not fit and its handler has said why.
  kReported = -2,
};

struct Transition {
  const char* token;
  ParseState next;
};

ParseState nextState(int state, const std::string& line, std::initializer_list<Transition> table) {
  DUDI_TRACE("Current state is %d", state);
  for (const Transition& t : table) {
    DUDI_TRACE("Checking %s == %s", t.token, line.c_str());
    if (line == t.token) return t.next;
  }
  return kInvalid;
}

std::string trim(const std::string& text) {
  size_t first = text.find_first_not_of(kTrimCharacters);
  if (first == std::string::npos) return std::string();
  size_t last = text.find_last_not_of(kTrimCharacters);
  return text.substr(first, last - first + 1);
}

// The text after `tag` and the one character that follows it (a blank, as dumps write it).
bool textAfterTag(const std::string& line, const char* tag, size_t tagLength, std::string& out) {
  size_t pos = line.find(tag);
  if (pos == std::string::npos) return false;
  size_t start = pos + tagLength + 1;
  out = start < line.size() ? line.substr(start) : std::string();
  return true;
}

bool parseUuid(const std::string& text, Uuid& uuid) {
  uint8_t* b = uuid.data();
  int n = std::sscanf(
      text.c_str(),
      "%2hhx%2hhx%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx-%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx", &b[0],
      &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &b[8], &b[9], &b[10], &b[11], &b[12], &b[13],
      &b[14], &b[15]);
  return n == static_cast<int>(kUuidSize);
}

bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The entry being read: its expression and the UUIDs read so far.
struct Entry {
  std::string expression;
  UuidSet uuids;
};

ParseState expressionLine(const std::string& line, int lineno, Entry& entry) {
  if (!textAfterTag(line, kExpressionTag, 11, entry.expression)) {
    DUDI_ERROR("(lineno : %d) invalid syntax, expected EXPRESSION:", lineno);
    return kReported;
  }
  if (entry.expression.empty()) {
    DUDI_ERROR("(lineno : %d) invalid expression length", lineno);
    return kReported;
  }
  DUDI_DEBUG("expression : %s", entry.expression.c_str());
  return kExpressionRead;
}

ParseState uuidLine(const std::string& line, int lineno, Entry& entry) {
  const ParseState closed = nextState(kInUuidList, line, {{"}", kUuidListClosed}});
  if (closed != kInvalid) return closed;
  std::string text;
  if (!textAfterTag(line, kUuidTag, 5, text)) {
    DUDI_ERROR("(lineno : %d) invalid syntax, expected UUID:", lineno);
    return kReported;
  }
  text = trim(text);
  if (text.size() != kUuidTextLength) {
    DUDI_ERROR("(lineno : %d) invalid uuid length", lineno);
    return kReported;
  }
  Uuid uuid;
  if (!parseUuid(text, uuid)) {
    DUDI_ERROR("(lineno : %d) failed to read uuid", lineno);
    return kReported;
  }
  entry.uuids.insert(uuid);
  return kInUuidList;
}

// The line after a closed entry; the entry itself goes into `table` first.
ParseState afterEntryLine(const std::string& line, int lineno, const Entry& entry,
                          ExpressionTable& table) {
  if (entry.expression.empty()) {
    DUDI_ERROR("(lineno : %d) empty expression string", lineno);
    return kReported;
  }
  if (entry.uuids.empty()) {
    DUDI_ERROR("(lineno : %d) empty uuid set", lineno);
    return kReported;
  }
  table[entry.expression] = entry.uuids;
  return nextState(kEntryClosed, line, {{"{", kEntryOpen}, {"}", kDone}});
}

// The state after `line` read in `state`: kInvalid when the line does not fit (the caller
// reports it), kReported when a handler already did.
ParseState nextLine(ParseState state, const std::string& line, int lineno, Entry& entry,
                    ExpressionTable& table) {
  switch (state) {
    case kBeforeFile:
      return nextState(state, line, {{"{", kFileOpen}});
    case kFileOpen:
      entry.expression.clear();
      return nextState(state, line, {{"{", kEntryOpen}, {"}", kEntryClosed}});
    case kEntryOpen:
      return expressionLine(line, lineno, entry);
    case kExpressionRead:
      entry.uuids.clear();
      return nextState(state, line, {{"{", kInUuidList}, {"}", kUuidListClosed}});
    case kInUuidList:
      return uuidLine(line, lineno, entry);
    case kUuidListClosed:
      return nextState(state, line, {{"}", kEntryClosed}});
    case kEntryClosed:
      return afterEntryLine(line, lineno, entry, table);
    default:
      return kInvalid;
  }
}

// The kernel's pseudo-file systems: their "regular" files are kernel interfaces (a read of
// /proc/kmsg blocks, a write below /sys changes the system), never a configuration file.
const char* pseudoFileSystem(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return nullptr;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
      return "proc";
    case SYSFS_MAGIC:
      return "sysfs";
    case DEBUGFS_MAGIC:
      return "debugfs";
    case TRACEFS_MAGIC:
      return "tracefs";
    case SECURITYFS_MAGIC:
      return "securityfs";
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
      return "cgroup";
    case BPF_FS_MAGIC:
      return "bpf";
    default:
      return nullptr;
  }
}

// Opens `path` for the control thread, which must never wait on it: without blocking (a FIFO
// with no reader fails at once instead of waiting for one), and only a regular file on a real
// file system. -1, with the reason logged, otherwise.
int openRegularFile(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    DUDI_ERROR("%s: %s", path.c_str(), strerror(errno));
    return -1;
  }
  struct stat status;
  const char* reason = nullptr;
  const char* fs = nullptr;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    reason = "not a regular file";
  } else if ((fs = pseudoFileSystem(fd)) != nullptr) {
    reason = "on a kernel pseudo-file system";
  }
  if (reason) {
    if (fs) {
      DUDI_ERROR("%s: %s (%s), refused", path.c_str(), reason, fs);
    } else {
      DUDI_ERROR("%s: %s, refused", path.c_str(), reason);
    }
    ::close(fd);
    return -1;
  }
  // Reads and writes of a regular file do not block anyway; clear the flag all the same.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool readAll(int fd, std::string& data) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

bool readConfigText(std::istream& in, ExpressionTable& table) {
  ParseState state = kBeforeFile;
  int lineno = 0;
  Entry entry;
  std::string raw;
  for (;;) {
    if (!std::getline(in, raw)) {
      DUDI_ERROR("(lineno : %d) unexpected EOF enountered", lineno);
      return false;
    }
    const std::string line = trim(raw);
    DUDI_DEBUG("state : %d, input string : %s", state, line.c_str());
    const ParseState next = nextLine(state, line, lineno, entry, table);
    if (next == kReported) return false;
    if (next == kInvalid) {
      DUDI_ERROR("(lineno : %d) invalid input", lineno + 1);
      return false;
    }
    ++lineno;
    state = next;
    if (state == kDone) return true;
  }
}

bool readConfigFile(const std::string& path, ExpressionTable& table) {
  // The file is checked and read through one descriptor, so that it cannot be swapped for a
  // FIFO or a device between the check and the read.
  int fd = openRegularFile(path, O_RDONLY);
  if (fd < 0) {
    DUDI_ERROR("failed to read input file %s", path.c_str());
    return false;
  }
  std::string data;
  // A file that cannot be read after it was opened is read as an empty one.
  if (!readAll(fd, data)) data.clear();
  ::close(fd);
  std::istringstream in(data);
  return readConfigText(in, table);
}

bool dumpConfig(const std::string& path) {
  ExpressionTable table;
  ConfigStore::instance().getMatcher()->dumpExpressionUUIDTable(table);

  // O_NOFOLLOW: the service runs as root and the default path lies in a shared directory, so
  // a planted symbolic link must not redirect the write. Truncated only once it is known to be
  // a regular file.
  int fd = openRegularFile(path, O_WRONLY | O_CREAT | O_NOFOLLOW);
  if (fd >= 0 && ::ftruncate(fd, 0) != 0) {
    DUDI_ERROR("%s: %s", path.c_str(), strerror(errno));
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    DUDI_ERROR("dudi stats server: failed to open file %s", path.c_str());
    return false;
  }
  std::string out = "{\n";
  for (const auto& [expression, uuids] : table) {
    out += "\t{\n\t\tEXPRESSION: ";
    out += expression;
    out += "\n\t\t{\n";
    for (const Uuid& uuid : uuids) {
      out += "\t\t\tUUID: ";
      out += uuidToText(uuid);
      out += '\n';
    }
    out += "\t\t}\n\t}\n";
  }
  out += "}\n";
  bool written = writeAll(fd, out);
  if (::close(fd) != 0) written = false;
  if (!written) {
    DUDI_ERROR("dudi stats server: failed to write file %s", path.c_str());
    return false;
  }
  return true;
}

bool loadConfig(const std::string& path) {
  ExpressionTable table;
  if (!readConfigFile(path, table)) {
    DUDI_ERROR("dudi stats server: failed to process input config with name %s", path.c_str());
    return false;
  }
  auto matcher = std::make_shared<TrieRegexInterface>(0);
  for (const auto& [expression, uuids] : table) {
    for (const Uuid& uuid : uuids) {
      if (!matcher->add(expression, uuid)) {
        DUDI_ERROR("failed to add regex %s", expression.c_str());
        return false;
      }
    }
  }
  MatcherPtr installed = std::move(matcher);
  ConfigStore::instance().setMatcher(installed);
  return true;
}

UuidSet matchFqdn(const std::string& fqdn) {
  UuidSet set;
  ConfigStore::instance().getMatcher()->get(fqdn, set);
  return set;
}

}  // namespace distdpi
