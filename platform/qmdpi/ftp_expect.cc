/*
 * Turns FTP control lines into announced endpoints, and keeps the data connections expected from
 * them until one shows up. A line is handed to a reader by its reply code or verb; the readers
 * share small helpers that move an index forward and return false at the first byte that does not
 * fit. The table is a fixed array of slots scanned under one mutex. Adding and taking both clear
 * out expired slots before they search, and the live count changes together with the slots' flags.
 */
#include "qmdpi/ftp_expect.h"

#include <arpa/inet.h>

#include <cstring>

namespace qmdpi {

namespace {

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// A decimal number of 1 to `maxDigits` digits at p[*i], at most `max`.
bool number(const uint8_t* p, uint32_t len, uint32_t* i, uint32_t maxDigits, uint32_t max,
            uint32_t* value) {
  uint32_t v = 0, digits = 0;
  while (*i < len && isDigit(p[*i])) {
    // Checked before the multiplication, so v cannot overflow with the 3 or 5 digits the callers
    // allow. Leading zeros count as digits.
    if (++digits > maxDigits) return false;
    v = v * 10 + (p[*i] - '0');
    ++*i;
  }
  if (digits == 0 || v > max) return false;
  *value = v;
  return true;
}

// `count` numbers of 0 to 255 separated by `sep`, into out.
bool octets(const uint8_t* p, uint32_t len, uint32_t* i, uint8_t sep, int count, uint8_t* out) {
  for (int k = 0; k < count; ++k) {
    if (k > 0) {
      if (*i >= len || p[*i] != sep) return false;
      ++*i;
    }
    uint32_t v = 0;
    if (!number(p, len, i, 3, 255, &v)) return false;
    out[k] = static_cast<uint8_t>(v);
  }
  return true;
}

// h1,h2,h3,h4,p1,p2 at p[*i]: an IPv4 address and a port of 1 to 65535.
bool hostPort(const uint8_t* p, uint32_t len, uint32_t* i, FtpAnnouncement* a) {
  uint8_t n[6];
  if (!octets(p, len, i, ',', 6, n)) return false;
  std::memcpy(a->addr, n, 4);
  // High byte first: 19,137 gives 19 * 256 + 137 = 5001.
  a->port = static_cast<uint16_t>(n[4] << 8 | n[5]);
  return a->port != 0;
}

bool onlyBlanks(const uint8_t* p, uint32_t len, uint32_t i) {
  for (; i < len; ++i) {
    if (p[i] != ' ' && p[i] != '\t') return false;
  }
  return true;
}

// A digit cannot delimit, since number() would read it as part of the port.
bool isDelimiter(uint8_t c) { return c >= 33 && c <= 126 && !isDigit(c); }

// `verb` must be four upper-case letters. The blank at index 4 is why the command readers start at
// index 5.
bool verbIs(const uint8_t* p, uint32_t len, const char* verb) {
  if (len < 5 || p[4] != ' ') return false;
  for (int k = 0; k < 4; ++k) {
    uint8_t c = p[k];
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
    if (c != static_cast<uint8_t>(verb[k])) return false;
  }
  return true;
}

FtpAnnouncement pasvReply(const uint8_t* p, uint32_t len) {
  FtpAnnouncement a;
  uint32_t i = 4;
  while (i < len && !isDigit(p[i])) ++i;
  // hostPort may have filled in the address before it failed, so a fresh result is returned
  // instead of `a`.
  if (!hostPort(p, len, &i, &a)) return FtpAnnouncement();
  if (i < len && (isDigit(p[i]) || p[i] == ',')) return FtpAnnouncement();
  a.kind = FtpAnnounceKind::kPasv;
  return a;
}

FtpAnnouncement epsvReply(const uint8_t* p, uint32_t len) {
  FtpAnnouncement a;
  uint32_t i = 4;
  while (i < len && p[i] != '(') ++i;
  // Leaves room for the bracket, three delimiters and one byte more, so the reads up to p[i + 2]
  // below stay inside the line.
  if (i + 4 >= len) return a;
  const uint8_t d = p[++i];
  if (!isDelimiter(d) || p[i + 1] != d || p[i + 2] != d) return a;
  i += 3;
  uint32_t port = 0;
  if (!number(p, len, &i, 5, 65535, &port) || port == 0) return a;
  if (i + 1 >= len || p[i] != d || p[i + 1] != ')') return a;
  a.port = static_cast<uint16_t>(port);
  a.kind = FtpAnnounceKind::kEpsv;
  return a;
}

FtpAnnouncement portCommand(const uint8_t* p, uint32_t len) {
  FtpAnnouncement a;
  uint32_t i = 5;
  if (!hostPort(p, len, &i, &a) || !onlyBlanks(p, len, i)) return FtpAnnouncement();
  a.kind = FtpAnnounceKind::kPort;
  return a;
}

FtpAnnouncement eprtCommand(const uint8_t* p, uint32_t len) {
  FtpAnnouncement a;
  uint32_t i = 5;
  if (i + 3 > len) return a;
  const uint8_t d = p[i];
  if (!isDelimiter(d) || (p[i + 1] != '1' && p[i + 1] != '2') || p[i + 2] != d) return a;
  a.v6 = p[i + 1] == '2';
  i += 3;
  if (!a.v6) {
    if (!octets(p, len, &i, '.', 4, a.addr)) return FtpAnnouncement();
  } else {
    // Text of at most INET6_ADDRSTRLEN - 1 characters up to the delimiter.
    uint32_t start = i;
    while (i < len && p[i] != d && i - start < 46) ++i;
    const uint32_t n = i - start;
    // 45 characters leave room for the terminator in text. Reaching len means that no closing
    // delimiter came.
    if (n < 2 || n > 45 || i >= len) return FtpAnnouncement();
    char text[46];
    std::memcpy(text, p + start, n);
    text[n] = '\0';
    if (inet_pton(AF_INET6, text, a.addr) != 1) return FtpAnnouncement();
  }
  if (i >= len || p[i] != d) return FtpAnnouncement();
  ++i;
  uint32_t port = 0;
  if (!number(p, len, &i, 5, 65535, &port) || port == 0) return FtpAnnouncement();
  if (i >= len || p[i] != d || !onlyBlanks(p, len, i + 1)) return FtpAnnouncement();
  a.port = static_cast<uint16_t>(port);
  a.kind = FtpAnnounceKind::kEprt;
  return a;
}

// All 16 bytes are compared for IPv4 too, so the 12 unused ones must be filled alike; they are
// zero by default.
bool sameExpectation(const FtpExpectation& x, const FtpExpectation& y) {
  return x.context == y.context && x.v6 == y.v6 && x.port == y.port &&
         std::memcmp(x.addr, y.addr, 16) == 0 && std::memcmp(x.alt, y.alt, 16) == 0 &&
         std::memcmp(x.peer, y.peer, 16) == 0;
}

// The port on the `from` side is not asked for, so any source port matches.
bool opensTo(const FtpExpectation& e, const uint8_t* to, uint16_t toPort, const uint8_t* from) {
  return toPort == e.port && std::memcmp(from, e.peer, 16) == 0 &&
         (std::memcmp(to, e.addr, 16) == 0 || std::memcmp(to, e.alt, 16) == 0);
}

}  // namespace

FtpAnnouncement parseFtpAnnouncement(const uint8_t* line, uint32_t len) {
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
  // The shortest verb with its blank takes 5 bytes; this also covers the 4-byte comparisons below.
  if (len < 5) return FtpAnnouncement();
  if (std::memcmp(line, "227 ", 4) == 0) return pasvReply(line, len);
  if (std::memcmp(line, "229 ", 4) == 0) return epsvReply(line, len);
  if (verbIs(line, len, "PORT")) return portCommand(line, len);
  if (verbIs(line, len, "EPRT")) return eprtCommand(line, len);
  return FtpAnnouncement();
}

// The caller holds mu_, so no other writer can come between the load and the store. The release
// pairs with the acquire in pending().
void FtpExpectations::drop(Slot* s) {
  s->inUse = false;
  live_.store(live_.load(std::memory_order_relaxed) - 1, std::memory_order_release);
}

uint32_t FtpExpectations::expire(int64_t nowUs) {
  uint32_t dropped = 0;
  for (Slot& s : slots_) {
    // At exactly 30 seconds an expectation is still kept. A frame time before madeUs gives a
    // negative age and drops nothing.
    if (s.inUse && nowUs - s.madeUs > kLifetimeUs) {
      drop(&s);
      ++dropped;
    }
  }
  return dropped;
}

uint32_t FtpExpectations::add(const FtpExpectation& e, int64_t nowUs) {
  std::lock_guard<std::mutex> lock(mu_);
  uint32_t dropped = expire(nowUs);
  Slot* free = nullptr;
  Slot* oldest = nullptr;
  // The scan goes on past the first free slot, because an equal expectation may sit further on;
  // storing it twice would let two connections match one announcement.
  for (Slot& s : slots_) {
    if (!s.inUse) {
      if (free == nullptr) free = &s;
      continue;
    }
    if (sameExpectation(s.e, e)) {
      s.madeUs = nowUs;  // announced again: the newer announcement's lifetime counts
      return dropped;
    }
    if (oldest == nullptr || s.madeUs < oldest->madeUs) oldest = &s;
  }
  if (free == nullptr) {
    // Without a free slot every slot was in use, so oldest is set. The live count goes from 128 to
    // 127 here and back to 128 below.
    drop(oldest);
    ++dropped;
    free = oldest;
  }
  free->e = e;
  free->madeUs = nowUs;
  free->inUse = true;
  live_.store(live_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  return dropped;
}

// `a` and `b` must each have 16 readable bytes, whatever v6 says. *dropped can be above 0 even
// when the result is false, and it does not count the expectation used up.
bool FtpExpectations::take(uint64_t context, bool v6, const uint8_t* a, uint16_t aPort,
                           const uint8_t* b, uint16_t bPort, int64_t nowUs, uint32_t* dropped) {
  *dropped = 0;
  if (!pending()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  *dropped = expire(nowUs);
  Slot* found = nullptr;
  for (Slot& s : slots_) {
    if (!s.inUse || s.e.context != context || s.e.v6 != v6) continue;
    // Either endpoint may be the announced one, so both directions are tried.
    if (!opensTo(s.e, a, aPort, b) && !opensTo(s.e, b, bPort, a)) continue;
    // Among several matches the oldest is used up, which leaves the one with more lifetime for a
    // later connection.
    if (found == nullptr || s.madeUs < found->madeUs) found = &s;
  }
  if (found == nullptr) return false;
  drop(found);
  return true;
}

}  // namespace qmdpi
