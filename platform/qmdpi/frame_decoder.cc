/*
 * Walks a frame from the outside in: the link header with its VLAN tags, then IPv4 or IPv6, then
 * TCP or UDP, each step handing the next a pointer and the count of bytes left. The first step
 * that cannot go on returns its status, and kOk comes only from the transport step. The output is
 * cleared first and filled on the way, so after a late failure it still holds what the earlier
 * steps found, such as the addresses. Header and payload pointers lead into the caller's frame and
 * last only as long as it does.
 */
#include "qmdpi/frame_decoder.h"

#include <cstring>

#include "base/wire.h"
#include "qmdpi/bundle_table.h"

namespace qmdpi {
namespace {

constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint16_t kEtherIpv6 = 0x86DD;
constexpr uint16_t kEther8021Q = 0x8100;
constexpr uint16_t kEther8021AD = 0x88A8;
constexpr uint16_t kEtherQinQOld = 0x9100;
constexpr int kMaxVlanTags = 4;
constexpr int kMaxIpv6ExtHeaders = 8;

constexpr uint8_t kIpProtoTcp = 6;
constexpr uint8_t kIpProtoUdp = 17;

// For a protocol other than TCP or UDP nothing is written, so l4Proto stays 0.
DecodeStatus decodeTransport(uint8_t proto, const uint8_t* p, uint32_t len, DecodedFrame* out) {
  if (proto == kIpProtoTcp) {
    if (len < 20) return DecodeStatus::kTruncated;
    // The upper four bits count 4-byte words: 0x50 gives 20 bytes, 0x80 gives 32, which also skips
    // 12 bytes of options.
    uint32_t hlen = (p[12] >> 4) * 4u;
    if (hlen < 20) return DecodeStatus::kMalformed;
    if (hlen > len) return DecodeStatus::kTruncated;
    out->l4Proto = kProtoTcp;
    out->l4Header = p;
    out->srcPort = base::be16(p);
    out->dstPort = base::be16(p + 2);
    out->tcpSeq = base::be32(p + 4);
    out->tcpAck = base::be32(p + 8);
    out->tcpFlags = p[13];
    out->payload = p + hlen;
    out->payloadLen = len - hlen;
    return DecodeStatus::kOk;
  }
  if (proto == kIpProtoUdp) {
    if (len < 8) return DecodeStatus::kTruncated;
    uint32_t ulen = base::be16(p + 4);
    out->l4Proto = kProtoUdp;
    out->l4Header = p;
    out->srcPort = base::be16(p);
    out->dstPort = base::be16(p + 2);
    out->payload = p + 8;
    // A UDP length shorter than the header is malformed; a longer one than the bytes here means
    // the capture was cut, so the payload is what is present.
    if (ulen != 0 && ulen < 8) return DecodeStatus::kMalformed;
    uint32_t avail = len - 8;
    // ulen includes the 8-byte header: with ulen 20 and 26 bytes present, 12 of the 18 bytes after
    // the header are payload. A ulen of 0 takes all that is present.
    out->payloadLen = (ulen >= 8 && ulen - 8 < avail) ? ulen - 8 : avail;
    return DecodeStatus::kOk;
  }
  return DecodeStatus::kUnsupportedL4;
}

DecodeStatus decodeIpv4(const uint8_t* p, uint32_t len, DecodedFrame* out) {
  if (len < 20) return DecodeStatus::kTruncated;
  if ((p[0] >> 4) != 4) return DecodeStatus::kMalformed;
  uint32_t ihl = (p[0] & 0x0F) * 4u;
  if (ihl < 20) return DecodeStatus::kMalformed;
  if (ihl > len) return DecodeStatus::kTruncated;
  uint32_t total = base::be16(p + 2);
  // With the check of ihl against len, this keeps avail - ihl below from wrapping around.
  if (total < ihl) return DecodeStatus::kMalformed;
  // Ethernet padding follows short packets; a cut capture is shorter than the total length.
  uint32_t avail = total < len ? total : len;
  out->l3Proto = kProtoIp;
  out->l3Header = p;
  out->ipVersion = 4;
  out->addrLen = 4;
  std::memcpy(out->src, p + 12, 4);
  std::memcpy(out->dst, p + 16, 4);
  uint16_t frag = base::be16(p + 6);
  uint16_t offset = frag & 0x1FFF;
  bool more = (frag & 0x2000) != 0;
  // A later fragment starts in the middle of the payload, whose bytes would be misread as ports.
  // The addresses are already set for this status.
  if (offset != 0) return DecodeStatus::kFragment;
  out->firstFragment = more;
  return decodeTransport(p[9], p + ihl, avail - ihl, out);
}

DecodeStatus decodeIpv6(const uint8_t* p, uint32_t len, DecodedFrame* out) {
  if (len < 40) return DecodeStatus::kTruncated;
  if ((p[0] >> 4) != 6) return DecodeStatus::kMalformed;
  uint32_t plen = base::be16(p + 4);
  uint32_t avail = len - 40;
  if (plen != 0 && plen < avail) avail = plen;  // 0: jumbogram, take what is there
  out->l3Proto = kProtoIp6;
  out->l3Header = p;
  out->ipVersion = 6;
  out->addrLen = 16;
  std::memcpy(out->src, p + 8, 16);
  std::memcpy(out->dst, p + 24, 16);
  uint8_t next = p[6];
  const uint8_t* q = p + 40;
  // One pass more than the limit: eight extension headers may be skipped and the ninth pass
  // reaches the transport; a ninth extension header ends the loop.
  for (int i = 0; i <= kMaxIpv6ExtHeaders; ++i) {
    switch (next) {
      case 0:      // hop-by-hop
      case 43:     // routing
      case 60:     // destination options
      case 135:    // mobility
      case 139:    // HIP
      case 140: {  // shim6
        if (avail < 8) return DecodeStatus::kTruncated;
        // The length byte leaves out the first 8 bytes: 0 means 8 bytes, 2 means 24.
        uint32_t hl = (q[1] + 1u) * 8u;
        if (hl > avail) return DecodeStatus::kTruncated;
        next = q[0];
        q += hl;
        avail -= hl;
        break;
      }
      case 51: {  // authentication header counts in 4-byte units
        if (avail < 8) return DecodeStatus::kTruncated;
        // A length byte of 4 means 24 bytes.
        uint32_t hl = (q[1] + 2u) * 4u;
        if (hl > avail) return DecodeStatus::kTruncated;
        next = q[0];
        q += hl;
        avail -= hl;
        break;
      }
      case 44: {  // fragment
        if (avail < 8) return DecodeStatus::kTruncated;
        uint16_t fo = base::be16(q + 2);
        // The upper 13 bits are the offset and the lowest bit says that more fragments follow.
        if ((fo & 0xFFF8) != 0) return DecodeStatus::kFragment;
        out->firstFragment = (fo & 1) != 0;
        next = q[0];
        q += 8;
        avail -= 8;
        break;
      }
      default:
        return decodeTransport(next, q, avail, out);
    }
  }
  return DecodeStatus::kMalformed;  // too many extension headers
}

}  // namespace

DecodeStatus decodeFrame(const uint8_t* data, uint32_t length, DecodedFrame* out) {
  *out = DecodedFrame();
  if (data == nullptr || length < 14) return DecodeStatus::kTruncated;
  uint32_t off = 12;
  uint16_t type = base::be16(data + off);
  int tags = 0;
  while (type == kEther8021Q || type == kEther8021AD || type == kEtherQinQOld) {
    // Four tags pass, a fifth is malformed.
    if (++tags > kMaxVlanTags) return DecodeStatus::kMalformed;
    // Each tag puts 4 bytes before the next EtherType: with one tag, off goes from 12 to 16 and
    // the IP header starts at 18.
    off += 4;
    if (off + 2 > length) return DecodeStatus::kTruncated;
    type = base::be16(data + off);
  }
  off += 2;
  if (type == kEtherIpv4) return decodeIpv4(data + off, length - off, out);
  if (type == kEtherIpv6) return decodeIpv6(data + off, length - off, out);
  return DecodeStatus::kNotIp;
}

}  // namespace qmdpi
