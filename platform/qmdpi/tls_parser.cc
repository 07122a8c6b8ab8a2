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
    if (type == 0 && nameLen > 0) {
      ch->serverName = list.p;
      ch->serverNameLen = nameLen;
      return;
    }
    list.skip(nameLen);
  }
}

void parseAlpn(Reader ext, ClientHelloInfo* ch) {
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
  ch->cipherSuitesLen = suitesAvail & ~1u;
  if (!body.skip(suitesLen) || !body.u8(&compLen) || !body.skip(compLen)) return;
  if (!body.u16(&extLen)) return;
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

bool parseServerHello(Reader body, ServerHelloInfo* sh) {
  uint16_t legacyVersion, suite, extLen;
  uint8_t sidLen;
  if (!body.u16(&legacyVersion) || !body.skip(32) || !body.u8(&sidLen) || !body.skip(sidLen) ||
      !body.u16(&suite) || !body.skip(1)) {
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
    if (type == kExtSupportedVersions && ext.left == 2 && ext.u16(&v)) sh->version = v;
  }
  return true;
}

}  // namespace

bool looksLikeTlsRecord(const uint8_t* p, uint32_t len) {
  if (len < 5) return false;
  if (p[0] < 20 || p[0] > 23) return false;
  if (p[1] != 3 || p[2] > 4) return false;
  uint16_t recLen = base::be16(p + 3);
  return recLen > 0 && recLen <= 16384 + 2048;
}

TlsRecordKind parseTlsRecord(const uint8_t* p, uint32_t len, ClientHelloInfo* ch,
                             ServerHelloInfo* sh) {
  if (!looksLikeTlsRecord(p, len)) return TlsRecordKind::kNotTls;
  if (p[0] != kContentHandshake) return TlsRecordKind::kOther;
  uint32_t recLen = base::be16(p + 3);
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
    return parseServerHello(body, sh) ? TlsRecordKind::kServerHello
                                      : TlsRecordKind::kOtherHandshake;
  }
  return TlsRecordKind::kOtherHandshake;
}

}  // namespace qmdpi
