// Decodes an Ethernet frame down to its transport payload. Every read is bounds-checked; the
// decoded view points into the caller's frame.
#pragma once

#include <cstdint>

namespace qmdpi {

enum class DecodeStatus {
  kOk,
  kTruncated,      // a header does not fit in the bytes given
  kMalformed,      // a header field contradicts the frame
  kNotIp,          // link payload is not IPv4/IPv6
  kFragment,       // a non-first IP fragment: no transport header to key a flow on
  kUnsupportedL4,  // neither TCP nor UDP
};

struct DecodedFrame {
  uint16_t l3Proto = 0;  // bundle ID: ip or ip6
  uint16_t l4Proto = 0;  // bundle ID: tcp or udp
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
  bool firstFragment = false;  // offset 0 with more fragments: payload may be partial
  const uint8_t* payload = nullptr;
  uint32_t payloadLen = 0;
};

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpAck = 0x10;

DecodeStatus decodeFrame(const uint8_t* data, uint32_t length, DecodedFrame* out);

}  // namespace qmdpi
