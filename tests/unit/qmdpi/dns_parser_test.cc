/*
 * Checks the DNS parser on messages built byte by byte, at three levels: decoding one name,
 * walking a whole message, and deciding whether a payload is DNS at all. Small helpers assemble
 * labels, names and a two-answer response, so a test can bend one detail and keep the rest valid.
 * Name decoding is driven by a table of limits and malformed input. Message parsing reports
 * through a sink that records what it is given, so both the values and their order can be
 * compared.
 */
#include "qmdpi/dns_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "qmdpi/bundle_table.h"
#include "support/frames.h"

namespace {

using dudi_test::Bytes;
using qmdpi::NameStatus;

// Writes the length byte and the text with no limit on the length, so that illegal labels can be
// built too: 64 characters give a length byte of 0x40, which the decoder must refuse.
Bytes label(const std::string& s) {
  Bytes b(s.size() + 1);
  b[0] = static_cast<uint8_t>(s.size());
  std::copy(s.begin(), s.end(), b.begin() + 1);
  return b;
}

// Ends the name with the zero root byte. For www, example, com that makes 4 + 8 + 4 + 1 = 17
// bytes.
Bytes labels(std::initializer_list<std::string> parts) {
  Bytes b;
  for (const std::string& p : parts) b = dudi_test::cat(b, label(p));
  b.push_back(0);
  return b;
}

// 12 filler bytes stand for the header, so offsets look like those of a real message.
Bytes msg(const Bytes& body) { return dudi_test::cat(Bytes(12, 0xAA), body); }

// text and endOffset are compared for names that decode; refused cases carry an empty string and 0
// as fillers.
struct NameCase {
  const char* what;
  Bytes message;
  uint32_t offset;
  NameStatus status;
  std::string text;
  // Where the message goes on after the name at its original place: behind the first pointer, not
  // behind the pointer's target.
  uint32_t endOffset;
};

// Builds pointers that each lead to the one before, down to the root name. The first stands at 13
// and points to 12, the second at 15 points to 13. Decoding has to start at the last pointer, at
// size - 2, to follow all the hops.
Bytes pointerChain(int hops) {
  Bytes b = msg({0x00});  // root name at 12
  for (int i = 0; i < hops; ++i) {
    uint32_t target = static_cast<uint32_t>(b.size() == 13 ? 12 : b.size() - 2);
    // The two top bits mark a pointer; the remaining 14 bits hold the offset.
    b.push_back(static_cast<uint8_t>(0xC0 | (target >> 8)));
    b.push_back(static_cast<uint8_t>(target));
  }
  return b;
}

std::vector<NameCase> nameCases() {
  // Lengths picked to hit the limits exactly. Three labels of 63 take 192 bytes; adding l61 and
  // the root byte gives 192 + 62 + 1 = 255, the longest name allowed, and l62 gives 256.
  std::string l63(63, 'a'), l62(62, 'b'), l61(61, 'c'), l64(64, 'd');
  Bytes www = labels({"www", "example", "com"});
  // The www label fills offsets 12 to 15, so a pointer to 16 lands on example and the name reads
  // mail.example.com.
  Bytes withPointer = dudi_test::cat(msg(www), Bytes{0x04, 'm', 'a', 'i', 'l', 0xC0, 16});
  Bytes chain16 = pointerChain(16);
  Bytes chain17 = pointerChain(17);
  Bytes longViaPointer = msg(labels({l63, l63, l63}));  // 193 bytes at 12
  // The name starting here takes 63 bytes of its own and 193 through the pointer, 256 together, so
  // it is too long only if the length is counted across the pointer.
  longViaPointer = dudi_test::cat(longViaPointer, label(l62));
  longViaPointer.push_back(0xC0);
  longViaPointer.push_back(12);
  // A pointer must lead to an earlier offset, so one to itself is refused like a forward one,
  // which rules out loops. Dots, backslashes and control bytes inside a label come out as a
  // backslash and three decimal digits, so a dot in a label (\046) differs from a separator.
  return {
      {"plain name", msg(www), 12, NameStatus::kOk, "www.example.com", 12 + 17},
      {"root", msg({0x00}), 12, NameStatus::kOk, ".", 13},
      {"backward pointer", withPointer, 29, NameStatus::kOk, "mail.example.com", 29 + 7},
      {"pointer to itself", msg({0xC0, 12}), 12, NameStatus::kForwardPointer, "", 0},
      {"forward pointer", msg({0xC0, 20, 0, 0, 0, 0, 0, 0, 0x00}), 12, NameStatus::kForwardPointer,
       "", 0},
      {"pointers pointing at each other", msg({0xC0, 14, 0xC0, 12}), 12,
       NameStatus::kForwardPointer, "", 0},
      {"16 hops allowed", chain16, static_cast<uint32_t>(chain16.size() - 2), NameStatus::kOk, ".",
       static_cast<uint32_t>(chain16.size())},
      {"17 hops refused", chain17, static_cast<uint32_t>(chain17.size() - 2),
       NameStatus::kTooManyHops, "", 0},
      {"label of 64 bytes", msg(labels({l64})), 12, NameStatus::kLabelTooLong, "", 0},
      {"extended label type 0x40", msg({0x41, 'x', 0x00}), 12, NameStatus::kLabelTooLong, "", 0},
      {"255 bytes on the wire", msg(labels({l63, l63, l63, l61})), 12, NameStatus::kOk,
       l63 + "." + l63 + "." + l63 + "." + l61, 12 + 255},
      {"256 bytes on the wire", msg(labels({l63, l63, l63, l62})), 12, NameStatus::kNameTooLong, "",
       0},
      {"too long through a pointer", longViaPointer, 12 + 193, NameStatus::kNameTooLong, "", 0},
      {"label runs past the end", msg({0x05, 'a', 'b'}), 12, NameStatus::kTruncated, "", 0},
      {"no terminator", msg({0x01, 'a'}), 12, NameStatus::kTruncated, "", 0},
      {"pointer cut in half", msg({0xC0}), 12, NameStatus::kTruncated, "", 0},
      {"offset past the end", msg({0x00}), 40, NameStatus::kTruncated, "", 0},
      {"odd bytes escaped", msg({0x04, 'a', '.', 0x01, '\\', 0x00}), 12, NameStatus::kOk,
       "a\\046\\001\\092", 18},
  };
}

TEST(DnsNameTest, DecodesOrRefusesEachCase) {
  for (const NameCase& c : nameCases()) {
    qmdpi::DnsName name;
    NameStatus st = qmdpi::decodeDnsName(c.message.data(), static_cast<uint32_t>(c.message.size()),
                                         c.offset, &name);
    EXPECT_EQ(st, c.status) << c.what;
    // Skips the details if either side is not kOk, so a wrong status is reported once, without
    // follow-on failures.
    if (st == NameStatus::kOk && c.status == NameStatus::kOk) {
      EXPECT_EQ(std::string(name.text, name.textLen), c.text) << c.what;
      EXPECT_EQ(name.endOffset, c.endOffset) << c.what;
    }
  }
}

// The label holds 'a' and 0xC0, which is legal and decodes. Code that scans for a zero or pointer
// byte without counting label lengths would take the 0xC0 for a pointer. The same object is then
// reused, so the flag must also be set back for a clean name.
TEST(DnsNameTest, LabelBytesThatFoolAByteWalkMarkTheNameNotPlain) {
  Bytes m = msg({0x02, 'a', 0xC0, 0x00});
  qmdpi::DnsName name;
  ASSERT_EQ(qmdpi::decodeDnsName(m.data(), static_cast<uint32_t>(m.size()), 12, &name),
            NameStatus::kOk);
  EXPECT_FALSE(name.plain);
  Bytes ok = msg(labels({"host"}));
  ASSERT_EQ(qmdpi::decodeDnsName(ok.data(), static_cast<uint32_t>(ok.size()), 12, &name),
            NameStatus::kOk);
  EXPECT_TRUE(name.plain);
}

// Copies each value, so it can be read after parsing has ended. ids and values grow together: the
// same index means the same attribute.
class RecordingSink : public qmdpi::AttrSink {
 public:
  // Asks for everything, so the parser has no reason to leave an attribute out.
  bool wants(uint16_t, uint16_t) const override { return true; }
  void emit(uint16_t proto, uint16_t attr, const void* v, uint32_t len) override {
    EXPECT_EQ(proto, qmdpi::kProtoDns);
    ids.push_back(attr);
    values.emplace_back(static_cast<const char*>(v), len);
  }
  std::vector<uint16_t> ids;
  std::vector<std::string> values;
};

// Response for www.example.com: CNAME edge.example.com, then A 192.0.2.7.
Bytes cnameResponse(const Bytes& firstOwner = {0xC0, 12}) {
  Bytes m = dudi_test::dnsQuery("www.example.com", 0xBEEF);
  // 0x81 0x80 marks a response without an error, with recursion desired and available.
  m[2] = 0x81;
  m[3] = 0x80;
  m[7] = 2;  // two answers
  Bytes cname = firstOwner;
  dudi_test::put16(cname, 5);
  dudi_test::put16(cname, 1);
  dudi_test::put32(cname, 300);
  // Offset 16 is the example label of the question, so the target reads edge.example.com in seven
  // bytes.
  Bytes target = {0x04, 'e', 'd', 'g', 'e', 0xC0, 16};
  dudi_test::put16(cname, static_cast<uint16_t>(target.size()));
  cname = dudi_test::cat(cname, target);
  // Type, class, TTL and data length take 10 bytes after the owner name, so this is where the
  // CNAME's target begins. It has to be computed while m is still just the question, and it
  // follows the length of firstOwner.
  uint16_t edgeOffset = static_cast<uint16_t>(m.size() + firstOwner.size() + 10);
  m = dudi_test::cat(m, cname);
  Bytes a = {static_cast<uint8_t>(0xC0 | (edgeOffset >> 8)), static_cast<uint8_t>(edgeOffset)};
  dudi_test::put16(a, 1);
  dudi_test::put16(a, 1);
  dudi_test::put32(a, 60);
  dudi_test::put16(a, 4);
  a = dudi_test::cat(a, {192, 0, 2, 7});
  return dudi_test::cat(m, a);
}

TEST(DnsMessageTest, DeliversHeaderNameThenEachAnswerInOrder) {
  Bytes m = cnameResponse();
  RecordingSink sink;
  ASSERT_TRUE(qmdpi::parseDnsMessage(m.data(), static_cast<uint32_t>(m.size()), &sink));
  std::vector<uint16_t> expected = {91, 580, 581, 90, 14, 17, 9, 90, 14, 17};
  ASSERT_EQ(sink.ids, expected);
  EXPECT_EQ(sink.values[0], std::string(reinterpret_cast<const char*>(m.data()), 12));
  EXPECT_EQ(sink.values[2], "www.example.com");
  // The raw record starts at its owner name: the pointer C0 0C, then type 00 05 in wire order. The
  // separate type and TTL attributes are native integers, hence the memcpy below.
  EXPECT_EQ(sink.values[3].substr(0, 4), std::string("\xC0\x0C\x00\x05", 4));
  uint16_t type;
  uint32_t ttl;
  std::memcpy(&type, sink.values[4].data(), 2);
  std::memcpy(&ttl, sink.values[5].data(), 4);
  EXPECT_EQ(type, 5);
  EXPECT_EQ(ttl, 300u);
  EXPECT_EQ(sink.values[6], "edge.example.com");
  // 2 bytes of owner, 10 of fixed fields and 4 of address make 16, so the address starts at 12.
  EXPECT_EQ(sink.values[7].size(), 16u);
  EXPECT_EQ(sink.values[7].substr(12), std::string("\xC0\x00\x02\x07", 4));
}

TEST(DnsMessageTest, MessageCutShortDeliversOnlyCompleteAnswers) {
  Bytes m = cnameResponse();
  RecordingSink sink;
  // Without its last byte the A record is incomplete and is dropped whole, while the CNAME before
  // it is still delivered and the call succeeds. Eleven bytes cannot hold the 12-byte header, so
  // that call fails and delivers nothing.
  ASSERT_TRUE(qmdpi::parseDnsMessage(m.data(), static_cast<uint32_t>(m.size() - 1), &sink));
  EXPECT_EQ(sink.ids, (std::vector<uint16_t>{91, 580, 581, 90, 14, 17, 9}));
  RecordingSink none;
  EXPECT_FALSE(qmdpi::parseDnsMessage(m.data(), 11, &none));
  EXPECT_TRUE(none.ids.empty());
}

TEST(DnsMessageTest, AnswerWhoseOwnerNameHidesAPointerByteIsSkipped) {
  // Owner "a<0xC0>" would make a byte-walking consumer stop inside the label.
  Bytes m = cnameResponse({0x02, 'a', 0xC0, 0x00});
  RecordingSink sink;
  ASSERT_TRUE(qmdpi::parseDnsMessage(m.data(), static_cast<uint32_t>(m.size()), &sink));
  // The three ids after the question belong to the A record. The parser must still step over the
  // CNAME by its length, and the A record's own name, a pointer into that CNAME, still decodes.
  EXPECT_EQ(sink.ids, (std::vector<uint16_t>{91, 580, 581, 90, 14, 17}));
}

struct LooksCase {
  const char* what;
  Bytes message;
  bool portHint;
  bool expected;
};

// The port hint excuses trailing bytes but not a wrong question count or class. Those refusals are
// tested with the hint on, the more lenient setting.
TEST(DnsSignatureTest, AcceptsDnsAndRefusesLookalikes) {
  Bytes query = dudi_test::dnsQuery("host.alpha.test");
  Bytes trailing = dudi_test::cat(query, {1, 2, 3});
  Bytes twoQuestions = query;
  // Byte 5 is the low byte of the question count, and the last byte of the query is the low byte
  // of its class.
  twoQuestions[5] = 2;
  Bytes badClass = query;
  badClass.back() = 9;
  Bytes http = dudi_test::bytesOf("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::vector<LooksCase> cases = {
      {"query", query, false, true},
      {"response with answers", cnameResponse(), false, true},
      {"trailing bytes off the DNS port", trailing, false, false},
      {"trailing bytes on the DNS port", trailing, true, true},
      {"two questions", twoQuestions, true, false},
      {"class 9", badClass, true, false},
      {"HTTP text", http, true, false},
      {"header only", Bytes(12, 0), true, false},
  };
  for (const LooksCase& c : cases) {
    EXPECT_EQ(
        qmdpi::looksLikeDns(c.message.data(), static_cast<uint32_t>(c.message.size()), c.portHint),
        c.expected)
        << c.what;
  }
}

}  // namespace
