// The library through its C API on built frames: engine configuration, bundle registration,
// frame decoding, flow keeping, bounded tables, expiry, errors and misuse.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qmdpi/qmdpi_testing.h"
#include "qmdpi_harness.h"
#include "support/frames.h"

namespace {

using dudi_test::Bytes;
using dudi_test::Endpoints;
using qmdpi_test::Harness;
using qmdpi_test::Observed;

// These ids are the entries of a result's path, outermost layer first: an HTTP request over IPv4
// gives 3, 81, 205, 67. kUnknown takes the application's place once the library has given up on a
// flow.
constexpr uint32_t kEth = 3, kIp = 81, kIp6 = 82, kTcp = 205, kUdp = 216, kDns = 32, kHttp = 67,
                   kUnknown = 2;

// A complete request of 37 bytes, so a single segment is enough to name the flow and to yield its
// method.
Bytes httpGet() { return dudi_test::bytesOf("GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n"); }

TEST(EngineTest, ConfigurationIsValidatedAndHonoured) {
  // An unknown key is accepted, but a known key with a bad value is refused, and so is a key
  // without a value. Four workers for two flows fail because the flows are divided among the
  // workers, which would leave 2 / 4 = 0 for each.
  struct Case {
    const char* config;
    bool ok;
  } cases[] = {
      {"fm_flow_table_alloc_mode=1;injection_mode=packet;nb_workers=6;nb_flows=15000;", true},
      {"nb_workers=2;nb_flows=10;some_future_key=x;", true},
      {"", true},
      {"nb_workers=0;", false},
      {"nb_workers=-3;", false},
      {"nb_flows=12abc;", false},
      {"nb_workers=4;nb_flows=2;", false},
      {"injection_mode=stream;", false},
      {"ndpi_fallback=0;", true},
      {"ndpi_fallback=1;", true},
      {"ndpi_fallback=off;", false},
      {"novalue;", false},
  };
  for (const Case& c : cases) {
    qmdpi_engine* e = qmdpi_engine_create(c.config);
    EXPECT_EQ(e != nullptr, c.ok) << c.config;
    if (e == nullptr) {
      EXPECT_EQ(qmdpi_error_get(), -6) << c.config;
      EXPECT_STREQ(qmdpi_error_get_string(nullptr, qmdpi_error_get()),
                   "invalid engine configuration");
    }
    // For a refused configuration this passes null, which destroy has to accept.
    qmdpi_engine_destroy(e);
  }
}

TEST(EngineTest, WorkersAreLimitedAndShareTheFlows) {
  // The flows are split evenly: 10 over 2 workers gives each a capacity of 5, while the engine's
  // own count still reports 10.
  qmdpi_engine* e = qmdpi_engine_create("nb_workers=2;nb_flows=10;");
  ASSERT_NE(e, nullptr);
  qmdpi_worker* w1 = qmdpi_worker_create(e);
  qmdpi_worker* w2 = qmdpi_worker_create(e);
  ASSERT_NE(w1, nullptr);
  ASSERT_NE(w2, nullptr);
  // The limit is on workers alive at one time. A third is refused with -4 here, yet w3 below
  // succeeds once w2 is gone.
  EXPECT_EQ(qmdpi_worker_create(e), nullptr);
  EXPECT_EQ(qmdpi_error_get(), -4);
  EXPECT_EQ(qmdpi::testing::flowCapacity(w1), 5);
  EXPECT_EQ(qmdpi_engine_flow_table_allocated_get_count(e), 10u);
  // The total size covers the configured limit of flows, the other size just what is in use now,
  // so with no flows yet it must be larger.
  EXPECT_GT(qmdpi_engine_malloc_get_total_size(e), qmdpi_engine_malloc_get_size(e));
  qmdpi_worker_destroy(w2);
  qmdpi_worker* w3 = qmdpi_worker_create(e);  // the slot is free again
  EXPECT_NE(w3, nullptr);
  qmdpi_worker_destroy(w3);
  // Workers go before the engine they were made from.
  qmdpi_worker_destroy(w1);
  qmdpi_engine_destroy(e);
}

TEST(BundleTest, RegistrationTunesAndVersions) {
  // The second argument keeps the harness from registering attributes itself, so the calls below
  // are the first registrations on this bundle.
  Harness h("nb_workers=1;nb_flows=10;", false);
  qmdpi_bundle* b = h.bundle();
  for (const auto& a : qmdpi_test::kRegistered) {
    EXPECT_EQ(qmdpi_bundle_attr_register(b, a[0], a[1]), 0) << a[0] << ":" << a[1];
  }
  EXPECT_EQ(qmdpi_bundle_gen_attr_register(b, "classification_method"), 0);
  // Three ways to fail: an unknown attribute of a known protocol, an unknown protocol, and an
  // attribute name that exists, but for http and not for ssl.
  EXPECT_LT(qmdpi_bundle_attr_register(b, "dns", "no_such_attr"), 0);
  EXPECT_LT(qmdpi_bundle_attr_register(b, "gopher", "method"), 0);
  EXPECT_LT(qmdpi_bundle_attr_register(b, "ssl", "method"), 0);
  // Zero is a valid tune value and a negative one is not. Tunes belong to a protocol, so
  // max_header_size is refused for dns although http has it.
  EXPECT_EQ(qmdpi_bundle_tune_set(b, "http", "max_flat_buffer_len", 0), 0);
  EXPECT_EQ(qmdpi_bundle_tune_set(b, "http", "max_header_size", 500), 0);
  EXPECT_EQ(qmdpi_bundle_tune_set(b, "http", "disable_fast_cases", 1), 0);
  EXPECT_LT(qmdpi_bundle_tune_set(b, "http", "no_such_tune", 1), 0);
  EXPECT_LT(qmdpi_bundle_tune_set(b, "dns", "max_header_size", 1), 0);
  EXPECT_LT(qmdpi_bundle_tune_set(b, "http", "max_header_size", -1), 0);
  EXPECT_STREQ(qmdpi_engine_version_get_string(h.engine()), "1.0.0");
  std::string bv = qmdpi_bundle_version_get_string(b);
  // rfind with position 0 can match only at the start, which makes this a prefix check; whatever
  // follows the dash is left open.
  EXPECT_EQ(bv.rfind("1.0.0-", 0), 0u) << bv;
  EXPECT_EQ(qmdpi_bundle_create_from_file(h.engine(), "/etc/passwd"), nullptr);
}

TEST(BundleTest, AttributesAreDeliveredOnlyOnceRegistered) {
  Harness h("nb_workers=1;nb_flows=10;", false);
  Endpoints ep;
  // Classification does not depend on registration: the path ends in http although no attribute is
  // delivered.
  auto first = h.feed(dudi_test::tcpFrame(ep, 1, dudi_test::kPshAck, httpGet()));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].path.back(), kHttp);
  EXPECT_TRUE(first[0].attrs.empty());
  ASSERT_EQ(qmdpi_bundle_attr_register(h.bundle(), "http", "method"), 0);
  Endpoints other = ep;
  // Another source port makes a new flow, whose request is then parsed with the attribute already
  // registered.
  other.sport = 40001;
  auto second = h.feed(dudi_test::tcpFrame(other, 1, dudi_test::kPshAck, httpGet()));
  ASSERT_EQ(second.size(), 1u);
  ASSERT_EQ(second[0].attrs.size(), 1u);
  EXPECT_EQ(second[0].attrs[0].value, "GET");
}

TEST(WorkerTest, BothDirectionsAreOneFlowAndTheFilterSeparatesFlows) {
  Harness h;
  Endpoints ep;
  ep.dport = 53;
  // The last argument is part of a flow's identity: the same addresses and ports with 7 and with 8
  // are two flows.
  auto q = h.feed(dudi_test::udpFrame(ep, dudi_test::dnsQuery("a.test")), 1000, 0, 7);
  Bytes response = dudi_test::dnsQuery("a.test");
  // Byte 2 of a DNS header holds the flags; 0x81 sets the response bit and keeps recursion
  // desired, which turns the query into an answer.
  response[2] = 0x81;
  auto r = h.feed(dudi_test::udpFrame(ep.reversed(), response), 1000, 1, 7);
  auto other = h.feed(dudi_test::udpFrame(ep, dudi_test::dnsQuery("a.test")), 1000, 2, 8);
  ASSERT_EQ(q.size(), 1u);
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(q[0].flowId, r[0].flowId);
  EXPECT_NE(q[0].flowId, other[0].flowId);
  EXPECT_TRUE(q[0].flags & QMDPI_RFLAG_CREATED);
  EXPECT_FALSE(r[0].flags & QMDPI_RFLAG_CREATED);
  EXPECT_EQ(q[0].path, (std::vector<uint32_t>{kEth, kIp, kUdp, kDns}));
  // DNS flows stay open for the next transaction.
  EXPECT_FALSE(r[0].flags & (QMDPI_RFLAG_FINAL | QMDPI_RFLAG_OFFLOADED));
  // Query and response share one flow, and the query sent with 8 has the other.
  EXPECT_EQ(qmdpi::testing::flowCount(h.worker()), 2);
}

TEST(WorkerTest, PathTextAndLayerAccessors) {
  Harness h;
  Endpoints ep;
  Bytes frame = dudi_test::tcpFrame(ep, 1, dudi_test::kPshAck, httpGet());  // headers point here
  auto res = h.feed(frame);
  ASSERT_EQ(res.size(), 1u);
  // The result's path was copied out by the harness, so it is put back into the C structure that
  // the text function reads.
  qmdpi_path path{};
  path.qp_len = static_cast<uint32_t>(res[0].path.size());
  std::copy(res[0].path.begin(), res[0].path.end(), path.qp_value);
  char buf[256];
  // The return value is the text's length without the terminator: 3 + 2 + 3 + 4 letters and 3 dots
  // make 15. A buffer of 8 cannot hold it, and the call then fails.
  EXPECT_EQ(qmdpi_worker_data_path_to_buffer(h.worker(), h.bundle(), buf, sizeof buf, &path), 15);
  EXPECT_STREQ(buf, "eth.ip.tcp.http");
  EXPECT_LT(qmdpi_worker_data_path_to_buffer(h.worker(), h.bundle(), buf, 8, &path), 0);
  // Index 0 is the network layer and 1 the transport layer; an index past the last one gives 0,
  // not an error code.
  EXPECT_EQ(qmdpi_worker_pdu_ntuple_get_proto(h.worker(), 0), 81);
  EXPECT_EQ(qmdpi_worker_pdu_ntuple_get_proto(h.worker(), 1), 205);
  EXPECT_EQ(qmdpi_worker_pdu_ntuple_get_proto(h.worker(), 2), 0);
  const auto* ip = static_cast<const uint8_t*>(qmdpi_worker_pdu_ntuple_get_header(h.worker(), 0));
  const auto* tcp = static_cast<const uint8_t*>(qmdpi_worker_pdu_ntuple_get_header(h.worker(), 1));
  ASSERT_NE(ip, nullptr);
  ASSERT_NE(tcp, nullptr);
  // Byte 9 is the IPv4 protocol, 6 for TCP. Byte 15 ends the source address, which occupies bytes
  // 12 to 15.
  EXPECT_EQ(ip[9], 6);
  EXPECT_EQ(ip[15], 1);
  // The destination port sits in bytes 2 and 3 of the TCP header, high byte first.
  EXPECT_EQ((tcp[2] << 8) | tcp[3], 80);
}

TEST(WorkerTest, PayloadSignatureBeatsThePort) {
  // Each payload goes to a port that suggests something else. An app of 0 means that nothing may
  // be named: the port alone does not make plain text TLS.
  struct Case {
    const char* what;
    uint16_t dport;
    Bytes payload;
    bool udp;
    uint32_t app;
  } cases[] = {
      {"HTTP on the DNS port", 53, httpGet(), false, kHttp},
      {"DNS on the HTTP port", 80, dudi_test::dnsQuery("www.example.org"), true, kDns},
      {"SSH on port 443", 443, dudi_test::bytesOf("SSH-2.0-OpenSSH_9.2\r\n"), false, 596},
      {"text on port 443 is not TLS", 443, dudi_test::bytesOf("hello there\r\n"), false, 0},
  };
  for (const Case& c : cases) {
    Harness h;
    Endpoints ep;
    ep.dport = c.dport;
    auto res = h.feed(c.udp ? dudi_test::udpFrame(ep, c.payload)
                            : dudi_test::tcpFrame(ep, 1, dudi_test::kPshAck, c.payload));
    ASSERT_EQ(res.size(), 1u) << c.what;
    // With no application the path stops at the transport layer, so there is no entry 3 to read.
    if (c.app == 0) {
      EXPECT_EQ(res[0].path.size(), 3u) << c.what;
    } else {
      ASSERT_EQ(res[0].path.size(), 4u) << c.what;
      EXPECT_EQ(res[0].path[3], c.app) << c.what;
    }
  }
}

TEST(WorkerTest, UnknownApplicationIsGivenUpAfterTheBudget) {
  Harness h;
  Endpoints ep;
  ep.dport = 9999;
  Bytes junk = dudi_test::bytesOf("\x01\x02\x03 not a protocol");
  std::vector<Observed> last;
  int packets = 0;
  uint32_t seq = 1;
  // The bound of 20 ends the loop if the library never gives up. The size check inside it protects
  // the last[0] that the loop condition reads.
  do {
    last = h.feed(dudi_test::tcpFrame(ep, seq, dudi_test::kPshAck, junk));
    // The sequence number moves on by the payload, so that each segment is new data and not a
    // repeat of the one before.
    seq += static_cast<uint32_t>(junk.size());
    ++packets;
    ASSERT_EQ(last.size(), 1u);
  } while (!(last[0].flags & QMDPI_RFLAG_FINAL) && packets < 20);
  EXPECT_EQ(packets, 8);  // eight payload packets in one direction
  EXPECT_EQ(last[0].path, (std::vector<uint32_t>{kEth, kIp, kTcp, kUnknown}));
  // CLASSIFIED without DETECTED means that the decision is made but no application was found. The
  // flow is offloaded all the same, since looking further would bring nothing.
  EXPECT_TRUE(last[0].flags & QMDPI_RFLAG_CLASSIFIED);
  EXPECT_TRUE(last[0].flags & QMDPI_RFLAG_OFFLOADED);
  EXPECT_FALSE(last[0].flags & QMDPI_RFLAG_DETECTED);
}

TEST(WorkerTest, ClosedConnectionWithoutApplicationIsUnknown) {
  Harness h;
  Endpoints ep;
  ep.dport = 9999;
  // One payload packet is far below the budget of eight, so it is the close that makes the flow
  // final. Two bytes from sequence 1 put the FIN at 3.
  h.feed(dudi_test::tcpFrame(ep, 1, dudi_test::kPshAck, dudi_test::bytesOf("zz")));
  h.feed(dudi_test::tcpFrame(ep, 3, dudi_test::kFinAck, {}));
  auto res = h.feed(dudi_test::tcpFrame(ep.reversed(), 1, dudi_test::kFinAck, {}));
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].path.back(), kUnknown);
  EXPECT_TRUE(res[0].flags & QMDPI_RFLAG_FINAL);
}

// A connection that closed, then a new one on the same tuple, whose handshake comes before the
// old one's last RST: the new connection is a flow of its own, and the late RST from the old
// sequence space (far from the new one's, as initial sequence numbers are) does not end it. So the
// outcome does not hang on how the two interleave.
TEST(WorkerTest, ANewConnectionOnTheTupleOfAClosedOneIsInspectedAfresh) {
  for (bool lateRst : {false, true}) {
    SCOPED_TRACE(lateRst ? "late RST" : "no late RST");
    Harness h;
    Endpoints ep;
    ep.dport = 9999;
    Endpoints back = ep.reversed();
    // The sequence numbers add up as in a real connection: the SYN uses 100, the two bytes 101 and
    // 102, the FIN 103, so the old connection's late RST belongs at 104.
    h.feed(dudi_test::tcpFrame(ep, 100, dudi_test::kSyn, {}));
    h.feed(dudi_test::tcpFrame(ep, 101, dudi_test::kPshAck, dudi_test::bytesOf("zz")));
    h.feed(dudi_test::tcpFrame(ep, 103, dudi_test::kFinAck, {}));
    // The server's FIN completes the close. The flow is named unknown but keeps its place in the
    // table, which is why the next SYN finds it there.
    auto closed = h.feed(dudi_test::tcpFrame(back, 7000, dudi_test::kFinAck, {}));
    ASSERT_EQ(closed.size(), 1u);
    ASSERT_EQ(closed[0].path.back(), kUnknown);
    const uint64_t oldFlow = closed[0].flowId;

    auto syn = h.feed(dudi_test::tcpFrame(ep, 3000000000u, dudi_test::kSyn, {}));
    // One frame gives two results, in this order: the old flow's expiry, then the new flow. A
    // caller that read just the first would miss the new connection.
    ASSERT_EQ(syn.size(), 2u);
    EXPECT_TRUE(syn[0].flags & QMDPI_RFLAG_EXPIRED);
    EXPECT_EQ(syn[0].flowId, oldFlow);
    EXPECT_TRUE(syn[1].flags & QMDPI_RFLAG_CREATED);
    EXPECT_NE(syn[1].flowId, oldFlow);
    // 104 fits the old connection and lies far from 3000000000, which is how the two can be told
    // apart on the same tuple.
    if (lateRst) h.feed(dudi_test::tcpFrame(ep, 104, dudi_test::kRst, {}));
    h.feed(dudi_test::tcpFrame(back, 2000000000u, dudi_test::kSynAck, {}));
    // This is the first byte after the new SYN. It has to reach the flow that SYN created, whether
    // or not the RST came in between.
    auto get = h.feed(dudi_test::tcpFrame(ep, 3000000001u, dudi_test::kPshAck, httpGet()));
    ASSERT_EQ(get.size(), 1u);
    EXPECT_EQ(get[0].path.back(), kHttp);
    EXPECT_EQ(get[0].flowId, syn[1].flowId);
  }
}

// Frame layouts the decoder must take apart, and ones it must refuse without over-reading.
TEST(WorkerTest, FrameLayouts) {
  // The accepted whole frames carry this one HTTP request, so whatever wraps it the path must end
  // in http. A wrong header length would move the payload and lose that name.
  Endpoints ep;
  Bytes tcp = dudi_test::cat(dudi_test::tcpHeader(ep, 1, dudi_test::kPshAck), httpGet());
  // The second byte of an IPv6 options header counts the 8-byte units after the first: 0 means 8
  // bytes here, and 1 means 16 in destOpts. The rest is a PadN option that fills the header.
  Bytes hopByHop = {6 /* next: TCP */, 0, 1, 4, 0, 0, 0, 0};
  Bytes destOpts = {6, 1, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The fragment offset takes the upper 13 bits, in units of 8 bytes, and the lowest bit says that
  // more follow. 0x0018 is therefore offset 3, or 24 bytes, with no more to come: a last fragment.
  Bytes fragFirst = {6, 0, 0x00, 0x01, 0, 0, 0, 1};  // offset 0, more fragments
  Bytes fragLater = {6, 0, 0x00, 0x18, 0, 0, 0, 1};  // offset 3
  // Three no-operation options and an end marker lengthen the IPv4 header from 20 to 24 bytes.
  Bytes ipOptions = {0x01, 0x01, 0x01, 0x00};
  Bytes plain = dudi_test::cat(dudi_test::ethernet(0x0800), dudi_test::ipv4(ep, 6, tcp));
  // These 20 bytes lie after the length the IP header states, as Ethernet padding does, and must
  // not count as payload.
  Bytes padded = dudi_test::cat(plain, Bytes(20, 0));
  Bytes badUdpLen = dudi_test::udpFrame(ep, dudi_test::dnsQuery("a.b"));
  // The UDP length follows 14 bytes of Ethernet, 20 of IPv4 and the two ports. A value of 4 is
  // less than the 8 bytes of the UDP header itself.
  badUdpLen[14 + 20 + 4] = 0;
  badUdpLen[14 + 20 + 5] = 4;
  Bytes badIhl = plain;
  // 0x44 keeps version 4 but gives a header length of 4 words, 16 bytes, where 20 is the least.
  badIhl[14] = 0x44;
  // The last argument of the IPv4 fragment cases is the flags and offset field. 0x2000 says more
  // fragments follow, 0x2010 adds an offset of 16 units, 128 bytes, and 0x0010 has that offset
  // without the flag, as a last fragment does.
  struct Case {
    const char* what;
    Bytes frame;
    // The code tells the reason for a refusal: -7 for headers cut short, -8 for malformed ones and
    // too many VLAN tags, -9 for a link payload that is not IP, -10 for the bad fragments, -11 for
    // a transport that is neither TCP nor UDP.
    int rc;
    uint32_t l3;  // 0: refused, or a fragment kept for its datagram (no result)
  } cases[] = {
      {"plain IPv4", plain, 0, kIp},
      {"802.1Q", dudi_test::cat(dudi_test::ethernet(0x0800, {0x8100}), dudi_test::ipv4(ep, 6, tcp)),
       0, kIp},
      {"QinQ",
       dudi_test::cat(dudi_test::ethernet(0x0800, {0x88A8, 0x8100}), dudi_test::ipv4(ep, 6, tcp)),
       0, kIp},
      {"five VLAN tags",
       dudi_test::cat(dudi_test::ethernet(0x0800, {0x8100, 0x8100, 0x8100, 0x8100, 0x8100}),
                      dudi_test::ipv4(ep, 6, tcp)),
       -8, 0},
      {"IPv4 options",
       dudi_test::cat(dudi_test::ethernet(0x0800), dudi_test::ipv4(ep, 6, tcp, ipOptions)), 0, kIp},
      {"Ethernet padding", padded, 0, kIp},
      // Kept fragments are shown in encapsulation_test.cc; a fragment before the last must be a
      // multiple of 8 bytes long, and these are not.
      {"first IPv4 fragment of an odd length",
       dudi_test::cat(dudi_test::ethernet(0x0800), dudi_test::ipv4(ep, 6, tcp, {}, 0x2000)), -10,
       0},
      {"later IPv4 fragment of an odd length",
       dudi_test::cat(dudi_test::ethernet(0x0800), dudi_test::ipv4(ep, 6, tcp, {}, 0x2010)), -10,
       0},
      {"last IPv4 fragment",
       dudi_test::cat(dudi_test::ethernet(0x0800), dudi_test::ipv4(ep, 6, tcp, {}, 0x0010)), 0, 0},
      {"IPv6", dudi_test::cat(dudi_test::ethernet(0x86DD), dudi_test::ipv6(6, {}, tcp)), 0, kIp6},
      {"IPv6 hop-by-hop and destination options",
       dudi_test::cat(dudi_test::ethernet(0x86DD),
                      dudi_test::ipv6(0, dudi_test::cat({60, 0, 1, 4, 0, 0, 0, 0}, destOpts), tcp)),
       0, kIp6},
      {"IPv6 first fragment of an odd length",
       dudi_test::cat(dudi_test::ethernet(0x86DD), dudi_test::ipv6(44, fragFirst, tcp)), -10, 0},
      {"IPv6 later fragment",
       dudi_test::cat(dudi_test::ethernet(0x86DD), dudi_test::ipv6(44, fragLater, tcp)), 0, 0},
      {"IPv6 atomic fragment",
       dudi_test::cat(dudi_test::ethernet(0x86DD),
                      dudi_test::ipv6(44, {6, 0, 0x00, 0x00, 0, 0, 0, 1}, tcp)),
       0, kIp6},
      {"IPv6 extension header past the end",
       dudi_test::cat(dudi_test::ethernet(0x86DD),
                      dudi_test::ipv6(0, {6, 200, 0, 0, 0, 0, 0, 0}, {})),
       -7, 0},
      {"hop-by-hop header only",
       dudi_test::cat(dudi_test::ethernet(0x86DD), dudi_test::ipv6(0, hopByHop, tcp)), 0, kIp6},
      {"ARP", dudi_test::cat(dudi_test::ethernet(0x0806), Bytes(28, 0)), -9, 0},
      {"ICMP", dudi_test::cat(dudi_test::ethernet(0x0800), dudi_test::ipv4(ep, 1, Bytes(8, 0))),
       -11, 0},
      {"IHL below the minimum", badIhl, -8, 0},
      {"UDP length below its header", badUdpLen, -8, 0},
      {"Ethernet header cut", Bytes(plain.begin(), plain.begin() + 13), -7, 0},
      {"IPv4 header cut", Bytes(plain.begin(), plain.begin() + 30), -7, 0},
      {"TCP header cut", Bytes(plain.begin(), plain.begin() + 14 + 20 + 10), -7, 0},
  };
  for (const Case& c : cases) {
    Harness h;
    int rc = 0;
    auto res = h.feed(c.frame, 1000, 0, 7, &rc);
    EXPECT_EQ(rc, c.rc) << c.what;
    // A kept fragment is a success without a result: its datagram is not complete, so there is
    // nothing to classify yet.
    if (c.rc == 0 && c.l3 == 0) {
      EXPECT_TRUE(res.empty()) << c.what;
    } else if (c.rc == 0) {
      ASSERT_EQ(res.size(), 1u) << c.what;
      EXPECT_EQ(res[0].path[1], c.l3) << c.what;
      EXPECT_EQ(res[0].path.back(), kHttp) << c.what;
    }
  }
}

TEST(WorkerTest, FullTableReusesTheOldestFlowAndSaysSo) {
  Harness h("nb_workers=1;nb_flows=3;");
  std::vector<uint64_t> ids;
  for (uint16_t port = 1000; port < 1003; ++port) {
    Endpoints ep;
    ep.sport = port;
    // The times are 2000, 2001 and 2002 seconds, so the flow of port 1000 is the oldest and the
    // one to give way.
    ids.push_back(h.feed(dudi_test::tcpFrame(ep, 1, dudi_test::kSyn, {}), 1000 + port)[0].flowId);
  }
  Endpoints fourth;
  fourth.sport = 2000;
  auto res = h.feed(dudi_test::tcpFrame(fourth, 1, dudi_test::kSyn, {}), 5000);
  // The evicted flow is reported before the new one, so a caller can drop what it keeps for the
  // old id first. Equality on the flags shows that the first result says nothing but expired.
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0].flags, QMDPI_RFLAG_EXPIRED);
  EXPECT_EQ(res[0].flowId, ids[0]);
  EXPECT_TRUE(res[1].flags & QMDPI_RFLAG_CREATED);
  EXPECT_EQ(qmdpi::testing::flowCount(h.worker()), 3);
}

TEST(WorkerTest, SlotsAreMadeAsFlowsArriveAndNoneIsReusedBelowTheLimit) {
  // Room for a million flows costs only what the flows present use, and many more flows than
  // the first buckets hold are each kept, found again and never reused.
  Harness h("nb_workers=1;nb_flows=1048576;");
  // Taken before the first flow, so that the difference further down counts only what the flows
  // themselves added.
  const uint64_t before = qmdpi_engine_malloc_get_size(h.engine());
  constexpr int kFlows = 5000;
  std::vector<uint64_t> ids;
  for (int i = 0; i < kFlows; ++i) {
    Endpoints ep;
    ep.src4 = 0x0A000000u + static_cast<uint32_t>(i);
    auto res = h.feed(dudi_test::tcpFrame(ep, 1, dudi_test::kSyn, {}), 1000 + i);
    ASSERT_EQ(res.size(), 1u) << i;
    EXPECT_TRUE(res[0].flags & QMDPI_RFLAG_CREATED) << i;
    EXPECT_FALSE(res[0].flags & QMDPI_RFLAG_EXPIRED) << i;
    ids.push_back(res[0].flowId);
  }
  EXPECT_EQ(qmdpi::testing::flowCount(h.worker()), kFlows);
  EXPECT_EQ(qmdpi::testing::flowCapacity(h.worker()), 1048576);
  // A sample of every 97th flow, 52 in all, spread over the whole range and so over flows made
  // before and after the buckets grew.
  for (int i = 0; i < kFlows; i += 97) {
    Endpoints ep;
    ep.src4 = 0x0A000000u + static_cast<uint32_t>(i);
    // Sequence 2 comes right after the SYN at 1, so the frame continues the flow.
    auto res = h.feed(dudi_test::tcpFrame(ep, 2, dudi_test::kAck, {}), 9000 + i);
    ASSERT_EQ(res.size(), 1u) << i;
    EXPECT_EQ(res[0].flowId, ids[size_t(i)]) << "the same flow after the buckets grew";
    EXPECT_FALSE(res[0].flags & QMDPI_RFLAG_CREATED) << i;
  }
  // The bound is 1024 bytes per flow, 5,120,000 in all. Reserving slots for the full limit would
  // go far beyond it.
  const uint64_t grown = qmdpi_engine_malloc_get_size(h.engine()) - before;
  EXPECT_LT(grown, uint64_t{kFlows} * 1024) << "a slot and its share of the buckets per flow";
  // The total speaks for the limit and not for the use: at more than 100 bytes a flow it is above
  // 104,857,600, although only 5000 flows exist.
  EXPECT_GT(qmdpi_engine_malloc_get_total_size(h.engine()), uint64_t{1048576} * 100);
}

TEST(WorkerTest, IdleFlowsExpireOneAtATime) {
  Harness h("nb_workers=1;nb_flows=10;flow_idle_timeout=60;");
  Endpoints a, b;
  b.sport = 40001;
  uint64_t idA = h.feed(dudi_test::tcpFrame(a, 1, dudi_test::kSyn, {}), 1000)[0].flowId;
  h.feed(dudi_test::tcpFrame(b, 1, dudi_test::kSyn, {}), 1030);
  // One microsecond short of the 60 seconds since a's frame at 1000: nothing may expire yet, and r
  // stays null.
  struct timeval t = {1059, 999999};
  qmdpi_result* r = nullptr;
  EXPECT_NE(qmdpi_flow_expire_next(h.worker(), &t, &r), 0);
  EXPECT_EQ(r, nullptr);
  // Now a has been idle for exactly 60 seconds, which is enough: the limit is inclusive.
  t.tv_sec = 1060;
  t.tv_usec = 0;
  ASSERT_EQ(qmdpi_flow_expire_next(h.worker(), &t, &r), 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(*qmdpi_result_flags_get(r), QMDPI_RFLAG_EXPIRED);
  EXPECT_EQ(qmdpi_flow_id_get(qmdpi_result_flow_get(r)), idA);
  // A non-zero return means that no further flow is due, so a caller can repeat the call until
  // then.
  EXPECT_NE(qmdpi_flow_expire_next(h.worker(), &t, &r), 0);  // b idles only 30 s
  EXPECT_EQ(qmdpi::testing::flowCount(h.worker()), 1);
  // Pool 1 counts the flows, so it has to agree with flowCount after the expiry.
  EXPECT_EQ(qmdpi_engine_pool_get_used(h.engine(), 1), 1u);
}

// Finds the counter by its name, so the test does not depend on the counter's position. The names
// run from index 0 up to the first null; if the name is not among them the test is marked failed
// and 0 is returned.
uint64_t flowsReleased(const Harness& h) {
  for (int i = 0; qmdpi_engine_counter_name(i) != nullptr; ++i) {
    if (std::string(qmdpi_engine_counter_name(i)) == "flows_released") {
      return qmdpi_engine_counter_get(h.engine(), i);
    }
  }
  ADD_FAILURE() << "no counter flows_released";
  return 0;
}

// A flow its caller ends (one it offloaded) frees its slot at once: the results of its frame
// keep their identity, the next frame of its tuple starts a new flow from nothing, and the slot
// serves the next new flow without one more being made.
TEST(FlowReleaseTest, AReleasedFlowStartsAfreshAndItsSlotIsReused) {
  // The HTTP flow ends by being recognised and the two unknown ones by using up their budget, so
  // release is tried on both kinds of final flow, over TCP and UDP.
  struct Case {
    const char* name;
    bool udp;
    Bytes payload;  // sent by the client until the flow is final
    uint32_t app;
  };
  const Case cases[] = {
      {"http", false, httpGet(), kHttp},
      {"unknown tcp", false, dudi_test::bytesOf("\x01\x02\x03 not a protocol"), kUnknown},
      {"unknown udp", true, dudi_test::bytesOf("\x01\x02\x03 not a protocol"), kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Endpoints ep;
    ep.dport = c.app == kHttp ? 80 : 9999;
    uint32_t seq = 1;
    // Sends the payload once more with the next sequence number. seq is shared by reference, so
    // the frames after the release continue the old numbering, as late frames would; for UDP it
    // has no effect.
    auto send = [&](const Endpoints& e, long sec) {
      auto res = h.feed(c.udp ? dudi_test::udpFrame(e, c.payload)
                              : dudi_test::tcpFrame(e, seq, dudi_test::kPshAck, c.payload),
                        sec);
      seq += static_cast<uint32_t>(c.payload.size());
      return res;
    };
    std::vector<Observed> last;
    int packets = 0;
    // The number of packets the flow needed is kept, since the check of the fresh budget below
    // measures against it.
    do {
      last = send(ep, 1000 + packets);
      ++packets;
      ASSERT_EQ(last.size(), 1u);
    } while (!(last[0].flags & QMDPI_RFLAG_FINAL) && packets < 20);
    ASSERT_EQ(last[0].path.back(), c.app);
    // Id and slot are noted apart because they part ways: after the release the slot comes back
    // with another id.
    const uint64_t oldId = last[0].flowId;
    qmdpi_flow* const oldSlot = last[0].flow;
    ASSERT_EQ(qmdpi::testing::flowCount(h.worker()), 1);

    // The release has to follow the feed directly, as only a flow of the current results can be
    // released.
    ASSERT_EQ(qmdpi_worker_flow_release(h.worker(), last[0].flow), 0);
    EXPECT_EQ(qmdpi::testing::flowCount(h.worker()), 0);
    EXPECT_EQ(qmdpi_engine_pool_get_used(h.engine(), 1), 0u);
    EXPECT_EQ(flowsReleased(h), 1u);

    // A late frame of the released flow: a new flow, with none of the old one's state (no
    // application, and the whole budget ahead of it again).
    auto late = send(ep, 2000);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_TRUE(late[0].flags & QMDPI_RFLAG_CREATED);
    EXPECT_FALSE(late[0].flags & QMDPI_RFLAG_EXPIRED);
    EXPECT_NE(late[0].flowId, oldId);
    if (c.app == kUnknown) {
      EXPECT_FALSE(late[0].flags & (QMDPI_RFLAG_CLASSIFIED | QMDPI_RFLAG_FINAL));
      EXPECT_EQ(late[0].path.size(), 3u);
      // The late frame was packet 1 of the new budget. With a budget of 8 the loop sends packets 2
      // to 7, which must not be final, and the send after it is the eighth, which must be. A count
      // carried over from the old flow would end it sooner.
      for (int i = 2; i < packets; ++i) {
        EXPECT_FALSE(send(ep, 2000 + i)[0].flags & QMDPI_RFLAG_FINAL) << "payload packet " << i;
      }
      EXPECT_TRUE(send(ep, 3000)[0].flags & QMDPI_RFLAG_FINAL);
    }
    // The pointer is the old one while the id is new, so callers must tell flows apart by id and
    // not by address.
    EXPECT_EQ(late.back().flow, oldSlot) << "the released slot, not a new one";
    EXPECT_EQ(qmdpi::testing::flowCount(h.worker()), 1);
  }
}

TEST(FlowReleaseTest, ReleaseTakesOnlyAFlowOfTheCurrentResults) {
  // Without this a refused handle could abort the test program instead of returning an error and
  // being counted.
  qmdpi::testing::setAbortOnMisuse(false);
  Harness h;
  Endpoints a, b;
  b.sport = 40001;
  auto first = h.feed(dudi_test::tcpFrame(a, 1, dudi_test::kPshAck, httpGet()), 1000);
  ASSERT_EQ(first.size(), 1u);
  // This handle was good for a's frame; feeding b's frame replaces the current results and makes
  // it stale.
  qmdpi_flow* stale = first[0].flow;
  auto other = h.feed(dudi_test::tcpFrame(b, 1, dudi_test::kPshAck, httpGet()), 1001);
  ASSERT_EQ(other.size(), 1u);
  // Only the difference is checked, as other tests in the same process may have raised the count.
  const uint64_t misuse = qmdpi::testing::misuseCount();

  // A handle of an older frame, null, and one released already are refused; b lives on.
  EXPECT_EQ(qmdpi_worker_flow_release(h.worker(), stale), -13);
  EXPECT_EQ(qmdpi_worker_flow_release(h.worker(), nullptr), -1);
  EXPECT_EQ(qmdpi::testing::flowCount(h.worker()), 2);
  EXPECT_EQ(qmdpi_worker_flow_release(h.worker(), other[0].flow), 0);
  EXPECT_EQ(qmdpi_worker_flow_release(h.worker(), other[0].flow), -13);
  EXPECT_EQ(qmdpi::testing::misuseCount(), misuse + 2);
  EXPECT_EQ(qmdpi::testing::flowCount(h.worker()), 1);
  EXPECT_EQ(flowsReleased(h), 1u);

  // The slot b left serves the next new flow; the stale handle, which now points at it, still
  // ends nothing.
  Endpoints c;
  c.sport = 40002;
  auto third = h.feed(dudi_test::tcpFrame(c, 1, dudi_test::kSyn, {}), 1002);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].flow, other[0].flow);
  // Both variables hold one address, and c is in the current results, so this release succeeds and
  // ends c. What counts is the flow in the slot now, not when the pointer was obtained.
  EXPECT_EQ(qmdpi_worker_flow_release(h.worker(), other[0].flow), 0) << "c's own handle";
  // Were the refused release to have touched a, this frame would create a new flow with another
  // id.
  auto again = h.feed(dudi_test::tcpFrame(a, 40, dudi_test::kAck, {}), 1003);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].flowId, first[0].flowId) << "a was never released";
  EXPECT_FALSE(again[0].flags & QMDPI_RFLAG_CREATED);
}

// The results of the frame whose flow is released keep what they said, the flow's id included.
TEST(FlowReleaseTest, TheFramesResultsStayValid) {
  Harness h;
  Bytes frame = dudi_test::tcpFrame(Endpoints(), 1, dudi_test::kPshAck, httpGet());
  struct timeval tv = {1000, 0};
  // The C API is called directly here, because the harness hands back copies and this test has to
  // read the library's own result after the release.
  ASSERT_EQ(qmdpi_worker_pdu_set(h.worker(), frame.data(), static_cast<int>(frame.size()), &tv,
                                 QMDPI_LINK_ETHERNET, QMDPI_DIR_UNKNOWN, 7),
            0);
  qmdpi_result* r = nullptr;
  ASSERT_EQ(qmdpi_worker_process(h.worker(), nullptr, &r), 0);
  ASSERT_NE(r, nullptr);
  // A copy made before the release, to compare the live result with afterwards.
  const Observed before = Harness::read(r);
  ASSERT_EQ(qmdpi_worker_flow_release(h.worker(), qmdpi_result_flow_get(r)), 0);
  // r is read again after its flow is gone. The flags, the id, the bundle and the path must all
  // answer as before, so a caller may release first and log later.
  EXPECT_EQ(*qmdpi_result_flags_get(r), before.flags);
  EXPECT_EQ(qmdpi_flow_id_get(qmdpi_result_flow_get(r)), before.flowId);
  EXPECT_EQ(qmdpi_flow_bundle_get(qmdpi_result_flow_get(r)), h.bundle());
  EXPECT_EQ(qmdpi_result_path_get(r)->qp_value[3], kHttp);
}

// A DNS flow is never final; one its caller releases all the same is named DNS again, with its
// attributes, from its next message.
TEST(FlowReleaseTest, ADnsFlowReleasedIsReadAgainFromItsNextMessage) {
  Harness h;
  Endpoints ep;
  ep.dport = 53;
  auto q1 = h.feed(dudi_test::udpFrame(ep, dudi_test::dnsQuery("a.test", 1)), 1000);
  ASSERT_EQ(q1.size(), 1u);
  EXPECT_FALSE(q1[0].flags & QMDPI_RFLAG_FINAL);
  // Release does not require a final flow, only one of the current results.
  ASSERT_EQ(qmdpi_worker_flow_release(h.worker(), q1[0].flow), 0);
  auto q2 = h.feed(dudi_test::udpFrame(ep, dudi_test::dnsQuery("b.test", 2)), 1001);
  ASSERT_EQ(q2.size(), 1u);
  EXPECT_TRUE(q2[0].flags & QMDPI_RFLAG_CREATED);
  EXPECT_EQ(q2[0].path.back(), kDns);
  // Attribute 581 carries the queried name. The loop looks through all of them, so their order
  // does not matter; finding b.test shows that the new flow was parsed and not just named by its
  // port.
  bool named = false;
  for (const auto& a : q2[0].attrs) named = named || (a.id == 581 && a.value == "b.test");
  EXPECT_TRUE(named);
}

TEST(WorkerTest, ProcessWithoutFrameAndOtherMisorderAreErrors) {
  Harness h;
  qmdpi_result* r = nullptr;
  // Processing needs a frame set first; without one it fails with -5.
  EXPECT_LT(qmdpi_worker_process(h.worker(), nullptr, &r), 0);
  EXPECT_EQ(qmdpi_error_get(), -5);
  // A null frame is refused even though a length is given, and the next call is refused for its
  // link type, 9. Neither leaves a frame behind to process.
  EXPECT_NE(qmdpi_worker_pdu_set(h.worker(), nullptr, 10, nullptr, 1, 2, 0), 0);
  Bytes f = dudi_test::tcpFrame(Endpoints(), 1, dudi_test::kPshAck, httpGet());
  EXPECT_NE(
      qmdpi_worker_pdu_set(h.worker(), f.data(), static_cast<int>(f.size()), nullptr, 9, 2, 0), 0);
  // A null time is accepted. The frame is kept in f, so its bytes stay alive until it has been
  // processed.
  ASSERT_EQ(
      qmdpi_worker_pdu_set(h.worker(), f.data(), static_cast<int>(f.size()), nullptr, 1, 2, 0), 0);
  EXPECT_EQ(qmdpi_worker_process(h.worker(), nullptr, &r), 0);
  EXPECT_NE(r, nullptr);
  // Running out of results is a success with a null result, not an error, so a caller's loop has
  // to test r as well as the return value.
  EXPECT_EQ(qmdpi_worker_process(h.worker(), nullptr, &r), 0);  // nothing more
  EXPECT_EQ(r, nullptr);
}

TEST(WorkerTest, NoActiveBundleRefusesFrames) {
  // A worker alone is not enough: with no bundle active the frame is refused already when it is
  // set, with -5.
  qmdpi_engine* e = qmdpi_engine_create("nb_workers=1;nb_flows=10;");
  qmdpi_worker* w = qmdpi_worker_create(e);
  Bytes f = dudi_test::tcpFrame(Endpoints(), 1, dudi_test::kPshAck, httpGet());
  EXPECT_EQ(qmdpi_worker_pdu_set(w, f.data(), static_cast<int>(f.size()), nullptr, 1, 2, 0), -5);
  qmdpi_worker_destroy(w);
  qmdpi_engine_destroy(e);
}

TEST(FaultTest, InjectedFailuresReachTheCaller) {
  // The arguments are the operation, how many of its next calls fail, and the code they return.
  // The fault has to be armed before the call it is meant for.
  qmdpi::testing::failNext(qmdpi::testing::Operation::kEngineCreate, 1, -2);
  EXPECT_EQ(qmdpi_engine_create("nb_workers=1;"), nullptr);
  EXPECT_EQ(qmdpi_error_get(), -2);
  EXPECT_STREQ(qmdpi_error_get_string(nullptr, -2), "out of memory");
  {
    // The harness activates its bundle while it is built and so uses up this one failure; the
    // explicit activation below then goes through.
    qmdpi::testing::failNext(qmdpi::testing::Operation::kBundleActivate, 1, -5);
    Harness h;
    EXPECT_EQ(qmdpi_bundle_activate(h.bundle()), 0);  // only the first call failed
    // Without a code the failures return -1. Two are armed, so the third feed of the same frame is
    // the first to succeed.
    qmdpi::testing::failNext(qmdpi::testing::Operation::kPduSet, 2);
    Bytes f = dudi_test::tcpFrame(Endpoints(), 1, dudi_test::kPshAck, httpGet());
    int rc = 0;
    h.feed(f, 1000, 0, 7, &rc);
    EXPECT_EQ(rc, -1);
    h.feed(f, 1000, 0, 7, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(h.feed(f, 1000, 0, 7, &rc).size(), 1u);
    EXPECT_EQ(rc, 0);
  }
  // Faults outlive the harness, so any left over would hit a later test.
  qmdpi::testing::clearFaults();
}

TEST(MisuseTest, DoubleReleaseAndLateUseAreCounted) {
  qmdpi::testing::setAbortOnMisuse(false);
  // Live handles and misuse are both noted first, since they are counted across the whole process.
  auto before = qmdpi::testing::liveHandles();
  uint64_t misuse = qmdpi::testing::misuseCount();
  qmdpi_engine* e = qmdpi_engine_create("nb_workers=1;nb_flows=10;");
  qmdpi_worker* w = qmdpi_worker_create(e);
  qmdpi_worker_destroy(w);
  // The second destroy of one worker is the first misuse, and setting a frame on it below is the
  // second. Each is counted once and must do no more than that.
  qmdpi_worker_destroy(w);
  Bytes f = dudi_test::tcpFrame(Endpoints(), 1, dudi_test::kPshAck, httpGet());
  EXPECT_NE(qmdpi_worker_pdu_set(w, f.data(), static_cast<int>(f.size()), nullptr, 1, 2, 0), 0);
  EXPECT_EQ(qmdpi::testing::misuseCount(), misuse + 2);
  qmdpi_engine_destroy(e);
  auto after = qmdpi::testing::liveHandles();
  // The counts must be back where they started: a second destroy that lowered the worker count
  // again would leave it below the earlier value.
  EXPECT_EQ(after.engines, before.engines);
  EXPECT_EQ(after.workers, before.workers);
}

}  // namespace
