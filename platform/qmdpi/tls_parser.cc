/*
 * Recognises TLS and SSLv2 records and takes from their hellos the server name, ALPN, cipher
 * suites and version. In parseTlsRecord the header check comes first, then the top bit of the
 * first byte separates SSLv2 from TLS, and the handshake type picks the client or server parser.
 * Handshake bodies are read through a bounded cursor, so a client hello cut short keeps the fields
 * found up to the cut. No state is kept between calls, and a message spread over several records
 * is not joined. Names and TLS suites are pointers into the input, which must outlive their use.
 */
#include "qmdpi/tls_parser.h"

#include <cstring>

#include "base/wire.h"

namespace qmdpi {
namespace {

constexpr uint8_t kContentHandshake = 22;
constexpr uint8_t kHandshakeClientHello = 1;
constexpr uint8_t kHandshakeServerHello = 2;
constexpr uint16_t kExtServerName = 0;
constexpr uint16_t kExtAlpn = 16;
constexpr uint16_t kExtSupportedVersions = 43;

// A cursor that never reads past its end.
struct Reader {
  const uint8_t* p;
  uint32_t left;
  // The other reads advance through this; a failed one leaves the cursor where it was and its
  // output unset.
  bool skip(uint32_t n) {
    if (n > left) return false;
    p += n;
    left -= n;
    return true;
  }
  bool u8(uint8_t* v) {
    if (left < 1) return false;
    *v = p[0];
    return skip(1);
  }
  bool u16(uint16_t* v) {
    if (left < 2) return false;
    *v = base::be16(p);
    return skip(2);
  }
  // Splits off the next n bytes and moves past them, so a malformed inner list cannot disturb the
  // outer one.
  bool sub(uint32_t n, Reader* out) {
    if (n > left) return false;
    *out = Reader{p, n};
    return skip(n);
  }
};

void parseSni(Reader ext, ClientHelloInfo* ch) {
  uint16_t listLen;
  if (!ext.u16(&listLen)) return;
  Reader list;
  if (!ext.sub(listLen, &list)) return;
  while (list.left > 0) {
    uint8_t type;
    uint16_t nameLen;
    if (!list.u8(&type) || !list.u16(&nameLen) || nameLen > list.left) return;
    // Takes the first non-empty entry of type 0, the host name; the bytes are neither copied nor
    // zero-terminated.
    if (type == 0 && nameLen > 0) {
      ch->serverName = list.p;
      ch->serverNameLen = nameLen;
      return;
    }
    list.skip(nameLen);
  }
}

void parseAlpn(Reader ext, ClientHelloInfo* ch) {
  // Set before the list is read, so a malformed list still counts as present.
  ch->alpnPresent = true;
  uint16_t listLen;
  if (!ext.u16(&listLen)) return;
  Reader list;
  if (!ext.sub(listLen, &list)) return;
  while (list.left > 0) {
    uint8_t n;
    if (!list.u8(&n) || n > list.left) return;
    if ((n == 2 && std::memcmp(list.p, "h2", 2) == 0) ||
        (n == 8 &&
         (std::memcmp(list.p, "http/1.1", 8) == 0 || std::memcmp(list.p, "http/1.0", 8) == 0))) {
      ch->alpnHttp = true;
    }
    list.skip(n);
  }
}

void parseClientHello(Reader body, ClientHelloInfo* ch) {
  // legacy_version, random, session id, cipher suites, compression methods, extensions
  uint8_t sidLen, compLen;
  uint16_t suitesLen, extLen;
  if (!body.skip(2 + 32) || !body.u8(&sidLen) || !body.skip(sidLen)) return;
  if (!body.u16(&suitesLen)) return;
  uint32_t suitesAvail = suitesLen < body.left ? suitesLen : body.left;
  ch->cipherSuites = body.p;
  // Rounded down to whole 2-byte suites: if 32 bytes are announced and 21 are left, the length is
  // 20, and the skip below then ends the parse.
  ch->cipherSuitesLen = suitesAvail & ~1u;
  if (!body.skip(suitesLen) || !body.u8(&compLen) || !body.skip(compLen)) return;
  if (!body.u16(&extLen)) return;
  // Clipped to the bytes at hand, so the whole extensions of a cut hello are still read.
  Reader exts{body.p, extLen < body.left ? extLen : body.left};
  while (exts.left >= 4) {
    uint16_t type, len;
    exts.u16(&type);
    exts.u16(&len);
    Reader ext;
    if (!exts.sub(len, &ext)) return;
    if (type == kExtServerName) parseSni(ext, ch);
    if (type == kExtAlpn) parseAlpn(ext, ch);
  }
}

// The high byte marks a TLS 1.3 draft, as in 0x7F1C for draft 28.
bool isDraft13(uint16_t v) { return (v & 0xFF00) == 0x7F00 || (v & 0xFF00) == 0xFB00; }

bool parseServerHello(Reader body, ServerHelloInfo* sh) {
  uint16_t legacyVersion, suite, extLen;
  uint8_t sidLen;
  if (!body.u16(&legacyVersion) || !body.skip(32)) return false;
  if (isDraft13(legacyVersion)) {
    // Drafts before 22 of TLS 1.3: version, random, suite, extensions; no session id and no
    // compression method.
    if (!body.u16(&suite)) return false;
  } else if (!body.u8(&sidLen) || !body.skip(sidLen) || !body.u16(&suite) || !body.skip(1)) {
    return false;
  }
  sh->version = legacyVersion;
  sh->cipherSuite = suite;
  if (!body.u16(&extLen)) return true;  // no extensions: TLS 1.2 and older
  Reader exts{body.p, extLen < body.left ? extLen : body.left};
  while (exts.left >= 4) {
    uint16_t type, len;
    exts.u16(&type);
    exts.u16(&len);
    Reader ext;
    if (!exts.sub(len, &ext)) break;
    uint16_t v;
    // TLS 1.3 leaves 0x0303 in the legacy field and puts the real version here, so this value
    // replaces it.
    if (type == kExtSupportedVersions && ext.left == 2 && ext.u16(&v)) sh->version = v;
  }
  return true;
}

constexpr uint8_t kSslv2ClientHello = 1;
constexpr uint8_t kSslv2ServerHello = 4;

// SSLv2 record: 2-byte header with the top bit set, then the message. Returns the message
// length, or 0 when the bytes are not an SSLv2 hello.
uint32_t sslv2Length(const uint8_t* p, uint32_t len) {
  if (len < 11 || !(p[0] & 0x80)) return 0;
  uint32_t msgLen = (static_cast<uint32_t>(p[0] & 0x7F) << 8) | p[1];
  if (p[2] == kSslv2ClientHello) {
    uint16_t version = base::be16(p + 3);
    if (version != 0x0002 && (version < 0x0300 || version > 0x0303)) return 0;
    uint32_t specs = base::be16(p + 5), sid = base::be16(p + 7), challenge = base::be16(p + 9);
    // A cipher spec has 3 bytes, and the parts must add up exactly: one spec, no session ID and a
    // 16-byte challenge make 9 + 3 + 0 + 16 = 28, so the record starts 0x80 0x1C. Such strictness
    // matters as there is little else to tell SSLv2 from other data.
    if (specs == 0 || specs % 3 != 0 || (sid != 0 && sid != 16) || challenge < 16 ||
        challenge > 32 || 9 + specs + sid + challenge != msgLen) {
      return 0;
    }
    return msgLen;
  }
  if (p[2] == kSslv2ServerHello) {
    if (len < 13 || base::be16(p + 5) != 0x0002 || p[3] > 1) return 0;
    uint32_t cert = base::be16(p + 7), specs = base::be16(p + 9), conn = base::be16(p + 11);
    if (specs % 3 != 0 || conn < 16 || conn > 32 || 11 + cert + specs + conn != msgLen) return 0;
    return msgLen;
  }
  return 0;
}

// Relies on sslv2Length having accepted p, as it reads the fixed fields unchecked.
TlsRecordKind parseSslv2(const uint8_t* p, uint32_t len, ClientHelloInfo* ch, ServerHelloInfo* sh) {
  if (p[2] == kSslv2ServerHello) {
    *sh = ServerHelloInfo();
    sh->version = 0x0002;
    return TlsRecordKind::kServerHello;
  }
  *ch = ClientHelloInfo();
  uint32_t specs = base::be16(p + 5);
  uint32_t n = 0;
  // The specs start at 11, after the 2-byte record header and 9 bytes of fixed fields. The loop
  // also stops at the end of the input and when v2Suites is full.
  for (uint32_t off = 11; off + 3 <= 11 + specs && off + 3 <= len && n < kMaxSslv2Suites;
       off += 3) {
    if (p[off] != 0) continue;  // an SSLv2-only cipher kind
    ch->v2Suites[size_t{2} * n] = p[off + 1];
    ch->v2Suites[size_t{2} * n + 1] = p[off + 2];
    ++n;
  }
  // The suites point into ch itself here, not into the input, since the 3-byte specs had to be
  // packed into 2-byte suites.
  ch->cipherSuites = ch->v2Suites;
  ch->cipherSuitesLen = 2 * n;
  return TlsRecordKind::kClientHello;
}

}  // namespace

bool looksLikeTlsRecord(const uint8_t* p, uint32_t len) {
  if (len < 5) return false;
  if (p[0] & 0x80) return sslv2Length(p, len) != 0;
  if (p[0] < 20 || p[0] > 23) return false;
  if (p[1] != 3 || p[2] > 4) return false;
  uint16_t recLen = base::be16(p + 3);
  // The limit is a full 16384-byte plaintext plus the 2048 bytes of growth that encryption may
  // add.
  return recLen > 0 && recLen <= 16384 + 2048;
}

// The result includes the header, 2 bytes for SSLv2 and 5 for TLS, and 0 means no TLS record. Five
// bytes must be readable at p.
uint32_t tlsRecordLength(const uint8_t* p) {
  if (p[0] & 0x80) return 2u + ((static_cast<uint32_t>(p[0] & 0x7F) << 8) | p[1]);
  if (!looksLikeTlsRecord(p, 5)) return 0;
  return 5u + base::be16(p + 3);
}

bool looksLikeTlsRecords(const uint8_t* p, uint32_t len) {
  // Minor version 0, which is SSL 3.0, is not accepted here, nor is the SSLv2 form.
  if (len < 5 || p[0] < 20 || p[0] > 23 || p[2] == 0) return false;
  // A handshake record that may still turn out to be a hello is not decided yet.
  if (p[0] == 22 && (len < 6 || p[5] == 1 || p[5] == 2)) return false;
  uint32_t off = 0;
  while (off + 5 <= len) {
    const uint8_t* r = p + off;
    if (r[0] < 20 || r[0] > 23 || r[1] != p[1] || r[2] != p[2]) return false;
    if (!looksLikeTlsRecord(r, 5)) return false;
    uint32_t recLen = base::be16(r + 3);
    // A change cipher spec record holds exactly one byte, and alerts are short even when
    // encrypted.
    if ((r[0] == 20 && recLen != 1) || (r[0] == 21 && recLen > 64)) return false;
    // The last record may run past the segment: lengths 1 and 40 move off to 6 and then 51, which
    // passes for a 48-byte segment too.
    off += 5 + recLen;
  }
  // A header cut by the segment end is not checked; the bytes it has must still fit one.
  return off >= len || (p[off] >= 20 && p[off] <= 23);
}

// Takes a bare handshake message without a record header, the form QUIC carries. True means only
// that the type matched; a cut body still gives true with fewer fields set.
bool parseClientHelloMessage(const uint8_t* p, uint32_t len, ClientHelloInfo* ch) {
  if (len < 4 || p[0] != kHandshakeClientHello) return false;
  uint32_t hsLen = base::be24(p + 1);
  *ch = ClientHelloInfo();
  parseClientHello(Reader{p + 4, hsLen < len - 4 ? hsLen : len - 4}, ch);
  return true;
}

uint16_t negotiatedVersion(uint16_t wire) { return isDraft13(wire) ? 0x0304 : wire; }

TlsRecordKind parseTlsRecord(const uint8_t* p, uint32_t len, ClientHelloInfo* ch,
                             ServerHelloInfo* sh) {
  if (!looksLikeTlsRecord(p, len)) return TlsRecordKind::kNotTls;
  if (p[0] & 0x80) return parseSslv2(p, len, ch, sh);
  if (p[0] != kContentHandshake) return TlsRecordKind::kOther;
  uint32_t recLen = base::be16(p + 3);
  // Both the record and the message length are clipped to the bytes present, so a hello that goes
  // on in a later segment is parsed as far as it goes.
  Reader rec{p + 5, recLen < len - 5 ? recLen : len - 5};
  uint8_t type;
  if (!rec.u8(&type) || rec.left < 3) return TlsRecordKind::kOtherHandshake;
  uint32_t hsLen = base::be24(rec.p);
  rec.skip(3);
  Reader body{rec.p, hsLen < rec.left ? hsLen : rec.left};
  if (type == kHandshakeClientHello) {
    *ch = ClientHelloInfo();
    parseClientHello(body, ch);
    return TlsRecordKind::kClientHello;
  }
  if (type == kHandshakeServerHello) {
    *sh = ServerHelloInfo();
    // Unlike a client hello, a server hello cut before its cipher suite is complete is reported as
    // kOtherHandshake.
    return parseServerHello(body, sh) ? TlsRecordKind::kServerHello
                                      : TlsRecordKind::kOtherHandshake;
  }
  return TlsRecordKind::kOtherHandshake;
}

}  // namespace qmdpi
