/*
 * Converts captured packets of several link types to Ethernet frames and reads addresses, ports
 * and TCP flags from such frames. toEthernet() copies Ethernet as it is and otherwise finds the
 * EtherType and payload, from which synthesize() builds a frame. parseFrame() understands Ethernet
 * only, so other link types have to be converted first. It prefers the result of the netdecode
 * library and falls back to the small IPv4 and IPv6 parsers here. No state is kept between calls.
 */
#include "slipgate/link_layer.h"

#include <pcap/dlt.h>

#include <cstring>

#include "base/wire.h"
#include "netdecode/frame_decoder.h"

namespace slipgate {
namespace {

#ifndef DLT_LINUX_SLL2
// These three fallbacks serve libpcap headers that do not define the link type.
#define DLT_LINUX_SLL2 276
#endif
#ifndef DLT_IPV4
#define DLT_IPV4 228
#endif
#ifndef DLT_IPV6
#define DLT_IPV6 229
#endif

constexpr int kLinktypeRaw = 101;  // the file value; libpcap usually maps it to DLT_RAW
constexpr size_t kSllHeaderLength = 16;
constexpr size_t kSll2HeaderLength = 20;
constexpr size_t kNullHeaderLength = 4;

uint16_t etherTypeFromIpVersion(const uint8_t* payload, size_t length) {
  if (length < 1) return 0;
  // The version is the upper half of the first byte of an IP header: 0x45 gives 4. Zero is
  // returned when neither version fits.
  switch (payload[0] >> 4) {
    case 4:
      return kEtherTypeIpv4;
    case 6:
      return kEtherTypeIpv6;
    default:
      return 0;
  }
}

// BSD loopback families: AF_INET is 2 everywhere, AF_INET6 differs between the BSDs and Linux.
uint16_t etherTypeFromFamily(uint32_t family) {
  switch (family) {
    case 2:
      return kEtherTypeIpv4;
    case 10:
    case 24:
    case 28:
    case 30:
      return kEtherTypeIpv6;
    default:
      return 0;
  }
}

LinkStatus synthesize(const uint8_t* source, uint16_t etherType, const uint8_t* payload,
                      size_t payloadLength, uint8_t* out, size_t capacity, size_t* outLength) {
  // Ethernet reads a type field below 0x0600 as a length, so such a value cannot be written as an
  // EtherType.
  if (etherType < 0x0600) return LinkStatus::kUnsupportedProtocol;
  // The first test keeps the subtraction from wrapping. With a capacity of 1514, a payload of 1500
  // bytes just fits behind the 14-byte header.
  if (payloadLength > capacity || capacity - payloadLength < kEthernetHeaderLength)
    return LinkStatus::kTooLarge;
  // The destination stays all zero, as does the source when the capture holds no six-byte address.
  std::memset(out, 0, 12);
  if (source) std::memcpy(out + 6, source, 6);
  out[12] = static_cast<uint8_t>(etherType >> 8);
  out[13] = static_cast<uint8_t>(etherType);
  if (payloadLength > 0) std::memcpy(out + kEthernetHeaderLength, payload, payloadLength);
  *outLength = kEthernetHeaderLength + payloadLength;
  return LinkStatus::kOk;
}

}  // namespace

const char* linkStatusText(LinkStatus status) {
  switch (status) {
    case LinkStatus::kOk:
      return "ok";
    case LinkStatus::kUnsupportedLinkType:
      return "unsupported link type";
    case LinkStatus::kUnsupportedProtocol:
      return "unsupported link protocol";
    case LinkStatus::kTruncated:
      return "truncated link header";
    case LinkStatus::kTooLarge:
      return "frame too large";
  }
  return "?";
}

// Has to list the same types as the switch in toEthernet(), or a capture is accepted here and each
// of its packets then fails there.
bool isSupportedLinkType(int linkType) {
  switch (linkType) {
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_RAW:
    case kLinktypeRaw:
    case DLT_IPV4:
    case DLT_IPV6:
    case DLT_NULL:
    case DLT_LOOP:
      return true;
    default:
      return false;
  }
}

LinkStatus toEthernet(int linkType, const uint8_t* data, size_t length, uint8_t* out,
                      size_t capacity, size_t* outLength) {
  *outLength = 0;
  switch (linkType) {
    case DLT_EN10MB:
      if (length < kEthernetHeaderLength) return LinkStatus::kTruncated;
      if (length > capacity) return LinkStatus::kTooLarge;
      std::memcpy(out, data, length);
      *outLength = length;
      return LinkStatus::kOk;
    case DLT_LINUX_SLL: {
      if (length < kSllHeaderLength) return LinkStatus::kTruncated;
      // In this header the address length is at byte 4, the address at 6 and the protocol at 14.
      // Only a six-byte address fits an Ethernet source field.
      const uint8_t* source = base::be16(data + 4) == 6 ? data + 6 : nullptr;
      return synthesize(source, base::be16(data + 14), data + kSllHeaderLength,
                        length - kSllHeaderLength, out, capacity, outLength);
    }
    case DLT_LINUX_SLL2: {
      if (length < kSll2HeaderLength) return LinkStatus::kTruncated;
      // The newer header orders its fields differently: protocol at byte 0, address length at 11,
      // address at 12.
      const uint8_t* source = data[11] == 6 ? data + 12 : nullptr;
      return synthesize(source, base::be16(data), data + kSll2HeaderLength,
                        length - kSll2HeaderLength, out, capacity, outLength);
    }
    case DLT_RAW:
    case kLinktypeRaw:
    case DLT_IPV4:
    case DLT_IPV6: {
      if (length < 1) return LinkStatus::kTruncated;
      uint16_t etherType = etherTypeFromIpVersion(data, length);
      // The two version-specific types must agree with the packet's own version; an IPv6 packet
      // under DLT_IPV4 is refused.
      if ((linkType == DLT_IPV4 && etherType != kEtherTypeIpv4) ||
          (linkType == DLT_IPV6 && etherType != kEtherTypeIpv6) || etherType == 0)
        return LinkStatus::kUnsupportedProtocol;
      // These types have no link header, so the whole input is the payload.
      return synthesize(nullptr, etherType, data, length, out, capacity, outLength);
    }
    case DLT_NULL:
    case DLT_LOOP: {
      if (length < kNullHeaderLength) return LinkStatus::kTruncated;
      // DLT_NULL holds the family in the capturing host's byte order: a value that only makes
      // sense swapped was written by a host of the other order.
      uint32_t family = linkType == DLT_LOOP ? base::be32(data) : base::le32(data);
      // A big-endian host stores family 2 as 00 00 00 02, which reads as 0x02000000 in
      // little-endian order; that is above 0xFFFF, so the bytes are read again the other way and
      // give 2. DLT_LOOP is big-endian by definition and needs no such test.
      if (linkType == DLT_NULL && family > 0xFFFF) family = base::be32(data);
      uint16_t etherType = etherTypeFromFamily(family);
      if (etherType == 0) return LinkStatus::kUnsupportedProtocol;
      return synthesize(nullptr, etherType, data + kNullHeaderLength, length - kNullHeaderLength,
                        out, capacity, outLength);
    }
    default:
      return LinkStatus::kUnsupportedLinkType;
  }
}

namespace {

constexpr uint16_t kEtherTypeVlan = 0x8100;
constexpr uint16_t kEtherTypeQinQ = 0x88A8;
constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr int kMaxVlanTags = 2;
constexpr int kMaxIpv6ExtensionHeaders = 8;

void readTransport(const uint8_t* p, size_t length, FrameInfo* info) {
  if (info->protocol != kProtoTcp && info->protocol != kProtoUdp) return;
  // Four bytes are enough for both ports. The TCP flags are in byte 13, so a segment cut before it
  // keeps its ports and leaves hasTcpFlags unset.
  if (length < 4) return;
  info->srcPort = base::be16(p);
  info->dstPort = base::be16(p + 2);
  if (info->protocol == kProtoTcp && length >= 14) {
    info->tcpFlags = p[13];
    info->hasTcpFlags = true;
  }
}

void parseIpv4(const uint8_t* p, size_t length, FrameInfo* info) {
  if (length < 20 || (p[0] >> 4) != 4) return;
  // The header length is counted in 4-byte words: 0x45 gives 5 words, or 20 bytes, the smallest
  // valid header.
  size_t headerLength = static_cast<size_t>(p[0] & 0x0F) * 4;
  if (headerLength < 20 || headerLength > length) return;
  info->ipVersion = 4;
  info->addressLength = 4;
  info->protocol = p[9];
  std::memcpy(info->src, p + 12, 4);
  std::memcpy(info->dst, p + 16, 4);
  // Later fragments carry no transport header; the total length bounds what is really IP.
  if ((base::be16(p + 6) & 0x1FFF) != 0) return;
  size_t total = base::be16(p + 2);
  // Cuts off Ethernet padding: a 60-byte frame leaves 46 bytes here, and a total length of 40
  // removes the last 6. A total smaller than the header, such as 0, is ignored and the captured
  // length stands.
  if (total >= headerLength && total < length) length = total;
  readTransport(p + headerLength, length - headerLength, info);
}

void parseIpv6(const uint8_t* p, size_t length, FrameInfo* info) {
  if (length < 40 || (p[0] >> 4) != 6) return;
  info->ipVersion = 6;
  info->addressLength = 16;
  std::memcpy(info->src, p + 8, 16);
  std::memcpy(info->dst, p + 24, 16);
  size_t payload = base::be16(p + 4);
  if (payload + 40 < length) length = payload + 40;
  uint8_t next = p[6];
  size_t offset = 40;
  // The limit bounds the work on a long chain of headers. If it is reached, `next` is recorded as
  // the protocol as it stands.
  for (int i = 0; i < kMaxIpv6ExtensionHeaders; ++i) {
    if (next == 0 || next == 43 || next == 60 || next == 51) {
      // Too little is left to read this header, so its own number ends up as the protocol and no
      // ports are read.
      if (length - offset < 8) break;
      // The authentication header (51) counts 4-byte words minus 2, so a value of 4 means 24
      // bytes. The others count 8-byte units beyond the first, so 0 means 8 bytes.
      size_t extLength = next == 51 ? (static_cast<size_t>(p[offset + 1]) + 2) * 4
                                    : (static_cast<size_t>(p[offset + 1]) + 1) * 8;
      next = p[offset];
      if (extLength > length - offset) {
        // The header runs past the data. Moving the offset to the end skips readTransport() below,
        // while the protocol it names is still recorded.
        offset = length;
        break;
      }
      offset += extLength;
    } else if (next == 44) {
      if (length - offset < 8) break;
      // The mask keeps the 13-bit fragment offset and drops the reserved and more-fragments bits.
      // A later fragment records its protocol but no ports, since its data starts in the middle of
      // the payload.
      bool later = (base::be16(p + offset + 2) & 0xFFF8) != 0;
      next = p[offset];
      offset += 8;
      if (later) {
        info->protocol = next;
        return;
      }
    } else {
      break;
    }
  }
  info->protocol = next;
  if (offset < length) readTransport(p + offset, length - offset, info);
}

}  // namespace

// False only when the frame is shorter than an Ethernet header. Otherwise `info` is reset and
// holds whatever could be read, at least the EtherType and a pair of addresses.
bool parseFrame(const uint8_t* frame, size_t length, FrameInfo* info) {
  *info = FrameInfo{};
  if (length < kEthernetHeaderLength) return false;
  size_t offset = 12;
  uint16_t etherType = base::be16(frame + offset);
  // Each tag is 4 bytes, and the 6 bytes required cover the tag and the type after it. A third tag
  // is not skipped: its type stays in `etherType`, and the fallback parsers below are then not
  // used.
  for (int tags = 0; (etherType == kEtherTypeVlan || etherType == kEtherTypeQinQ) &&
                     tags < kMaxVlanTags && length - offset >= 6;
       ++tags) {
    offset += 4;
    etherType = base::be16(frame + offset);
  }
  offset += 2;
  info->etherType = etherType;

  // The DPI library keys its flows on the innermost connection, so the channel does too.
  netdecode::DecodedFrame d;
  netdecode::DecodeStatus st = netdecode::decodeFrame(1, frame, static_cast<uint32_t>(length), &d);
  if (st == netdecode::DecodeStatus::kOk || st == netdecode::DecodeStatus::kFragment) {
    info->ipVersion = d.ipVersion;
    info->addressLength = d.addrLen;
    info->encapsulations = d.encapsulations;
    if (st == netdecode::DecodeStatus::kOk) {
      std::memcpy(info->src, d.src, d.addrLen);
      std::memcpy(info->dst, d.dst, d.addrLen);
      info->protocol = d.l4;
      info->srcPort = d.srcPort;
      info->dstPort = d.dstPort;
      if (d.l4 == kProtoTcp) {
        info->tcpFlags = d.tcpFlags;
        info->hasTcpFlags = true;
      }
    } else {
      const netdecode::FragmentInfo& f = d.frag;
      // A fragment's version and addresses come from the fragment record and replace the values
      // set above, so that version, address length and addresses belong to the same header.
      info->ipVersion = f.ipVersion;
      info->addressLength = f.ipVersion == 4 ? 4 : 16;
      std::memcpy(info->src, f.src, info->addressLength);
      std::memcpy(info->dst, f.dst, info->addressLength);
      info->protocol = f.proto;
      info->fragment = true;
      info->fragmentId = f.id;
      info->firstFragment = f.offset == 0;
      // Only the first fragment begins with the transport header; in a later one, payload bytes
      // would be taken for ports.
      if (info->firstFragment) readTransport(f.data, f.dataLen, info);
    }
    return true;
  }
  // Reached when the library could not decode the frame. These parsers read only the outermost IP
  // header and follow no tunnels.
  if (etherType == kEtherTypeIpv4) {
    parseIpv4(frame + offset, length - offset, info);
  } else if (etherType == kEtherTypeIpv6) {
    parseIpv6(frame + offset, length - offset, info);
  }
  // Covers other protocols such as ARP as well as IP headers too damaged to parse. The MAC
  // addresses then identify the two ends; the destination comes first in the frame.
  if (info->ipVersion == 0) {
    info->addressLength = 6;
    std::memcpy(info->dst, frame, 6);
    std::memcpy(info->src, frame + 6, 6);
  }
  return true;
}

}  // namespace slipgate
