// Builds Ethernet frames for the parser cases that no recording can show (hostile headers,
// VLAN stacks, IPv6 extension chains). Checksums are left zero: the library does not verify them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qmdpi_test {

using Bytes = std::vector<uint8_t>;

// High byte first on any host: 0x0800 is appended as 08 00.
inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Endpoints {
  uint32_t src4 = 0x0A000001;  // 10.0.0.1
  uint32_t dst4 = 0x0A000002;
  uint16_t sport = 40000;
  uint16_t dport = 80;
  Endpoints reversed() const { return Endpoints{dst4, src4, dport, sport}; }
};

inline Bytes tcpHeader(const Endpoints& ep, uint32_t seq, uint8_t flags) {
  Bytes t;
  put16(t, ep.sport);
  put16(t, ep.dport);
  put32(t, seq);
  put32(t, 0);
  // The high nibble is the header length in 32-bit words: 5 words are 20 bytes, so there are no
  // options and the payload follows directly.
  t.push_back(0x50);
  t.push_back(flags);
  put16(t, 65535);
  put32(t, 0);
  return t;
}

inline Bytes udpHeader(const Endpoints& ep, size_t payloadLen) {
  Bytes u;
  put16(u, ep.sport);
  put16(u, ep.dport);
  // The UDP length counts its own 8-byte header: a 5-byte payload gives 13.
  put16(u, static_cast<uint16_t>(8 + payloadLen));
  put16(u, 0);
  return u;
}

inline Bytes ethernet(uint16_t etherType, const std::vector<uint16_t>& vlanTpids = {}) {
  Bytes e = {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1};
  // Each tag is a TPID and then the tag value 100; the real EtherType must follow the last tag.
  // With {0x88A8, 0x8100} the frame has two tags before etherType.
  for (uint16_t tpid : vlanTpids) {
    put16(e, tpid);
    put16(e, 100);
  }
  put16(e, etherType);
  return e;
}

// IPv4 packet carrying `l4` (a transport header and payload), with `options` (a multiple of 4).
inline Bytes ipv4(const Endpoints& ep, uint8_t proto, const Bytes& l4, const Bytes& options = {},
                  uint16_t fragField = 0x4000) {
  Bytes ip;
  // Version 4 in the high nibble, header length in 32-bit words in the low one: 4 bytes of options
  // give 0x46. Keep options to 40 bytes, because a larger count spills into the version nibble.
  ip.push_back(static_cast<uint8_t>(0x40 | (5 + options.size() / 4)));
  ip.push_back(0);
  put16(ip, static_cast<uint16_t>(20 + options.size() + l4.size()));
  put16(ip, 1);
  // Flags and fragment offset share this field. The default 0x4000 is "don't fragment" at offset
  // 0; the low 13 bits count the offset in 8-byte units.
  put16(ip, fragField);
  ip.push_back(64);
  ip.push_back(proto);
  put16(ip, 0);
  put32(ip, ep.src4);
  put32(ip, ep.dst4);
  ip.insert(ip.end(), options.begin(), options.end());
  ip.insert(ip.end(), l4.begin(), l4.end());
  return ip;
}

// IPv6 packet; `ext` is a chain of extension headers already linked, the first of type
// `firstNext`, the last naming `proto`.
inline Bytes ipv6(uint8_t firstNext, const Bytes& ext, const Bytes& l4, uint8_t srcLast = 1,
                  uint8_t dstLast = 2) {
  Bytes ip = {0x60, 0, 0, 0};
  // The length leaves out the fixed 40-byte header but includes the extension headers.
  put16(ip, static_cast<uint16_t>(ext.size() + l4.size()));
  ip.push_back(firstNext);
  ip.push_back(64);
  // Source first, then destination; 2 + 13 + 1 bytes make up each 16-byte address.
  for (int side = 0; side < 2; ++side) {
    ip.push_back(0xfd);
    ip.push_back(0x99);
    for (int i = 0; i < 13; ++i) ip.push_back(0);
    ip.push_back(side == 0 ? srcLast : dstLast);
  }
  ip.insert(ip.end(), ext.begin(), ext.end());
  ip.insert(ip.end(), l4.begin(), l4.end());
  return ip;
}

// Taking `a` by value leaves the caller's vector unchanged.
inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes tcpFrame(const Endpoints& ep, uint32_t seq, uint8_t flags, const Bytes& payload,
                      const std::vector<uint16_t>& vlans = {}) {
  // Built from the inside out, so that the IPv4 length is taken from the finished TCP segment.
  // Protocol 6 is TCP.
  return cat(ethernet(0x0800, vlans), ipv4(ep, 6, cat(tcpHeader(ep, seq, flags), payload)));
}

inline Bytes udpFrame(const Endpoints& ep, const Bytes& payload) {
  return cat(ethernet(0x0800), ipv4(ep, 17, cat(udpHeader(ep, payload.size()), payload)));
}

constexpr uint8_t kAck = 0x10;
constexpr uint8_t kPshAck = 0x18;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kSynAck = 0x12;
constexpr uint8_t kFinAck = 0x11;

// A DNS query for `name` (dotted), type A.
inline Bytes dnsQuery(const std::string& name, uint16_t id = 0x1234) {
  Bytes m;
  put16(m, id);
  put16(m, 0x0100);
  put16(m, 1);
  put16(m, 0);
  put16(m, 0);
  put16(m, 0);
  size_t start = 0;
  // Writes each label after its length: "a.bc" becomes 1 'a' 2 'b' 'c'. Pass names without a
  // trailing dot, because the loop also runs at start == size and would add an empty label before
  // the terminator.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(static_cast<uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start),
             name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  m.push_back(0);
  put16(m, 1);
  put16(m, 1);
  return m;
}

}  // namespace qmdpi_test
