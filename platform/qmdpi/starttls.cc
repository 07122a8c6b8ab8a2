/*
 * Tells from single lines or messages of clear-text protocols when a connection is about to turn
 * into TLS: upgradeAsk judges the client's bytes and upgradeAnswer the server's. Both switch on
 * the protocol ID and keep no state, so the caller has to remember that an upgrade was asked for;
 * an SMTP "250" counts as acceptance whatever it replies to. The XMPP tests search all the bytes
 * given, while the others look at the start of the input. postgresqlOpening and isXmppStream
 * recognise a protocol by its first bytes, and upgradeAsk builds on the former.
 */
#include "qmdpi/starttls.h"

#include <cstring>

#include "base/wire.h"
#include "qmdpi/bundle_table.h"

namespace qmdpi {
namespace {

uint8_t upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

// Case-insensitive: whether the bytes at p (len of them) start with `word`.
bool startsWithWord(const uint8_t* p, uint32_t len, const char* word) {
  uint32_t n = static_cast<uint32_t>(std::strlen(word));
  if (len < n) return false;
  for (uint32_t i = 0; i < n; ++i) {
    // Only the input is folded, so `word` itself must be in upper case.
    if (upper(p[i]) != static_cast<uint8_t>(word[i])) return false;
  }
  // The word has to end here: "NOOP" matches "NOOP\r\n" but not "NOOPX".
  return len == n || p[n] == ' ' || p[n] == '\r' || p[n] == '\n';
}

// Case-sensitive, and the text may stand anywhere. A text longer than the input is not found.
bool contains(const uint8_t* p, uint32_t len, const char* text) {
  uint32_t n = static_cast<uint32_t>(std::strlen(text));
  for (uint32_t i = 0; i + n <= len; ++i) {
    if (std::memcmp(p + i, text, n) == 0) return true;
  }
  return false;
}

bool oneOf(const uint8_t* p, uint32_t len, const char* const* words) {
  for (; *words != nullptr; ++words) {
    if (startsWithWord(p, len, *words)) return true;
  }
  return false;
}

// An IMAP command line: a tag, a blank, the command.
const uint8_t* afterTag(const uint8_t* p, uint32_t len, uint32_t* rest) {
  // A tag is 1 to 64 printable characters: "a001 STARTTLS" stops at i = 4, and the command starts
  // at byte 5.
  uint32_t i = 0;
  while (i < len && i < 64 && p[i] > ' ' && p[i] < 0x7F) ++i;
  if (i == 0 || i >= len || p[i] != ' ') return nullptr;
  *rest = len - i - 1;
  return p + i + 1;
}

// The fourth byte is required, so a bare "220" does not match; '-' marks a reply of several lines.
bool digits3(const uint8_t* p, uint32_t len, char first) {
  return len >= 4 && p[0] == static_cast<uint8_t>(first) && p[1] >= '0' && p[1] <= '9' &&
         p[2] >= '0' && p[2] <= '9' && (p[3] == ' ' || p[3] == '-');
}

}  // namespace

UpgradeAsk upgradeAsk(uint16_t app, const uint8_t* p, uint32_t len) {
  switch (app) {
    case kProtoSmtp:
    case kProtoSubmission: {
      static const char* const kSetup[] = {"EHLO", "HELO", "NOOP", "RSET", nullptr};
      if (startsWithWord(p, len, "STARTTLS")) return UpgradeAsk::kUpgrade;
      return oneOf(p, len, kSetup) ? UpgradeAsk::kNegotiate : UpgradeAsk::kOther;
    }
    case kProtoImap: {
      static const char* const kSetup[] = {"CAPABILITY", "NOOP", "ID", nullptr};
      uint32_t rest = 0;
      const uint8_t* cmd = afterTag(p, len, &rest);
      if (cmd == nullptr) return UpgradeAsk::kOther;
      if (startsWithWord(cmd, rest, "STARTTLS")) return UpgradeAsk::kUpgrade;
      return oneOf(cmd, rest, kSetup) ? UpgradeAsk::kNegotiate : UpgradeAsk::kOther;
    }
    case kProtoPop3: {
      static const char* const kSetup[] = {"CAPA", "NOOP", nullptr};
      if (startsWithWord(p, len, "STLS")) return UpgradeAsk::kUpgrade;
      return oneOf(p, len, kSetup) ? UpgradeAsk::kNegotiate : UpgradeAsk::kOther;
    }
    case kProtoFtp: {
      // The variants need entries of their own, because "AUTH TLS" does not match when '-' follows
      // it.
      static const char* const kTls[] = {"AUTH TLS", "AUTH SSL", "AUTH TLS-C", "AUTH TLS-P",
                                         nullptr};
      return oneOf(p, len, kTls) ? UpgradeAsk::kUpgrade : UpgradeAsk::kOther;
    }
    case kProtoXmpp:
      // Tested before the stream opening, so input that holds both counts as the upgrade request.
      if (contains(p, len, "<starttls")) return UpgradeAsk::kUpgrade;
      if (contains(p, len, "<stream:stream") || contains(p, len, "<?xml")) {
        return UpgradeAsk::kNegotiate;
      }
      return UpgradeAsk::kOther;
    case kProtoPostgresql: {
      // A plain startup message (1) falls to kOther, as the session then goes on without
      // encryption.
      int kind = postgresqlOpening(p, len);
      if (kind == 2) return UpgradeAsk::kUpgrade;
      return kind == 3 ? UpgradeAsk::kNegotiate : UpgradeAsk::kOther;
    }
    case kProtoHttp:
      return startsWithWord(p, len, "CONNECT") ? UpgradeAsk::kUpgrade : UpgradeAsk::kOther;
    default:
      return UpgradeAsk::kOther;
  }
}

UpgradeAnswer upgradeAnswer(uint16_t app, const uint8_t* p, uint32_t len) {
  switch (app) {
    case kProtoSmtp:
    case kProtoSubmission:
      if (digits3(p, len, '2')) return UpgradeAnswer::kAccept;
      return digits3(p, len, '4') || digits3(p, len, '5') ? UpgradeAnswer::kRefuse
                                                          : UpgradeAnswer::kNone;
    case kProtoFtp:
      // Only 234 accepts in FTP; other 2xx replies, such as the 220 greeting, give kNone.
      if (len >= 4 && std::memcmp(p, "234", 3) == 0 && (p[3] == ' ' || p[3] == '-')) {
        return UpgradeAnswer::kAccept;
      }
      return digits3(p, len, '4') || digits3(p, len, '5') ? UpgradeAnswer::kRefuse
                                                          : UpgradeAnswer::kNone;
    case kProtoImap: {
      uint32_t rest = 0;
      const uint8_t* status = afterTag(p, len, &rest);
      // An untagged line also passes afterTag, with "*" as its tag. Without this test the greeting
      // "* OK" would count as acceptance.
      if (status == nullptr || p[0] == '*') return UpgradeAnswer::kNone;
      if (startsWithWord(status, rest, "OK")) return UpgradeAnswer::kAccept;
      return startsWithWord(status, rest, "NO") || startsWithWord(status, rest, "BAD")
                 ? UpgradeAnswer::kRefuse
                 : UpgradeAnswer::kNone;
    }
    case kProtoPop3:
      if (len >= 3 && std::memcmp(p, "+OK", 3) == 0) return UpgradeAnswer::kAccept;
      return len >= 4 && std::memcmp(p, "-ERR", 4) == 0 ? UpgradeAnswer::kRefuse
                                                        : UpgradeAnswer::kNone;
    case kProtoXmpp:
      if (contains(p, len, "<proceed")) return UpgradeAnswer::kAccept;
      return contains(p, len, "<failure") ? UpgradeAnswer::kRefuse : UpgradeAnswer::kNone;
    case kProtoPostgresql:
      // The server answers with one bare byte, so longer input is not taken for an answer.
      if (len == 1 && p[0] == 'S') return UpgradeAnswer::kAccept;
      return len == 1 && p[0] == 'N' ? UpgradeAnswer::kRefuse : UpgradeAnswer::kNone;
    case kProtoHttp:
      // Twelve bytes reach the end of the status code, and the minor version in p[7] is left open:
      // in "HTTP/1.1 200" p[9] is '2'.
      if (len >= 12 && std::memcmp(p, "HTTP/1.", 7) == 0 && p[8] == ' ') {
        return p[9] == '2' ? UpgradeAnswer::kAccept : UpgradeAnswer::kRefuse;
      }
      return UpgradeAnswer::kNone;
    default:
      return UpgradeAnswer::kNone;
  }
}

int postgresqlOpening(const uint8_t* p, uint32_t len) {
  if (len < 8) return 0;
  uint32_t msgLen = base::be32(p), code = base::be32(p + 4);
  // Both requests consist of nothing but the length and the code, so the input must be exactly 8
  // bytes.
  if (msgLen == 8 && len == 8) {
    if (code == 80877103) return 2;
    if (code == 80877104) return 3;
    return 0;
  }
  // Startup: length, protocol 3.0, then name/value strings ended by an empty name.
  if (code != 0x00030000 || msgLen < 9 || msgLen > 10000 || msgLen > len || p[msgLen - 1] != 0) {
    return 0;
  }
  static const char* const kKeys[] = {"user",        "database",         "options",
                                      "replication", "application_name", "client_encoding"};
  for (const char* k : kKeys) {
    // Counting the ending zero makes the whole name match: "user" needs 5 bytes and a message of
    // at least 13. Only the first name is compared, so a startup message that opens with another
    // one gives 0.
    uint32_t n = static_cast<uint32_t>(std::strlen(k)) + 1;
    if (msgLen >= 8 + n && std::memcmp(p + 8, k, n) == 0) return 1;
  }
  return 0;
}

bool isXmppStream(const uint8_t* p, uint32_t len) {
  // The search stops after 1024 bytes, which bounds the cost on large input; the namespace has to
  // appear within them too.
  uint32_t n = len < 1024 ? len : 1024;
  return len > 0 && p[0] == '<' && contains(p, n, "<stream:stream") &&
         (contains(p, n, "jabber:client") || contains(p, n, "jabber:server"));
}

}  // namespace qmdpi
