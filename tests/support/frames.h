// Builds frames and capture files for the tests that no recording can show (hostile headers,
// VLAN stacks, IPv6 extension chains, many distinct connections). Checksums are left zero: neither
// the packet channel nor the DPI library verifies them.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dudi_test {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kFin = 0x01;
inline constexpr uint8_t kSyn = 0x02;
inline constexpr uint8_t kRst = 0x04;
inline constexpr uint8_t kPsh = 0x08;
inline constexpr uint8_t kAck = 0x10;
inline constexpr uint8_t kSynAck = kSyn | kAck;
inline constexpr uint8_t kPshAck = kPsh | kAck;
inline constexpr uint8_t kFinAck = kFin | kAck;

// Appended in network byte order.
void put16(Bytes& b, uint16_t v);
void put32(Bytes& b, uint32_t v);
Bytes bytesOf(const std::string& s);
Bytes cat(Bytes a, const Bytes& b);
// `length` bytes counting up from `seed`.
Bytes counting(size_t length, uint8_t seed = 0);

// Both ends of a connection, the client first; IPv4 addresses in host order.
struct Endpoints {
  uint32_t src4 = 0x0A000001;  // 10.0.0.1
  uint32_t dst4 = 0x0A000002;
  uint16_t sport = 40000;
  uint16_t dport = 80;
  Endpoints reversed() const { return Endpoints{dst4, src4, dport, sport}; }
};

// Ethernet from 02:00:00:00:00:01 to 02:00:00:00:00:02, with a VLAN tag (id 100) per TPID.
Bytes ethernet(uint16_t etherType, const std::vector<uint16_t>& vlanTpids = {});
// IPv4 packet carrying `l4` (a transport header and payload), with `options` (a multiple of 4).
Bytes ipv4(const Endpoints& ep, uint8_t proto, const Bytes& l4, const Bytes& options = {},
           uint16_t fragField = 0x4000);
// IPv6 packet from fd99::<srcLast> to fd99::<dstLast>; `ext` is a chain of extension headers
// already linked, the first of type `firstNext`, the last naming the transport protocol.
Bytes ipv6(uint8_t firstNext, const Bytes& ext, const Bytes& l4, uint8_t srcLast = 1,
           uint8_t dstLast = 2);
Bytes tcpHeader(const Endpoints& ep, uint32_t seq, uint8_t flags);
Bytes udpHeader(const Endpoints& ep, size_t payloadLen);

// Ethernet + IPv4 + TCP or UDP.
Bytes tcpFrame(const Endpoints& ep, uint32_t seq, uint8_t flags, const Bytes& payload,
               const std::vector<uint16_t>& vlans = {});
Bytes udpFrame(const Endpoints& ep, const Bytes& payload);

// One end of a connection, for the tests where only the connection and the size of a frame
// matter: the payload is `payload` bytes counting up from `seed`.
struct Endpoint {
  uint32_t ip;  // host order
  uint16_t port;
};
Bytes tcpFrame(Endpoint src, Endpoint dst, uint8_t flags, size_t payload = 0, uint8_t seed = 0);
Bytes udpFrame(Endpoint src, Endpoint dst, size_t payload = 0, uint8_t seed = 0);

// A DNS query for `name` (dotted), type A.
Bytes dnsQuery(const std::string& name, uint16_t id = 0x1234);

// A capture file of `frames`, recorded 1 ms apart from 2023-11-14 22:13:20 UTC unless
// `microseconds` gives each frame's time since the epoch.
void writeCapture(const std::string& path, const std::vector<Bytes>& frames,
                  int linkType = DLT_EN10MB, const std::vector<int64_t>& microseconds = {});
// One record of a capture file.
struct Record {
  Bytes frame;
  int64_t microseconds = 0;  // its time stamp, since the epoch
  uint32_t wireLength = 0;   // its length on the wire, at least frame.size()
};
// The records of a capture file (pcap or pcapng), in order; none when it cannot be read.
std::vector<Record> readRecords(const std::string& path, int* linkType = nullptr);
// Only their frames.
std::vector<Bytes> readCapture(const std::string& path, int* linkType = nullptr);

// The path of a recorded capture of tests/fixtures/captures.
std::string fixtureCapture(const std::string& name);

}  // namespace dudi_test
