/*
 * Checks the way from a captured record to a connection: records of several link types are turned
 * into Ethernet frames, frames are parsed into addresses, protocol and ports, and a parsed frame
 * is looked up in the connection table. The helpers build headers byte by byte, so the offsets in
 * them are those of the wire formats. Most tests walk a table of cases, where the case name
 * appears in the failure trace. The last test depends on the order of its lookups, since the table
 * remembers fragmented datagrams between calls and forgets them as the given time advances.
 */
#include "slipgate/link_layer.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <string>

#include "slipgate/connection_table.h"
#include "support/frames.h"

namespace slipgate {
namespace {

using dudi_test::Bytes;

// An IPv4/UDP packet without link header, and the same with an IPv6 version nibble.
Bytes ipv4Packet() {
  Bytes frame = dudi_test::udpFrame({0x0A000001, 1000}, {0x0A000002, 53}, 4);
  return Bytes(frame.begin() + 14, frame.end());
}

Bytes ipv6Packet() {
  // A bare 40-byte IPv6 header with payload length zero. Bytes 23 and 39 are the last bytes of the
  // source and destination addresses.
  Bytes p(40, 0);
  p[0] = 0x60;
  p[6] = 59;  // no next header
  p[23] = 1;
  p[39] = 2;
  return p;
}

Bytes concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

Bytes sllHeader(uint16_t protocol, bool macAddress) {
  Bytes h(16, 0);
  // The address length field. With 4 the address bytes below are still filled in, so a converter
  // that ignored the length would copy 0xA0 where the test expects 0x00.
  h[5] = macAddress ? 6 : 4;
  for (int i = 0; i < 6; ++i) h[6 + i] = static_cast<uint8_t>(0xA0 + i);
  h[14] = static_cast<uint8_t>(protocol >> 8);
  h[15] = static_cast<uint8_t>(protocol);
  return h;
}

Bytes sll2Header(uint16_t protocol) {
  Bytes h(20, 0);
  // Version 2 puts the protocol first and the address at byte 12, whereas version 1 has them at
  // bytes 14 and 6.
  h[0] = static_cast<uint8_t>(protocol >> 8);
  h[1] = static_cast<uint8_t>(protocol);
  h[11] = 6;
  for (int i = 0; i < 6; ++i) h[12 + i] = static_cast<uint8_t>(0xB0 + i);
  return h;
}

struct ConversionCase {
  const char* name;
  int linkType;
  Bytes record;
  LinkStatus status;
  uint16_t etherType;
  uint8_t sourceMacFirst;  // first byte of the made-up source address
  size_t payloadOffset;    // where the payload starts in the record
};

TEST(LinkLayerTest, ConvertsEveryDeliveredLinkTypeToEthernet) {
  Bytes v4 = ipv4Packet();
  Bytes v6 = ipv6Packet();
  Bytes ethernet = dudi_test::udpFrame({1, 1}, {2, 2}, 10);
  // DLT_NULL stores the address family in the byte order of the capturing host, so both orders
  // must be understood, while DLT_LOOP is always big-endian. Protocol 0x0004 in a cooked header is
  // no EtherType and cannot be put into an Ethernet header. In failing cases the last three
  // columns are not compared.
  const ConversionCase cases[] = {
      {"ethernet", DLT_EN10MB, ethernet, LinkStatus::kOk, 0x0800, 0x02, 14},
      {"ethernet truncated", DLT_EN10MB, Bytes(13, 0), LinkStatus::kTruncated, 0, 0, 0},
      {"cooked v1", DLT_LINUX_SLL, concat(sllHeader(0x0800, true), v4), LinkStatus::kOk, 0x0800,
       0xA0, 16},
      {"cooked v1 without MAC", DLT_LINUX_SLL, concat(sllHeader(0x86DD, false), v6),
       LinkStatus::kOk, 0x86DD, 0x00, 16},
      {"cooked v1 802.2 frame", DLT_LINUX_SLL, concat(sllHeader(0x0004, true), v4),
       LinkStatus::kUnsupportedProtocol, 0, 0, 0},
      {"cooked v1 truncated", DLT_LINUX_SLL, Bytes(15, 0), LinkStatus::kTruncated, 0, 0, 0},
      {"cooked v2", 276, concat(sll2Header(0x0800), v4), LinkStatus::kOk, 0x0800, 0xB0, 20},
      {"cooked v2 truncated", 276, Bytes(19, 0), LinkStatus::kTruncated, 0, 0, 0},
      {"raw ipv4", DLT_RAW, v4, LinkStatus::kOk, 0x0800, 0x00, 0},
      {"raw ipv6", DLT_RAW, v6, LinkStatus::kOk, 0x86DD, 0x00, 0},
      {"raw garbage", DLT_RAW, Bytes{0x10, 0, 0}, LinkStatus::kUnsupportedProtocol, 0, 0, 0},
      {"raw empty", DLT_RAW, Bytes{}, LinkStatus::kTruncated, 0, 0, 0},
      {"ipv4 link", 228, v4, LinkStatus::kOk, 0x0800, 0x00, 0},
      {"ipv4 link carrying ipv6", 228, v6, LinkStatus::kUnsupportedProtocol, 0, 0, 0},
      {"ipv6 link", 229, v6, LinkStatus::kOk, 0x86DD, 0x00, 0},
      {"null little-endian inet", DLT_NULL, concat(Bytes{2, 0, 0, 0}, v4), LinkStatus::kOk, 0x0800,
       0x00, 4},
      {"null big-endian inet6", DLT_NULL, concat(Bytes{0, 0, 0, 30}, v6), LinkStatus::kOk, 0x86DD,
       0x00, 4},
      {"null unknown family", DLT_NULL, concat(Bytes{7, 0, 0, 0}, v4),
       LinkStatus::kUnsupportedProtocol, 0, 0, 0},
      {"null truncated", DLT_NULL, Bytes{2, 0}, LinkStatus::kTruncated, 0, 0, 0},
      {"loop inet", DLT_LOOP, concat(Bytes{0, 0, 0, 2}, v4), LinkStatus::kOk, 0x0800, 0x00, 4},
      {"802.11", DLT_IEEE802_11, v4, LinkStatus::kUnsupportedLinkType, 0, 0, 0},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[256];
    // Starts nonzero so that a failed conversion has to clear it to pass the check below.
    size_t length = 99;
    ASSERT_EQ(toEthernet(c.linkType, c.record.data(), c.record.size(), out, sizeof(out), &length),
              c.status);
    EXPECT_EQ(isSupportedLinkType(c.linkType), c.status != LinkStatus::kUnsupportedLinkType);
    if (c.status != LinkStatus::kOk) {
      EXPECT_EQ(length, 0u);
      continue;
    }
    size_t payload = c.record.size() - c.payloadOffset;
    // Ethernet records keep their length. Others lose payloadOffset bytes and gain a 14-byte
    // header, so a cooked v1 record of 16 + n bytes becomes 14 + n.
    ASSERT_EQ(length, c.linkType == DLT_EN10MB ? c.record.size() : 14 + payload);
    EXPECT_EQ(out[12] << 8 | out[13], c.etherType);
    EXPECT_EQ(out[6], c.sourceMacFirst);
    EXPECT_EQ(Bytes(out + length - payload, out + length),
              Bytes(c.record.end() - payload, c.record.end()));
  }
}

TEST(LinkLayerTest, RefusesFramesLargerThanTheStorage) {
  Bytes v4 = ipv4Packet();
  uint8_t out[64];
  size_t length = 0;
  // One byte short of the new header plus the packet; the next call passes the exact size, which
  // must still fit.
  EXPECT_EQ(toEthernet(DLT_RAW, v4.data(), v4.size(), out, v4.size() + 13, &length),
            LinkStatus::kTooLarge);
  EXPECT_EQ(toEthernet(DLT_RAW, v4.data(), v4.size(), out, v4.size() + 14, &length),
            LinkStatus::kOk);
  Bytes ethernet = dudi_test::udpFrame({1, 1}, {2, 2}, 40);
  EXPECT_EQ(toEthernet(DLT_EN10MB, ethernet.data(), ethernet.size(), out, sizeof(out), &length),
            LinkStatus::kTooLarge);
}

struct ParseCase {
  const char* name;
  Bytes frame;
  uint8_t ipVersion;
  uint8_t protocol;
  uint16_t srcPort;
  uint16_t dstPort;
  bool hasTcpFlags;
};

Bytes vlanTagged(Bytes frame) {
  Bytes tag{0x81, 0x00, 0x00, 0x05};
  // The tag goes in after the two MAC addresses, so the original EtherType ends up behind it. The
  // tag is type 0x8100 with VLAN id 5.
  frame.insert(frame.begin() + 12, tag.begin(), tag.end());
  return frame;
}

Bytes ipv6TcpWithHopByHop() {
  // Ethernet, IPv6, one 8-byte hop-by-hop header and TCP, so TCP starts at byte 62. The payload
  // length 28 covers the last two. Ports 0x01BB and 0x3039 are 443 and 12345, and the flags lie at
  // 62 + 13 = 75.
  Bytes b(14 + 40 + 8 + 20, 0);
  b[12] = 0x86;
  b[13] = 0xDD;
  b[14] = 0x60;
  b[19] = 28;  // payload length
  b[20] = 0;   // hop-by-hop
  b[54] = 6;   // then TCP
  b[62] = 0x01;
  b[63] = 0xBB;
  b[64] = 0x30;
  b[65] = 0x39;
  b[75] = 0x12;  // SYN+ACK
  return b;
}

TEST(LinkLayerTest, ParsesTheConnectionOfAFrame) {
  Bytes tcp = dudi_test::tcpFrame({0x0A000001, 40000}, {0x0A000002, 80}, 0x11, 5);
  Bytes fragment = tcp;
  fragment[20] = 0x00;
  fragment[21] = 0x10;  // fragment offset 16
  // Leaves only the first two bytes of the TCP header. The source port would be readable, yet both
  // ports are expected to be 0.
  Bytes cutTransport(tcp.begin(), tcp.begin() + 14 + 20 + 2);
  Bytes cutIp(tcp.begin(), tcp.begin() + 14 + 10);
  Bytes badIhl = tcp;
  badIhl[14] = 0x4F;  // header longer than the frame
  const ParseCase cases[] = {
      {"tcp", tcp, 4, 6, 40000, 80, true},
      {"udp", dudi_test::udpFrame(dudi_test::Endpoint{1, 53}, dudi_test::Endpoint{2, 5353}), 4, 17,
       53, 5353, false},
      {"vlan tagged", vlanTagged(tcp), 4, 6, 40000, 80, true},
      {"later fragment", fragment, 4, 6, 0, 0, false},
      {"transport cut short", cutTransport, 4, 6, 0, 0, false},
      {"ip header cut short", cutIp, 0, 0, 0, 0, false},
      {"ip header length beyond frame", badIhl, 0, 0, 0, 0, false},
      {"ipv6 with hop-by-hop", ipv6TcpWithHopByHop(), 6, 6, 443, 12345, true},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    FrameInfo info;
    // A broken IP header does not fail the parse: the frame is then described by its 6-byte MAC
    // addresses with version 0. Only a frame shorter than the Ethernet header, as in the last
    // check, is refused.
    ASSERT_TRUE(parseFrame(c.frame.data(), c.frame.size(), &info));
    EXPECT_EQ(info.ipVersion, c.ipVersion);
    EXPECT_EQ(info.protocol, c.protocol);
    EXPECT_EQ(info.srcPort, c.srcPort);
    EXPECT_EQ(info.dstPort, c.dstPort);
    EXPECT_EQ(info.hasTcpFlags, c.hasTcpFlags);
    EXPECT_EQ(info.addressLength, c.ipVersion == 4 ? 4 : c.ipVersion == 6 ? 16 : 6);
  }
  FrameInfo info;
  EXPECT_FALSE(parseFrame(tcp.data(), 13, &info));
}

// The IPv4 packet of an Ethernet frame, carried by `outerProto` between two other hosts.
Bytes tunnelled(uint8_t outerProto, const Bytes& inner, const Bytes& tunnelHeader = {}) {
  dudi_test::Endpoints outer{0x0B000001, 0x0B000002, 0, 0};
  return dudi_test::cat(dudi_test::ethernet(0x0800),
                        dudi_test::ipv4(outer, outerProto, dudi_test::cat(tunnelHeader, inner)));
}

TEST(LinkLayerTest, TheConnectionInsideATunnelIsTheOneKeyed) {
  Bytes tcp = dudi_test::tcpFrame({0x0A000001, 40000}, {0x0A000002, 80}, 0x18, 5);
  Bytes ip(tcp.begin() + 14, tcp.end());
  dudi_test::Endpoints outer{0x0B000001, 0x0B000002, 50000, 4789};
  // The eight bytes are the VXLAN header, with the flag for a valid network id and id 1. VXLAN
  // carries the whole Ethernet frame, whereas GRE and IP in IP here carry only the IP packet.
  Bytes vxlan = dudi_test::udpFrame(outer, dudi_test::cat({0x08, 0, 0, 0, 0, 0, 1, 0}, tcp));
  struct Case {
    const char* name;
    Bytes frame;
    uint8_t encapsulations;
  } cases[] = {
      {"GRE", tunnelled(47, ip, {0x00, 0x00, 0x08, 0x00}), 1},
      {"IP in IP", tunnelled(4, ip), 1},
      {"VXLAN", vxlan, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameInfo info;
    ASSERT_TRUE(parseFrame(c.frame.data(), c.frame.size(), &info));
    EXPECT_EQ(info.protocol, 6);
    EXPECT_EQ(info.srcPort, 40000);
    EXPECT_EQ(info.dstPort, 80);
    EXPECT_EQ(info.src[3], 1);
    // This byte tells inner from outer: both source addresses end in 1, but the outer one begins
    // with 0x0B.
    EXPECT_EQ(info.src[0], 0x0A);
    EXPECT_TRUE(info.hasTcpFlags);
    EXPECT_EQ(info.encapsulations, c.encapsulations);
  }
}

TEST(ConnectionTableTest, LaterFragmentsJoinTheirFirstFragmentsConnection) {
  dudi_test::Endpoints ep{0x0A000001, 0x0A000002, 40000, 53};
  // `field` holds the IPv4 flags and fragment offset. 0x2000 means offset 0 with more to come;
  // 0x0080 is 128 units of 8 bytes, so offset 1024, and the last fragment. Later fragments also
  // begin with UDP header bytes here, which must be taken as data and not as ports.
  auto fragment = [&](uint16_t field, uint16_t id, size_t size) {
    Bytes udp = dudi_test::cat(dudi_test::udpHeader(ep, size), Bytes(size, 0x61));
    Bytes ip = dudi_test::ipv4(ep, 17, udp, {}, field);
    ip[4] = static_cast<uint8_t>(id >> 8);
    ip[5] = static_cast<uint8_t>(id);
    return dudi_test::cat(dudi_test::ethernet(0x0800), ip);
  };
  ConnectionTable table;
  auto idOf = [&](const Bytes& frame, int64_t t) {
    FrameInfo info;
    parseFrame(frame.data(), frame.size(), &info);
    return table.lookup(1, info, t).id;
  };
  uint64_t plain = idOf(dudi_test::udpFrame(ep, Bytes(10, 1)), 1);
  EXPECT_EQ(idOf(fragment(0x2000, 7, 1000), 2), plain) << "a first fragment has the ports";
  EXPECT_EQ(idOf(fragment(0x0080, 7, 200), 3), plain) << "the rest joins it";
  EXPECT_EQ(table.datagrams(), 1u);
  // Same addresses and offset as the fragment before, but identification 8 instead of 7, so
  // nothing links it to the known ports.
  EXPECT_NE(idOf(fragment(0x0080, 8, 200), 4), plain) << "a datagram whose first was not seen";
  // Datagrams are forgotten after a while.
  idOf(dudi_test::udpFrame(ep, Bytes(10, 1)), 40 * 1000000LL);
  // The lookup just made, at a much later time, is what drops the old entries. Its packet is not
  // fragmented, so it adds none of its own.
  EXPECT_EQ(table.datagrams(), 0u);
}

}  // namespace
}  // namespace slipgate
