// TLS records and hellos for the cases no recording shows (drafts, STARTTLS sessions). The
// contents beyond what the parser reads are filler.
#pragma once

#include <cstdint>
#include <string>

#include "support/frames.h"

namespace qmdpi_test::tls {

using dudi_test::Bytes;
using dudi_test::bytesOf;
using dudi_test::cat;
using dudi_test::put16;

inline Bytes record(uint8_t type, uint16_t version, const Bytes& body) {
  Bytes r = {type};
  put16(r, version);
  put16(r, static_cast<uint16_t>(body.size()));
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

inline Bytes handshake(uint8_t type, const Bytes& body) {
  Bytes h;
  h.push_back(type);
  h.push_back(0);
  put16(h, static_cast<uint16_t>(body.size()));
  return cat(h, body);
}

inline Bytes extension(uint16_t type, const Bytes& data) {
  Bytes e;
  put16(e, type);
  put16(e, static_cast<uint16_t>(data.size()));
  e.insert(e.end(), data.begin(), data.end());
  return e;
}

inline Bytes withLength(const Bytes& b) {
  Bytes out;
  put16(out, static_cast<uint16_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

inline Bytes supportedVersion(uint16_t v) {
  Bytes d;
  put16(d, v);
  return extension(43, d);
}

// A ServerHello in today's form: legacy version, random, session id, suite, compression.
inline Bytes serverHello(uint16_t legacy, uint16_t suite, const Bytes& exts, uint8_t sidLen = 32) {
  Bytes b;
  put16(b, legacy);
  b.insert(b.end(), 32, 0x5A);
  b.push_back(sidLen);
  b.insert(b.end(), sidLen, 0x11);
  put16(b, suite);
  b.push_back(0);
  if (!exts.empty()) b = cat(b, withLength(exts));
  return record(22, 0x0303, handshake(2, b));
}

// The ClientHello body (handshake type 1's content) offering `suites`, with SNI and ALPN when
// given.
inline Bytes clientHelloBody(const std::string& sni, const std::string& alpn = "",
                             const Bytes& suites = {0x13, 0x01, 0xC0, 0x2F}) {
  Bytes b;
  put16(b, 0x0303);
  b.insert(b.end(), 32, 0x42);
  b.push_back(0);
  b = cat(b, withLength(suites));
  b.push_back(1);
  b.push_back(0);
  Bytes exts;
  if (!sni.empty()) {
    Bytes name = {0};
    name = cat(name, withLength(bytesOf(sni)));
    exts = cat(exts, extension(0, withLength(name)));
  }
  if (!alpn.empty()) {
    Bytes list = {static_cast<uint8_t>(alpn.size())};
    list = cat(list, bytesOf(alpn));
    exts = cat(exts, extension(16, withLength(list)));
  }
  return cat(b, withLength(exts));
}

inline Bytes clientHello(const std::string& sni, const std::string& alpn = "") {
  return record(22, 0x0301, handshake(1, clientHelloBody(sni, alpn)));
}

// A 2-byte little-endian attribute value.
inline std::string le(uint16_t v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

}  // namespace qmdpi_test::tls
