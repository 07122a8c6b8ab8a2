/*
 * Peels a captured frame from its link header down to the TCP or UDP payload, taking off VLAN
 * tags, MPLS labels, PPP and tunnels on the way. decodeFrame picks the link header; the decoders
 * then call each other with a pointer, the bytes left and a nesting depth, and fill a DecodedFrame
 * whose pointers refer to the caller's buffer. An IP fragment stops the descent with kFragment and
 * its details in frag. Once the caller has the whole datagram, decodeDatagram resumes at the
 * transport layer with the recorded protocol and depth.
 */
#include "netdecode/frame_decoder.h"

#include <cstring>

#include "base/wire.h"

namespace netdecode {
namespace {

constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint16_t kEtherIpv6 = 0x86DD;
constexpr uint16_t kEther8021Q = 0x8100;
constexpr uint16_t kEther8021AD = 0x88A8;
constexpr uint16_t kEtherQinQOld = 0x9100;
constexpr uint16_t kEtherPppoeSession = 0x8864;
constexpr uint16_t kEtherMpls = 0x8847;
constexpr uint16_t kEtherMplsMulticast = 0x8848;
constexpr uint16_t kEtherTransparentBridging = 0x6558;
constexpr uint16_t kEtherPpp = 0x880B;
// A frame may have exactly this many tags, extension headers or labels; one more makes it
// kMalformed, which bounds the loops below.
constexpr int kMaxVlanTags = 4;
constexpr int kMaxIpv6ExtHeaders = 8;
constexpr int kMaxMplsLabels = 8;

constexpr uint8_t kIpProtoIpip = 4;
constexpr uint8_t kIpProtoTcp = 6;
constexpr uint8_t kIpProtoUdp = 17;
constexpr uint8_t kIpProtoIpv6 = 41;
constexpr uint8_t kIpProtoGre = 47;

constexpr uint16_t kPortVxlan = 4789;
constexpr uint16_t kPortVxlanLinux = 8472;
constexpr uint16_t kPortGeneve = 6081;
constexpr uint16_t kPortGtpu = 2152;

// Declared ahead because the decoders are mutually recursive: Ethernet carries IP, and IP can
// carry Ethernet again through a tunnel. depth grows where decodeTransport enters a tunnel, not
// for VLAN tags, MPLS or PPP.
DecodeStatus decodeEther(uint16_t type, const uint8_t* p, uint32_t len, DecodedFrame* out,
                         int depth);
DecodeStatus decodeIpv4(const uint8_t* p, uint32_t len, DecodedFrame* out, int depth);
DecodeStatus decodeIpv6(const uint8_t* p, uint32_t len, DecodedFrame* out, int depth);

// An inner packet whose first nibble names its IP version.
DecodeStatus decodeIpByVersion(const uint8_t* p, uint32_t len, DecodedFrame* out, int depth) {
  if (len < 1) return DecodeStatus::kTruncated;
  if ((p[0] >> 4) == 4) return decodeIpv4(p, len, out, depth);
  if ((p[0] >> 4) == 6) return decodeIpv6(p, len, out, depth);
  return DecodeStatus::kNotIp;
}

DecodeStatus decodeEthernet(const uint8_t* p, uint32_t len, DecodedFrame* out, int depth) {
  if (len < 14) return DecodeStatus::kTruncated;
  uint32_t off = 12;
  uint16_t type = base::be16(p + off);
  int tags = 0;
  // A tag takes 4 bytes and the next EtherType follows it. With one tag the payload's type is at
  // offset 16 and the payload starts at 18.
  while (type == kEther8021Q || type == kEther8021AD || type == kEtherQinQOld) {
    if (++tags > kMaxVlanTags) return DecodeStatus::kMalformed;
    off += 4;
    if (off + 2 > len) return DecodeStatus::kTruncated;
    type = base::be16(p + off);
  }
  off += 2;
  return decodeEther(type, p + off, len - off, out, depth);
}

// PPP's protocol field (after an optional address and control field), then IPv4 or IPv6.
DecodeStatus decodePpp(const uint8_t* p, uint32_t len, DecodedFrame* out, int depth) {
  if (len >= 2 && p[0] == 0xFF && p[1] == 0x03) {
    p += 2;
    len -= 2;
  }
  if (len < 1) return DecodeStatus::kTruncated;
  uint16_t proto;
  // PPP protocol numbers have an even first byte and an odd last byte, so an odd first byte means
  // the leading zero byte was left out: 0x21 alone stands for 0x0021.
  if (p[0] & 1) {  // a compressed 1-byte protocol
    proto = p[0];
    p += 1;
    len -= 1;
  } else {
    if (len < 2) return DecodeStatus::kTruncated;
    proto = base::be16(p);
    p += 2;
    len -= 2;
  }
  if (proto == 0x0021) return decodeIpv4(p, len, out, depth);
  if (proto == 0x0057) return decodeIpv6(p, len, out, depth);
  return DecodeStatus::kNotIp;
}

DecodeStatus decodeMpls(const uint8_t* p, uint32_t len, DecodedFrame* out, int depth) {
  uint32_t off = 0;
  for (int i = 0;; ++i) {
    if (i >= kMaxMplsLabels) return DecodeStatus::kMalformed;
    if (off + 4 > len) return DecodeStatus::kTruncated;
    // The lowest bit of an entry's third byte marks the last label of the stack.
    bool bottom = (p[off + 2] & 1) != 0;
    off += 4;
    if (bottom) break;
  }
  if (off >= len) return DecodeStatus::kTruncated;
  // MPLS does not say what it carries, so the first nibble after the labels decides: 4 or 6 is an
  // IP version, 0 a control word, and other values end as kNotIp.
  uint8_t nibble = p[off] >> 4;
  if (nibble == 0) {  // a pseudowire control word, then an Ethernet frame
    if (off + 4 > len) return DecodeStatus::kTruncated;
    return decodeEthernet(p + off + 4, len - off - 4, out, depth);
  }
  return decodeIpByVersion(p + off, len - off, out, depth);
}

DecodeStatus decodeEther(uint16_t type, const uint8_t* p, uint32_t len, DecodedFrame* out,
                         int depth) {
  switch (type) {
    case kEtherIpv4:
      return decodeIpv4(p, len, out, depth);
    case kEtherIpv6:
      return decodeIpv6(p, len, out, depth);
    case kEtherPppoeSession:
      // Version and type 1, code 0 (session data), session id, length, then PPP.
      if (len < 8) return DecodeStatus::kTruncated;
      if (p[0] != 0x11 || p[1] != 0) return DecodeStatus::kMalformed;
      if (base::be16(p + 4) < 2) return DecodeStatus::kMalformed;
      // The PPPoE length leaves out Ethernet padding, and the captured length guards against a cut
      // frame, so the smaller one counts. With 40 bytes after the PPPoE header and a length of 30,
      // decodePpp gets 30.
      return decodePpp(p + 6, len - 6 < base::be16(p + 4) ? len - 6 : base::be16(p + 4), out,
                       depth);
    case kEtherMpls:
    case kEtherMplsMulticast:
      return decodeMpls(p, len, out, depth);
    default:
      return DecodeStatus::kNotIp;
  }
}

// Tunnel headers: each returns the status of decoding what it carries.
DecodeStatus decodeGre(const uint8_t* p, uint32_t len, DecodedFrame* out, int depth) {
  if (len < 4) return DecodeStatus::kTruncated;
  uint8_t flags = p[0], version = p[1] & 0x07;
  uint16_t proto = base::be16(p + 2);
  uint32_t off = 4;
  // The optional fields have a fixed order and 4 bytes each, so only their number matters for
  // finding the payload. With key and sequence number (flags 0x30) it starts at 4 + 4 + 4 = 12.
  if (version == 0) {
    if (flags & 0x40) return DecodeStatus::kNotIp;  // source routing (deprecated)
    if (flags & 0x80) off += 4;                     // checksum and reserved
    if (flags & 0x20) off += 4;                     // key
    if (flags & 0x10) off += 4;                     // sequence number
  } else if (version == 1) {
    // PPTP's enhanced GRE: the key carries payload length and call id; PPP follows.
    if (!(flags & 0x20) || proto != kEtherPpp) return DecodeStatus::kNotIp;
    off += 4;
    if (flags & 0x10) off += 4;
    if (p[1] & 0x80) off += 4;  // acknowledgement number
    if (off > len) return DecodeStatus::kTruncated;
    return decodePpp(p + off, len - off, out, depth);
  } else {
    return DecodeStatus::kNotIp;
  }
  // off was summed from the flags alone, so it must be checked before len - off, which would
  // otherwise wrap to a huge length.
  if (off > len) return DecodeStatus::kTruncated;
  if (proto == kEtherTransparentBridging) return decodeEthernet(p + off, len - off, out, depth);
  return decodeEther(proto, p + off, len - off, out, depth);
}

DecodeStatus decodeVxlan(const uint8_t* p, uint32_t len, DecodedFrame* out, int depth) {
  if (len < 8 + 14) return DecodeStatus::kTruncated;
  // This test keeps other traffic on the port from being read as a tunnel; decodeTransport then
  // reports the packet as plain UDP.
  if ((p[0] & 0x08) == 0 || p[7] != 0) return DecodeStatus::kNotIp;  // I flag, reserved
  return decodeEthernet(p + 8, len - 8, out, depth);
}

DecodeStatus decodeGeneve(const uint8_t* p, uint32_t len, DecodedFrame* out, int depth) {
  if (len < 8) return DecodeStatus::kTruncated;
  if ((p[0] >> 6) != 0) return DecodeStatus::kNotIp;  // version 0
  // The low six bits give the length of the options in 4-byte words: a value of 2 puts the payload
  // at 8 + 8 = 16, and the largest, 63, at 260.
  uint32_t off = 8 + (p[0] & 0x3Fu) * 4;
  if (off > len) return DecodeStatus::kTruncated;
  uint16_t proto = base::be16(p + 2);
  if (proto == kEtherTransparentBridging) return decodeEthernet(p + off, len - off, out, depth);
  return decodeEther(proto, p + off, len - off, out, depth);
}

DecodeStatus decodeGtpu(const uint8_t* p, uint32_t len, DecodedFrame* out, int depth) {
  if (len < 8) return DecodeStatus::kTruncated;
  // Version 1, protocol type GTP, message G-PDU.
  if ((p[0] >> 5) != 1 || !(p[0] & 0x10) || p[1] != 0xFF) return DecodeStatus::kNotIp;
  // The length field counts what follows the 8-byte header. Bytes beyond it are not part of the
  // packet, and a cut capture ends sooner.
  uint32_t end = 8u + base::be16(p + 2);
  if (end > len) end = len;
  uint32_t off = 8;
  // One of the three flags is enough to bring in all four bytes, whichever fields are in use.
  if (p[0] & 0x07) {  // sequence number, N-PDU number, next extension type
    if (off + 4 > end) return DecodeStatus::kTruncated;
    uint8_t next = p[off + 3];
    off += 4;
    for (int i = 0; next != 0; ++i) {
      if (i >= 8) return DecodeStatus::kMalformed;
      if (off + 1 > end) return DecodeStatus::kTruncated;
      // An extension header gives its length in 4-byte units and holds the next type in its last
      // byte. For the first one, at offset 12 with length 1, the next type is p[15] and the walk
      // goes on at 16. A zero length is refused because off would stop advancing.
      uint32_t extLen = p[off] * 4u;
      if (extLen == 0 || off + extLen > end) return DecodeStatus::kMalformed;
      next = p[off + extLen - 1];
      off += extLen;
    }
  }
  return decodeIpByVersion(p + off, end - off, out, depth);
}

DecodeStatus decodeTransport(uint8_t proto, const uint8_t* p, uint32_t len, DecodedFrame* out,
                             int depth) {
  if (proto == kIpProtoTcp) {
    if (len < 20) return DecodeStatus::kTruncated;
    // The upper four bits count 4-byte words, so 5 means the 20-byte header without options. The
    // checks come before the first write to out, and they keep len - hlen from wrapping.
    uint32_t hlen = (p[12] >> 4) * 4u;
    if (hlen < 20) return DecodeStatus::kMalformed;
    if (hlen > len) return DecodeStatus::kTruncated;
    out->l4 = kIpProtoTcp;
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
    // A UDP length shorter than the header is malformed; a longer one than the bytes here means
    // the capture was cut, so the payload is what is present.
    if (ulen != 0 && ulen < 8) return DecodeStatus::kMalformed;
    uint32_t avail = len - 8;
    // A UDP length of 20 with 30 bytes present gives a payload of 12, dropping the 10 extra bytes.
    // A length of 0 tells nothing, so the payload is all that is there.
    uint32_t payloadLen = (ulen >= 8 && ulen - 8 < avail) ? ulen - 8 : avail;
    uint16_t sport = base::be16(p), dport = base::be16(p + 2);
    if (depth < kMaxEncapsulations) {
      // A tunnel whose header checks out is taken off; anything else on its port is plain UDP.
      DecodedFrame inner = *out;
      // The attempt works on a copy because the inner decoders overwrite addresses and pointers
      // before they may fail. *out then still holds the outer packet for the plain UDP result.
      ++inner.encapsulations;
      DecodeStatus st = DecodeStatus::kNotIp;
      // VXLAN and Geneve senders choose the source port freely, so only the destination port
      // counts; for GTP-U either port will do.
      if (dport == kPortVxlan || dport == kPortVxlanLinux) {
        st = decodeVxlan(p + 8, payloadLen, &inner, depth + 1);
      } else if (dport == kPortGeneve) {
        st = decodeGeneve(p + 8, payloadLen, &inner, depth + 1);
      } else if (dport == kPortGtpu || sport == kPortGtpu) {
        st = decodeGtpu(p + 8, payloadLen, &inner, depth + 1);
      }
      // A fragment counts as success too: the tunnel was recognised, and the caller needs the
      // inner fragment's details to put the datagram together. Other results, including a
      // truncated inner packet, fall back to plain UDP.
      if (st == DecodeStatus::kOk || st == DecodeStatus::kFragment) {
        *out = inner;
        return st;
      }
    }
    out->l4 = kIpProtoUdp;
    out->l4Header = p;
    out->srcPort = sport;
    out->dstPort = dport;
    out->payload = p + 8;
    out->payloadLen = payloadLen;
    return DecodeStatus::kOk;
  }
  // At the depth limit TCP and UDP are still reported, UDP without looking for a tunnel, but
  // IP-in-IP and GRE are not entered.
  if (depth >= kMaxEncapsulations) return DecodeStatus::kUnsupportedL4;
  if (proto == kIpProtoIpip || proto == kIpProtoIpv6) {
    // No copy is needed here, unlike for UDP: the protocol number itself says that IP follows, so
    // there is no plain reading to fall back to.
    ++out->encapsulations;
    return proto == kIpProtoIpip ? decodeIpv4(p, len, out, depth + 1)
                                 : decodeIpv6(p, len, out, depth + 1);
  }
  if (proto == kIpProtoGre) {
    ++out->encapsulations;
    DecodeStatus st = decodeGre(p, len, out, depth + 1);
    // kNotIp from inside GRE would suggest a frame without IP, although an IP header was already
    // found around it.
    return st == DecodeStatus::kNotIp ? DecodeStatus::kUnsupportedL4 : st;
  }
  return DecodeStatus::kUnsupportedL4;
}

// Runs again for each inner IP header and overwrites the outer values, so the result describes the
// innermost one reached. The caller must have checked that p holds the fixed header, 20 bytes for
// IPv4 or 40 for IPv6.
void setIpLayer(const uint8_t* p, uint8_t version, DecodedFrame* out) {
  out->l3Header = p;
  out->ipVersion = version;
  out->addrLen = version == 4 ? 4 : 16;
  std::memcpy(out->src, p + (version == 4 ? 12 : 8), out->addrLen);
  std::memcpy(out->dst, p + (version == 4 ? 16 : 24), out->addrLen);
}

DecodeStatus decodeIpv4(const uint8_t* p, uint32_t len, DecodedFrame* out, int depth) {
  if (len < 20) return DecodeStatus::kTruncated;
  if ((p[0] >> 4) != 4) return DecodeStatus::kMalformed;
  uint32_t ihl = (p[0] & 0x0F) * 4u;
  if (ihl < 20) return DecodeStatus::kMalformed;
  if (ihl > len) return DecodeStatus::kTruncated;
  // A total length below the header length is refused, so avail - ihl further down cannot wrap. A
  // 40-byte packet in 46 captured bytes gets avail 40, which drops 6 bytes of padding.
  uint32_t total = base::be16(p + 2);
  if (total < ihl) return DecodeStatus::kMalformed;
  // Ethernet padding follows short packets; a cut capture is shorter than the total length.
  uint32_t avail = total < len ? total : len;
  setIpLayer(p, 4, out);
  uint16_t frag = base::be16(p + 6);
  // The field counts units of 8 bytes, so 185 means byte 1480.
  uint32_t offset = (frag & 0x1FFFu) * 8;
  bool more = (frag & 0x2000) != 0;
  // Both tests are needed: the first fragment has offset 0 but more set, and the last has more
  // clear but an offset above 0.
  if (offset != 0 || more) {
    FragmentInfo& fi = out->frag;
    fi.ipVersion = 4;
    fi.proto = p[9];
    // decodeDatagram resumes at this depth, so tunnels passed before the fragment still count
    // towards the limit.
    fi.depth = static_cast<uint8_t>(depth);
    std::memcpy(fi.src, p + 12, 4);
    std::memcpy(fi.dst, p + 16, 4);
    fi.id = base::be16(p + 4);
    fi.offset = offset;
    fi.more = more;
    fi.header = p;
    // header and data point into the captured bytes, so a caller that keeps fragments for later
    // must copy what it needs before that buffer goes away.
    fi.data = p + ihl;
    fi.dataLen = avail - ihl;
    return DecodeStatus::kFragment;
  }
  return decodeTransport(p[9], p + ihl, avail - ihl, out, depth);
}

DecodeStatus decodeIpv6(const uint8_t* p, uint32_t len, DecodedFrame* out, int depth) {
  if (len < 40) return DecodeStatus::kTruncated;
  if ((p[0] >> 4) != 6) return DecodeStatus::kMalformed;
  uint32_t plen = base::be16(p + 4);
  uint32_t avail = len - 40;
  if (plen != 0 && plen < avail) avail = plen;  // 0: jumbogram, take what is there
  setIpLayer(p, 6, out);
  uint8_t next = p[6];
  const uint8_t* q = p + 40;
  // The bound is inclusive because the transport header needs a turn of its own after the last of
  // up to eight extension headers.
  for (int i = 0; i <= kMaxIpv6ExtHeaders; ++i) {
    switch (next) {
      case 0:      // hop-by-hop
      case 43:     // routing
      case 60:     // destination options
      case 135:    // mobility
      case 139:    // HIP
      case 140: {  // shim6
        if (avail < 8) return DecodeStatus::kTruncated;
        // The length byte leaves out the first 8 bytes: 0 means 8 bytes and 2 means 24. Each
        // header is therefore at least 8 bytes long and the walk always moves forward.
        uint32_t hl = (q[1] + 1u) * 8u;
        if (hl > avail) return DecodeStatus::kTruncated;
        next = q[0];
        q += hl;
        avail -= hl;
        break;
      }
      case 51: {  // authentication header counts in 4-byte units
        if (avail < 8) return DecodeStatus::kTruncated;
        // The length byte is the number of 4-byte words minus 2, so 4 means 24 bytes.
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
        FragmentInfo& fi = out->frag;
        fi.ipVersion = 6;
        fi.proto = q[0];
        fi.depth = static_cast<uint8_t>(depth);
        std::memcpy(fi.src, p + 8, 16);
        std::memcpy(fi.dst, p + 24, 16);
        fi.id = base::be32(q + 4);
        // The offset sits in the upper 13 bits in units of 8, so clearing the low three bits gives
        // bytes directly: 0x05A9 is offset 1448 with more set.
        fi.offset = fo & 0xFFF8u;
        fi.more = (fo & 1) != 0;
        fi.header = p;
        fi.data = q + 8;
        fi.dataLen = avail - 8;
        // out->frag stays filled in although decoding goes on, so its contents mean a real
        // fragment only when the status is kFragment.
        if (fi.offset == 0 && !fi.more) {  // an atomic fragment (RFC 6946): a whole datagram
          next = q[0];
          q += 8;
          avail -= 8;
          break;
        }
        return DecodeStatus::kFragment;
      }
      default:
        // Whatever is not an extension header is taken as the transport protocol, so ESP (50) and
        // "no next header" (59) end as kUnsupportedL4.
        return decodeTransport(next, q, avail, out, depth);
    }
  }
  return DecodeStatus::kMalformed;  // too many extension headers
}

}  // namespace

// Callers need to ask this first, because decodeFrame reads a link type it does not list as
// Ethernet. A type added there belongs here too.
bool isSupportedLinkType(int linkType) {
  return linkType == 1 || linkType == 113 || linkType == 276 || linkType == 101;
}

// *out is reset before the first check, so nothing from an earlier frame remains in it, whatever
// the status.
DecodeStatus decodeFrame(int linkType, const uint8_t* data, uint32_t length, DecodedFrame* out) {
  *out = DecodedFrame();
  if (data == nullptr) return DecodeStatus::kTruncated;
  switch (linkType) {
    case 113:  // Linux cooked: packet type, link type, address length, address (8), protocol
      if (length < 16) return DecodeStatus::kTruncated;
      return decodeEther(base::be16(data + 14), data + 16, length - 16, out, 0);
    case 276:  // Linux cooked v2: protocol, reserved, interface, link type, ..., address (8)
      if (length < 20) return DecodeStatus::kTruncated;
      return decodeEther(base::be16(data), data + 20, length - 20, out, 0);
    // There is no link header: the data starts with the IP header, whose version nibble picks the
    // decoder.
    case 101:
      return decodeIpByVersion(data, length, out, 0);
    default:
      return decodeEthernet(data, length, out, 0);
  }
}

// Takes the datagram put together from its fragments: header is an IP header of the fragment's
// version, read for its addresses without a length check, and payload is what followed the
// headers. out should be the frame that reported the fragment, since its tunnel count is carried
// over.
DecodeStatus decodeDatagram(const FragmentInfo& fragment, const uint8_t* header,
                            const uint8_t* payload, uint32_t payloadLen, DecodedFrame* out) {
  const FragmentInfo frag = fragment;  // it may be out's own
  const uint8_t encapsulations = out->encapsulations;
  *out = DecodedFrame();
  out->encapsulations = encapsulations;
  setIpLayer(header, frag.ipVersion, out);
  DecodeStatus st = decodeTransport(frag.proto, payload, payloadLen, out, frag.depth);
  // What lies inside the datagram is decoded at a greater depth, so a fragment found there belongs
  // to a tunnelled packet and needs its own reassembly. Requiring the depth to grow keeps a caller
  // that alternates reassembly and decoding from going round for ever.
  if (st == DecodeStatus::kFragment && out->frag.depth <= frag.depth) {
    return DecodeStatus::kMalformed;  // a fragment inside its own datagram
  }
  return st;
}

}  // namespace netdecode
