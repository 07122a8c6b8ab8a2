// Link-layer handling of captured records: every record leaves as an Ethernet frame, and every
// frame is parsed for its connection. Both treat the bytes as hostile: every read is bounds
// checked, and a record that does not hold what its headers claim is reported, never trusted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace slipgate {

inline constexpr size_t kEthernetHeaderLength = 14;
inline constexpr uint16_t kEtherTypeIpv4 = 0x0800;
inline constexpr uint16_t kEtherTypeIpv6 = 0x86DD;

enum class LinkStatus {
  kOk,
  kUnsupportedLinkType,  // a link type the channel does not deliver
  kUnsupportedProtocol,  // a known link type carrying something other than an Ethernet type
  kTruncated,            // shorter than its link header
  kTooLarge,             // the Ethernet frame would not fit the caller's storage
};

const char* linkStatusText(LinkStatus status);

// True for the DLT_ values the channel converts (Ethernet, Linux cooked v1/v2, raw IP, BSD
// loopback).
bool isSupportedLinkType(int linkType);

// Writes the Ethernet frame for one record of `linkType` to `out`. Where the capture has no
// Ethernet header the channel makes one up: destination 00:00:00:00:00:00, source the
// captured link address when it is 6 bytes long (else zeros), type from the link header or
// from the IP version.
LinkStatus toEthernet(int linkType, const uint8_t* data, size_t length, uint8_t* out,
                      size_t capacity, size_t* outLength);

// What the channel reads from a frame to find its connection.
struct FrameInfo {
  uint16_t etherType = 0;     // after any VLAN tags
  uint8_t ipVersion = 0;      // 4, 6, or 0 for a frame that is not IP
  uint8_t protocol = 0;       // IP protocol number
  uint8_t addressLength = 0;  // 4, 16, or 6 (MAC addresses of a frame that is not IP)
  uint8_t src[16] = {};
  uint8_t dst[16] = {};
  uint16_t srcPort = 0;  // TCP and UDP only, 0 otherwise (and for later fragments)
  uint16_t dstPort = 0;
  uint8_t tcpFlags = 0;
  bool hasTcpFlags = false;
  // An IP fragment (of the innermost IP layer that could be reached): its datagram's id, and
  // whether it carries the transport header (offset 0).
  bool fragment = false;
  bool firstFragment = false;
  uint32_t fragmentId = 0;
  uint8_t encapsulations = 0;  // tunnels taken off to reach the connection
};

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpAck = 0x10;

// False when the frame is shorter than an Ethernet header. The connection is the innermost one:
// tunnels (GRE, IP-in-IP, VXLAN, GENEVE, GTP-U) and PPPoE or MPLS headers are taken off. A
// frame whose IP or transport header is cut short still yields what could be read (addresses
// without ports, or only MACs); a later IP fragment yields addresses, protocol and fragment id.
bool parseFrame(const uint8_t* frame, size_t length, FrameInfo* info);

}  // namespace slipgate
