// Connections that begin in clear and may turn into TLS on the same connection (STARTTLS in
// SMTP, IMAP, POP3, XMPP, PostgreSQL's SSL request, FTP AUTH TLS, HTTP CONNECT): the clear-text
// protocol is named once it is clear whether TLS follows, and a TLS session gets both names.
#include "qmdpi/starttls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qmdpi_harness.h"
#include "support/frames.h"
#include "tls_builder.h"

namespace {

using dudi_test::Bytes;
using dudi_test::bytesOf;
using dudi_test::Endpoints;
using qmdpi_test::Harness;
using qmdpi_test::Observed;
namespace tls = qmdpi_test::tls;

// Protocol ids as they appear in Observed::path, lowest layer first. They have to stay constexpr:
// the tables in ClientLinesAndServerAnswers brace-initialise uint16_t fields from them, which
// compiles only for constants that fit, such as 5402.
constexpr uint32_t kEth = 3, kIp = 81, kTcp = 205, kSsl = 199, kHttps = 68, kSmtp = 208,
                   kSubmission = 4357, kImap = 100, kPop3 = 213, kFtp = 45, kXmpp = 5401,
                   kPostgresql = 5402, kHttp = 67;

// One TCP payload and its direction. Sequence numbers are not kept here, because play() derives
// them from the sizes of the payloads before it.
struct Step {
  bool fromServer;
  Bytes payload;
};

// c() makes a client step and s() a server step. A literal goes through std::string and so ends at
// its first NUL; messages holding zero bytes must use the Bytes overloads.
Step c(const std::string& text) { return {false, bytesOf(text)}; }
Step s(const std::string& text) { return {true, bytesOf(text)}; }
Step c(const Bytes& b) { return {false, b}; }
Step s(const Bytes& b) { return {true, b}; }

const Bytes kHello = tls::clientHello("mail.alpha.test");
// The builder gets 0x0303 as the version and 0x0304 in the supported-versions extension. The
// sessions expect 0x0304 in attribute 26, so a reader that stopped at the first field would fail.
const Bytes kServerHello = tls::serverHello(0x0303, 0x1302, tls::supportedVersion(0x0304));
// The first four bytes are the message length, 8, which counts itself. The SSL and GSS requests
// differ only in their last byte.
const Bytes kSslRequest = {0, 0, 0, 8, 0x04, 0xD2, 0x16, 0x2F};
const Bytes kGssRequest = {0, 0, 0, 8, 0x04, 0xD2, 0x16, 0x30};

// A protocol 3.0 startup message: length, version, then NUL-terminated name and value pairs closed
// by one more NUL.
Bytes pgStartup() {
  Bytes b = {0, 0, 0, 0, 0, 3, 0, 0};
  // The explicit 25 keeps the embedded NULs; without it the string would end after "user".
  b = dudi_test::cat(b, bytesOf(std::string("user\0dudi\0database\0dudi\0\0", 25)));
  // The length covers the whole message, here 8 + 25 = 33. Only the low byte is written, so this
  // holds for messages of up to 255 bytes.
  b[3] = static_cast<uint8_t>(b.size());
  return b;
}

const char* const kXmppOpen =
    "<?xml version='1.0'?><stream:stream to='alpha.test' xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
// Both XMPP sessions send this, so the server's offer, even marked required, must not settle the
// name. The client's next element does: starttls in one session, auth in the other.
const char* const kXmppFeatures =
    "<?xml version='1.0'?><stream:stream from='alpha.test' id='x1' xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'><stream:features><starttls "
    "xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls></stream:features>";

// One conversation and what its last result must show. The port matters: the SMTP and submission
// sessions open with the same bytes and are told apart as kSmtp on 25 and kSubmission on 587.
struct Session {
  const char* what;
  uint16_t port;
  std::vector<Step> steps;
  std::vector<uint32_t> path;  // after the last step
  bool tlsAttributes;          // SNI, version and suite delivered
};

// Sessions that reach TLS are set beside ones that stay in clear after the same kind of opening.
// The last one goes further than a refusal: after the 407 a second CONNECT gets a 200, but an SSH
// banner follows instead of a ClientHello, so the path still ends in kHttp.
std::vector<Session> sessions() {
  const std::vector<Step> smtpOpen = {s("220 mx.alpha.test ESMTP Exim 4.96\r\n"),
                                      c("EHLO client.alpha.test\r\n"),
                                      s("250-mx.alpha.test Hello\r\n250-STARTTLS\r\n250 HELP\r\n")};
  // Takes its first list by value, so smtpOpen can be extended for several sessions without being
  // changed.
  auto with = [](std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The CONNECT tunnel does not use these steps: it builds its own hello with "h2" and must end in
  // kHttps, not kSsl.
  const std::vector<Step> tlsSteps = {c(kHello), s(kServerHello)};
  return {
      {"SMTP STARTTLS",
       25,
       with(with(smtpOpen, {c("STARTTLS\r\n"), s("220 TLS go ahead\r\n")}), tlsSteps),
       {kEth, kIp, kTcp, kSmtp, kSsl},
       true},
      {"SMTP in clear",
       25,
       with(smtpOpen, {c("MAIL FROM:<a@alpha.test>\r\n")}),
       {kEth, kIp, kTcp, kSmtp},
       false},
      {"SMTP STARTTLS refused",
       25,
       with(smtpOpen, {c("STARTTLS\r\n"), s("454 TLS not available\r\n"), c("QUIT\r\n")}),
       {kEth, kIp, kTcp, kSmtp},
       false},
      {"submission STARTTLS",
       587,
       with(with(smtpOpen, {c("STARTTLS\r\n"), s("220 2.0.0 Ready\r\n")}), tlsSteps),
       {kEth, kIp, kTcp, kSubmission, kSsl},
       true},
      {"IMAP STARTTLS",
       143,
       with({s("* OK [CAPABILITY IMAP4rev1 STARTTLS] Dovecot ready.\r\n"), c("a1 CAPABILITY\r\n"),
             s("* CAPABILITY IMAP4rev1 STARTTLS\r\na1 OK done\r\n"), c("a2 STARTTLS\r\n"),
             s("a2 OK Begin TLS negotiation now.\r\n")},
            tlsSteps),
       {kEth, kIp, kTcp, kImap, kSsl},
       true},
      {"IMAP login in clear",
       143,
       {s("* OK ready\r\n"), c("a1 LOGIN u p\r\n")},
       {kEth, kIp, kTcp, kImap},
       false},
      {"IMAP PREAUTH", 143, {s("* PREAUTH ready\r\n")}, {kEth, kIp, kTcp, kImap}, false},
      {"POP3 STLS",
       110,
       with({s("+OK Dovecot ready.\r\n"), c("CAPA\r\n"), s("+OK\r\nSTLS\r\n.\r\n"), c("STLS\r\n"),
             s("+OK Begin TLS negotiation now.\r\n")},
            tlsSteps),
       {kEth, kIp, kTcp, kPop3, kSsl},
       true},
      {"POP3 in clear",
       110,
       {s("+OK ready\r\n"), c("USER dudi\r\n")},
       {kEth, kIp, kTcp, kPop3},
       false},
      {"FTP AUTH TLS",
       21,
       with(
           {s("220 (vsFTPd 3.0.3)\r\n"), c("AUTH TLS\r\n"), s("234 Proceed with negotiation.\r\n")},
           tlsSteps),
       {kEth, kIp, kTcp, kFtp, kSsl},
       true},
      {"FTP AUTH TLS refused",
       21,
       {s("220 (vsFTPd 3.0.3)\r\n"), c("AUTH TLS\r\n"), s("530 Please login\r\n"),
        c("USER anonymous\r\n")},
       {kEth, kIp, kTcp, kFtp},
       false},
      {"XMPP STARTTLS",
       5222,
       with({c(kXmppOpen), s(kXmppFeatures),
             c("<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"),
             s("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>")},
            tlsSteps),
       {kEth, kIp, kTcp, kXmpp, kSsl},
       true},
      {"XMPP in clear",
       5222,
       {c(kXmppOpen), s(kXmppFeatures), c("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>")},
       {kEth, kIp, kTcp, kXmpp},
       false},
      {"PostgreSQL SSL request",
       5432,
       with({c(kSslRequest), s("S")}, tlsSteps),
       {kEth, kIp, kTcp, kPostgresql, kSsl},
       true},
      {"PostgreSQL GSS then SSL request",
       5432,
       with({c(kGssRequest), s("N"), c(kSslRequest), s("S")}, tlsSteps),
       {kEth, kIp, kTcp, kPostgresql, kSsl},
       true},
      {"PostgreSQL SSL refused",
       5432,
       {c(kSslRequest), s("N"), c(pgStartup())},
       {kEth, kIp, kTcp, kPostgresql},
       false},
      {"PostgreSQL in clear", 5432, {c(pgStartup())}, {kEth, kIp, kTcp, kPostgresql}, false},
      {"HTTP CONNECT tunnel",
       3128,
       {c("CONNECT www.alpha.test:443 HTTP/1.1\r\nHost: www.alpha.test:443\r\n\r\n"),
        s("HTTP/1.1 200 Connection established\r\n\r\n"),
        c(tls::clientHello("mail.alpha.test", "h2")), s(kServerHello)},
       {kEth, kIp, kTcp, kHttp, kHttps},
       true},
      {"HTTP CONNECT refused",
       3128,
       {c("CONNECT www.alpha.test:443 HTTP/1.1\r\n\r\n"),
        s("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"),
        c("CONNECT www.alpha.test:443 HTTP/1.1\r\nProxy-Authorization: Basic eA==\r\n\r\n"),
        s("HTTP/1.1 200 OK\r\n\r\n"), c("SSH-2.0-OpenSSH_9.2\r\n")},
       {kEth, kIp, kTcp, kHttp},
       false},
  };
}

// Sends each step as one frame and returns the results of the last one only. Results of every step
// are appended to `all`, which is not cleared first.
std::vector<Observed> play(Harness& h, uint16_t port, const std::vector<Step>& steps,
                           std::vector<Observed>* all) {
  Endpoints client;
  client.dport = port;
  // Next sequence number of the client, then of the server. There is no SYN; both start at 1 and
  // advance by the payload size, so no step leaves a gap. After the 8-byte SSL request and the
  // answer "S", the ClientHello goes out at 9 and the ServerHello at 2.
  uint32_t seq[2] = {1, 1};
  std::vector<Observed> last;
  for (const Step& st : steps) {
    Endpoints ep = st.fromServer ? client.reversed() : client;
    // A reference, so that the addition below moves the stored counter of this direction.
    uint32_t& sq = seq[st.fromServer ? 1 : 0];
    last = h.feed(dudi_test::tcpFrame(ep, sq, dudi_test::kPshAck, st.payload));
    sq += static_cast<uint32_t>(st.payload.size());
    all->insert(all->end(), last.begin(), last.end());
  }
  return last;
}

// Each session gets a fresh Harness, so no flow state carries over between sessions that use the
// same addresses and port.
TEST(StartTlsTest, EachSessionGetsItsNamesAndTlsAttributes) {
  for (const Session& session : sessions()) {
    SCOPED_TRACE(session.what);
    Harness h;
    std::vector<Observed> all;
    auto last = play(h, session.port, session.steps, &all);
    // Stops here when the last step gave no result, since last[0] is read below.
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].path, session.path);
    // FTP in clear keeps delivering its commands.
    EXPECT_EQ((last[0].flags & QMDPI_RFLAG_FINAL) != 0, session.path.back() != kFtp);
    // Until it was decided, no result named an application.
    bool named = false;
    // Three path entries are Ethernet, IP and TCP; a fourth is an application. `named` is set
    // before the check and never cleared, so the result that first names one must already be
    // marked detected, and so must all later ones.
    for (const Observed& o : all) {
      if (o.path.size() > 3) named = true;
      if (named) {
        EXPECT_TRUE(o.flags & QMDPI_RFLAG_DETECTED);
      } else {
        EXPECT_EQ(o.flags & (QMDPI_RFLAG_CLASSIFIED | QMDPI_RFLAG_DETECTED), 0);
      }
    }
    // The name comes from the ClientHello and the version and suite from the ServerHello, in
    // different steps, so attributes are gathered over all results. Comparing whole lists also
    // catches a value delivered twice.
    qmdpi_test::FlowSummary sum;
    for (const Observed& o : all) sum.attrs.insert(sum.attrs.end(), o.attrs.begin(), o.attrs.end());
    if (session.tlsAttributes) {
      EXPECT_EQ(qmdpi_test::attrValues(sum, 199, 10), std::vector<std::string>{"mail.alpha.test"});
      EXPECT_EQ(qmdpi_test::attrValues(sum, 199, 26), std::vector<std::string>{tls::le(0x0304)});
      EXPECT_EQ(qmdpi_test::attrValues(sum, 199, 17), std::vector<std::string>{tls::le(0x1302)});
    } else {
      EXPECT_TRUE(qmdpi_test::attrValues(sum, 199, 26).empty());
    }
    // True only for the refused CONNECT session, as the tunnel ends in kHttps. It sends two
    // CONNECT requests, yet the method is expected once.
    if (session.path.back() == kHttp) {
      EXPECT_EQ(qmdpi_test::attrValues(sum, 67, 555), std::vector<std::string>{"CONNECT"});
    }
  }
}

// Covers the two ways out of waiting: enough messages without a decision, or the connection
// closing. Even when the server has agreed to STLS, a close before any ClientHello must give kPop3
// with no TLS above it.
TEST(StartTlsTest, ASessionThatNeverDecidesIsNamedInClear) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool close;
    uint32_t app;
  } cases[] = {
      {"only negotiation commands", std::vector<Step>(14, c("NOOP\r\n")), false, kSmtp},
      {"closed after the greeting", {s("220 mx.alpha.test ESMTP\r\n")}, true, kSmtp},
      {"closed after the server agreed",
       {s("+OK ready\r\n"), c("STLS\r\n"), s("+OK go\r\n")},
       true,
       kPop3},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    Harness h;
    std::vector<Step> steps = cs.steps;
    // Applies to the NOOP row alone, which becomes a greeting and 14 commands. The last of these
    // 15 messages must already carry the final name, with no close to force it.
    if (cs.app == kSmtp && !cs.close) steps.insert(steps.begin(), s("220 mx ESMTP\r\n"));
    std::vector<Observed> all;
    auto last = play(h, cs.app == kPop3 ? 110 : 25, steps, &all);
    if (cs.close) {
      Endpoints client;
      client.dport = cs.app == kPop3 ? 110 : 25;
      // Both directions are closed and only the result of the server's FIN is checked. Sequence
      // 1000 lies beyond what was played (the client's next byte is 7 after "STLS"), so the close
      // has to count despite the hole before it.
      h.feed(dudi_test::tcpFrame(client, 1000, dudi_test::kFinAck, {}));
      last = h.feed(dudi_test::tcpFrame(client.reversed(), 1000, dudi_test::kFinAck, {}));
    }
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].path, (std::vector<uint32_t>{kEth, kIp, kTcp, cs.app}));
    EXPECT_TRUE(last[0].flags & QMDPI_RFLAG_FINAL);
  }
}

// Calls the line parsers directly, without an engine, for forms the sessions above do not reach.
TEST(StartTlsTest, ClientLinesAndServerAnswers) {
  struct Case {
    uint16_t app;
    const char* line;
    qmdpi::UpgradeAsk ask;
  } asks[] = {
      {kSmtp, "starttls\r\n", qmdpi::UpgradeAsk::kUpgrade},
      {kSmtp, "STARTTLSX\r\n", qmdpi::UpgradeAsk::kOther},
      {kSmtp, "ehlo x\r\n", qmdpi::UpgradeAsk::kNegotiate},
      {kImap, "A0001 starttls\r\n", qmdpi::UpgradeAsk::kUpgrade},
      {kImap, "STARTTLS\r\n", qmdpi::UpgradeAsk::kOther},  // no tag
      {kImap, "t ID NIL\r\n", qmdpi::UpgradeAsk::kNegotiate},
      {kPop3, "STLS\r\n", qmdpi::UpgradeAsk::kUpgrade},
      {kPop3, "APOP a b\r\n", qmdpi::UpgradeAsk::kOther},
      {kFtp, "AUTH SSL\r\n", qmdpi::UpgradeAsk::kUpgrade},
      {kFtp, "AUTH GSSAPI\r\n", qmdpi::UpgradeAsk::kOther},
      {kHttp, "CONNECT a:443 HTTP/1.1\r\n", qmdpi::UpgradeAsk::kUpgrade},
      {kHttp, "GET / HTTP/1.1\r\n", qmdpi::UpgradeAsk::kOther},
  };
  // Commands match in either case but as whole words, so STARTTLSX is kOther. In IMAP the first
  // word is the tag, so a bare STARTTLS asks for nothing.
  for (const Case& a : asks) {
    Bytes b = bytesOf(a.line);
    EXPECT_EQ(qmdpi::upgradeAsk(a.app, b.data(), static_cast<uint32_t>(b.size())), a.ask) << a.line;
  }
  struct Answer {
    uint16_t app;
    const char* line;
    qmdpi::UpgradeAnswer answer;
  } answers[] = {
      {kSmtp, "220 2.0.0 Ready\r\n", qmdpi::UpgradeAnswer::kAccept},
      {kSmtp, "454 4.7.0 No\r\n", qmdpi::UpgradeAnswer::kRefuse},
      {kImap, "* OK still here\r\n", qmdpi::UpgradeAnswer::kNone},
      {kImap, "a2 BAD no\r\n", qmdpi::UpgradeAnswer::kRefuse},
      {kPop3, "-ERR no\r\n", qmdpi::UpgradeAnswer::kRefuse},
      {kFtp, "234 AUTH TLS OK.\r\n", qmdpi::UpgradeAnswer::kAccept},
      {kFtp, "200 ok\r\n", qmdpi::UpgradeAnswer::kNone},
      {kXmpp, "<failure xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>", qmdpi::UpgradeAnswer::kRefuse},
      {kPostgresql, "SS", qmdpi::UpgradeAnswer::kNone},
      {kHttp, "HTTP/1.0 204 x\r\n", qmdpi::UpgradeAnswer::kAccept},
  };
  // kNone means the line does not settle the request: an untagged IMAP line, FTP's 200 where 234
  // is the agreement, or two bytes where PostgreSQL answers with one. For CONNECT a 204 accepts
  // just as a 200 does.
  for (const Answer& a : answers) {
    Bytes b = bytesOf(a.line);
    EXPECT_EQ(qmdpi::upgradeAnswer(a.app, b.data(), static_cast<uint32_t>(b.size())), a.answer)
        << a.line;
  }
  // postgresqlOpening returns 1 for a startup message, 2 for an encryption request and 0 for
  // neither.
  Bytes startup = pgStartup();
  EXPECT_EQ(qmdpi::postgresqlOpening(startup.data(), static_cast<uint32_t>(startup.size())), 1);
  startup[5] = 2;  // protocol 2.0
  EXPECT_EQ(qmdpi::postgresqlOpening(startup.data(), static_cast<uint32_t>(startup.size())), 0);
  EXPECT_EQ(qmdpi::postgresqlOpening(kSslRequest.data(), 8), 2);
  // The same bytes given as 7 long fall short of the 8 they announce, so they are not recognised.
  EXPECT_EQ(qmdpi::postgresqlOpening(kSslRequest.data(), 7), 0);
}

}  // namespace
