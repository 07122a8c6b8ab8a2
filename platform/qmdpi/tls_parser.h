// TLS handshake records: ClientHello (server name, offered suites, ALPN) and ServerHello
// (negotiated version, TLS 1.3 supported_versions included, and cipher suite).
#pragma once

#include <cstdint>

namespace qmdpi {

constexpr uint32_t kMaxSslv2Suites = 256;

struct ClientHelloInfo {
  const uint8_t* serverName = nullptr;
  uint32_t serverNameLen = 0;
  const uint8_t* cipherSuites = nullptr;
  uint32_t cipherSuitesLen = 0;
  bool alpnHttp = false;  // offers http/1.1, http/1.0 or h2
  bool alpnPresent = false;
  // An SSLv2-format hello offers 3-byte cipher kinds: those that name TLS suites (first byte 0)
  // are copied here, 2 bytes each, and cipherSuites points here.
  uint8_t v2Suites[2 * kMaxSslv2Suites];
};

struct ServerHelloInfo {
  uint16_t version = 0;  // negotiated: supported_versions when present, else legacy_version
  uint16_t cipherSuite = 0;
};

enum class TlsRecordKind { kNotTls, kClientHello, kServerHello, kOtherHandshake, kOther };

// Whether the bytes start like a TLS record (type 20..23, version 3.x, sane length), or like an
// SSLv2-format CLIENT-HELLO or SERVER-HELLO (2-byte header with the top bit set).
bool looksLikeTlsRecord(const uint8_t* p, uint32_t len);
// The record's whole length (header included) from its first 5 bytes; 0 when not a record.
uint32_t tlsRecordLength(const uint8_t* p);
// Records seen without their hellos (a stream picked up in the middle): the segment starts with
// a record header, and every record header that falls inside the segment is one of the same
// version.
bool looksLikeTlsRecords(const uint8_t* p, uint32_t len);
// A ClientHello handshake message (type, 3-byte length, body) outside a record, as QUIC
// carries it in CRYPTO frames; one cut short is read as far as it goes.
bool parseClientHelloMessage(const uint8_t* p, uint32_t len, ClientHelloInfo* ch);
// TLS 1.3 drafts (0x7fxx, Facebook's 0xfbxx) are reported as TLS 1.3.
uint16_t negotiatedVersion(uint16_t wire);

// Parses one record (header included); a record cut short is read as far as it goes.
TlsRecordKind parseTlsRecord(const uint8_t* p, uint32_t len, ClientHelloInfo* ch,
                             ServerHelloInfo* sh);

}  // namespace qmdpi
