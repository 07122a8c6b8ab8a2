// TCP streams cut differently from the recording: the same bytes in smaller segments, with
// retransmissions and gaps, must yield the same attributes, each once.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "qmdpi_harness.h"
#include "support/frames.h"

namespace {

using dudi_test::Bytes;
using qmdpi_test::Harness;
using qmdpi_test::Observed;

std::vector<Bytes> readFrames(const std::string& file) {
  return dudi_test::readCapture(dudi_test::fixtureCapture(file));
}

// Offsets of an untagged IPv4/TCP frame's payload; 0 when it has none.
size_t payloadOffset(const Bytes& f) {
  if (f.size() < 54 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 6) return 0;
  size_t ip = 14, tcp = ip + size_t{4} * (f[ip] & 0x0F), pay = tcp + size_t{4} * (f[tcp + 12] >> 4);
  return pay < f.size() ? pay : 0;
}

// The frame's payload cut at `cuts` (offsets into the payload), as separate frames.
std::vector<Bytes> resegment(const Bytes& f, std::vector<size_t> cuts) {
  size_t pay = payloadOffset(f);
  size_t tcp = 14 + (f[14] & 0x0F) * 4u;
  uint32_t seq = (uint32_t{f[tcp + 4]} << 24) | (f[tcp + 5] << 16) | (f[tcp + 6] << 8) | f[tcp + 7];
  cuts.insert(cuts.begin(), 0);
  cuts.push_back(f.size() - pay);
  std::vector<Bytes> out;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    Bytes g(f.begin(), f.begin() + static_cast<long>(pay));
    g.insert(g.end(), f.begin() + static_cast<long>(pay + cuts[i]),
             f.begin() + static_cast<long>(pay + cuts[i + 1]));
    uint16_t total = static_cast<uint16_t>(g.size() - 14);
    g[16] = static_cast<uint8_t>(total >> 8);
    g[17] = static_cast<uint8_t>(total);
    uint32_t s = seq + static_cast<uint32_t>(cuts[i]);
    g[tcp + 4] = static_cast<uint8_t>(s >> 24);
    g[tcp + 5] = static_cast<uint8_t>(s >> 16);
    g[tcp + 6] = static_cast<uint8_t>(s >> 8);
    g[tcp + 7] = static_cast<uint8_t>(s);
    out.push_back(g);
  }
  return out;
}

// Feeds the capture with the first payload frame that starts with `prefix` replaced by the
// frames `edit` makes of it; returns every attribute delivered, in order.
template <typename Edit>
std::vector<qmdpi_test::AttrValue> feedEdited(const std::string& file, const Bytes& prefix,
                                              Edit edit, bool* edited) {
  Harness h;
  std::vector<qmdpi_test::AttrValue> attrs;
  *edited = false;
  long t = 1000;
  for (const Bytes& f : readFrames(file)) {
    std::vector<Bytes> frames = {f};
    size_t pay = payloadOffset(f);
    if (!*edited && pay != 0 && f.size() - pay >= prefix.size() &&
        std::equal(prefix.begin(), prefix.end(), f.begin() + static_cast<long>(pay))) {
      frames = edit(f);
      *edited = true;
    }
    for (const Bytes& g : frames) {
      for (const auto& o : h.feed(g, t++))
        attrs.insert(attrs.end(), o.attrs.begin(), o.attrs.end());
    }
  }
  return attrs;
}

std::vector<std::string> valuesOf(const std::vector<qmdpi_test::AttrValue>& attrs, int proto,
                                  int id) {
  std::vector<std::string> v;
  for (const auto& a : attrs) {
    if (a.proto == proto && a.id == id) v.push_back(a.value);
  }
  return v;
}

const Bytes kClientHello = {0x16, 0x03, 0x01};

TEST(ReassemblyTest, ClientHelloSplitAnywhereStillGivesItsServerName) {
  for (std::vector<size_t> cuts :
       std::vector<std::vector<size_t>>{{1}, {3}, {5}, {40}, {2, 9, 100}}) {
    bool edited;
    auto attrs = feedEdited(
        "tls13_nginx.pcap", kClientHello, [&](const Bytes& f) { return resegment(f, cuts); },
        &edited);
    ASSERT_TRUE(edited);
    EXPECT_EQ(valuesOf(attrs, 199, 10), std::vector<std::string>{"tls.alpha.test"})
        << "cut at " << cuts[0];
    EXPECT_EQ(valuesOf(attrs, 199, 26).size(), 1u);
  }
}

TEST(ReassemblyTest, RetransmittedAndOverlappingSegmentsDeliverOnce) {
  bool edited;
  auto attrs = feedEdited(
      "tls12_nginx.pcap", kClientHello,
      [](const Bytes& f) {
        std::vector<Bytes> parts = resegment(f, {20});
        std::vector<Bytes> overlap = resegment(f, {10});  // bytes 10.. again, overlapping
        return std::vector<Bytes>{parts[0], parts[0], overlap[1], parts[1], f};
      },
      &edited);
  ASSERT_TRUE(edited);
  EXPECT_EQ(valuesOf(attrs, 199, 10), std::vector<std::string>{"tls.alpha.test"});
  EXPECT_EQ(valuesOf(attrs, 199, 17).size(), 1u);
}

TEST(ReassemblyTest, DnsOverTcpLengthAndMessageInSeparateSegments) {
  bool edited;
  // dig's query on the TCP connection: 2-byte length then the message with id.
  auto attrs = feedEdited(
      "dns_udp_tcp.pcap", Bytes{0x00},
      [](const Bytes& f) {
        return resegment(f, {1, 2, 14});
      },
      &edited);
  ASSERT_TRUE(edited);
  auto names = valuesOf(attrs, 32, 581);
  // Ten queries and ten responses, each with its name, as without the cut.
  EXPECT_EQ(names.size(), 20u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "www.alpha.test"), 6);
}

TEST(ReassemblyTest, GapDropsTheMessageButNotTheFlow) {
  // Cut at 6 the opening is too short to tell TLS and is kept for detection; at 30 it is
  // recognised and the record waits in reassembly. Either way the rest never comes.
  for (size_t cut : {6, 30}) {
    bool edited;
    auto attrs = feedEdited(
        "tls12_nginx.pcap", kClientHello,
        [&](const Bytes& f) { return std::vector<Bytes>{resegment(f, {cut})[0]}; }, &edited);
    ASSERT_TRUE(edited);
    // The ServerHello still gives version and suite.
    EXPECT_EQ(valuesOf(attrs, 199, 26), std::vector<std::string>{std::string("\x03\x03", 2)})
        << cut;
    EXPECT_EQ(valuesOf(attrs, 199, 17).size(), 1u) << cut;
  }
}

}  // namespace

namespace {

uint64_t counter(const Harness& h, const char* name) {
  for (int i = 0; qmdpi_engine_counter_name(i) != nullptr; ++i) {
    if (std::string(qmdpi_engine_counter_name(i)) == name)
      return qmdpi_engine_counter_get(h.engine(), i);
  }
  ADD_FAILURE() << "no counter " << name;
  return 0;
}

// Every payload frame of a capture whose payload starts with `prefix` (the first of each
// direction) cut into `pieces` and sent in the order `order` gives.
struct ReorderCase {
  const char* what;
  const char* file;
  Bytes prefix;
  std::vector<size_t> cuts;
  std::vector<size_t> order;
  int proto;
  int attr;
  std::vector<std::string> values;  // of the whole capture: only one flow is edited
};

TEST(ReassemblyTest, OutOfOrderSegmentsAreDeliveredInOrder) {
  const std::string v12("\x03\x03", 2);
  const ReorderCase cases[] = {
      {"ClientHello, middle last",
       "tls13_nginx.pcap",
       kClientHello,
       {100, 200},
       {0, 2, 1},
       199,
       10,
       {"tls.alpha.test"}},
      {"ClientHello, backwards",
       "tls13_nginx.pcap",
       kClientHello,
       {50, 100, 150, 200},
       {4, 3, 2, 1, 0},
       199,
       10,
       {"tls.alpha.test"}},
      {"ClientHello, first last",
       "tls12_nginx.pcap",
       kClientHello,
       {7, 90},
       {1, 2, 0},
       199,
       10,
       {"tls.alpha.test"}},
      {"ServerHello, second first",
       "tls12_nginx.pcap",
       Bytes{0x16, 0x03, 0x03},
       {60},
       {1, 0},
       199,
       26,
       {v12}},
      {"SMB negotiate response",
       "smb2_smb3_samba.pcap",
       Bytes{0x00, 0x00, 0x00, 0xca},
       {30, 90},
       {2, 1, 0},
       185,
       608,
       {std::string("\x02\x00", 2), std::string("\x03\x00", 2)}},
  };
  for (const ReorderCase& c : cases) {
    SCOPED_TRACE(c.what);
    bool edited;
    auto attrs = feedEdited(
        c.file, c.prefix,
        [&](const Bytes& f) {
          std::vector<Bytes> parts = resegment(f, c.cuts), out;
          for (size_t i : c.order) out.push_back(parts[i]);
          return out;
        },
        &edited);
    ASSERT_TRUE(edited);
    EXPECT_EQ(valuesOf(attrs, c.proto, c.attr), c.values);
  }
}

// Payload frames of a TCP exchange between fixed hosts: client segments then a server segment.
Bytes segment(const dudi_test::Endpoints& ep, uint32_t seq, const Bytes& payload, uint32_t ack = 0,
              uint8_t flags = dudi_test::kPshAck) {
  Bytes f = dudi_test::tcpFrame(ep, seq, flags, payload);
  size_t tcp = 14 + 20;
  f[tcp + 8] = static_cast<uint8_t>(ack >> 24);
  f[tcp + 9] = static_cast<uint8_t>(ack >> 16);
  f[tcp + 10] = static_cast<uint8_t>(ack >> 8);
  f[tcp + 11] = static_cast<uint8_t>(ack);
  return f;
}

const Bytes kHttpGet = dudi_test::bytesOf("GET /index.html HTTP/1.1\r\nHost: a.test\r\n\r\n");

TEST(ReassemblyTest, HeldSegmentsWaitForTheHoleAndAreCounted) {
  Harness h;
  dudi_test::Endpoints ep;
  h.feed(dudi_test::tcpFrame(ep, 99, dudi_test::kSyn, {}));
  Bytes first(kHttpGet.begin(), kHttpGet.begin() + 10), rest(kHttpGet.begin() + 10, kHttpGet.end());
  auto held = h.feed(dudi_test::tcpFrame(ep, 110, dudi_test::kPshAck, rest));
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].path.size(), 3u) << "nothing is decided from bytes out of order";
  EXPECT_EQ(counter(h, "tcp_segments_held"), 1u);
  auto res = h.feed(dudi_test::tcpFrame(ep, 100, dudi_test::kPshAck, first));
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].path.back(), 67u);
  EXPECT_EQ(valuesOf(res[0].attrs, 67, 555), std::vector<std::string>{"GET"});
  EXPECT_EQ(counter(h, "tcp_gaps_skipped"), 0u);
}

TEST(ReassemblyTest, AHoleTheReceiverAcknowledgedIsSkipped) {
  struct Case {
    const char* what;
    bool ackFirst;  // the acknowledgement comes before the segment after the hole
  } cases[] = {{"ack after the held segment", false}, {"ack before it", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    dudi_test::Endpoints ep;
    h.feed(dudi_test::tcpFrame(ep, 99, dudi_test::kSyn, {}));
    // 20 bytes the capture never saw, then a whole request.
    Bytes ack = segment(ep.reversed(), 1, {}, 100 + 20 + static_cast<uint32_t>(kHttpGet.size()),
                        dudi_test::kAck);
    std::vector<Observed> res;
    if (c.ackFirst) h.feed(ack);
    res = h.feed(dudi_test::tcpFrame(ep, 120, dudi_test::kPshAck, kHttpGet));
    if (!c.ackFirst) res = h.feed(ack);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].path.back(), 67u);
    EXPECT_EQ(counter(h, "tcp_gaps_skipped"), 1u);
  }
}

TEST(ReassemblyTest, ADirectionHoldsABoundedAmountThenGivesTheHoleUp) {
  Harness h;
  dudi_test::Endpoints ep;
  h.feed(dudi_test::tcpFrame(ep, 99, dudi_test::kSyn, {}));
  // The first request never arrives; nine more follow it back to back.
  uint32_t seq = 100 + static_cast<uint32_t>(kHttpGet.size());
  std::vector<Observed> res;
  for (int i = 0; i < 9; ++i) {
    res = h.feed(dudi_test::tcpFrame(ep, seq, dudi_test::kPshAck, kHttpGet));
    seq += static_cast<uint32_t>(kHttpGet.size());
    ASSERT_EQ(res.size(), 1u);
    if (i < 8) {
      EXPECT_EQ(res[0].path.size(), 3u) << i;
    }
  }
  EXPECT_EQ(res[0].path.back(), 67u) << "the ninth segment gives the hole up";
  EXPECT_EQ(counter(h, "tcp_segments_held"), 8u);
  EXPECT_EQ(counter(h, "tcp_gaps_skipped"), 1u);
  EXPECT_EQ(qmdpi_engine_pool_get_used(h.engine(), 4), 0u);
}

TEST(ReassemblyTest, ASegmentLargerThanADirectionsShareGivesTheHoleUp) {
  Harness h;
  dudi_test::Endpoints ep;
  h.feed(dudi_test::tcpFrame(ep, 99, dudi_test::kSyn, {}));
  // A GSO-sized request after a hole: it cannot be held even alone.
  Bytes big = kHttpGet;
  big.resize(20000, 'a');
  auto res = h.feed(dudi_test::tcpFrame(ep, 150, dudi_test::kPshAck, big));
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].path.back(), 67u);
  EXPECT_EQ(counter(h, "tcp_segments_held"), 0u);
  EXPECT_EQ(counter(h, "tcp_gaps_skipped"), 1u);
}

TEST(ReassemblyTest, TheWorkersHoldPoolIsBoundedAndDropsAreCounted) {
  // 16 flows per worker: 16 reassembly buffers and 32 hold chunks.
  Harness h("nb_workers=1;nb_flows=16;");
  for (uint16_t flow = 0; flow < 5; ++flow) {
    dudi_test::Endpoints ep;
    ep.sport = static_cast<uint16_t>(41000 + flow);
    h.feed(dudi_test::tcpFrame(ep, 99, dudi_test::kSyn, {}));
    for (uint32_t i = 1; i <= 8; ++i) {
      h.feed(dudi_test::tcpFrame(ep, 100 + i * 1000, dudi_test::kPshAck, kHttpGet));
    }
  }
  EXPECT_EQ(counter(h, "tcp_segments_held"), 32u);
  EXPECT_EQ(counter(h, "tcp_segments_dropped"), 8u);
}

TEST(ReassemblyTest, FinReadsWhatIsHeld) {
  Harness h;
  dudi_test::Endpoints ep;
  h.feed(dudi_test::tcpFrame(ep, 99, dudi_test::kSyn, {}));
  h.feed(dudi_test::tcpFrame(ep, 130, dudi_test::kPshAck, kHttpGet));
  auto res = h.feed(dudi_test::tcpFrame(ep, 130 + static_cast<uint32_t>(kHttpGet.size()),
                                        dudi_test::kFinAck, {}));
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].path.back(), 67u);
}

// Each stream cut into 1-byte segments: the hello or negotiate still shows its attributes.
TEST(ReassemblyTest, OneByteSegmentsStillShowTheHello) {
  struct Case {
    const char* what;
    const char* file;
    Bytes prefix;
    int proto;
    int attr;
    std::vector<std::string> values;  // of the whole capture: only one flow is cut
  } cases[] = {
      {"TLS ClientHello", "tls13_nginx.pcap", kClientHello, 199, 10, {"tls.alpha.test"}},
      {"TLS ServerHello",
       "tls12_nginx.pcap",
       Bytes{0x16, 0x03, 0x03},
       199,
       17,
       {std::string("\x2F\xC0", 2)}},
      {"SMB2 negotiate request",
       "smb2_smb3_samba.pcap",
       Bytes{0x00, 0x00, 0x00},
       185,
       608,
       {std::string("\x02\x00", 2), std::string("\x03\x00", 2)}},
      {"SMB2 negotiate response",
       "smb2_smb3_samba.pcap",
       Bytes{0x00, 0x00, 0x00, 0xca},
       185,
       608,
       {std::string("\x02\x00", 2), std::string("\x03\x00", 2)}},
      {"SMB1 negotiate request",
       "smb1_samba.pcap",
       Bytes{0x00, 0x00, 0x00},
       185,
       608,
       {std::string("\x01\x00", 2)}},
      {"HTTP request",
       "http_nginx.pcap",
       dudi_test::bytesOf("GET "),
       67,
       555,
       {"GET", "HEAD", "POST"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool edited;
    auto attrs = feedEdited(
        c.file, c.prefix,
        [&](const Bytes& f) {
          std::vector<size_t> cuts;
          for (size_t i = 1; i < f.size() - payloadOffset(f); ++i) cuts.push_back(i);
          return resegment(f, cuts);
        },
        &edited);
    ASSERT_TRUE(edited);
    EXPECT_EQ(valuesOf(attrs, c.proto, c.attr), c.values);
  }
}

}  // namespace
