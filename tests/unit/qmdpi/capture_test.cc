// The library on recordings of real servers and clients (tests/fixtures/captures, recorded by
// the `record` script beside them): each flow's application and the attribute values the
// client and server were configured with.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "qmdpi/bundle_table.h"
#include "qmdpi_harness.h"

namespace {

using qmdpi_test::AttrValue;
using qmdpi_test::FlowSummary;
using qmdpi_test::Harness;

constexpr int kQuic = 2372;
constexpr int kDns = 32, kFtp = 45, kHttp = 67, kHttps = 68, kSmb = 185, kSnmp = 190, kSsl = 199,
              kSsh = 596, kFtpData = 6175, kIp = 81, kIp6 = 82, kTcp = 205, kUdp = 216;

// Copies the value's bytes in the machine's own order, so an expected integer matches only if the
// library delivers a native integer and not the wire bytes. On a little-endian host u16(0x0304) is
// 04 03.
std::string u16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// Keeps the bytes in the order written, for values that are compared as they stand on the wire.
// The size is passed explicitly, so zero bytes inside an address do not end the string.
std::string raw(std::initializer_list<uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.begin()), b.size());
}

// What one flow must show. The table in cases() fills this by position, so a new member belongs at
// the end, with a default, or the existing rows change meaning.
struct FlowExpect {
  uint32_t l3;
  uint32_t l4;
  uint32_t app;
  uint16_t flags;                  // must all be set in some result of the flow
  std::vector<AttrValue> attrs;    // each must be delivered
  std::vector<std::string> rdata;  // each must end one delivered answer record
  // Zero means a path of four entries with the application last. A nonzero value means five
  // entries: it must stand at index 3 and the application after it.
  uint32_t base = 0;               // the clear-text protocol a TLS connection started as
};

// One recording and its expected flows. The flow count is compared exactly, so a flow that carries
// nothing of interest still needs a row.
struct CaptureCase {
  const char* file;
  std::vector<FlowExpect> flows;  // in order of the flows' first packets
  int refused = 0;                // frames qmdpi_worker_pdu_set refuses
};

// The least asked of a flow: it was named. Flags are checked as a subset, so a flow that also
// reports the final flags passes with this value.
constexpr uint16_t kClassified = QMDPI_RFLAG_CLASSIFIED | QMDPI_RFLAG_DETECTED;
// Asks in addition for the final and offloaded flags. They may arrive in different results,
// because the test looks at the union over the flow.
constexpr uint16_t kDone = kClassified | QMDPI_RFLAG_FINAL | QMDPI_RFLAG_OFFLOADED;

// Builds an IPv4 DNS flow that must deliver the query name, plus whatever the caller adds. With no
// extras only the path, the flags and the name are checked, as for the missing.alpha.test flows.
FlowExpect dnsFlow(uint32_t l4, const std::string& name, std::vector<AttrValue> more = {},
                   std::vector<std::string> rdata = {}) {
  FlowExpect f{kIp, l4, kDns, kClassified, {{kDns, 581, name}}, std::move(rdata)};
  f.attrs.insert(f.attrs.end(), more.begin(), more.end());
  return f;
}

std::vector<CaptureCase> cases() {
  std::vector<AttrValue> wwwChain = {{kDns, 9, "edge.alpha.test"},
                                     {kDns, 9, "cdn.beta.test"},
                                     {kDns, 14, u16(5)},
                                     {kDns, 17, u32(120)},
                                     {kDns, 17, u32(90)}};
  // The leading 4 is the low byte of the record's data length, so a match covers the length as
  // well as the address: 04 C0 00 02 0A for 192.0.2.10.
  std::vector<std::string> wwwA = {raw({4, 192, 0, 2, 10}), raw({4, 192, 0, 2, 11})};
  // Same scheme for IPv6: 16 is the data length, followed by the sixteen bytes of 2001:db8::10.
  std::vector<std::string> wwwAAAA = {
      raw({16, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10})};
  std::vector<std::string> hostA = {raw({4, 192, 0, 2, 1})};
  std::vector<std::string> hostAAAA = {
      raw({16, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01})};
  // Type 1 is an A record and type 28, in the next list, an AAAA record; both have a TTL of 300
  // seconds.
  std::vector<AttrValue> host300 = {{kDns, 14, u16(1)}, {kDns, 17, u32(300)}};
  std::vector<AttrValue> host300v6 = {{kDns, 14, u16(28)}, {kDns, 17, u32(300)}};
  // One TTL entry is enough for three records, since a match anywhere in the flow counts. The
  // three addresses are told apart by multiA.
  std::vector<AttrValue> multi = {{kDns, 17, u32(600)}};
  std::vector<std::string> multiA = {raw({4, 192, 0, 2, 21}), raw({4, 192, 0, 2, 22}),
                                     raw({4, 192, 0, 2, 23})};
  // The part shared by the FTP control connections: both login verbs must be delivered as separate
  // values of attribute 555. Only kClassified is asked, not the final flags.
  FlowExpect ftpControl{kIp, kTcp, kFtp, kClassified, {{kFtp, 555, "USER"}, {kFtp, 555, "PASS"}},
                        {}};
  // Named from the control connection's PASV or EPSV reply, whatever it carries (nDPI knew only
  // a directory listing, never a file's text).
  FlowExpect ftpData{kIp, kTcp, kFtpData, kDone, {{1, 1, "expected"}}, {}};
  // Works on a copy, so a verb added for one flow does not leak into the next. ftpWith("LIST")
  // expects USER, PASS and LIST.
  auto ftpWith = [&](const char* verb) {
    FlowExpect f = ftpControl;
    f.attrs.push_back({kFtp, 555, verb});
    return f;
  };
  // A TLS flow that must end as HTTPS and not as plain kSsl, while its attributes are still
  // reported under kSsl. Version and suite are the negotiated ones: tls(0x0304, 0x1302) stands for
  // TLS 1.3 with suite 0x1302.
  auto tls = [](uint16_t version, uint16_t suite) {
    return FlowExpect{
        kIp,
        kTcp,
        kHttps,
        kDone,
        {{kSsl, 10, "tls.alpha.test"}, {kSsl, 26, u16(version)}, {kSsl, 17, u16(suite)}},
        {}};
  };
  // A QUIC flow takes its application from kQuic but its handshake attributes from kSsl, since the
  // ClientHello inside QUIC is a TLS one.
  auto quic = [](const std::string& sni) {
    FlowExpect f{kIp, kUdp, kQuic, kDone, {}, {}};
    // An empty name leaves the attribute list empty, so such a flow is checked for path and flags
    // alone. The last two flows of quic_versions.pcap use this.
    if (!sni.empty()) {
      f.attrs.push_back({kSsl, 10, sni});
      // The offered cipher suites are compared as one string in wire order, hence raw and not u16:
      // u16(0x1301) would give 01 13 on a little-endian host.
      f.attrs.push_back({kSsl, 30, raw({0x13, 0x01, 0x13, 0x02, 0x13, 0x03})});
    }
    return f;
  };
  // Rows read file, flows, refused frames; a flow reads l3, l4, app, flags, attrs, rdata, base.
  // For tunnels l3 is the innermost IP version, so tunnel_4in6.pcap expects kIp. The first flow of
  // ftp_auth_tls.pcap has kFtp as base, so its path must be 3, kIp, kTcp, kFtp, kSsl. Empty attrs,
  // as in the SSH row, leave path and flags as the whole check.
  return {
      {"dns_udp_tcp.pcap",
       {dnsFlow(kUdp, "www.alpha.test", wwwChain, wwwA),
        dnsFlow(kUdp, "www.alpha.test", wwwChain, wwwAAAA),
        dnsFlow(kUdp, "host.alpha.test", host300, hostA),
        dnsFlow(kUdp, "host.alpha.test", host300v6, hostAAAA),
        dnsFlow(kUdp, "multi.alpha.test", multi, multiA), dnsFlow(kUdp, "multi.alpha.test"),
        dnsFlow(kUdp, "missing.alpha.test"), dnsFlow(kTcp, "www.alpha.test", wwwChain, wwwA),
        dnsFlow(kTcp, "host.alpha.test", host300v6, hostAAAA),
        dnsFlow(kTcp, "missing.alpha.test")}},
      {"dns_port5300.pcap",
       {dnsFlow(kUdp, "host.alpha.test", host300, hostA),
        dnsFlow(kTcp, "www.alpha.test", wwwChain, wwwA)}},
      {"http_nginx.pcap",
       {{kIp, kTcp, kHttp, kDone, {{kHttp, 555, "GET"}, {kHttp, 612, "www.alpha.test"}}, {}},
        {kIp, kTcp, kHttp, kDone, {{kHttp, 555, "HEAD"}, {kHttp, 612, "www.alpha.test"}}, {}},
        {kIp, kTcp, kHttp, kDone, {{kHttp, 555, "POST"}, {kHttp, 612, "www.alpha.test"}}, {}}}},
      {"tls12_nginx.pcap", {tls(0x0303, 0xC02F)}},
      {"tls13_nginx.pcap", {tls(0x0304, 0x1302)}},
      {"ftp_vsftpd.pcap",
       {ftpWith("LIST"), ftpData, ftpWith("RETR"), ftpData, ftpWith("STOR"), ftpData}},
      {"smb2_smb3_samba.pcap",
       {{kIp, kTcp, kSmb, kDone, {{kSmb, 608, u16(2)}}, {}},
        {kIp, kTcp, kSmb, kDone, {{kSmb, 608, u16(3)}}, {}}}},
      {"smb1_samba.pcap", {{kIp, kTcp, kSmb, kDone, {{kSmb, 608, u16(1)}}, {}}}},
      {"snmp_v1_v2c_v3.pcap",
       {{kIp, kUdp, kSnmp, kDone, {{kSnmp, 608, u16(0)}}, {}},
        {kIp, kUdp, kSnmp, kDone, {{kSnmp, 608, u16(1)}}, {}},
        {kIp, kUdp, kSnmp, kDone, {{kSnmp, 608, u16(3)}}, {}}}},
      {"ssh_openssh.pcap", {{kIp, kTcp, kSsh, kDone, {}, {}}}},
      {"dns_http_ipv6.pcap",
       {{kIp6, kUdp, kDns, kClassified, {{kDns, 581, "www.alpha.test"}}, wwwAAAA},
        {kIp6, kTcp, kHttp, kDone, {{kHttp, 555, "GET"}, {kHttp, 612, "www.alpha.test"}}, {}}}},
      // Made by the `generate` script from the recordings above, or packet by packet (QUIC).
      {"tls_midstream.pcap", {{kIp, kTcp, kHttps, kDone, {}, {}}}},
      // Only the client's FIN is seen: the library cannot tell the connection is over.
      {"tls_one_sided.pcap",
       {{kIp, kTcp, kHttps, kClassified, {{kSsl, 10, "tls.alpha.test"}}, {}}}},
      {"tls12_1byte.pcap", {tls(0x0303, 0xC02F)}},
      {"tls13_reordered.pcap", {tls(0x0304, 0x1302)}},
      {"smb2_1byte.pcap", {{kIp, kTcp, kSmb, kDone, {{kSmb, 608, u16(2)}}, {}}}},
      {"smb2_midstream.pcap", {{kIp, kTcp, kSmb, kDone, {}, {}}}},
      {"dns_junk_first.pcap", {dnsFlow(kUdp, "www.alpha.test", wwwChain, wwwA)}},
      {"quic_versions.pcap",
       {quic("v1.quic.alpha.test"), quic("v2.quic.alpha.test"), quic("draft-29.quic.alpha.test"),
        quic("draft-27.quic.alpha.test"), quic("mvfst-22.quic.alpha.test"),
        quic("mvfst-27.quic.alpha.test"), quic("mvfst-exp.quic.alpha.test"),
        quic("t050.quic.alpha.test"), quic("t051.quic.alpha.test"),
        quic("negotiated.quic.alpha.test"), quic("split.quic.alpha.test"), quic(""), quic("")}},
      {"tunnel_gre.pcap", {{kIp, kTcp, kHttp, kDone, {{kHttp, 555, "GET"}}, {}}}},
      {"tunnel_4in4.pcap", {{kIp, kTcp, kHttp, kDone, {{kHttp, 555, "GET"}}, {}}}},
      {"tunnel_6in4.pcap", {{kIp6, kTcp, kHttp, kDone, {{kHttp, 555, "GET"}}, {}}}},
      {"tunnel_4in6.pcap", {{kIp, kTcp, kHttp, kDone, {{kHttp, 555, "GET"}}, {}}}},
      {"tunnel_6in6.pcap", {{kIp6, kTcp, kHttp, kDone, {{kHttp, 555, "GET"}}, {}}}},
      {"tunnel_vxlan.pcap", {{kIp, kTcp, kHttp, kDone, {{kHttp, 555, "GET"}}, {}}}},
      {"tunnel_geneve.pcap", {{kIp, kTcp, kHttp, kDone, {{kHttp, 555, "GET"}}, {}}}},
      {"tunnel_gtpu.pcap", {{kIp, kTcp, kHttp, kDone, {{kHttp, 555, "GET"}}, {}}}},
      {"tunnel_pppoe.pcap", {{kIp, kTcp, kHttp, kDone, {{kHttp, 555, "GET"}}, {}}}},
      {"tunnel_mpls.pcap", {{kIp, kTcp, kHttp, kDone, {{kHttp, 555, "GET"}}, {}}}},
      {"fragments_ipv4.pcap",
       {dnsFlow(kUdp, "www.alpha.test", wwwChain, wwwA),
        dnsFlow(kUdp, "www.alpha.test", wwwChain, wwwAAAA), dnsFlow(kUdp, "host.alpha.test"),
        tls(0x0303, 0xC02F)},
       3},  // the answer with an overlapping fragment: that one and the two after it
      {"fragments_ipv6.pcap",
       {{kIp6, kUdp, kDns, kClassified, {{kDns, 581, "www.alpha.test"}}, wwwAAAA}}},
      // Recorded: PostgreSQL with sslmode=require (a HelloRetryRequest first), vsftpd with
      // AUTH TLS (curl sends AUTH SSL) and its TLS data connection.
      {"postgres_tls.pcap",
       {{kIp, kTcp, kSsl, kDone, {{kSsl, 26, u16(0x0304)}, {kSsl, 17, u16(0x1302)}}, {}, 5402}}},
      {"ftp_auth_tls.pcap",
       {{kIp,
         kTcp,
         kSsl,
         kDone,
         {{kFtp, 555, "AUTH"}, {kSsl, 10, "tls.alpha.test"}, {kSsl, 26, u16(0x0304)}},
         {},
         kFtp},
        {kIp, kTcp, kSsl, kDone, {{kSsl, 26, u16(0x0304)}}, {}}}},
      {"imap_pop3_starttls.pcap",
       {{kIp, kTcp, kSsl, kDone, {{kSsl, 10, "tls.alpha.test"}, {kSsl, 26, u16(0x0304)}}, {}, 100},
        {kIp,
         kTcp,
         kSsl,
         kDone,
         {{kSsl, 10, "tls.alpha.test"}, {kSsl, 26, u16(0x0304)}},
         {},
         213}}},
      // Made by `generate`: the TLS 1.3 recording behind SMTP's and XMPP's STARTTLS. Its
      // ClientHello (curl's) asks for ALPN http/1.1: HTTPS, whatever the port.
      {"smtp_xmpp_starttls.pcap",
       {{kIp,
         kTcp,
         kHttps,
         kDone,
         {{kSsl, 10, "tls.alpha.test"}, {kSsl, 26, u16(0x0304)}},
         {},
         208},
        {kIp,
         kTcp,
         kHttps,
         kDone,
         {{kSsl, 10, "tls.alpha.test"}, {kSsl, 26, u16(0x0304)}},
         {},
         5401}}},
      {"mixed.pcap",
       {dnsFlow(kUdp, "www.alpha.test", wwwChain, wwwA),
        {kIp, kTcp, kHttp, kDone, {{kHttp, 555, "GET"}, {kHttp, 612, "www.alpha.test"}}, {}},
        tls(0x0304, 0x1302),
        ftpWith("RETR"),
        ftpData,
        {kIp, kTcp, kSmb, kDone, {{kSmb, 608, u16(3)}}, {}},
        {kIp, kUdp, kSnmp, kDone, {{kSnmp, 608, u16(1)}}, {}},
        {kIp, kTcp, kSsh, kDone, {}, {}}}},
      {"ftp_sessions_vsftpd.pcap",
       {ftpWith("PWD"), ftpWith("NLST"), ftpData, ftpWith("MLSD"), ftpData}},
  };
}

// Protocol, id and the whole value must match in one attribute. Its position and any repeats are
// ignored, so extra attributes do not fail a flow.
bool delivered(const FlowSummary& s, const AttrValue& want) {
  return std::any_of(s.attrs.begin(), s.attrs.end(), [&](const AttrValue& a) {
    return a.proto == want.proto && a.id == want.id && a.value == want.value;
  });
}

// Compares the end of the raw record (attribute 90), because the owner name, type, class and TTL
// come before the data. The size test must come first: with a record shorter than the tail the
// subtraction would wrap and compare would throw.
bool answerEndsWith(const FlowSummary& s, const std::string& tail) {
  return std::any_of(s.attrs.begin(), s.attrs.end(), [&](const AttrValue& a) {
    return a.proto == kDns && a.id == 90 && a.value.size() >= tail.size() &&
           a.value.compare(a.value.size() - tail.size(), tail.size(), tail) == 0;
  });
}

// Replays each recording through a fresh Harness, so no flow state carries over from one file to
// the next. A failed ASSERT leaves the whole test, so the recordings after it are not run; a
// failed EXPECT goes on.
TEST(CaptureTest, EveryFlowGetsItsApplicationAndConfiguredAttributes) {
  for (const CaptureCase& c : cases()) {
    SCOPED_TRACE(c.file);
    Harness h;
    std::map<uint64_t, FlowSummary> flows;
    int refused = 0;
    ASSERT_TRUE(qmdpi_test::runCapture(h, c.file, &flows, &refused));
    EXPECT_EQ(refused, c.refused);
    // Must stop here on a mismatch, because the loop below indexes the expected flows by position
    // and would run past their end.
    ASSERT_EQ(flows.size(), c.flows.size());
    size_t i = 0;
    // The map yields flows by ascending id. Pairing them with the table by position relies on ids
    // growing in the order of the flows' first packets.
    for (const auto& [id, s] : flows) {
      const FlowExpect& want = c.flows[i++];
      // The index has already moved on, so the trace counts flows from 1.
      SCOPED_TRACE("flow " + std::to_string(i));
      // Has to be an ASSERT: the checks below read the path up to index 3.
      ASSERT_EQ(s.path.size(), want.base != 0 ? 5u : 4u);
      EXPECT_EQ(s.path[0], 3u);
      EXPECT_EQ(s.path[1], want.l3);
      EXPECT_EQ(s.path[2], want.l4);
      if (want.base != 0) {
        EXPECT_EQ(s.path[3], want.base);
      }
      EXPECT_EQ(s.path.back(), want.app);
      // Masks before comparing, so extra flags pass and any one missing flag fails.
      EXPECT_EQ(s.flagsUnion & want.flags, want.flags);
      for (const AttrValue& a : want.attrs) {
        EXPECT_TRUE(delivered(s, a)) << a.proto << "/" << a.id << " " << a.value;
      }
      for (const std::string& r : want.rdata) EXPECT_TRUE(answerEndsWith(s, r));
    }
  }
}

// The protocols that nDPI names inside the library (and OpenVPN, which the own signature names
// where nDPI does not), each from a recording of a real server and client.
TEST(CaptureTest, ProtocolsBeyondTheOwnDissectorsAreNamed) {
  // Inside this test the name cases means this array and hides the function above.
  struct Case {
    const char* file;
    std::vector<const char*> apps;  // bundle names, in order of the flows' first packets
  } cases[] = {
      {"mqtt_mosquitto.pcap", {"mqtt", "mqtt"}}, {"mysql_mariadb.pcap", {"mysql"}},
      {"radius_freeradius.pcap", {"radius"}},    {"openvpn.pcap", {"openvpn"}},
      {"wireguard.pcap", {"wireguard"}},         {"kerberos_krb5.pcap", {"kerberos"}},
      {"dtls_openssl.pcap", {"dtls"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Harness h;
    std::map<uint64_t, FlowSummary> flows;
    ASSERT_TRUE(qmdpi_test::runCapture(h, c.file, &flows));
    ASSERT_EQ(flows.size(), c.apps.size());
    size_t i = 0;
    for (const auto& [id, s] : flows) {
      const char* want = c.apps[i++];
      // Four entries, so these protocols must stand directly on the transport, with no clear-text
      // base before them.
      ASSERT_EQ(s.path.size(), 4u);
      // The id is turned into its bundle name, so the table needs no numbers. An id without a name
      // becomes "?", which matches no expected name and prints readably.
      const char* got = qmdpi::protocolName(s.path[3]);
      EXPECT_STREQ(got != nullptr ? got : "?", want);
      EXPECT_EQ(s.flagsUnion & kDone, kDone);
    }
  }
}

// A consumer reads each DNS message as: header, query name, then per answer the raw record,
// its type, its TTL and, for a CNAME, the target.
TEST(CaptureTest, DnsAttributesComeInMessageOrder) {
  Harness h;
  std::map<uint64_t, FlowSummary> flows;
  ASSERT_TRUE(qmdpi_test::runCapture(h, "dns_udp_tcp.pcap", &flows));
  int messages = 0;
  for (const auto& [id, s] : flows) {
    std::vector<int> ids;
    for (const AttrValue& a : s.attrs) {
      // Attribute 580 is delivered between the header and the query name; dropping it lets the
      // check below expect 581 right after 91.
      if (a.proto == kDns && a.id != 580) ids.push_back(a.id);
    }
    // Reads the ids as a small grammar: 91 581, then any number of 90 14 17 with an optional 9.
    // For 91 581 90 14 17 9 90 14 17 the index goes 0, 2, 5, 6, 9. Each pass either consumes two
    // ids or fails an ASSERT, so the loop ends.
    for (size_t i = 0; i < ids.size();) {
      ASSERT_EQ(ids[i], 91);
      ASSERT_LT(i + 1, ids.size());
      ASSERT_EQ(ids[i + 1], 581);
      ++messages;
      i += 2;
      while (i < ids.size() && ids[i] == 90) {
        // Checked before the two reads that follow, so a record cut off at the end of the list
        // fails the test and does not read past it.
        ASSERT_LT(i + 2, ids.size());
        EXPECT_EQ(ids[i + 1], 14);
        EXPECT_EQ(ids[i + 2], 17);
        i += 3;
        // Steps over a CNAME target if one is there; an address record has none, so its absence is
        // accepted.
        if (i < ids.size() && ids[i] == 9) ++i;
      }
    }
  }
  EXPECT_EQ(messages, 20);  // ten queries, ten responses
}

TEST(CaptureTest, ResponsesAreFlaggedInTheirHeader) {
  Harness h;
  std::map<uint64_t, FlowSummary> flows;
  ASSERT_TRUE(qmdpi_test::runCapture(h, "dns_udp_tcp.pcap", &flows));
  // Index 6 is the UDP query for missing.alpha.test, the seventh row of dns_udp_tcp.pcap in
  // cases(). If the recording's flow order changes, this index has to follow.
  const FlowSummary& missing = std::next(flows.begin(), 6)->second;
  std::vector<std::string> headers = qmdpi_test::attrValues(missing, kDns, 91);
  ASSERT_EQ(headers.size(), 2u);
  // The top bit of the third header byte tells a response from a query: clear in the first header,
  // set in the second.
  EXPECT_EQ(headers[0][2] & 0x80, 0);
  EXPECT_NE(headers[1][2] & 0x80, 0);
  EXPECT_EQ(headers[1][3] & 0x0F, 3);  // NXDOMAIN
}

}  // namespace
