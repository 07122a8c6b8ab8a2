// TLS hellos in the forms the recordings do not show (TLS 1.3 drafts, SSLv2-format hellos) and
// TLS streams picked up without their hellos, with lookalikes that must not match.
#include "qmdpi/tls_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qmdpi_harness.h"
#include "support/frames.h"
#include "tls_builder.h"

namespace {

using dudi_test::Bytes;
using dudi_test::Endpoints;
using dudi_test::put16;
using qmdpi_test::Harness;
using qmdpi_test::tls::extension;
using qmdpi_test::tls::handshake;
using qmdpi_test::tls::record;
using qmdpi_test::tls::serverHello;
using qmdpi_test::tls::withLength;

// A ServerHello of TLS 1.3 drafts before 22: version, random, suite, extensions.
Bytes draftServerHello(uint16_t version, uint16_t suite) {
  // With no session id length after the random, the suite starts at body offset 34. A parser that
  // expected the length there would take the suite's high byte, 0x13, for a session id of 19
  // bytes.
  Bytes b;
  put16(b, version);
  b.insert(b.end(), 32, 0x5A);
  put16(b, suite);
  b = dudi_test::cat(b, withLength(extension(51, Bytes(36, 0x22))));  // key share
  return record(22, 0x0301, handshake(2, b));
}

using qmdpi_test::tls::supportedVersion;

// Low byte first: 0xC02F becomes 2F C0, the reverse of the order on the wire. The casts are needed
// because braces refuse a narrowing from int to char.
std::string le(uint16_t v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

TEST(TlsParserTest, ServerHelloVersionAndSuite) {
  // Draft numbers sit in the low byte of 0x7fxx, so 0x7f17 is draft 23 and 0x7f12 draft 18. All
  // the draft forms are expected to be reported as 0x0304.
  struct Case {
    const char* what;
    Bytes hello;
    uint16_t version;  // as reported
    uint16_t suite;
  } cases[] = {
      {"TLS 1.2", serverHello(0x0303, 0xC02F, {}), 0x0303, 0xC02F},
      {"TLS 1.3", serverHello(0x0303, 0x1302, supportedVersion(0x0304)), 0x0304, 0x1302},
      {"TLS 1.3 draft 23 in supported_versions",
       serverHello(0x0303, 0x1301, supportedVersion(0x7f17)), 0x0304, 0x1301},
      {"Facebook draft in supported_versions",
       serverHello(0x0303, 0x1303, supportedVersion(0xfb1a)), 0x0304, 0x1303},
      {"TLS 1.3 draft 18 without session id", draftServerHello(0x7f12, 0x1301), 0x0304, 0x1301},
      {"TLS 1.3 draft 21 without session id", draftServerHello(0x7f15, 0x1303), 0x0304, 0x1303},
      {"empty session id", serverHello(0x0301, 0x002F, {}, 0), 0x0301, 0x002F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each hello is parsed twice: first by the record parser alone, then as part of a flow, so a
    // failure shows which of the two layers is wrong.
    qmdpi::ClientHelloInfo ch;
    qmdpi::ServerHelloInfo sh;
    ASSERT_EQ(
        qmdpi::parseTlsRecord(c.hello.data(), static_cast<uint32_t>(c.hello.size()), &ch, &sh),
        qmdpi::TlsRecordKind::kServerHello);
    // The parser keeps the version as it was sent, and negotiatedVersion turns it into the
    // reported one, for example 0x7f15 into 0x0304, while 0x0303 without an extension stays as it
    // is.
    EXPECT_EQ(qmdpi::negotiatedVersion(sh.version), c.version);
    EXPECT_EQ(sh.cipherSuite, c.suite);

    // The same over a connection on a port of no meaning.
    Harness h;
    Endpoints ep;
    ep.dport = 8443;
    // The client sends just three bytes, less than a 5-byte record header, so the version and the
    // suite can only come from the server's hello.
    h.feed(dudi_test::tcpFrame(ep, 1, dudi_test::kPshAck, Bytes{0x16, 0x03, 0x01}));
    auto res = h.feed(dudi_test::tcpFrame(ep.reversed(), 1, dudi_test::kPshAck, c.hello));
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].path.back(), 199u);
    // Attribute 26 of protocol 199 carries the version and attribute 17 the suite. Comparing with
    // a one-element vector also catches a value delivered twice.
    EXPECT_EQ(qmdpi_test::attrValues({res[0].path, 0, res[0].attrs, 1}, 199, 26),
              std::vector<std::string>{le(c.version)});
    EXPECT_EQ(qmdpi_test::attrValues({res[0].path, 0, res[0].attrs, 1}, 199, 17),
              std::vector<std::string>{le(c.suite)});
    EXPECT_TRUE(res[0].flags & QMDPI_RFLAG_FINAL);
  }
}

// SSLv2-format CLIENT-HELLO: 2-byte header, type 1, version, lengths, 3-byte cipher kinds.
Bytes sslv2ClientHello(uint16_t version, const std::vector<uint32_t>& kinds, uint16_t sid = 0,
                       uint16_t challenge = 16) {
  Bytes body = {1};
  put16(body, version);
  // This length counts bytes, not kinds: three kinds give 9.
  put16(body, static_cast<uint16_t>(kinds.size() * 3));
  put16(body, sid);
  put16(body, challenge);
  for (uint32_t k : kinds) {
    // A kind is 24 bits, high byte first: 0x010080 goes out as 01 00 80, and a TLS suite such as
    // 0x0039 as 00 00 39.
    body.push_back(static_cast<uint8_t>(k >> 16));
    put16(body, static_cast<uint16_t>(k));
  }
  // One run of filler serves as both session id and challenge; only the two lengths above divide
  // it.
  body.insert(body.end(), sid + challenge, 0x33);
  // The top bit marks the 2-byte header and the other 15 bits count the bytes after it. One kind
  // with the default lengths makes 9 + 3 + 16 = 28 bytes, so the header is 80 1C.
  Bytes r = {static_cast<uint8_t>(0x80 | (body.size() >> 8)), static_cast<uint8_t>(body.size())};
  return dudi_test::cat(r, body);
}

TEST(TlsParserTest, Sslv2FormatClientHello) {
  // Kinds whose first byte is not zero are SSLv2's own and are left out of the expected suites.
  // The strings are built with an explicit length because their zero bytes would otherwise end
  // them.
  struct Case {
    const char* what;
    Bytes hello;
    bool isHello;
    std::string suites;  // the TLS suites offered, 2 bytes each
  } cases[] = {
      {"TLS 1.0 client, mixed kinds", sslv2ClientHello(0x0301, {0x000039, 0x010080, 0x00002F}),
       true, std::string("\x00\x39\x00\x2F", 4)},
      {"SSL 3.0 client with session id", sslv2ClientHello(0x0300, {0x000004}, 16, 32), true,
       std::string("\x00\x04", 2)},
      {"SSLv2 only kinds", sslv2ClientHello(0x0002, {0x010080, 0x020080}), true, ""},
      {"length off by one",
       [] {
         Bytes b = sslv2ClientHello(0x0301, {0x00002F});
         // The header now announces 29 bytes where 28 follow.
         ++b[1];
         return b;
       }(),
       false, ""},
      {"cipher length not a multiple of 3",
       [] {
         Bytes b = sslv2ClientHello(0x0301, {0x00002F});
         // Byte 6 is the low byte of the cipher length, after the header (2), the type (1), the
         // version (2) and the high byte.
         b[6] = 4;
         return b;
       }(),
       false, ""},
      {"version 4.0", sslv2ClientHello(0x0400, {0x00002F}), false, ""},
      {"short challenge", sslv2ClientHello(0x0301, {0x00002F}, 0, 8), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    Endpoints ep;
    ep.dport = 4433;
    auto res = h.feed(dudi_test::tcpFrame(ep, 1, dudi_test::kPshAck, c.hello));
    ASSERT_EQ(res.size(), 1u);
    // A refused hello leaves the path at three layers: the flow exists but has no application yet.
    if (!c.isHello) {
      EXPECT_EQ(res[0].path.size(), 3u);
      continue;
    }
    ASSERT_EQ(res[0].path.size(), 4u);
    EXPECT_EQ(res[0].path[3], 199u);
    // Attribute 30 holds the offered suites in one value. When there are none the attribute is
    // absent, not empty.
    auto suites = qmdpi_test::attrValues({res[0].path, 0, res[0].attrs, 1}, 199, 30);
    EXPECT_EQ(suites,
              c.suites.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.suites});
    // The server answers in today's form.
    auto sh = h.feed(
        dudi_test::tcpFrame(ep.reversed(), 1, dudi_test::kPshAck, serverHello(0x0301, 0x002F, {})));
    ASSERT_EQ(sh.size(), 1u);
    EXPECT_EQ(qmdpi_test::attrValues({sh[0].path, 0, sh[0].attrs, 1}, 199, 17),
              std::vector<std::string>{le(0x002F)});
  }
}

TEST(TlsParserTest, Sslv2ServerHelloGivesTheVersionOnly) {
  // Type 4 is SERVER-HELLO, followed by the session-id-hit flag (0) and the certificate type (1).
  Bytes body = {4, 0, 1};
  put16(body, 0x0002);
  put16(body, 4);   // certificate
  put16(body, 3);   // cipher kinds
  put16(body, 16);  // connection id
  // Four certificate bytes, then the one cipher kind 01 00 80, matching the lengths 4 and 3 above.
  body.insert(body.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x00, 0x80});
  body.insert(body.end(), 16, 0x44);
  Bytes hello = dudi_test::cat(
      Bytes{static_cast<uint8_t>(0x80 | (body.size() >> 8)), static_cast<uint8_t>(body.size())},
      body);
  Harness h;
  Endpoints ep;
  ep.dport = 4433;
  h.feed(dudi_test::tcpFrame(ep, 1, dudi_test::kPshAck, sslv2ClientHello(0x0002, {0x010080})));
  auto res = h.feed(dudi_test::tcpFrame(ep.reversed(), 1, dudi_test::kPshAck, hello));
  ASSERT_EQ(res.size(), 1u);
  qmdpi_test::FlowSummary s{res[0].path, 0, res[0].attrs, 1};
  EXPECT_EQ(qmdpi_test::attrValues(s, 199, 26), std::vector<std::string>{le(0x0002)});
  // An SSLv2 server lists the kinds it accepts and leaves the choice to the client, so its hello
  // names no chosen suite to report.
  EXPECT_TRUE(qmdpi_test::attrValues(s, 199, 17).empty());
  EXPECT_TRUE(res[0].flags & QMDPI_RFLAG_FINAL);
}

TEST(TlsParserTest, RecordsWithoutHellosAreNamedTls) {
  Bytes appData = record(23, 0x0303, Bytes(300, 0x9C));
  Bytes alert = record(21, 0x0303, Bytes(26, 0x01));
  Bytes ccs = record(20, 0x0303, Bytes{1});
  Bytes finished = record(22, 0x0303, Bytes(40, 0x77));  // encrypted: no hello inside
  // The port decides between two names for the same bytes: 68 on 443, 199 elsewhere. The refused
  // cases show that one plausible record header is not enough when the bytes after it disagree.
  struct Case {
    const char* what;
    uint16_t port;
    Bytes payload;
    uint32_t app;  // 0: not TLS
  } cases[] = {
      {"application data", 8443, appData, 199},
      {"application data on 443", 443, appData, 68},
      {"two records", 993, dudi_test::cat(appData, alert), 199},
      {"CCS then encrypted handshake", 5061, dudi_test::cat(ccs, finished), 199},
      {"record longer than the segment", 8443,
       dudi_test::cat(record(23, 0x0303, Bytes(16000, 1)), {}), 199},
      {"second header of another version", 8443,
       dudi_test::cat(appData, record(23, 0x0301, Bytes(10, 1))), 0},
      {"garbage after the record", 8443, dudi_test::cat(appData, Bytes(10, 0x41)), 0},
      {"SSL 3.0 records", 8443, record(23, 0x0300, Bytes(50, 1)), 0},
      {"CCS with a long body", 8443, record(20, 0x0303, Bytes(5, 1)), 0},
      {"length past the limit", 8443,
       [] {
         // Length 0x5000 is 20480, above the 18432 bytes TLS 1.2 allows an encrypted record.
         Bytes b = {23, 3, 3, 0x50, 0x00};
         b.resize(100, 1);
         return b;
       }(),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    Endpoints ep;
    ep.dport = c.port;
    // No SYN comes first, so the flow starts in the middle of a connection.
    auto res = h.feed(dudi_test::tcpFrame(ep, 1000, dudi_test::kPshAck, c.payload));
    ASSERT_EQ(res.size(), 1u);
    if (c.app == 0) {
      EXPECT_EQ(res[0].path.size(), 3u);
      continue;
    }
    ASSERT_EQ(res[0].path.size(), 4u);
    EXPECT_EQ(res[0].path[3], c.app);
    // No hello will come in such a stream: nothing more to learn.
    EXPECT_TRUE(res[0].flags & QMDPI_RFLAG_FINAL);
    EXPECT_TRUE(res[0].flags & QMDPI_RFLAG_DETECTED);
  }
}

TEST(TlsParserTest, AClientHelloWithoutAnswerIsFinalWhenTheConnectionCloses) {
  Harness h;
  Endpoints ep;
  ep.dport = 443;
  // The content is 80 zero bytes, so the flow gets its name from the record and handshake headers.
  Bytes hello = record(22, 0x0301, handshake(1, Bytes(80, 0)));
  auto first = h.feed(dudi_test::tcpFrame(ep, 1, dudi_test::kPshAck, hello));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].path.back(), 68u);
  EXPECT_FALSE(first[0].flags & QMDPI_RFLAG_FINAL);
  // The FIN follows the hello in sequence: 5 + 4 + 80 = 89 bytes from 1, so it carries 90.
  h.feed(dudi_test::tcpFrame(ep, 1 + static_cast<uint32_t>(hello.size()), dudi_test::kFinAck, {}));
  // The server's FIN closes the second direction, and the flow's last result comes with this
  // frame.
  auto last = h.feed(dudi_test::tcpFrame(ep.reversed(), 1, dudi_test::kFinAck, {}));
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(last[0].flags & QMDPI_RFLAG_FINAL);
  EXPECT_TRUE(last[0].flags & QMDPI_RFLAG_OFFLOADED);
}

}  // namespace
