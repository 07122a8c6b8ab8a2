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

std::vector<Bytes> readFrames(const std::string& file) {
  return dudi_test::readCapture(dudi_test::fixtureCapture(file));
}

// Offsets of an untagged IPv4/TCP frame's payload; 0 when it has none.
size_t payloadOffset(const Bytes& f) {
  if (f.size() < 54 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 6) return 0;
  size_t ip = 14, tcp = ip + (f[ip] & 0x0F) * 4u, pay = tcp + (f[tcp + 12] >> 4) * 4u;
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
