/*
 * Recognises application protocols from the first payload bytes by fixed prefixes, field ranges
 * and length sums. The functions keep no state and allocate nothing, so a verb or host value they
 * hand back points into the caller's buffer and lives only as long as it. classifyTextLine settles
 * status lines by their start and request lines by verb plus closing version token; httpHost can
 * then read on in the same buffer. The binary tests check fixed fields, and those for SNMP, DHCPv6
 * and NetBIOS also walk nested or chained lengths, which must stay consistent with the bytes
 * given.
 */
#include "qmdpi/app_detectors.h"

#include <cstring>

#include "base/wire.h"

namespace qmdpi {
namespace {

// The length is compared first, so a segment shorter than the prefix fails without memcmp reading
// past it.
bool startsWith(const uint8_t* p, uint32_t len, const char* s) {
  uint32_t n = static_cast<uint32_t>(std::strlen(s));
  return len >= n && std::memcmp(p, s, n) == 0;
}

// Case-insensitive search for an ASCII word in the first line.
bool lineContains(const uint8_t* p, uint32_t len, const char* word) {
  uint32_t n = static_cast<uint32_t>(std::strlen(word));
  // The bound is written as i + n <= len because len - n would wrap for input shorter than the
  // word.
  for (uint32_t i = 0; i + n <= len && p[i] != '\r' && p[i] != '\n'; ++i) {
    uint32_t j = 0;
    while (j < n) {
      uint8_t c = p[i + j];
      // Only the input is raised to capitals, so `word` itself must be given in capitals to match
      // at all.
      if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
      if (c != static_cast<uint8_t>(word[j])) break;
      ++j;
    }
    if (j == n) return true;
  }
  return false;
}

// GET must stay the first entry: classifyTextLine passes a count of 1 to test for GET alone on
// RTSP lines.
const char* const kHttpMethods[] = {
    "GET",     "POST",   "HEAD",     "PUT",       "DELETE",     "OPTIONS", "PATCH",
    "CONNECT", "TRACE",  "PROPFIND", "PROPPATCH", "MKCOL",      "COPY",    "MOVE",
    "LOCK",    "UNLOCK", "REPORT",   "SEARCH",    "MKCALENDAR",
};

// OPTIONS belongs to HTTP, RTSP and SIP alike. It is left out of this list and the SIP one, and
// classifyTextLine tests it separately.
const char* const kRtspMethods[] = {"DESCRIBE", "SETUP",         "PLAY",
                                    "PAUSE",    "TEARDOWN",      "ANNOUNCE",
                                    "RECORD",   "GET_PARAMETER", "SET_PARAMETER"};
const char* const kSipMethods[] = {"INVITE", "REGISTER", "ACK",  "BYE",   "CANCEL", "SUBSCRIBE",
                                   "NOTIFY", "MESSAGE",  "INFO", "PRACK", "REFER",  "UPDATE"};

bool versionAt(const uint8_t* p, uint32_t len, const char* proto) {
  // "<proto>/<digit>.<digit>"
  uint32_t n = static_cast<uint32_t>(std::strlen(proto));
  // The four bytes beyond the name are slash, digit, dot and digit, so "HTTP/1.1" needs 8.
  // Whatever follows them is not looked at; a caller that cares must check it.
  return len >= n + 4 && std::memcmp(p, proto, n) == 0 && p[n] == '/' && p[n + 1] >= '0' &&
         p[n + 1] <= '9' && p[n + 2] == '.' && p[n + 3] >= '0' && p[n + 3] <= '9';
}

// Protocol token at the end of a request line ("... HTTP/1.1\r\n").
const uint8_t* lastToken(const uint8_t* p, uint32_t len, uint32_t* tokLen) {
  uint32_t end = 0;
  while (end < len && p[end] != '\r' && p[end] != '\n') ++end;
  if (end == len) return nullptr;  // the line must end in this segment
  // Walks back from the line end to the byte after the last blank. A line that ends in a blank
  // gives an empty token, which versionAt then refuses for its length.
  uint32_t start = end;
  while (start > 0 && p[start - 1] != ' ') --start;
  if (start == 0) return nullptr;
  *tokLen = end - start;
  return p + start;
}

}  // namespace

TextKind classifyTextLine(const uint8_t* p, uint32_t len, const uint8_t** method,
                          uint32_t* methodLen) {
  // A status line needs the blank after the version, as in "HTTP/1.1 200 OK". Status lines are
  // tried before verbs because the verb scan would stop at the slash and give kNone.
  if (versionAt(p, len, "HTTP") && len > 8 && p[8] == ' ') return TextKind::kHttpResponse;
  if (versionAt(p, len, "RTSP")) return TextKind::kRtsp;
  if (versionAt(p, len, "SIP")) return TextKind::kSip;
  uint32_t verbLen = 0;
  while (verbLen < len && verbLen < 16 && p[verbLen] >= 'A' && p[verbLen] <= 'Z') ++verbLen;
  // For GET_PARAMETER the first scan stops at 3, then the underscore and nine letters bring
  // verbLen to 13. The cap of 16 leaves room for the longest listed verb.
  while (verbLen < len && verbLen < 16 && p[verbLen] == '_') {  // GET_PARAMETER
    ++verbLen;
    while (verbLen < len && verbLen < 16 && p[verbLen] >= 'A' && p[verbLen] <= 'Z') ++verbLen;
  }
  if (verbLen == 0 || verbLen >= len || p[verbLen] != ' ') return TextKind::kNone;
  auto verbIs = [&](const char* const* list, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      // Equal length is required before the bytes are compared, so "GE" or "GETS" does not pass
      // for GET.
      if (std::strlen(list[i]) == verbLen && std::memcmp(list[i], p, verbLen) == 0) return true;
    }
    return false;
  };
  uint32_t tokLen = 0;
  const uint8_t* tok = lastToken(p, len, &tokLen);
  // The verb is already known to be followed by a blank, so a null token here means the line has
  // no end in this segment. Without a version to check, the target must start like a path, "*" or
  // an absolute URL, and shorter segments give kNone.
  if (tok == nullptr && len >= 512 && verbLen + 1 < len &&
      verbIs(kHttpMethods, sizeof kHttpMethods / sizeof kHttpMethods[0]) &&
      (p[verbLen + 1] == '/' || p[verbLen + 1] == '*' ||
       startsWith(p + verbLen + 1, len - verbLen - 1, "http://"))) {
    // A request line longer than a full segment (a long URL) still shows its method.
    *method = p;
    *methodLen = verbLen;
    return TextKind::kHttpRequest;
  }
  if (tok == nullptr || tok <= p + verbLen) return TextKind::kNone;
  // versionAt looks at the first 8 bytes only; the exact length refuses a token that goes on, such
  // as "HTTP/1.10".
  if (versionAt(tok, tokLen, "HTTP") && tokLen == 8 &&
      verbIs(kHttpMethods, sizeof kHttpMethods / sizeof kHttpMethods[0])) {
    *method = p;
    *methodLen = verbLen;
    return TextKind::kHttpRequest;
  }
  // The version token decides between the protocols, so "OPTIONS * RTSP/1.0" arrives here although
  // OPTIONS is also an HTTP verb.
  if (versionAt(tok, tokLen, "RTSP") &&
      (verbIs(kRtspMethods, sizeof kRtspMethods / sizeof kRtspMethods[0]) ||
       verbIs(kHttpMethods, 1) || (verbLen == 7 && std::memcmp(p, "OPTIONS", 7) == 0))) {
    return TextKind::kRtsp;
  }
  if (versionAt(tok, tokLen, "SIP") &&
      (verbIs(kSipMethods, sizeof kSipMethods / sizeof kSipMethods[0]) ||
       (verbLen == 7 && std::memcmp(p, "OPTIONS", 7) == 0))) {
    return TextKind::kSip;
  }
  return TextKind::kNone;
}

bool httpHost(const uint8_t* p, uint32_t len, const uint8_t** host, uint32_t* hostLen) {
  uint32_t at = 0;
  while (at < len && p[at] != '\n') ++at;  // the request line
  // `at` rests on a line feed at this point and the increment steps to the next line. If the
  // request line had no line feed, `at` equals len and the loop does not run.
  while (++at < len) {
    uint32_t end = at;
    while (end < len && p[end] != '\n') ++end;
    if (end == len) return false;  // the line goes on in the next segment
    // `stop` leaves out the carriage return when there is one, so lines ended by a bare line feed
    // are read as well.
    uint32_t stop = end > at && p[end - 1] == '\r' ? end - 1 : end;
    if (stop == at) return false;  // the blank line: no Host header
    // More than 5 bytes are needed to hold the name and something after it; this also keeps the
    // comparison below inside the line.
    if (stop - at > 5) {
      static const char kName[] = "host:";
      uint32_t i = 0;
      while (i < 5 && (p[at + i] | 0x20) == kName[i]) ++i;
      if (i == 5) {
        uint32_t v = at + 5;
        while (v < stop && (p[v] == ' ' || p[v] == '\t')) ++v;
        uint32_t e = stop;
        while (e > v && (p[e - 1] == ' ' || p[e - 1] == '\t')) --e;
        // The first Host line with text after its colon decides: if that text is only blanks, the
        // search ends without looking at later lines.
        if (e == v) return false;
        *host = p + v;
        *hostLen = e - v;
        return true;
      }
    }
    at = end;
  }
  return false;
}

OpenvpnReset openvpnReset(const uint8_t* p, uint32_t len) {
  // Opcode in the top five bits, key id 0: the smallest reset is opcode, session id, an empty
  // acknowledgement array and the message's packet id.
  if (len < 14 || (p[0] & 7) != 0) return OpenvpnReset::kNone;
  // The shortest reset is 1 + 8 + 1 + 4 = 14 bytes. A first byte of 0x38 is opcode 7 with key id
  // 0, a client reset; 0x40 is opcode 8, a server reset.
  switch (p[0] >> 3) {
    case 1:   // P_CONTROL_HARD_RESET_CLIENT_V1
    case 7:   // _V2
    case 10:  // _V3
      return OpenvpnReset::kClient;
    case 2:  // P_CONTROL_HARD_RESET_SERVER_V1
    case 8:  // _V2
      // A server reset must also acknowledge the client: one packet id (4) and the client's
      // session id (8) on top of the 14 make 26.
      return len >= 26 ? OpenvpnReset::kServer : OpenvpnReset::kNone;
    default:
      return OpenvpnReset::kNone;
  }
}

bool openvpnAcks(const uint8_t* p, uint32_t len, const uint8_t* session) {
  // The peer's id follows the own id, any HMAC with its packet id and time (at most 64 + 8
  // bytes), the array length and one or more acknowledged packet ids.
  uint32_t last = len < 9 + 72 + 1 + 4 * 8 + 8 ? len : 9 + 72 + 1 + 4 * 8 + 8;
  // The HMAC size is not known here, so each offset is tried. The earliest is 14, after opcode and
  // own id (9), array length (1) and one packet id (4); the latest match ends at byte 122.
  // `session` must have 8 readable bytes.
  for (uint32_t at = 9 + 1 + 4; at + 8 <= last; ++at) {
    if (std::memcmp(p + at, session, 8) == 0) return true;
  }
  return false;
}

bool isSshBanner(const uint8_t* p, uint32_t len) {
  return startsWith(p, len, "SSH-2.0-") || startsWith(p, len, "SSH-1.99-") ||
         startsWith(p, len, "SSH-1.5-");
}

// The blank or bracket after OK is part of the prefix, so a longer word that starts with OK is not
// taken for a greeting.
bool isImapGreeting(const uint8_t* p, uint32_t len) {
  return startsWith(p, len, "* OK ") || startsWith(p, len, "* OK[") ||
         startsWith(p, len, "* PREAUTH ");
}

bool isPop3Greeting(const uint8_t* p, uint32_t len) {
  // The shortest greeting is "+OK\r\n", exactly 5 bytes.
  return startsWith(p, len, "+OK") && len >= 5 && (p[3] == ' ' || p[3] == '\r');
}

bool isBittorrentHandshake(const uint8_t* p, uint32_t len) {
  // The leading 19 is the length of the protocol name. Nothing after these 20 bytes is examined,
  // so the start of a handshake is enough.
  return len >= 20 && p[0] == 19 && std::memcmp(p + 1, "BitTorrent protocol", 19) == 0;
}

int classifyGreeting220(const uint8_t* p, uint32_t len) {
  if (!(startsWith(p, len, "220 ") || startsWith(p, len, "220-"))) return 0;
  // FTP is tested before the mail words, so a first line that names both gives 1. Later lines of a
  // multi-line greeting are not searched.
  if (lineContains(p, len, "FTP")) return 1;
  if (lineContains(p, len, "SMTP") || lineContains(p, len, "MAIL")) return 2;
  return 3;
}

uint32_t commandVerb(const uint8_t* p, uint32_t len) {
  uint32_t n = 0;
  // Counts one letter more than the longest verb allowed, so "LOGIN" reaches 5 and is refused
  // below. "RETR x" gives 4, while "RETR" with nothing after it gives 0.
  while (n < len && n < 5) {
    uint8_t c = p[n];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) break;
    ++n;
  }
  if (n < 3 || n > 4 || n >= len) return 0;
  if (p[n] == ' ' || p[n] == '\r' || p[n] == '\n') return n;
  return 0;
}

// Matches capitals only, although commandVerb lets small letters through. USER, PASS, LIST, RETR
// and DELE are POP3 commands too, so a match tells FTP from SMTP but not from POP3.
bool isFtpOnlyVerb(const uint8_t* verb, uint32_t len) {
  static const char* const kVerbs[] = {"USER", "PASS", "ACCT", "CWD",  "CDUP", "PASV", "EPSV",
                                       "PORT", "EPRT", "TYPE", "RETR", "STOR", "LIST", "NLST",
                                       "SYST", "FEAT", "PWD",  "MKD",  "RMD",  "DELE", "SIZE",
                                       "MDTM", "MLSD", "OPTS", "STOU", "APPE", "REST", "ABOR"};
  for (const char* v : kVerbs) {
    if (std::strlen(v) == len && std::memcmp(v, verb, len) == 0) return true;
  }
  return false;
}

// Verbs that FTP and SMTP share, such as QUIT and NOOP, are in neither list, so they leave the
// choice open.
bool isSmtpOnlyVerb(const uint8_t* verb, uint32_t len) {
  static const char* const kVerbs[] = {"EHLO", "HELO", "MAIL", "RCPT",    "DATA",
                                       "RSET", "VRFY", "EXPN", "STARTTLS"};
  for (const char* v : kVerbs) {
    if (std::strlen(v) == len && std::memcmp(v, verb, len) == 0) return true;
  }
  return false;
}

bool isNtp(const uint8_t* p, uint32_t len) {
  if (len < 48) return false;
  // The first byte is leap (2 bits), version (3) and mode (3): 0x23 gives version 4, mode 3, a
  // client request. Mode 4 is the server's reply.
  uint8_t version = (p[0] >> 3) & 7;
  uint8_t mode = p[0] & 7;
  if (version < 3 || version > 4) return false;
  if (mode != 3 && mode != 4) return false;
  return p[1] <= 16;  // stratum
}

bool isDhcp(const uint8_t* p, uint32_t len) {
  // The fixed BOOTP fields take 236 bytes and the 4-byte DHCP cookie follows them, hence 240.
  if (len < 240) return false;
  if (p[0] != 1 && p[0] != 2) return false;
  if (p[1] != 1 || p[2] != 6) return false;  // Ethernet, 6-byte hardware address
  return p[236] == 0x63 && p[237] == 0x82 && p[238] == 0x53 && p[239] == 0x63;
}

bool isDhcp6(const uint8_t* p, uint32_t len) {
  if (len < 4) return false;
  if (p[0] < 1 || p[0] > 13) return false;
  // Options follow the 4-byte header; each is code, length, value within the datagram.
  uint32_t off = 4;
  int options = 0;
  while (off + 4 <= len) {
    uint16_t code = base::be16(p + off);
    uint16_t olen = base::be16(p + off + 2);
    if (code == 0 || code > 200 || off + 4 + olen > len) return false;
    off += 4u + olen;
    ++options;
  }
  // The walk must land exactly on the end, so 1 to 3 bytes left over fail, as does a header
  // without options.
  return off == len && options > 0;
}

bool isStun(const uint8_t* p, uint32_t len) {
  if (len < 20 || (p[0] & 0xC0) != 0) return false;
  uint16_t msgLen = base::be16(p + 2);
  // The length field leaves out the 20-byte header and counts padded attributes, so it is a
  // multiple of 4. A request without attributes has length 0 and is exactly 20 bytes long.
  return base::be32(p + 4) == 0x2112A442u && (msgLen & 3) == 0 && 20u + msgLen == len;
}

bool isNetbiosNameService(const uint8_t* p, uint32_t len) {
  // Header (12), name with its length byte and root (34), type and class (4): 50 bytes at least.
  if (len < 12 + 34 + 4) return false;
  uint8_t opcode = (p[2] >> 3) & 0x0F;
  if (opcode != 0 && (opcode < 5 || opcode > 8))
    return false;  // query, register, release, WACK, refresh
  uint16_t qd = base::be16(p + 4), an = base::be16(p + 6);
  if (!((qd == 1 && an == 0) || (qd == 0 && an == 1 && (p[2] & 0x80)))) return false;
  if (p[12] != 32) return false;
  for (uint32_t i = 13; i < 13 + 32; ++i) {
    // Each half byte of the name is sent as 'A' plus its value, so 'F' (0x46) becomes "EG" and no
    // letter lies beyond P.
    if (p[i] < 'A' || p[i] > 'P') return false;
  }
  // Scope labels, then the root.
  uint32_t off = 13 + 32;
  for (int labels = 0; off < len && p[off] != 0; ++labels) {
    // At most eight scope labels are followed, and a length above 63, which includes compression
    // pointers, is refused.
    if (labels >= 8 || p[off] > 63) return false;
    off += 1u + p[off];
  }
  // Root byte, type and class need 5 bytes. This also catches a last label that ran past the end.
  if (off + 5 > len) return false;
  uint16_t type = base::be16(p + off + 1), cls = base::be16(p + off + 3);
  return (type == 0x20 || type == 0x21) && cls == 1;
}

namespace {

// One BER element: tag, then definite length. Returns the content offset or 0.
uint32_t berHeader(const uint8_t* p, uint32_t len, uint32_t off, uint8_t* tag,
                   uint32_t* contentLen) {
  // Content begins at offset 2 at the earliest, so 0 is free to mean failure.
  if (off + 2 > len) return 0;
  *tag = p[off];
  uint8_t l = p[off + 1];
  off += 2;
  if (l < 0x80) {
    *contentLen = l;
  } else {
    uint32_t n = l & 0x7F;
    // In the long form the low seven bits count the length bytes: 82 01 2C has two, giving 300.
    // Zero would be the indefinite form, and three bytes keep the value below 2^24.
    if (n == 0 || n > 3 || off + n > len) return 0;
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v = (v << 8) | p[off + i];
    off += n;
    *contentLen = v;
  }
  // `off` is at most len by now, so the subtraction cannot wrap.
  if (*contentLen > len - off) return 0;
  return off;
}

}  // namespace

int snmpVersion(const uint8_t* p, uint32_t len) {
  uint8_t tag;
  uint32_t clen;
  uint32_t off = berHeader(p, len, 0, &tag, &clen);
  // The outer sequence must fill the input exactly: 30 26 at the start means 2 + 38 = 40 bytes.
  if (off == 0 || tag != 0x30 || off + clen != len) return -1;
  uint32_t vlen;
  uint32_t voff = berHeader(p, len, off, &tag, &vlen);
  if (voff == 0 || tag != 0x02 || vlen != 1) return -1;
  int version = p[voff];
  if (version != 0 && version != 1 && version != 3) return -1;
  uint32_t next = voff + 1;
  uint32_t elen;
  uint32_t eoff = berHeader(p, len, next, &tag, &elen);
  if (eoff == 0) return -1;
  if (version == 3) return tag == 0x30 ? 3 : -1;  // msgGlobalData
  if (tag != 0x04) return -1;                     // community
  // berHeader has checked that the community ends within the input, so this offset is at most len.
  uint32_t pdu = eoff + elen;
  uint32_t plen;
  if (berHeader(p, len, pdu, &tag, &plen) == 0) return -1;
  // Tags 0xA0 to 0xA8 are the PDU types; the community string alone would be too weak a sign.
  return (tag >= 0xA0 && tag <= 0xA8) ? version : -1;
}

bool isNbssSmb(const uint8_t* p, uint32_t len) {
  // Session service control messages (session request, responses, keep-alive) may come first.
  uint32_t off = 0;
  for (int i = 0; i < 4 && off + 4 <= len; ++i) {
    uint8_t type = p[off];
    uint32_t mlen = base::be24(p + off + 1);
    if (type == 0x00) {
      // Session header and the 4-byte SMB mark. The announced length is not compared, since the
      // message may go on in later segments.
      if (off + 8 > len) return false;
      const uint8_t* m = p + off + 4;
      return (m[0] == 0xFF || m[0] == 0xFE || m[0] == 0xFD) && std::memcmp(m + 1, "SMB", 3) == 0;
    }
    if (type == 0x81) {
      // Called and calling NetBIOS names, each 32 encoded bytes with length and terminator.
      return mlen == 68 && off + 4 + 68 <= len && p[off + 4] == 0x20 && p[off + 4 + 34] == 0x20;
    }
    if (type < 0x82 || type > 0x85) return false;
    // A keep-alive (85 00 00 00) moves on by 4. A length that leads past the end stops the loop,
    // and the answer is false.
    off += 4 + mlen;
  }
  return false;
}

SmbInfo parseSmb(const uint8_t* p, uint32_t len) {
  SmbInfo info;
  if (len >= 32 && p[0] == 0xFF && std::memcmp(p + 1, "SMB", 3) == 0) {
    info.isSmb = true;
    bool reply = (p[9] & 0x80) != 0;
    bool ok = p[5] == 0 && p[6] == 0 && p[7] == 0 && p[8] == 0;  // NT status
    // Command 0x72 is negotiate. Only a successful reply shows which dialect was chosen; a request
    // merely offers some.
    if (p[4] == 0x72 && reply && ok) {
      // A reply with word count 0 or dialect index 0xFFFF accepted no dialect.
      if (len >= 35 && p[32] >= 1 && base::le16(p + 33) != 0xFFFF) {
        info.negotiateResponse = true;
        info.version = 1;
      }
    }
    return info;
  }
  if (len >= 64 && p[0] == 0xFE && std::memcmp(p + 1, "SMB", 3) == 0 && base::le16(p + 4) == 64) {
    info.isSmb = true;
    uint16_t command = base::le16(p + 12);
    // The 32-bit little-endian flags, put together from two halves; bit 0 marks a response.
    uint32_t flags = static_cast<uint32_t>(base::le16(p + 16)) |
                     (static_cast<uint32_t>(base::le16(p + 18)) << 16);
    bool response = (flags & 1) != 0;
    bool ok = p[8] == 0 && p[9] == 0 && p[10] == 0 && p[11] == 0;  // NT status
    // The body's structure size (65), security mode and dialect take 2 bytes each, which puts the
    // dialect at 68 and needs 70 bytes.
    if (command == 0 && response && ok && len >= 64 + 6 && base::le16(p + 64) == 65) {
      uint16_t dialect = base::le16(p + 68);
      // Set even when the version stays 0: 0x0210 gives 2 and 0x0311 gives 3, but the wildcard
      // 0x02FF gives a negotiate response without a version.
      info.negotiateResponse = true;
      // The named dialects (0x0202, 0x0210; 0x0300, 0x0302, 0x0311) lie in these ranges.
      if (dialect >= 0x0200 && dialect < 0x0300 && dialect != 0x02FF)
        info.version = 2;
      else if (dialect >= 0x0300 && dialect < 0x0400)
        info.version = 3;
    }
    return info;
  }
  // An encrypted message has a 52-byte transform header and hides the command, so it only shows
  // that this is SMB.
  if (len >= 52 && p[0] == 0xFD && std::memcmp(p + 1, "SMB", 3) == 0) info.isSmb = true;
  return info;
}

}  // namespace qmdpi
