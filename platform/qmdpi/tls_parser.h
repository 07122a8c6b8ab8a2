// TLS handshake records: ClientHello (server name, offered suites, ALPN) and ServerHello
// (negotiated version, TLS 1.3 supported_versions included, and cipher suite).
#pragma once

#include <cstdint>

namespace qmdpi {

struct ClientHelloInfo {
  const uint8_t* serverName = nullptr;
  uint32_t serverNameLen = 0;
  const uint8_t* cipherSuites = nullptr;
  uint32_t cipherSuitesLen = 0;
  bool alpnHttp = false;  // offers http/1.1, http/1.0 or h2
  bool alpnPresent = false;
};

struct ServerHelloInfo {
  uint16_t version = 0;  // negotiated: supported_versions when present, else legacy_version
  uint16_t cipherSuite = 0;
};

enum class TlsRecordKind { kNotTls, kClientHello, kServerHello, kOtherHandshake, kOther };

// Whether the bytes start like a TLS record (type 20..23, version 3.x, sane length).
bool looksLikeTlsRecord(const uint8_t* p, uint32_t len);

// Parses one record (header included); a record cut short is read as far as it goes.
TlsRecordKind parseTlsRecord(const uint8_t* p, uint32_t len, ClientHelloInfo* ch,
                             ServerHelloInfo* sh);

}  // namespace qmdpi
