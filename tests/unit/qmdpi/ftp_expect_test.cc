// FTP data connections named from their control connection: the parser of the announcing lines
// (227, 229, PORT, EPRT), the shared table of expectations, and whole sessions through workers.
#include "qmdpi/ftp_expect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qmdpi_harness.h"
#include "support/frames.h"

namespace {

using dudi_test::Bytes;
using dudi_test::bytesOf;
using qmdpi::FtpAnnounceKind;
using qmdpi::FtpAnnouncement;
using qmdpi::FtpExpectation;
using qmdpi::FtpExpectations;
using qmdpi_test::Harness;
using qmdpi_test::Observed;

// Checks the naming of FTP data connections at three levels: the parser on single lines, the
// expectation table called directly with explicit times in microseconds, and whole TCP sessions
// through workers. In the session tests a script of lines becomes a control connection, whose
// announcement must be processed before the data connection's first packet arrives; that packet
// should then end its path in kFtpData. Expectations are shared by the workers of one engine and
// are used up by the first match, so the tests also follow the engine's counters of expectations
// made, used and dropped.
FtpAnnouncement parse(const std::string& line) {
  return qmdpi::parseFtpAnnouncement(reinterpret_cast<const uint8_t*>(line.data()),
                                     static_cast<uint32_t>(line.size()));
}

// The v6 flag picks the family, and the buffer fits the longer of the two. inet_ntop writes the
// shortened form, so expected IPv6 addresses in the cases must be spelled that way, as in
// 1080::8:800:200c:417a.
std::string addressText(const FtpAnnouncement& a) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.addr, text, sizeof text);
  return text;
}

struct LineCase {
  const char* line;
  FtpAnnounceKind kind;
  const char* addr;  // "" for EPSV, which names none
  uint16_t port;
};

// PASV and PORT give the port as two decimal bytes, high first: 117,52 is 117 * 256 + 52 = 30004.
// The cases also fix what is tolerated: leading zeros up to three digits (010 is ten, not octal
// eight), missing parentheses, lower-case commands, trailing spaces, a bare newline and a
// delimiter other than the bar.
TEST(FtpAnnouncementTest, ValidLinesGiveTheirEndpoint) {
  const LineCase cases[] = {
      {"227 Entering Passive Mode (10,99,0,2,117,52).\r\n", FtpAnnounceKind::kPasv, "10.99.0.2",
       30004},
      {"227 Entering Passive Mode 192,168,1,2,4,1\r\n", FtpAnnounceKind::kPasv, "192.168.1.2",
       1025},
      {"227 =010,0,0,001,0,21\n", FtpAnnounceKind::kPasv, "10.0.0.1", 21},
      {"229 Entering Extended Passive Mode (|||30003|)\r\n", FtpAnnounceKind::kEpsv, "", 30003},
      {"229 Extended (!!!1!).\r\n", FtpAnnounceKind::kEpsv, "", 1},
      {"PORT 10,0,0,1,195,80\r\n", FtpAnnounceKind::kPort, "10.0.0.1", 50000},
      // A third host and a privileged port: only ever a name for a connection.
      {"port 192,0,2,7,0,20  \r\n", FtpAnnounceKind::kPort, "192.0.2.7", 20},
      {"EPRT |1|132.235.1.2|6275|\r\n", FtpAnnounceKind::kEprt, "132.235.1.2", 6275},
      {"EPRT |2|1080::8:800:200c:417a|5282|\r\n", FtpAnnounceKind::kEprt, "1080::8:800:200c:417a",
       5282},
      {"eprt !2!fd99::1!65535!\n", FtpAnnounceKind::kEprt, "fd99::1", 65535},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    FtpAnnouncement a = parse(c.line);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.port, c.port);
    // An EPSV reply carries a port alone, so there is no address to compare.
    if (c.kind != FtpAnnounceKind::kEpsv) {
      EXPECT_EQ(addressText(a), c.addr);
    }
  }
}

// Most lines spoil a valid one in a single point: a number over 255, one too few or too many, port
// 0 or 65536, a missing delimiter, text after the end. Four digits (0002) are refused where three
// (001) pass above. "227-" opens a multi-line reply and is not the reply itself, and a 227 inside
// another command must not count.
TEST(FtpAnnouncementTest, MalformedLinesAnnounceNothing) {
  const char* const lines[] = {
      "",
      "227",
      "227 Entering Passive Mode (10,99,0,256,117,52).\r\n",
      "227 Entering Passive Mode (10,99,0,2,117).\r\n",
      "227 Entering Passive Mode (10,99,0,2,0,0).\r\n",
      "227 Entering Passive Mode (10,99,0,0002,117,52).\r\n",
      "227 Entering Passive Mode (10,99,0,2,117,52,1).\r\n",
      "227 Entering Passive Mode (10,99,0,2,117,5200).\r\n",
      "227 Entering Passive Mode ().\r\n",
      "227-Entering Passive Mode (10,99,0,2,117,52).\r\n",
      "228 Entering Long Passive Mode (long address, port)\r\n",
      "229 Entering Extended Passive Mode (|||65536|)\r\n",
      "229 Entering Extended Passive Mode (|||0|)\r\n",
      "229 Entering Extended Passive Mode (||30003|)\r\n",
      "229 Entering Extended Passive Mode (|||123456|)\r\n",
      "229 Entering Extended Passive Mode (|||30003)\r\n",
      "229 Entering Extended Passive Mode (|||30003|\r\n",
      "229 Entering Extended Passive Mode (1113000031)\r\n",
      "229 Entering Extended Passive Mode (|||\r\n",
      "PORT 10,0,0,1,195,80 junk\r\n",
      "PORT 10,0,0,1,195\r\n",
      "PORT  10,0,0,1,195,80\r\n",
      "PORT 10,0,0,-1,195,80\r\n",
      "PORT 10,0,0,1,195,80,\r\n",
      "PORTS 10,0,0,1,195,80\r\n",
      "EPRT |3|10.0.0.1|5000|\r\n",
      "EPRT |1|10.0.0|5000|\r\n",
      "EPRT |1|10.0.0.1.7|5000|\r\n",
      "EPRT |1|10.0.0.1|0|\r\n",
      "EPRT |1|10.0.0.1|65536|\r\n",
      "EPRT |1|10.0.0.1|5000\r\n",
      "EPRT |1|10.0.0.1|5000|x\r\n",
      "EPRT 1|10.0.0.1|5000|\r\n",
      "EPRT |2|not-an-address|5000|\r\n",
      "EPRT |2|10.0.0.1|5000|\r\n",
      "EPRT |2|1080:0000:0000:0000:0008:0800:200c:417a:1080:0000:0000|5000|\r\n",
      "EPRT |2|\r\n",
      "RETR 227 Entering Passive Mode (10,99,0,2,117,52)\r\n",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(parse(line).kind, FtpAnnounceKind::kNone);
  }
}

// The IPv4 address fills the first four bytes and the other twelve are zero. Callers depend on the
// full size, since expectation() copies 16 bytes.
std::array<uint8_t, 16> v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// An expectation holds two addresses for the announced end: addr, the one written in the line, and
// alt, the announcer's own. The peer is the other end of the control connection. No peer port is
// stored, because it is unknown until the connection is made. The default context 7 matches the
// one the tests pass to take().
FtpExpectation expectation(uint16_t port, uint64_t context = 7) {
  FtpExpectation e;
  e.context = context;
  const auto server = v4(10, 0, 0, 2), named = v4(192, 0, 2, 9), client = v4(10, 0, 0, 1);
  std::memcpy(e.addr, named.data(), 16);
  std::memcpy(e.alt, server.data(), 16);
  std::memcpy(e.peer, client.data(), 16);
  e.port = port;
  return e;
}

TEST(FtpExpectationsTest, AnExpectationMatchesOnceEitherWayRoundToEitherAddress) {
  const auto named = v4(192, 0, 2, 9), server = v4(10, 0, 0, 2), client = v4(10, 0, 0, 1),
             other = v4(10, 0, 0, 3);
  FtpExpectations t;
  // Starts at 9 so the check below proves that take() writes the count even when the table is
  // empty.
  uint32_t dropped = 9;
  EXPECT_FALSE(t.take(7, false, client.data(), 41000, named.data(), 30004, 0, &dropped));
  EXPECT_EQ(dropped, 0u);

  EXPECT_EQ(t.add(expectation(30004), 0), 0u);
  EXPECT_TRUE(t.pending());
  // Not this connection: another peer, port, context or address family.
  EXPECT_FALSE(t.take(7, false, other.data(), 41000, named.data(), 30004, 1, &dropped));
  EXPECT_FALSE(t.take(7, false, client.data(), 41000, named.data(), 30005, 1, &dropped));
  EXPECT_FALSE(t.take(8, false, client.data(), 41000, named.data(), 30004, 1, &dropped));
  EXPECT_FALSE(t.take(7, true, client.data(), 41000, named.data(), 30004, 1, &dropped));
  // Turned round, with the announced endpoint first, the peer must still fit.
  EXPECT_FALSE(t.take(7, false, named.data(), 30004, other.data(), 41000, 1, &dropped));
  // The announced endpoint second, and then used up.
  EXPECT_TRUE(t.take(7, false, client.data(), 41000, named.data(), 30004, 1, &dropped));
  EXPECT_FALSE(t.pending());
  // The new client port is not why this fails, since peer ports are not compared; the expectation
  // was consumed by the match before.
  EXPECT_FALSE(t.take(7, false, client.data(), 41001, named.data(), 30004, 1, &dropped));

  // The announced endpoint first, on the announcer's own address.
  t.add(expectation(30004), 2);
  EXPECT_TRUE(t.take(7, false, server.data(), 30004, client.data(), 41002, 3, &dropped));
  EXPECT_EQ(t.size(), 0u);
}

TEST(FtpExpectationsTest, ExpectationsExpireAndAnnouncedAgainRenew) {
  const auto server = v4(10, 0, 0, 2), client = v4(10, 0, 0, 1);
  FtpExpectations t;
  uint32_t dropped = 0;
  t.add(expectation(30004), 0);
  t.add(expectation(30004), 20 * 1000000LL);  // the same again: renewed, not doubled
  EXPECT_EQ(t.size(), 1u);
  // Stamped 0 although it is added after a stamp of 20 seconds, so it is the older of the two.
  t.add(expectation(30005), 0);
  EXPECT_EQ(t.size(), 2u);
  // One microsecond past the lifetime of anything stamped 0, while the renewed 30004 has 20
  // seconds less behind it.
  const int64_t later = FtpExpectations::kLifetimeUs + 1;
  // One call does both jobs: it matches 30004 and reports 30005 as expired.
  EXPECT_TRUE(t.take(7, false, client.data(), 41000, server.data(), 30004, later, &dropped));
  EXPECT_EQ(dropped, 1u);  // 30005, made at 0
  EXPECT_EQ(t.size(), 0u);
  t.add(expectation(30006), later);
  // The right endpoint arrives one microsecond too late: no match, and the entry is counted as
  // dropped, not used.
  EXPECT_FALSE(t.take(7, false, client.data(), 41000, server.data(), 30006,
                      later + FtpExpectations::kLifetimeUs + 1, &dropped));
  EXPECT_EQ(dropped, 1u);
  EXPECT_FALSE(t.pending());
}

TEST(FtpExpectationsTest, AFullTableDropsItsOldestFirst) {
  const auto server = v4(10, 0, 0, 2), client = v4(10, 0, 0, 1);
  FtpExpectations t;
  constexpr uint32_t kExtra = 5;
  uint32_t dropped = 0;
  for (uint32_t i = 0; i < FtpExpectations::kCapacity + kExtra; ++i) {
    // Each entry is stamped one microsecond after the last, so the oldest is never in doubt and
    // none is near expiry. Ports start at 20000 and must stay below 65536, which limits how far
    // kCapacity can grow before they wrap.
    dropped += t.add(expectation(static_cast<uint16_t>(20000 + i)), i);
  }
  EXPECT_EQ(dropped, kExtra);
  EXPECT_EQ(t.size(), FtpExpectations::kCapacity);
  const int64_t now = FtpExpectations::kCapacity + kExtra;
  uint32_t expired = 0;
  // The five entries pushed out are the first ones added, ports 20000 to 20004; the loop after
  // this finds the others still in place.
  for (uint32_t i = 0; i < kExtra; ++i) {
    EXPECT_FALSE(t.take(7, false, client.data(), 41000, server.data(),
                        static_cast<uint16_t>(20000 + i), now, &expired));
  }
  for (uint32_t i = kExtra; i < FtpExpectations::kCapacity + kExtra; ++i) {
    EXPECT_TRUE(t.take(7, false, client.data(), 41000, server.data(),
                       static_cast<uint16_t>(20000 + i), now, &expired));
  }
  EXPECT_EQ(expired, 0u);
  EXPECT_EQ(t.size(), 0u);
}

// Whole sessions through the library's workers.

constexpr uint32_t kEth = 3, kIp = 81, kIp6 = 82, kTcp = 205, kFtpData = 6175;
// An announced connection has nothing left to inspect, so its first result must already carry all
// four flags.
constexpr uint16_t kNamed =
    QMDPI_RFLAG_CLASSIFIED | QMDPI_RFLAG_DETECTED | QMDPI_RFLAG_FINAL | QMDPI_RFLAG_OFFLOADED;

// Holds an address for both families so that one value serves either; frame() picks by its v6
// argument. The IPv6 cases can therefore leave v4 at 0.
struct Host {
  uint32_t v4;  // host order
  uint8_t v6;   // fd99::<v6>
  uint16_t port;
};

Bytes frame(bool v6, Host from, Host to, uint32_t seq, uint8_t flags, const Bytes& payload) {
  // For IPv6 this supplies the ports of the TCP header, while the addresses come from the v6
  // bytes.
  dudi_test::Endpoints ep{from.v4, to.v4, from.port, to.port};
  if (!v6) return dudi_test::tcpFrame(ep, seq, flags, payload);
  return dudi_test::cat(
      dudi_test::ethernet(0x86DD),
      dudi_test::ipv6(6, {}, dudi_test::cat(dudi_test::tcpHeader(ep, seq, flags), payload), from.v6,
                      to.v6));
}

struct Line {
  bool fromServer;
  std::string text;
};

// c() makes a line sent by the client and s() one sent by the server. Both add the line ending, so
// scripts leave it out.
Line c(const std::string& text) { return {false, text + "\r\n"}; }
Line s(const std::string& text) { return {true, text + "\r\n"}; }

constexpr Host kClient{0x0A000001, 1, 40000};
constexpr Host kServer{0x0A000002, 2, 21};

// One frame through a worker of the harness's engine: the results' paths' last entries.
std::vector<uint32_t> feedOn(qmdpi_worker* w, const Bytes& f, long sec = 1000) {
  std::vector<uint32_t> apps;
  struct timeval tv = {sec, 0};
  // A refused frame gives an empty list, which callers must check before they take the last entry.
  if (qmdpi_worker_pdu_set(w, f.data(), static_cast<int>(f.size()), &tv, QMDPI_LINK_ETHERNET,
                           QMDPI_DIR_UNKNOWN, 7) != 0) {
    return apps;
  }
  int ret;
  // A return of 1 means more results are waiting for the same frame, so the worker is drained
  // until it returns something else.
  do {
    qmdpi_result* r = nullptr;
    ret = qmdpi_worker_process(w, nullptr, &r);
    if (ret >= 0 && r != nullptr) apps.push_back(Harness::read(r).path.back());
  } while (ret == 1);
  return apps;
}

// A control connection from `client` to kServer (on `port`), handshake and lines.
void control(qmdpi_worker* w, bool v6, const std::vector<Line>& lines, uint16_t port = 21,
             Host client = kClient) {
  Host server = kServer;
  server.port = port;
  // Next sequence numbers, client first and server second. A SYN uses up one number, hence the
  // increments below.
  uint32_t seq[2] = {100, 500};
  feedOn(w, frame(v6, client, server, seq[0]++, dudi_test::kSyn, {}));
  feedOn(w, frame(v6, server, client, seq[1]++, dudi_test::kSynAck, {}));
  for (const Line& l : lines) {
    uint32_t& sq = seq[l.fromServer ? 1 : 0];
    Bytes payload = bytesOf(l.text);
    feedOn(w, l.fromServer ? frame(v6, server, client, sq, dudi_test::kPshAck, payload)
                           : frame(v6, client, server, sq, dudi_test::kPshAck, payload));
    // The reference moves the sender's own counter on by the payload, so the stream has no gap.
    // The first client line goes out at 101; if it is "USER anonymous" with its line ending, 16
    // bytes, the next one goes at 117.
    sq += static_cast<uint32_t>(payload.size());
  }
}

// Takes the engine and not a worker, since the counters add up what its workers did.
uint64_t counter(qmdpi_engine* e, const std::string& name) {
  for (int i = 0; qmdpi_engine_counter_name(i) != nullptr; ++i) {
    if (name == qmdpi_engine_counter_name(i)) return qmdpi_engine_counter_get(e, i);
  }
  ADD_FAILURE() << "no counter " << name;
  return 0;
}

// One control script and the data connection that follows it. The title is more than a label: the
// test looks for "after the SYN" in it to choose the packet it sends.
struct SessionCase {
  const char* what;
  bool v6;
  std::vector<Line> lines;
  Host from, to;  // the data connection's SYN
  // Whether the data connection must end as kFtpData.
  bool named;
  uint16_t port = 21;  // of the control connection
};

std::vector<SessionCase> sessions() {
  const std::vector<Line> login = {s("220 FTP server ready"), c("USER anonymous"),
                                   s("331 Please specify the password."), c("PASS x"),
                                   s("230 Login successful.")};
  // Appends to a copy, so the shared login stays unchanged for the next case.
  auto with = [&](std::vector<Line> more) {
    std::vector<Line> all = login;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const std::vector<Line> pasv =
      with({c("PASV"), s("227 Entering Passive Mode (10,0,0,2,117,52).")});
  // The same client as kClient on a new port, as a data connection would be; the host after it
  // differs in its address as well.
  const Host client41{0x0A000001, 1, 41000};
  const Host third{0x0A000003, 3, 41000};
  return {
      {"PASV", false, pasv, client41, {0x0A000002, 2, 30004}, true},
      {"PASV naming another address, the client connecting to the one it knows",
       false,
       with({c("PASV"), s("227 Entering Passive Mode (192,168,7,7,117,52).")}),
       client41,
       {0x0A000002, 2, 30004},
       true},
      {"PASV naming another address, the client connecting there",
       false,
       with({c("PASV"), s("227 Entering Passive Mode (192,168,7,7,117,52).")}),
       client41,
       {0xC0A80707, 2, 30004},
       true},
      {"EPSV",
       false,
       with({c("EPSV"), s("229 Entering Extended Passive Mode (|||30003|)")}),
       client41,
       {0x0A000002, 2, 30003},
       true},
      {"PORT",
       false,
       with({c("PORT 10,0,0,1,195,80"), s("200 PORT command successful.")}),
       {0x0A000002, 2, 20},
       {0x0A000001, 1, 50000},
       true},
      {"EPRT",
       false,
       with({c("EPRT |1|10.0.0.1|50001|"), s("200 EPRT command successful.")}),
       {0x0A000002, 2, 20},
       {0x0A000001, 1, 50001},
       true},
      {"EPSV over IPv6",
       true,
       with({c("EPSV"), s("229 Extended Passive Mode OK (|||30007|)")}),
       client41,
       {0, 2, 30007},
       true},
      {"EPRT over IPv6",
       true,
       with({c("EPRT |2|fd99::1|50002|"), s("200 OK")}),
       {0, 2, 20},
       {0, 1, 50002},
       true},
      {"the data connection's first packet after the SYN",
       false,
       pasv,
       client41,
       {0x0A000002, 2, 30004},
       true},
      // Not a data connection of this session.
      {"another port", false, pasv, client41, {0x0A000002, 2, 30005}, false},
      {"from a third host", false, pasv, third, {0x0A000002, 2, 30004}, false},
      // Each would match, were the direction of the line not checked.
      {"a reply the client sent",
       false,
       with({c("227 Entering Passive Mode (10,0,0,1,117,52).")}),
       {0x0A000002, 2, 41000},
       {0x0A000001, 1, 30004},
       false},
      {"a PORT the server sent",
       false,
       with({s("PORT 10,0,0,2,195,80")}),
       client41,
       {0x0A000002, 2, 50000},
       false},
      {"a malformed reply",
       false,
       with({c("PASV"), s("227 Entering Passive Mode (10,0,0,2,117,52,1).")}),
       client41,
       {0x0A000002, 2, 30004},
       false},
      {"IPv4 announced over IPv6",
       true,
       with({c("EPRT |1|10.0.0.1|50001|"), s("200 OK")}),
       {0, 2, 20},
       {0, 1, 50001},
       false},
      {"a connection that is not FTP",
       false,
       {c("HELLO"), s("227 Entering Passive Mode (10,0,0,2,117,52).")},
       client41,
       {0x0A000002, 2, 30004},
       false,
       2121},
  };
}

TEST(FtpDataTest, AnnouncedDataConnectionsAreNamedAtTheirFirstPacket) {
  for (const SessionCase& sc : sessions()) {
    SCOPED_TRACE(sc.what);
    Harness h;
    control(h.worker(), sc.v6, sc.lines, sc.port);
    const bool afterSyn = std::string(sc.what).find("after the SYN") != std::string::npos;
    // The SYN is left out here and the first packet seen carries an HTTP request. It must still be
    // named FTP data, so the announcement outranks the content.
    std::vector<Observed> r = afterSyn
                                  ? h.feed(frame(sc.v6, sc.from, sc.to, 901, dudi_test::kPshAck,
                                                 bytesOf("GET / HTTP/1.1\r\nHost: x\r\n\r\n")))
                                  : h.feed(frame(sc.v6, sc.from, sc.to, 900, dudi_test::kSyn, {}));
    ASSERT_FALSE(r.empty());
    const Observed& o = r.back();
    // Only use is checked here: in cases such as "another port" the announcement is valid and an
    // expectation may well be made, just not matched.
    if (!sc.named) {
      EXPECT_NE(o.path.back(), kFtpData);
      EXPECT_EQ(counter(h.engine(), "ftp_expectations_used"), 0u);
      continue;
    }
    EXPECT_EQ(o.path, (std::vector<uint32_t>{kEth, sc.v6 ? kIp6 : kIp, kTcp, kFtpData}));
    EXPECT_EQ(o.flags & kNamed, kNamed);
    ASSERT_EQ(o.attrs.size(), 1u);
    EXPECT_EQ(o.attrs[0].value, "expected");
    EXPECT_EQ(counter(h.engine(), "ftp_expectations_made"), 1u);
    EXPECT_EQ(counter(h.engine(), "ftp_expectations_used"), 1u);
    // Used once: a second connection to the same endpoint is not named by it.
    Host again = sc.from;
    // A new source port makes this a separate flow instead of more packets of the named one.
    again.port = static_cast<uint16_t>(again.port + 1);
    std::vector<Observed> second = h.feed(frame(sc.v6, again, sc.to, 900, dudi_test::kSyn, {}));
    ASSERT_FALSE(second.empty());
    // Three entries are Ethernet, IP and TCP: a lone SYN with no expectation gets no application.
    EXPECT_EQ(second.back().path.size(), 3u);
  }
}

// The second worker never sees the control connection, so it can name the data connection only
// through state held by the engine. The configuration asks for two workers because the harness
// already uses one.
TEST(FtpDataTest, AnotherWorkerOfTheEngineNamesTheDataConnection) {
  Harness h("nb_workers=2;nb_flows=1000;");
  qmdpi_worker* other = qmdpi_worker_create(h.engine());
  ASSERT_NE(other, nullptr);
  control(
      h.worker(), false,
      {s("220 FTP server ready"), c("EPSV"), s("229 Entering Extended Passive Mode (|||30003|)")});
  std::vector<uint32_t> apps = feedOn(
      other,
      frame(false, {0x0A000001, 1, 41000}, {0x0A000002, 2, 30003}, 900, dudi_test::kSyn, {}));
  ASSERT_FALSE(apps.empty());
  EXPECT_EQ(apps.back(), kFtpData);
  EXPECT_EQ(counter(h.engine(), "ftp_expectations_used"), 1u);
  // Destroyed by hand while the harness, and so the engine, is still alive.
  qmdpi_worker_destroy(other);
}

// Workers on their own threads: one reads the announcements of control connections while the
// other sees each data connection once its announcement was made.
TEST(FtpDataTest, WorkersOnTheirThreadsShareTheAnnouncements) {
  constexpr int kSessions = 60;
  Harness h("nb_workers=2;nb_flows=1000;");
  qmdpi_worker* data = qmdpi_worker_create(h.engine());
  // A fatal check has to stand before the thread starts: returning from the test with an unjoined
  // std::thread would end the process.
  ASSERT_NE(data, nullptr);
  // Number of sessions whose control lines have been fully processed. The release store pairs with
  // the acquire load below, so a count above i means that announcement i is already made.
  std::atomic<int> announced{0};
  // From here h.worker() belongs to this thread and data to the main one; the engine's state is
  // what they share.
  std::thread controls([&] {
    for (int i = 0; i < kSessions; ++i) {
      // Every session gets its own announced port and client port, so an expectation can match
      // just one data connection.
      const std::string port = std::to_string(30000 + i);
      control(h.worker(), false,
              {s("220 FTP server ready"), c("EPSV"),
               s("229 Entering Extended Passive Mode (|||" + port + "|)")},
              21, {0x0A000001, 1, static_cast<uint16_t>(40000 + i)});
      announced.store(i + 1, std::memory_order_release);
    }
  });
  int named = 0;
  for (int i = 0; i < kSessions; ++i) {
    // The limit applies to each wait. If the other thread stalls, the frame is sent anyway, goes
    // unnamed and shows up in the final count, so the test does not hang here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (announced.load(std::memory_order_acquire) <= i &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    std::vector<uint32_t> apps = feedOn(
        data, frame(false, {0x0A000001, 1, static_cast<uint16_t>(41000 + i)},
                    {0x0A000002, 2, static_cast<uint16_t>(30000 + i)}, 900, dudi_test::kSyn, {}));
    if (!apps.empty() && apps.back() == kFtpData) ++named;
  }
  // Join first: the counter is then read after both sides are done, and no thread is left running
  // when the harness goes away.
  controls.join();
  EXPECT_EQ(named, kSessions);
  EXPECT_EQ(counter(h.engine(), "ftp_expectations_used"), static_cast<uint64_t>(kSessions));
  qmdpi_worker_destroy(data);
}

TEST(FtpDataTest, AnExpectationNotUsedInTimeIsDroppedAndCounted) {
  Harness h;
  control(
      h.worker(), false,
      {s("220 FTP server ready"), c("PASV"), s("227 Entering Passive Mode (10,0,0,2,117,52).")});
  // The control connection runs at feedOn's default second, 1000. The lifetime is turned from
  // microseconds into whole seconds, and the 1 added makes up for any fraction lost, so the SYN
  // always comes after expiry.
  const long late = 1000 + FtpExpectations::kLifetimeUs / 1000000 + 1;
  std::vector<Observed> r = h.feed(
      frame(false, {0x0A000001, 1, 41000}, {0x0A000002, 2, 30004}, 900, dudi_test::kSyn, {}), late);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().path.size(), 3u);
  // The SYN's own lookup is what finds the stale entry, so the engine counts it as dropped without
  // any separate clean-up call.
  EXPECT_EQ(counter(h.engine(), "ftp_expectations_dropped"), 1u);
  EXPECT_EQ(counter(h.engine(), "ftp_expectations_used"), 0u);
}

}  // namespace
