// Signatures of the protocols that the recordings do not carry, and the SMB and SNMP version
// fields, each with lookalikes that must not match.
#include "qmdpi/app_detectors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qmdpi_harness.h"
#include "support/frames.h"

namespace {

using dudi_test::Bytes;
using dudi_test::Endpoints;

// The size of a bare NTP header. 0x23 is 00 100 011 in binary: leap indicator 0, version 4, mode 3
// (client).
Bytes ntpClient() {
  Bytes b(48, 0);
  b[0] = 0x23;  // version 4, mode 3
  return b;
}

// A BOOTP request (op 1) for Ethernet (type 1, address length 6). The magic cookie sits at offset
// 236, right after the fixed header; the 60 bytes behind it stay zero, so there is no message type
// option and the match must rest on header and cookie.
Bytes dhcpDiscover() {
  Bytes b(300, 0);
  b[0] = 1;
  b[1] = 1;
  b[2] = 6;
  b[236] = 0x63;
  b[237] = 0x82;
  b[238] = 0x53;
  b[239] = 0x63;
  return b;
}

// 0xC3 sets the long-header and fixed bits with packet type Initial; the next four bytes are
// version 1, then come an 8-byte destination connection id and an empty source id. Padding to 1200
// gives the minimum size of a client's Initial datagram. The rest is zeros, so no readable
// handshake helps the match.
Bytes quicInitial() {
  Bytes b = {0xC3, 0x00, 0x00, 0x00, 0x01, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0};
  b.resize(1200, 0);
  return b;
}

// Type 0x0001 (Binding request), length 0, the magic cookie 0x2112A442 and a 12-byte transaction
// id of sevens: exactly the 20-byte header with no attributes.
Bytes stunBinding() {
  Bytes b = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  b.resize(20, 7);
  return b;
}

// Message type 1, a 3-byte transaction id, then one complete option: code 8 (elapsed time), length
// 2, value 0. The option's length ends exactly at the datagram's end.
Bytes dhcp6Solicit() {
  Bytes b = {1, 0x10, 0x20, 0x30, 0x00, 0x08, 0x00, 0x02, 0x00, 0x00};
  return b;
}

struct AppCase {
  const char* what;
  bool udp;
  // Sends the payload with the endpoints reversed, so that serverPort becomes the source port.
  bool fromServer;
  uint16_t serverPort;
  Bytes payload;
  uint32_t app;  // 0: not recognised from this packet
};

// Each row is one payload on a new flow. Payloads holding NUL bytes are built with an explicit
// length, as the literal would otherwise end at the first NUL. The PostgreSQL startup is 19 bytes:
// length field 4, protocol version 4, "user" and "dudi" with terminators 5 each, and a closing
// zero, which agrees with its length field 0x13.
TEST(AppSignatureTest, RecognisesEachProtocolFromItsFirstPayload) {
  // SMTP, IMAP and POP3 greetings name nothing yet: the session may still turn into TLS
  // (starttls_test.cc).
  std::vector<AppCase> cases = {
      {"SMTP greeting", false, true, 25, dudi_test::bytesOf("220 mx.example.org ESMTP Postfix\r\n"),
       0},
      {"submission greeting", false, true, 587, dudi_test::bytesOf("220 mx.example.org ESMTP\r\n"),
       0},
      {"FTP greeting naming FTP", false, true, 2121,
       dudi_test::bytesOf("220 ProFTPD Server ready\r\n"), 45},
      {"undecided 220 greeting", false, true, 9000, dudi_test::bytesOf("220 welcome\r\n"), 0},
      {"IMAP greeting", false, true, 143,
       dudi_test::bytesOf("* OK [CAPABILITY IMAP4rev1] ready\r\n"), 0},
      {"IMAP pre-authenticated greeting", false, true, 143,
       dudi_test::bytesOf("* PREAUTH [CAPABILITY IMAP4rev1] ready\r\n"), 100},
      {"POP3 greeting", false, true, 110, dudi_test::bytesOf("+OK POP3 server ready\r\n"), 0},
      {"PostgreSQL startup", false, false, 5432,
       dudi_test::bytesOf(std::string("\0\0\0\x13\0\x03\0\0user\0dudi\0\0", 19)), 5402},
      {"SSH banner", false, true, 22, dudi_test::bytesOf("SSH-2.0-OpenSSH_9.2p1\r\n"), 596},
      // Not an SSH version the own signature knows, but nDPI takes any "SSH-" banner.
      {"SSH-like text", false, true, 22, dudi_test::bytesOf("SSH-3.0-x\r\n"), 596},
      {"BitTorrent handshake", false, false, 6881,
       dudi_test::cat(
           {19}, dudi_test::bytesOf(std::string("BitTorrent protocol") + std::string(8, '\0'))),
       37},
      {"RTSP request", false, false, 554,
       dudi_test::bytesOf("DESCRIBE rtsp://cam/ RTSP/1.0\r\nCSeq: 1\r\n\r\n"), 174},
      {"SIP over UDP", true, false, 5060,
       dudi_test::bytesOf("INVITE sip:bob@example.org SIP/2.0\r\nVia: x\r\n\r\n"), 176},
      {"HTTP with an unknown method", false, false, 80,
       dudi_test::bytesOf("FETCH / HTTP/1.1\r\n\r\n"), 0},
      {"HTTP response", false, true, 8080, dudi_test::bytesOf("HTTP/1.1 200 OK\r\n\r\n"), 67},
      {"NTP on port 123", true, false, 123, ntpClient(), 3920},
      {"NTP shape off port 123", true, false, 4000, ntpClient(), 0},
      {"DHCP", true, false, 67, dhcpDiscover(), 3955},
      {"DHCP without magic cookie", true, false, 67, Bytes(300, 1), 0},
      {"DHCPv6", true, false, 547, dhcp6Solicit(), 4074},
      {"QUIC v1 initial", true, false, 443, quicInitial(), 2372},
      {"QUIC with an unknown version", true, false, 443,
       [] {
         Bytes b = quicInitial();
         // Byte 4 is the low byte of the version, so version 1 becomes 9 while the rest of the
         // header stays valid.
         b[4] = 9;
         return b;
       }(),
       0},
      {"STUN binding", true, false, 3478, stunBinding(), 182},
  };
  for (const AppCase& c : cases) {
    // A new harness per row keeps flow state from carrying over: many rows share the same client
    // endpoints.
    qmdpi_test::Harness h;
    Endpoints client;
    client.dport = c.serverPort;
    Endpoints ep = c.fromServer ? client.reversed() : client;
    Bytes frame = c.udp ? dudi_test::udpFrame(ep, c.payload)
                        : dudi_test::tcpFrame(ep, 1, dudi_test::kPshAck, c.payload);
    auto res = h.feed(frame);
    ASSERT_EQ(res.size(), 1u) << c.what;
    // The application id is the fourth path element, after the three for the layers below it. A
    // path of any other length counts as not recognised.
    uint32_t got = res[0].path.size() == 4 ? res[0].path[3] : 0;
    EXPECT_EQ(got, c.app) << c.what;
    // FTP keeps delivering commands and an HTTP response waits for its request's method.
    bool final = c.app != 0 && c.app != 45 && c.app != 67;
    // Checked in both directions: an unrecognised flow must not be closed either, since a later
    // packet may still name it.
    EXPECT_EQ((res[0].flags & QMDPI_RFLAG_FINAL) != 0, final) << c.what;
  }
}

// "220" opens both FTP and SMTP sessions, so the server's greeting leaves the flow undecided and
// the client's first verb has to settle it: USER gives 45, MAIL FROM gives 208. Port 9000 is the
// usual port of neither.
TEST(AppSignatureTest, UndecidedGreetingIsSettledByTheClientsCommand) {
  struct Case {
    const char* command;
    uint32_t app;
  } cases[] = {{"USER anonymous\r\n", 45}, {"MAIL FROM:<a@example.org>\r\n", 208}};
  for (const Case& c : cases) {
    qmdpi_test::Harness h;
    Endpoints client;
    client.dport = 9000;
    h.feed(dudi_test::tcpFrame(client.reversed(), 1, dudi_test::kPshAck,
                               dudi_test::bytesOf("220 welcome\r\n")));
    auto res =
        h.feed(dudi_test::tcpFrame(client, 1, dudi_test::kPshAck, dudi_test::bytesOf(c.command)));
    ASSERT_EQ(res.size(), 1u);
    ASSERT_EQ(res[0].path.size(), 4u) << c.command;
    EXPECT_EQ(res[0].path[3], c.app) << c.command;
  }
}

// The client's segment holds two complete lines and the start of a third, "STOR b", which has no
// line end. One result must carry one attribute per complete line, in the order sent.
TEST(AppSignatureTest, FtpDeliversEveryCommandLineOfASegment) {
  qmdpi_test::Harness h;
  Endpoints client;
  client.dport = 21;
  h.feed(dudi_test::tcpFrame(client.reversed(), 1, dudi_test::kPshAck,
                             dudi_test::bytesOf("220 (vsFTPd 3.0.3)\r\n")));
  auto res = h.feed(dudi_test::tcpFrame(client, 1, dudi_test::kPshAck,
                                        dudi_test::bytesOf("TYPE I\r\nretr a.txt\r\nSTOR b")));
  ASSERT_EQ(res.size(), 1u);
  std::vector<std::string> verbs;
  for (const auto& a : res[0].attrs) {
    // Other attributes in the result are passed over; only attribute 555 of protocol 45 carries
    // the verb.
    if (a.proto == 45 && a.id == 555) verbs.push_back(a.value);
  }
  // The verb as sent (case kept); the line cut at the segment's end is not read.
  EXPECT_EQ(verbs, (std::vector<std::string>{"TYPE", "retr"}));
}

TEST(AppSignatureTest, RequestLineLongerThanTheSegmentStillGivesTheMethod) {
  qmdpi_test::Harness h;
  Endpoints client;
  // 11 + 1400 = 1411 bytes with no second space, no HTTP version and no line end, so the method
  // has to be accepted from the start of the line alone.
  Bytes get = dudi_test::bytesOf("GET /track?" + std::string(1400, 'q'));
  auto res = h.feed(dudi_test::tcpFrame(client, 1, dudi_test::kPshAck, get));
  ASSERT_EQ(res.size(), 1u);
  ASSERT_EQ(res[0].path.size(), 4u);
  EXPECT_EQ(res[0].path[3], 67u);
  ASSERT_FALSE(res[0].attrs.empty());
  EXPECT_EQ(res[0].attrs.back().value, "GET");
}

// Covers the parsing rules first on httpHost directly, then the delivery through a flow. The
// header name matches in any case but must be followed by the colon, blanks and tabs around the
// value are trimmed, and a bare LF ends a line too. An empty value, a header after the blank line
// and a line cut off by the segment all count as no host.
TEST(AppSignatureTest, HostHeaderOfTheRequest) {
  struct Case {
    const char* request;
    const char* host;  // null: none
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: www.example.org\r\n\r\n", "www.example.org"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\nhOsT:\t a.test:8080 \r\n\r\n", "a.test:8080"},
      {"GET / HTTP/1.0\nHost: bare-lf.test\n\n", "bare-lf.test"},
      {"GET / HTTP/1.1\r\nHostname: no.test\r\n\r\n", nullptr},
      {"GET / HTTP/1.1\r\nHost:   \r\n\r\n", nullptr},
      {"POST / HTTP/1.1\r\nA: b\r\n\r\nHost: in.body.test\r\n", nullptr},
      {"GET / HTTP/1.1\r\nHost: cut.at.the.segm", nullptr},
  };
  for (const Case& c : cases) {
    Bytes b = dudi_test::bytesOf(c.request);
    const uint8_t* host = nullptr;
    uint32_t hostLen = 0;
    bool found = qmdpi::httpHost(b.data(), static_cast<uint32_t>(b.size()), &host, &hostLen);
    EXPECT_EQ(found, c.host != nullptr) << c.request;
    // The second test keeps a null expected value out of the comparison when the expectation above
    // has already failed.
    if (found && c.host != nullptr) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(host), hostLen), c.host) << c.request;
    }
  }
  // Delivered with the method, by a flow's first request.
  qmdpi_test::Harness h;
  Endpoints client;
  // The second row is reused because its mixed-case name and padded value show that the trimmed
  // form is what gets delivered.
  auto res = h.feed(
      dudi_test::tcpFrame(client, 1, dudi_test::kPshAck, dudi_test::bytesOf(cases[1].request)));
  ASSERT_EQ(res.size(), 1u);
  std::vector<std::string> hosts;
  for (const auto& a : res[0].attrs) {
    if (a.proto == 67 && a.id == 612) hosts.push_back(a.value);
  }
  // Compared as a whole list, so a host delivered twice fails as well.
  EXPECT_EQ(hosts, std::vector<std::string>{"a.test:8080"});
}

// A client's hard reset (V2) and the server's, which acknowledges it; `hmac` bytes of
// tls-auth (HMAC, packet id, time) after each session id.
Bytes ovpnClientReset(uint8_t sid, size_t hmac) {
  // The opcode takes the upper five bits and the key id the lower three: 7 << 3 = 0x38 is the
  // client's hard reset V2 with key id 0.
  Bytes b = {0x38};
  // Appends eight copies of sid as the session id. Without tls-auth the packet is then 1 + 8 + 5 =
  // 14 bytes, with SHA-1 tls-auth 42.
  b.resize(1 + 8, sid);
  b.resize(b.size() + hmac, 0x5A);
  Bytes rest = {0, 0, 0, 0, 0};  // no acknowledgements, packet id 0
  return dudi_test::cat(b, rest);
}
Bytes ovpnServerReset(uint8_t sid, uint8_t acked, size_t hmac) {
  // Opcode 8, the server's hard reset V2, with key id 0: 8 << 3 = 0x40.
  Bytes b = {0x40};
  b.resize(1 + 8, sid);
  b.resize(b.size() + hmac, 0xA5);
  Bytes acks = {1, 0, 0, 0, 0};  // one acknowledgement: packet id 0
  b = dudi_test::cat(b, acks);
  // Present only because the acknowledgement count is 1. It repeats the client's session id, which
  // is what ties the two resets together; with the packet id behind it the plain packet is 26
  // bytes.
  b.resize(b.size() + 8, acked);  // the acknowledged session
  Bytes pid = {0, 0, 0, 0};
  return dudi_test::cat(b, pid);
}

// Recognition needs both resets: the server's must acknowledge the session id 0x11 that the client
// chose. 0x22 is the server's own id and plays no part in the match. The tls-auth sizes are the
// digest (20 or 64 bytes) plus 8 for packet id and time.
TEST(AppSignatureTest, OpenvpnSessionOpening) {
  constexpr uint32_t kOpenvpn = 6159;
  struct Case {
    const char* what;
    bool udp;
    size_t hmac;
    uint8_t acked;  // the session the server's reset names
    uint32_t app;
  } cases[] = {
      {"UDP, no tls-auth", true, 0, 0x11, kOpenvpn},
      {"UDP, tls-auth with SHA-1", true, 20 + 8, 0x11, kOpenvpn},
      {"UDP, tls-auth with SHA-512", true, 64 + 8, 0x11, kOpenvpn},
      {"TCP, no tls-auth", false, 0, 0x11, kOpenvpn},
      {"server names another session", true, 0, 0x12, 0},
  };
  for (const Case& c : cases) {
    qmdpi_test::Harness h;
    Endpoints client;
    client.dport = 1194;
    // Over TCP each OpenVPN packet is preceded by its length in two bytes, high byte first: a
    // 14-byte reset is framed as 00 0E and the packet.
    auto frame = [&](const Endpoints& ep, Bytes payload) {
      if (c.udp) return dudi_test::udpFrame(ep, payload);
      Bytes framed = {static_cast<uint8_t>(payload.size() >> 8),
                      static_cast<uint8_t>(payload.size())};
      return dudi_test::tcpFrame(ep, 1, dudi_test::kPshAck, dudi_test::cat(framed, payload));
    };
    auto r1 = h.feed(frame(client, ovpnClientReset(0x11, c.hmac)));
    ASSERT_EQ(r1.size(), 1u) << c.what;
    EXPECT_EQ(r1[0].path.size(), 3u) << c.what;  // one reset alone names nothing
    auto r2 = h.feed(frame(client.reversed(), ovpnServerReset(0x22, c.acked, c.hmac)));
    ASSERT_EQ(r2.size(), 1u) << c.what;
    uint32_t got = r2[0].path.size() == 4 ? r2[0].path[3] : 0;
    EXPECT_EQ(got, c.app) << c.what;
  }
  // A server's reset that no client reset came before names nothing.
  qmdpi_test::Harness h;
  Endpoints client;
  client.dport = 1194;
  // The same server reset that completes a session above, but on a flow where no client has
  // spoken, so the acknowledged id has nothing to match.
  auto r = h.feed(dudi_test::udpFrame(client.reversed(), ovpnServerReset(0x22, 0x11, 0)));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].path.size(), 3u);
}

// The default status is given here only; the definition further down must not repeat it.
Bytes smb2NegotiateResponse(uint16_t dialect, uint32_t status = 0);

// Port 139: a NetBIOS session request and its positive response come before SMB.
TEST(AppSignatureTest, NetbiosSessionThenSmbNegotiate) {
  qmdpi_test::Harness h;
  Endpoints client;
  client.dport = 139;
  // Session request header: type 0x81 and length 68, which is two encoded names of 34 bytes. The
  // fifth byte, 0x20, is already the first name's length.
  Bytes request = {0x81, 0, 0, 68, 0x20};
  request.resize(4 + 34, 'A');
  request.push_back(0x20);
  request.resize(4 + 68, 'B');
  // Each name is a length byte, 32 letters and a zero, so the terminators fall at 4 + 33 = 37 and
  // 4 + 67 = 71, overwriting the last fill letter of each.
  request[4 + 33] = 0;
  request[4 + 67] = 0;
  auto r1 = h.feed(dudi_test::tcpFrame(client, 1, dudi_test::kPshAck, request));
  ASSERT_EQ(r1[0].path.size(), 4u);
  EXPECT_EQ(r1[0].path[3], 185u);
  // The positive response is a bare 4-byte header. It moves the server's sequence number from 1 to
  // 5, which the next segment uses.
  h.feed(dudi_test::tcpFrame(client.reversed(), 1, dudi_test::kPshAck, {0x82, 0, 0, 0}));
  Bytes negotiate = smb2NegotiateResponse(0x0302);
  // Session message header in front of the SMB message. The length fits its last byte, as the
  // message is only 72 bytes.
  Bytes nbss = {0x00, 0, 0, static_cast<uint8_t>(negotiate.size())};
  auto r2 = h.feed(dudi_test::tcpFrame(client.reversed(), 5, dudi_test::kPshAck,
                                       dudi_test::cat(nbss, negotiate)));
  ASSERT_EQ(r2.size(), 1u);
  ASSERT_EQ(r2[0].attrs.size(), 1u);
  // Built with an explicit length because the second byte is NUL. Dialect 0x0302 is delivered as
  // version 3.
  EXPECT_EQ(r2[0].attrs[0].value, std::string("\x03\x00", 2));
  EXPECT_TRUE(r2[0].flags & QMDPI_RFLAG_FINAL);
}

// A 64-byte SMB2 header and the first 8 bytes of the negotiate response body, just far enough to
// hold the dialect. The command field at offset 12 stays 0, which is NEGOTIATE.
Bytes smb2NegotiateResponse(uint16_t dialect, uint32_t status) {
  Bytes b(64 + 8, 0);
  b[0] = 0xFE;
  b[1] = 'S';
  b[2] = 'M';
  b[3] = 'B';
  b[4] = 64;
  // Only the lowest and highest status bytes are written: 0xC0000022 gives 0x22 at offset 8 and
  // 0xC0 at 11, with the two between left zero. A status using the middle bytes would be lost.
  b[8] = static_cast<uint8_t>(status);
  b[11] = static_cast<uint8_t>(status >> 24);
  b[16] = 1;  // server to client
  b[64] = 65;
  // Little-endian, 4 bytes into the body: 0x0302 is stored as 02 at 68 and 03 at 69.
  b[68] = static_cast<uint8_t>(dialect);
  b[69] = static_cast<uint8_t>(dialect >> 8);
  return b;
}

// The dialect's high byte matches the version in the ordinary rows. 0x02FF is the wildcard
// revision: still a negotiate response, but it settles no version, hence 0. With an error status
// even a valid dialect is ignored and the message is not taken as a negotiate response.
TEST(SmbVersionTest, DialectRevisionGivesTheVersion) {
  struct Case {
    uint16_t dialect;
    uint32_t status;
    bool response;
    int version;
  } cases[] = {
      {0x0202, 0, true, 2},           {0x0210, 0, true, 2}, {0x0300, 0, true, 3},
      {0x0302, 0, true, 3},           {0x0311, 0, true, 3}, {0x02FF, 0, true, 0},
      {0x0311, 0xC0000022, false, 0},
  };
  for (const Case& c : cases) {
    Bytes m = smb2NegotiateResponse(c.dialect, c.status);
    qmdpi::SmbInfo info = qmdpi::parseSmb(m.data(), static_cast<uint32_t>(m.size()));
    EXPECT_TRUE(info.isSmb);
    EXPECT_EQ(info.negotiateResponse, c.response) << std::hex << c.dialect;
    EXPECT_EQ(info.version, c.version) << std::hex << c.dialect;
  }
  Bytes request = smb2NegotiateResponse(0x0311);
  // Clears the server-to-client flag, so otherwise identical bytes must be read as a request.
  request[16] = 0;
  EXPECT_FALSE(
      qmdpi::parseSmb(request.data(), static_cast<uint32_t>(request.size())).negotiateResponse);
}

// The expected values are the numbers on the wire, so v2c is 1 and v3 is 3, while -1 means not
// SNMP. The bad messages are made by changing single bytes of good ones, so each row fails for one
// reason.
TEST(SnmpVersionTest, BerFieldsAreCheckedAgainstTheMessage) {
  // The sequence length 0x1A = 26 plus its 2 header bytes is the full 28. Inside are the version
  // (3 bytes), the community "public" (8) and a get PDU (2 + 13).
  Bytes v2c = {0x30, 0x1A, 0x02, 0x01, 0x01, 0x04, 0x06, 'p',  'u',  'b',  'l',  'i',  'c',  0xA0,
               0x0D, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x02, 0x30, 0x00};
  Bytes v3 = {0x30, 0x08, 0x02, 0x01, 0x03, 0x30, 0x03, 0x02, 0x01, 0x00};
  // 0x81 says that one length byte follows; the message is otherwise the v3 one above.
  Bytes longForm = {0x30, 0x81, 0x08, 0x02, 0x01, 0x03, 0x30, 0x03, 0x02, 0x01, 0x00};
  Bytes version2 = v3;
  version2[4] = 2;
  Bytes overlong = v2c;
  // Claims 127 content bytes where 26 follow.
  overlong[1] = 0x7F;
  Bytes shortCommunity = v2c;
  // Byte 6 is the community's length: 64 claimed, with 21 bytes left in the message.
  shortCommunity[6] = 0x40;
  // The lengths all agree, but the message ends right after the one-letter community.
  Bytes noPdu = {0x30, 0x06, 0x02, 0x01, 0x00, 0x04, 0x01, 'x'};
  struct Case {
    const char* what;
    Bytes msg;
    int version;
  } cases[] = {
      {"v2c get", v2c, 1},
      {"v3", v3, 3},
      {"long length form", longForm, 3},
      {"version 2 is not SNMP", version2, -1},
      {"sequence longer than the datagram", overlong, -1},
      {"community past the end", shortCommunity, -1},
      {"no PDU", noPdu, -1},
      {"empty", {}, -1},
  };
  for (const Case& c : cases) {
    // For the empty row the data pointer may be null, so the length has to be checked before any
    // byte is read.
    EXPECT_EQ(qmdpi::snmpVersion(c.msg.data(), static_cast<uint32_t>(c.msg.size())), c.version)
        << c.what;
  }
}

}  // namespace

namespace {

// A NetBIOS name query for WORKGROUP<1D>: the name in first-level encoding, type NB, class IN.
Bytes nbnsQuery(uint16_t type = 0x20) {
  // Twelve header bytes with one question, then 32, the length of the encoded name. That name
  // therefore starts at offset 13.
  Bytes b = {0x81, 0x23, 0x01, 0x10, 0, 1, 0, 0, 0, 0, 0, 0, 32};
  std::string name = "WORKGROUP";
  // Padded with blanks to 15 and closed by the suffix byte, the name is 16 bytes and encodes to 32
  // letters.
  name.resize(15, ' ');
  name.push_back('\x1d');
  for (unsigned char c : name) {
    // Each half of a byte becomes a letter from A to P: 'W' is 0x57 and gives "FH", a blank gives
    // "CA", the suffix 0x1D gives "BN". The loop variable is unsigned so that the shift cannot
    // bring in sign bits.
    b.push_back(static_cast<uint8_t>('A' + (c >> 4)));
    b.push_back(static_cast<uint8_t>('A' + (c & 0x0F)));
  }
  b.push_back(0);
  dudi_test::put16(b, type);
  dudi_test::put16(b, 1);
  return b;
}

}  // namespace

// Payloads that elsewhere would name another protocol, or exhaust the attempts, must leave a flow
// on ports 53, 5353 and 5355 open and unnamed until a real lookup arrives.
TEST(AppSignatureTest, OnTheDnsPortsOnlyDnsIsNamedAndTheFlowIsNeverGivenUp) {
  Bytes sip = dudi_test::bytesOf("INVITE sip:bob@example.org SIP/2.0\r\nVia: x\r\n\r\n");
  struct Case {
    const char* what;
    uint16_t port;
    std::vector<Bytes> first;  // datagrams before the lookup
  } cases[] = {
      {"QUIC-like first", 53, {quicInitial()}},
      {"STUN-like first", 5353, {stunBinding()}},
      {"SIP first", 5355, {sip}},
      {"twelve junk datagrams", 53, std::vector<Bytes>(12, Bytes(40, 0xEE))},
      {"a short datagram", 53, {Bytes{1, 2, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qmdpi_test::Harness h;
    Endpoints client;
    client.dport = c.port;
    // Checked after every datagram, not just the last, so that giving up part way through the
    // twelve junk ones is caught too.
    for (const Bytes& d : c.first) {
      auto res = h.feed(dudi_test::udpFrame(client, d));
      ASSERT_EQ(res.size(), 1u);
      EXPECT_EQ(res[0].path.size(), 3u) << "no application, and not given up";
      EXPECT_EQ(res[0].flags & (QMDPI_RFLAG_CLASSIFIED | QMDPI_RFLAG_FINAL), 0);
    }
    auto res = h.feed(dudi_test::udpFrame(client, dudi_test::dnsQuery("www.alpha.test")));
    ASSERT_EQ(res.size(), 1u);
    // DNS, and on the mDNS and LLMNR ports what it is used for after it.
    const std::vector<uint32_t> apps(res[0].path.begin() + 3, res[0].path.end());
    const std::vector<uint32_t> want = c.port == 5353   ? std::vector<uint32_t>{32, 6008}
                                       : c.port == 5355 ? std::vector<uint32_t>{32, 6154}
                                                        : std::vector<uint32_t>{32};
    EXPECT_EQ(apps, want);
    EXPECT_EQ(qmdpi_test::attrValues({res[0].path, 0, res[0].attrs, 1}, 32, 581),
              std::vector<std::string>{"www.alpha.test"});
    // Junk after the first lookup is passed over, lookups after it are read.
    EXPECT_TRUE(h.feed(dudi_test::udpFrame(client, Bytes(40, 0xEE)))[0].attrs.empty());
    auto next = h.feed(dudi_test::udpFrame(client, dudi_test::dnsQuery("host.alpha.test", 7)));
    // The second lookup is still read although DNS was named and junk came in between, which shows
    // that the flow was not closed.
    EXPECT_EQ(qmdpi_test::attrValues({next[0].path, 0, next[0].attrs, 1}, 32, 581),
              std::vector<std::string>{"host.alpha.test"});
  }
}

// On port 137 both protocols share the DNS message layout, so the encoded name decides: letters A
// to P only means NetBIOS (5400), anything else well formed is DNS (32). Off port 137 even a
// proper NetBIOS name counts as DNS.
TEST(AppSignatureTest, NetbiosNameServiceIsNotDns) {
  Bytes badName = nbnsQuery();
  // Offset 20 lies within the encoded name, which starts at 13. 'Z' is no valid half-byte letter
  // but is fine in a DNS label.
  badName[20] = 'Z';
  Bytes response = nbnsQuery();
  // Sets the response bit in the flags. The name and the bytes after it are still those of the
  // query; only the header counts change below.
  response[2] = 0x85;
  response[5] = 0;  // no question, one answer
  response[7] = 1;
  struct Case {
    const char* what;
    uint16_t port;
    Bytes payload;
    uint32_t app;
  } cases[] = {
      {"name query on 137", 137, nbnsQuery(), 5400},
      {"node status query on 137", 137, nbnsQuery(0x21), 5400},
      {"answer without question", 137, response, 5400},
      {"name outside A to P", 137, badName, 32},  // still a well-formed DNS message
      {"DNS query to 137", 137, dudi_test::dnsQuery("www.alpha.test"), 32},
      {"name query off 137", 5000, nbnsQuery(), 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qmdpi_test::Harness h;
    Endpoints client;
    if (c.port == 137) client.sport = 137;  // Windows sends from the service port too
    client.dport = c.port;
    auto res = h.feed(dudi_test::udpFrame(client, c.payload));
    ASSERT_EQ(res.size(), 1u);
    ASSERT_EQ(res[0].path.size(), 4u);
    EXPECT_EQ(res[0].path[3], c.app);
    // The final flag is checked for the NetBIOS rows only; nothing is asserted about it for those
    // named DNS.
    if (c.app == 5400) {
      EXPECT_TRUE(res[0].flags & QMDPI_RFLAG_FINAL);
    }
  }
}
