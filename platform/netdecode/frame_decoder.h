// Decodes a frame down to its innermost transport payload: Ethernet (VLAN tags, PPPoE session,
// MPLS), IPv4, IPv6 with extension headers, and the tunnels inside them (GRE and PPTP's GRE,
// IP-in-IP of both versions, VXLAN, GENEVE, GTP-U). Every read is bounds-checked; the decoded
// view points into the caller's bytes.
#pragma once

#include <cstdint>

namespace netdecode {

enum class DecodeStatus {
  kOk,
  kTruncated,      // a header does not fit in the bytes given
  kMalformed,      // a header field contradicts the frame
  kNotIp,          // link payload is not IPv4/IPv6
  kFragment,       // an IP fragment: `frag` tells which datagram it belongs to
  kUnsupportedL4,  // neither TCP nor UDP
};

// The fragmented IP layer of a frame. Its datagram is decoded on, once reassembled, by
// decodeDatagram.
struct FragmentInfo {
  uint8_t ipVersion = 0;
  uint8_t proto = 0;  // the payload's protocol (IPv4) or next header (IPv6)
  uint8_t depth = 0;  // encapsulations outside this layer
  uint8_t src[16] = {};
  uint8_t dst[16] = {};
  uint32_t id = 0;
  uint32_t offset = 0;  // bytes
  bool more = false;
  const uint8_t* header = nullptr;  // the fixed IP header (20 or 40 bytes)
  const uint8_t* data = nullptr;    // this fragment's part of the payload
  uint32_t dataLen = 0;
};

struct DecodedFrame {
  uint8_t l4 = 0;  // IP protocol of the transport: 6 TCP, 17 UDP
  const uint8_t* l3Header = nullptr;
  const uint8_t* l4Header = nullptr;
  uint8_t ipVersion = 0;
  uint8_t addrLen = 0;  // 4 or 16
  uint8_t src[16] = {};
  uint8_t dst[16] = {};
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  uint8_t tcpFlags = 0;
  uint32_t tcpSeq = 0;
  uint32_t tcpAck = 0;
  uint8_t encapsulations = 0;  // tunnels and IP-in-IP layers taken off
  const uint8_t* payload = nullptr;
  uint32_t payloadLen = 0;
  FragmentInfo frag;
};

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpAck = 0x10;

constexpr int kMaxEncapsulations = 4;

// `linkType`: 1 Ethernet, 113 Linux cooked (SLL), 276 Linux cooked v2 (SLL2), 101 raw IP.
DecodeStatus decodeFrame(int linkType, const uint8_t* data, uint32_t length, DecodedFrame* out);
// Continues with a reassembled datagram: `header` is its fixed IP header (20 or 40 bytes, of the
// first fragment), `payload` all of its payload.
DecodeStatus decodeDatagram(const FragmentInfo& frag, const uint8_t* header, const uint8_t* payload,
                            uint32_t payloadLen, DecodedFrame* out);
bool isSupportedLinkType(int linkType);

}  // namespace netdecode
