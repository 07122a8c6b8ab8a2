// Tunnels and fragments: the connection inside a tunnel is the one inspected, and IP datagrams
// are reassembled from their fragments within bounds, refusing overlaps as RFC 5722 asks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qmdpi/qmdpi.h"
#include "qmdpi/qmdpi_testing.h"
#include "qmdpi_harness.h"
#include "support/frames.h"

namespace {

using dudi_test::Bytes;
using dudi_test::cat;
using dudi_test::Endpoints;
using dudi_test::put16;
using dudi_test::put32;
using qmdpi_test::Harness;

// Builds tunnelled and fragmented frames byte by byte, feeds them to a worker and checks the
// protocol path, return code, flow count and engine counters that result. The builders nest: one
// HTTP request travels inside TCP, then IPv4 or IPv6, then whichever tunnel a case needs. The
// fragment builders cut one long DNS datagram at chosen offsets, and the tests pick the order,
// overlap and arrival time of the pieces. A new Harness for each case keeps counters and
// half-built datagrams from leaking into the next.
constexpr uint32_t kEth = 3, kIp = 81, kIp6 = 82, kTcp = 205, kUdp = 216, kHttp = 67, kDns = 32;

// Walks the engine's counter names by index until the null that ends them. An unknown name fails
// the test as well as returning 0; otherwise a misspelled name would satisfy a check that expects
// 0.
uint64_t counter(const Harness& h, const char* name) {
  for (int i = 0; qmdpi_engine_counter_name(i) != nullptr; ++i) {
    if (std::string(qmdpi_engine_counter_name(i)) == name) {
      return qmdpi_engine_counter_get(h.engine(), i);
    }
  }
  ADD_FAILURE() << "no counter " << name;
  return 0;
}

const Endpoints kInner{0xC0A80101, 0xC0A80202, 41000, 80};  // 192.168.1.1 -> 192.168.2.2:80
// The ports stay 0 because plain IP tunnels have none; outerUdp sets them on its own copy.
const Endpoints kOuter{0x0A000001, 0x0A000002, 0, 0};

Bytes httpGet() { return dudi_test::bytesOf("GET /index.html HTTP/1.1\r\nHost: a.test\r\n\r\n"); }
Bytes innerTcp() { return cat(dudi_test::tcpHeader(kInner, 1, dudi_test::kPshAck), httpGet()); }
Bytes inner4() { return dudi_test::ipv4(kInner, 6, innerTcp()); }
Bytes inner6() { return dudi_test::ipv6(6, {}, innerTcp(), 0x11, 0x22); }
Bytes innerEthernet() { return cat(dudi_test::ethernet(0x0800), inner4()); }

Bytes outer4(uint8_t proto, const Bytes& payload) {
  return cat(dudi_test::ethernet(0x0800), dudi_test::ipv4(kOuter, proto, payload));
}
Bytes outerUdp(uint16_t dport, const Bytes& payload) {
  Endpoints ep = kOuter;
  ep.sport = 50000;
  ep.dport = dport;
  return dudi_test::udpFrame(ep, payload);
}

// Writes the optional fields in the order GRE fixes: checksum, key, sequence. Flags 0x90 give 4 +
// 4 + 4 = 12 header bytes. The routing bit 0x40 adds no field here; the refusal test needs just
// the bit.
Bytes gre(uint16_t proto, uint8_t flags, const Bytes& payload) {
  Bytes g = {flags, 0};
  put16(g, proto);
  if (flags & 0x80) put32(g, 0);  // checksum, reserved
  if (flags & 0x20) put32(g, 0x1234);
  if (flags & 0x10) put32(g, 7);
  return cat(g, payload);
}

TEST(EncapsulationTest, TheInnerConnectionIsInspected) {
  Bytes pppIp4 = cat({0xFF, 0x03, 0x00, 0x21}, inner4());
  Bytes pptp = {0x30, 0x01, 0x88, 0x0B};  // key and sequence present, version 1
  // Enhanced GRE splits the key field into payload length and call id. The length counts the PPP
  // bytes alone, not the GRE header.
  put16(pptp, static_cast<uint16_t>(pppIp4.size()));
  put16(pptp, 9);  // call id
  put32(pptp, 1);  // sequence
  pptp = cat(pptp, pppIp4);
  // 0x08 is the flag that marks the network id as valid; the id is the three bytes 0, 0, 0x2A, so
  // 42, followed by a reserved byte.
  Bytes vxlan = cat({0x08, 0, 0, 0, 0, 0, 0x2A, 0}, innerEthernet());
  // The low six bits of the first byte count option words of 4 bytes: 1 here, so the inner
  // Ethernet frame (type 0x6558) begins at byte 8 + 4 = 12.
  Bytes geneve = {0x01, 0x00, 0x65, 0x58, 0, 0, 0x2A, 0, 0x01, 0x02, 0x01, 0x00};  // one option
  geneve = cat(geneve, innerEthernet());
  Bytes gtp = {0x34, 0xFF};  // version 1, GTP, extension header present
  // The GTP length leaves out the first 8 bytes. It counts the 4 optional bytes, present because
  // the extension flag is set, the 4-byte extension header and the inner packet.
  put16(gtp, static_cast<uint16_t>(4 + 4 + inner4().size()));
  put32(gtp, 0x11223344);
  gtp = cat(gtp, {0, 0, 0, 0x85, 1, 0x10, 0x05, 0x00});  // PDU session container, then none
  gtp = cat(gtp, inner4());
  Bytes pppoe = {0x11, 0x00, 0x00, 0x01};
  // The PPPoE length includes the 2-byte PPP protocol field, 0x0021 for IPv4.
  put16(pppoe, static_cast<uint16_t>(2 + inner4().size()));
  pppoe = cat(cat(pppoe, {0x00, 0x21}), inner4());
  // A label entry is 20 bits of label, 3 of class, the bottom-of-stack bit and 8 of TTL.
  // 0x00010040 is label 16 with more to follow; 0x00020140 is label 32 with the bottom bit set.
  Bytes mpls = cat({0x00, 0x01, 0x00, 0x40, 0x00, 0x02, 0x01, 0x40}, inner4());
  // The four zero bytes after the single label are the control word, which must be stepped over to
  // reach the inner Ethernet header.
  Bytes mplsPw = cat({0x00, 0x03, 0x01, 0x40, 0, 0, 0, 0}, innerEthernet());
  // The two cooked headers keep the protocol 0x0800 at opposite ends: first in the 20-byte v2
  // header, last in the 16-byte older one.
  Bytes sll2 = {0x08, 0x00, 0, 0, 0, 0, 0, 2, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0};
  Bytes sll = {0, 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0, 0x08, 0x00};
  struct Case {
    const char* what;
    int linkType;
    Bytes frame;
    // The network layer expected in the path is the inner one, so IPv6 in IPv4 expects kIp6.
    uint32_t l3;
  } cases[] = {
      {"GRE with key", 1, outer4(47, gre(0x0800, 0x20, inner4())), kIp},
      {"GRE with checksum and sequence", 1, outer4(47, gre(0x0800, 0x90, inner4())), kIp},
      {"GRE carrying IPv6", 1, outer4(47, gre(0x86DD, 0, inner6())), kIp6},
      {"GRE carrying Ethernet", 1, outer4(47, gre(0x6558, 0x20, innerEthernet())), kIp},
      {"PPTP enhanced GRE", 1, outer4(47, pptp), kIp},
      {"IPv4 in IPv4", 1, outer4(4, inner4()), kIp},
      {"IPv6 in IPv4", 1, outer4(41, inner6()), kIp6},
      {"IPv4 in IPv6", 1, cat(dudi_test::ethernet(0x86DD), dudi_test::ipv6(4, {}, inner4())), kIp},
      {"IPv6 in IPv6", 1, cat(dudi_test::ethernet(0x86DD), dudi_test::ipv6(41, {}, inner6())),
       kIp6},
      {"VXLAN", 1, outerUdp(4789, vxlan), kIp},
      {"VXLAN on Linux's port", 1, outerUdp(8472, vxlan), kIp},
      {"GENEVE with an option", 1, outerUdp(6081, geneve), kIp},
      {"GTP-U with an extension header", 1, outerUdp(2152, gtp), kIp},
      {"PPPoE session", 1, cat(dudi_test::ethernet(0x8864), pppoe), kIp},
      {"MPLS, two labels", 1, cat(dudi_test::ethernet(0x8847), mpls), kIp},
      {"MPLS pseudowire with control word", 1, cat(dudi_test::ethernet(0x8847), mplsPw), kIp},
      {"GRE inside VXLAN", 1,
       outerUdp(4789, cat({0x08, 0, 0, 0, 0, 0, 1, 0},
                          cat(dudi_test::ethernet(0x0800),
                              dudi_test::ipv4(kOuter, 47, gre(0x0800, 0, inner4()))))),
       kIp},
      {"Linux cooked v2 capture", 276, cat(sll2, inner4()), kIp},
      {"Linux cooked capture", 113, cat(sll, inner4()), kIp},
      {"raw IP capture", 101, inner6(), kIp6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    struct timeval tv = {1000, 0};
    ASSERT_EQ(qmdpi_worker_pdu_set(h.worker(), c.frame.data(), static_cast<int>(c.frame.size()),
                                   &tv, c.linkType, QMDPI_DIR_UNKNOWN, 7),
              0);
    qmdpi_result* r = nullptr;
    EXPECT_EQ(qmdpi_worker_process(h.worker(), nullptr, &r), 0);
    ASSERT_NE(r, nullptr);
    auto o = Harness::read(r);
    // The outer IP, UDP and tunnel headers leave no entry in the path; it reads as if the inner
    // connection had been captured directly.
    EXPECT_EQ(o.path, (std::vector<uint32_t>{kEth, c.l3, kTcp, kHttp}));
    // The layer accessors show the inner connection.
    EXPECT_EQ(qmdpi_worker_pdu_ntuple_get_proto(h.worker(), 0), static_cast<int>(c.l3));
    // Index 1 is the header above the network layer at index 0. Its first two bytes are the source
    // port, 0xA028 = 41000 for the inner connection, where an outer UDP header would show 50000.
    const auto* tcp =
        static_cast<const uint8_t*>(qmdpi_worker_pdu_ntuple_get_header(h.worker(), 1));
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ((tcp[0] << 8) | tcp[1], 41000);
    // The expectation depends on the case titles: rfind returns 0, which is false, when a title
    // starts with PPPoE or MPLS. Those and the captures of other link types expect 0, the rest 1.
    // GRE inside VXLAN also expects 1, so the counter goes by frame and not by tunnel layer.
    EXPECT_EQ(counter(h, "frames_decapsulated"), c.linkType == 1 && c.l3 != 0 &&
                                                         std::string(c.what).rfind("PPPoE", 0) &&
                                                         std::string(c.what).rfind("MPLS", 0)
                                                     ? 1u
                                                     : 0u);
  }
}

TEST(EncapsulationTest, WhatIsNotATunnelStaysWhatItIs) {
  Bytes deep = inner4();
  // Five wrappers around inner4, which has an IP header of its own, make six IP headers in a row.
  for (int i = 0; i < 5; ++i) deep = dudi_test::ipv4(kOuter, 4, deep);
  struct Case {
    const char* what;
    Bytes frame;
    // Payloads on a tunnel port that do not parse as that tunnel are still ordinary UDP, so they
    // expect 0. The others carry nothing that can be keyed and expect a negative code: the short
    // GRE, for example, announces a key and so needs 8 bytes but has 6.
    int rc;
    uint32_t l4;  // with rc 0: the transport the flow is keyed on
  } cases[] = {
      {"VXLAN port without the I flag", outerUdp(4789, cat(Bytes(8, 0), innerEthernet())), 0, kUdp},
      {"GTP-U port, not a G-PDU", outerUdp(2152, {0x32, 0x01, 0, 4, 0, 0, 0, 0, 0, 1, 0, 0}), 0,
       kUdp},
      {"GENEVE version 1", outerUdp(6081, cat({0x40, 0, 0x65, 0x58, 0, 0, 1, 0}, innerEthernet())),
       0, kUdp},
      {"GRE with source routing", outer4(47, gre(0x0800, 0x40, inner4())), -11, 0},
      {"GRE of an unknown protocol", outer4(47, gre(0x1234, 0, inner4())), -11, 0},
      {"six IP-in-IP layers", cat(dudi_test::ethernet(0x0800), deep), -11, 0},
      {"MPLS without bottom of stack", cat(dudi_test::ethernet(0x8847), Bytes(36, 0)), -8, 0},
      {"PPPoE discovery", cat(dudi_test::ethernet(0x8863), Bytes(20, 0x11)), -9, 0},
      {"GRE cut short", outer4(47, {0x20, 0, 0x08, 0x00, 0, 0}), -7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    int rc = 0;
    auto res = h.feed(c.frame, 1000, 0, 7, &rc);
    EXPECT_EQ(rc, c.rc);
    if (c.rc == 0) {
      ASSERT_EQ(res.size(), 1u);
      // Entry 2 follows Ethernet and IP, so it is the transport of the outer frame.
      EXPECT_EQ(res[0].path[2], c.l4);
    }
  }
}

// A DNS query for a long name, as one UDP datagram's payload (header included).
Bytes dnsDatagram(const Endpoints& ep) {
  std::string name;
  // Six labels of 40 letters and their dots, plus "test", make 250 characters. Labels may not
  // exceed 63 bytes, and the whole must outgrow the highest cut used below, 200.
  for (int i = 0; i < 6; ++i) name += std::string(40, static_cast<char>('a' + i)) + ".";
  name += "test";
  Bytes q = dudi_test::dnsQuery(name);
  return cat(dudi_test::udpHeader(ep, q.size()), q);
}

// IPv4 fragments of `payload` (protocol 17) cut at 8-byte multiples.
std::vector<Bytes> fragments4(const Bytes& payload, std::vector<size_t> cuts, uint16_t id = 0x77) {
  Endpoints ep{0x0A000001, 0x0A000002, 40000, 53};
  // Adding 0 and the end turns cuts into boundaries: {120} becomes {0, 120, size}, which gives two
  // pieces.
  cuts.insert(cuts.begin(), 0);
  cuts.push_back(payload.size());
  std::vector<Bytes> out;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    Bytes part(payload.begin() + static_cast<long>(cuts[i]),
               payload.begin() + static_cast<long>(cuts[i + 1]));
    // The offset is stored in units of 8 bytes, and 0x2000 says that more fragments follow, on
    // every piece but the last. Cuts {64, 160} give 0x2000, 0x2008 and 0x0014.
    uint16_t field = static_cast<uint16_t>(cuts[i] / 8) | (i + 2 < cuts.size() ? 0x2000 : 0);
    Bytes ip = dudi_test::ipv4(ep, 17, part, {}, field);
    // The identification field, high byte first. Pieces belong to one datagram by sharing it, so
    // tests that mix two calls rely on the same default id.
    ip[4] = static_cast<uint8_t>(id >> 8);
    ip[5] = static_cast<uint8_t>(id);
    out.push_back(cat(dudi_test::ethernet(0x0800), ip));
  }
  return out;
}

std::vector<Bytes> fragments6(const Bytes& payload, std::vector<size_t> cuts, uint32_t id = 9) {
  cuts.insert(cuts.begin(), 0);
  cuts.push_back(payload.size());
  std::vector<Bytes> out;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    Bytes part(payload.begin() + static_cast<long>(cuts[i]),
               payload.begin() + static_cast<long>(cuts[i + 1]));
    Bytes fh = {17, 0};
    // IPv6 keeps the offset in the upper 13 bits, so a byte offset that is a multiple of 8 goes in
    // unshifted and leaves bit 0 for "more fragments". Cuts {80, 200} give 1, 81 and 200.
    put16(fh, static_cast<uint16_t>(cuts[i] | (i + 2 < cuts.size() ? 1 : 0)));
    put32(fh, id);
    out.push_back(cat(dudi_test::ethernet(0x86DD), dudi_test::ipv6(44, fh, part)));
  }
  return out;
}

TEST(FragmentTest, DatagramsAreReassembledInAnyOrder) {
  Endpoints ep{0x0A000001, 0x0A000002, 40000, 53};
  Bytes datagram = dnsDatagram(ep);
  struct Case {
    const char* what;
    std::vector<Bytes> frames;
    uint32_t l3;
  } cases[] = {
      {"IPv4, two pieces", fragments4(datagram, {120}), kIp},
      {"IPv4, three pieces last first",
       [&] {
         auto f = fragments4(datagram, {64, 160});
         // The last piece comes first, so the total length is known before any of the start has
         // been seen.
         return std::vector<Bytes>{f[2], f[0], f[1]};
       }(),
       kIp},
      {"IPv4, a piece sent twice",
       [&] {
         auto f = fragments4(datagram, {64, 160});
         // An exact repeat is tolerated, unlike the partial overlap refused in the next test.
         return std::vector<Bytes>{f[0], f[1], f[1], f[2]};
       }(),
       kIp},
      {"IPv6, two pieces", fragments6(datagram, {128}), kIp6},
      {"IPv6, three pieces middle last",
       [&] {
         auto f = fragments6(datagram, {80, 200});
         return std::vector<Bytes>{f[0], f[2], f[1]};
       }(),
       kIp6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    std::vector<qmdpi_test::Observed> last;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      int rc = -1;
      last = h.feed(c.frames[i], 1000, static_cast<long>(i), 7, &rc);
      EXPECT_EQ(rc, 0);
      if (i + 1 < c.frames.size()) {
        EXPECT_TRUE(last.empty()) << "a kept fragment opens no flow";
      }
    }
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].path, (std::vector<uint32_t>{kEth, c.l3, kUdp, kDns}));
    EXPECT_EQ(qmdpi::testing::flowCount(h.worker()), 1);
    EXPECT_EQ(counter(h, "ip_datagrams_reassembled"), 1u);
    bool named = false;
    // The name has 250 characters and no single piece holds 240 of them, so a value this long can
    // come only from the joined datagram.
    for (const auto& a : last[0].attrs) named |= a.id == 581 && a.value.size() > 240;
    EXPECT_TRUE(named) << "the whole name is read";
  }
}

TEST(FragmentTest, OverlapsAreRefusedWithTheWholeDatagram) {
  Endpoints ep{0x0A000001, 0x0A000002, 40000, 53};
  Bytes datagram = dnsDatagram(ep);
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    auto a = v6 ? fragments6(datagram, {128}) : fragments4(datagram, {128});
    // Both cuttings use the same default id, so their pieces count as parts of one datagram.
    auto b = v6 ? fragments6(datagram, {64, 200}) : fragments4(datagram, {64, 200});
    Harness h;
    int rc = -1;
    h.feed(a[0], 1000, 0, 7, &rc);  // bytes 0..127
    EXPECT_EQ(rc, 0);
    h.feed(b[1], 1000, 1, 7, &rc);  // bytes 64..199 overlap them
    EXPECT_EQ(rc, -10);
    // a[0] and a[1] alone would complete the datagram. The refusal must therefore be remembered
    // after the overlap, or an ambiguous datagram would still get through.
    auto res = h.feed(a[1], 1000, 2, 7, &rc);  // the rest: still refused
    EXPECT_EQ(rc, -10);
    EXPECT_TRUE(res.empty());
    EXPECT_EQ(counter(h, "ip_overlaps_refused"), 1u);
    EXPECT_EQ(counter(h, "ip_fragments_dropped"), 1u);
    EXPECT_EQ(qmdpi::testing::flowCount(h.worker()), 0) << "no port-0 flow either";
  }
}

TEST(FragmentTest, MemoryAndTimeAreBounded) {
  Endpoints ep{0x0A000001, 0x0A000002, 40000, 53};
  Bytes datagram = dnsDatagram(ep);
  Harness h;
  int rc = -1;
  // A datagram whose rest comes 31 seconds late is not put together.
  auto late = fragments4(datagram, {128}, 1);
  h.feed(late[0], 1000, 0, 7, &rc);
  // With the first half expired, this piece starts a new, incomplete datagram: it is accepted,
  // yields nothing and occupies a slot.
  auto res = h.feed(late[1], 1031, 0, 7, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(res.empty());
  EXPECT_EQ(counter(h, "ip_datagrams_timed_out"), 1u);
  // 40 datagrams begun at once: the 32 slots hold the newest, the oldest are given up.
  for (uint16_t id = 100; id < 140; ++id) h.feed(fragments4(datagram, {128}, id)[0], 1040, id, 7);
  // That leftover half is 9 seconds old and still held, so 41 datagrams compete for 32 slots. Nine
  // give way: the leftover, then ids 100 to 107.
  EXPECT_EQ(counter(h, "ip_datagrams_timed_out"), 1u + 1u + 8u);  // the late one, then 8 evicted
  // Id 139 is among the newest, so its first half must have survived the evictions.
  res = h.feed(fragments4(datagram, {128}, 139)[1], 1041, 0, 7, &rc);
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].path.back(), kDns);
  // A non-final fragment whose length is not a multiple of 8 is malformed.
  auto odd = fragments4(datagram, {125}, 200);
  h.feed(odd[0], 1042, 0, 7, &rc);
  EXPECT_EQ(rc, -10);
}

}  // namespace
