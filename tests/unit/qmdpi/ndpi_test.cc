// nDPI inside the library: the flows the own dissectors leave unknown are named by nDPI under the
// bundle's own IDs, nDPI's state lives only while a flow is undecided, and it is bounded.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ndpi/ndpi_api.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "qmdpi/bundle_table.h"
#include "qmdpi/qmdpi_testing.h"
#include "qmdpi_harness.h"
#include "support/frames.h"

namespace {

using dudi_test::Bytes;
using dudi_test::Endpoints;
using qmdpi_test::Harness;
using qmdpi_test::Observed;

constexpr uint32_t kUnknown = 2;

struct Packet {
  bool fromServer;
  Bytes payload;
};

// A connection of `packets` between one client and `serverPort` (TCP with its handshake first);
// returns every result, in order.
std::vector<Observed> converse(Harness& h, bool udp, uint16_t serverPort,
                               const std::vector<Packet>& packets, uint16_t clientPort = 40000,
                               uint32_t client = 0x0A000001) {
  Endpoints c;
  c.src4 = client;
  c.sport = clientPort;
  c.dport = serverPort;
  Endpoints s = c.reversed();
  std::vector<Observed> all;
  auto take = [&all](std::vector<Observed> r) { all.insert(all.end(), r.begin(), r.end()); };
  uint32_t seq[2] = {1000, 5000};
  if (!udp) {
    take(h.feed(dudi_test::tcpFrame(c, seq[0]++, dudi_test::kSyn, {})));
    take(h.feed(dudi_test::tcpFrame(s, seq[1]++, dudi_test::kSynAck, {})));
    take(h.feed(dudi_test::tcpFrame(c, seq[0], dudi_test::kAck, {})));
  }
  for (const Packet& p : packets) {
    const Endpoints& ep = p.fromServer ? s : c;
    if (udp) {
      take(h.feed(dudi_test::udpFrame(ep, p.payload)));
    } else {
      uint32_t& next = seq[p.fromServer ? 1 : 0];
      take(h.feed(dudi_test::tcpFrame(ep, next, dudi_test::kPshAck, p.payload)));
      next += static_cast<uint32_t>(p.payload.size());
    }
  }
  return all;
}

uint32_t appOf(const Observed& o) { return o.path.size() == 4 ? o.path[3] : 0; }

std::string methodOf(const std::vector<Observed>& results) {
  std::string m;
  for (const Observed& o : results) {
    for (const auto& a : o.attrs) {
      if (a.proto == 1 && a.id == 1) m = a.value;
    }
  }
  return m;
}

Bytes randomBytes(size_t n, uint32_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(seed >> 16);
  }
  return b;
}

Bytes mqttConnect() {
  Bytes b = {0x10, 0};  // CONNECT, remaining length below
  Bytes v = {0x00, 0x04, 'M',  'Q',  'T', 'T', 0x04, 0x02,
             0x00, 0x3C, 0x00, 0x04, 'd', 'u', 'd',  'i'};
  b[1] = static_cast<uint8_t>(v.size());
  return dudi_test::cat(b, v);
}

// A handshake initiation (148 bytes) and its response (92 bytes), which names the initiator's
// sender index as its receiver index.
Bytes wireguardInitiation() {
  Bytes b = {1, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
  return dudi_test::cat(b, randomBytes(140, 7));
}
Bytes wireguardResponse() {
  Bytes b = {2, 0, 0, 0, 0x55, 0x66, 0x77, 0x88, 0x11, 0x22, 0x33, 0x44};
  return dudi_test::cat(b, randomBytes(80, 8));
}

// The cases that no server on this machine can be recorded from (the recorded ones are in the
// capture tests).
TEST(NdpiTest, NamesWhatTheOwnDissectorsDoNotKnow) {
  struct Case {
    const char* what;
    bool udp;
    uint16_t port;
    std::vector<Packet> packets;
    const char* name;  // the bundle's name of the protocol
    uint16_t clientPort = 40000;
  } cases[] = {
      {"MQTT connect and its acknowledgement",
       false,
       1883,
       {{false, mqttConnect()}, {true, {0x20, 0x02, 0x00, 0x00}}},
       "mqtt"},
      {"WireGuard handshake",
       true,
       51820,
       {{false, wireguardInitiation()}, {true, wireguardResponse()}},
       "wireguard"},
      // Discovery broadcasts go from the protocol's port to the same port.
      {"Spotify client discovery",
       true,
       57621,
       {{false, dudi_test::bytesOf("SpotUdp0xxxxxxxx")}},
       "spotify",
       57621},
      {"Dropbox LAN sync discovery",
       true,
       17500,
       {{false,
         dudi_test::bytesOf("{\"host_int\": 123456, \"version\": [2, 0], "
                            "\"displayname\": \"\", \"port\": 17500, \"namespaces\": [1]}")}},
       "dropbox",
       17500},
      {"SSDP search",
       true,
       1900,
       {{false, dudi_test::bytesOf("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                                   "MAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\n\r\n")}},
       "ssdp"},
      // nDPI's readers of HTTP headers in every TCP segment are hidden from long ones only:
      // their short openings and Icecast's source request are still theirs.
      {"Steam request and response",
       false,
       27030,
       {{false, {0x01, 0x00, 0x00, 0x00}}, {true, {0x00, 0x00, 0x00, 0x00}}},
       "steam"},
      {"Icecast source client",
       false,
       8000,
       {{false, dudi_test::bytesOf("SOURCE /live.ogg ICE/1.0\r\ncontent-type: audio/ogg\r\n"
                                   "ice-name: dudi\r\n\r\n")}},
       "icecast"},
  };
  for (const Case& c : cases) {
    Harness h;
    std::vector<Observed> r = converse(h, c.udp, c.port, c.packets, c.clientPort);
    ASSERT_FALSE(r.empty()) << c.what;
    const qmdpi::ProtocolEntry* want = qmdpi::findProtocol(c.name);
    ASSERT_NE(want, nullptr) << c.name;
    EXPECT_EQ(appOf(r.back()), want->id) << c.what;
    EXPECT_EQ(methodOf(r), "ndpi") << c.what;
    EXPECT_TRUE(r.back().flags & QMDPI_RFLAG_FINAL) << c.what;
    EXPECT_TRUE(r.back().flags & QMDPI_RFLAG_DETECTED) << c.what;
    EXPECT_EQ(qmdpi::testing::ndpiFigures(h.worker()).states, 0) << c.what;
  }
}

TEST(NdpiTest, FallbackSwitchedOffLeavesTheOwnDissectorsAlone) {
  // What nDPI names is unknown without it, from the own dissectors' budget; theirs stay named,
  // and no module or state is made.
  const std::vector<Packet> mqtt = {{false, mqttConnect()}, {true, {0x20, 0x02, 0x00, 0x00}}};
  Harness off("nb_workers=1;nb_flows=1000;ndpi_fallback=0;");
  EXPECT_EQ(qmdpi::testing::ndpiFigures(off.worker()).capacity, 0);
  std::vector<Observed> r = converse(off, false, 1883, mqtt);
  EXPECT_EQ(appOf(r.back()), 0u);  // still undecided
  std::vector<Observed> q =
      converse(off, true, 53, {{false, dudi_test::dnsQuery("a.test")}}, 40001);
  EXPECT_EQ(appOf(q.back()), 32u);
  std::vector<Packet> noise;
  for (int i = 0; i < 10; ++i) noise.push_back({i % 2 == 1, randomBytes(200, 11u + i)});
  std::vector<Observed> u = converse(off, false, 1883, noise, 40002);
  EXPECT_EQ(appOf(u.back()), kUnknown);
  EXPECT_EQ(methodOf(u), "budget");
  EXPECT_EQ(qmdpi::testing::ndpiFigures(off.worker()).states, 0);

  Harness on("nb_workers=1;nb_flows=1000;ndpi_fallback=1;");
  EXPECT_GT(qmdpi::testing::ndpiFigures(on.worker()).capacity, 0);
  std::vector<Observed> n = converse(on, false, 1883, mqtt);
  EXPECT_EQ(appOf(n.back()), qmdpi::findProtocol("mqtt")->id);
}

TEST(NdpiTest, OwnDissectorsKeepTheirProtocols) {
  // nDPI would name both; the own dissectors decide first and deliver the attributes.
  Harness h;
  std::vector<Observed> r = converse(
      h, false, 80, {{false, dudi_test::bytesOf("GET / HTTP/1.1\r\nHost: a.test\r\n\r\n")}});
  EXPECT_EQ(appOf(r.back()), 67u);
  EXPECT_EQ(methodOf(r), "payload");
  std::vector<Observed> q = converse(h, true, 53, {{false, dudi_test::dnsQuery("a.test")}}, 40001);
  EXPECT_EQ(appOf(q.back()), 32u);
  EXPECT_EQ(methodOf(q), "payload");
  EXPECT_EQ(qmdpi::testing::ndpiFigures(h.worker()).states, 0);
}

TEST(NdpiTest, StateLivesOnlyWhileTheFlowIsUndecided) {
  Harness h;
  Endpoints c;
  c.dport = 7000;
  // A handshake alone takes no state (nDPI is told of it when it takes the flow), nor does a
  // first payload that the own dissectors name.
  h.feed(dudi_test::tcpFrame(c, 1, dudi_test::kSyn, {}));
  EXPECT_EQ(qmdpi::testing::ndpiFigures(h.worker()).states, 0);
  h.feed(dudi_test::tcpFrame(c, 2, dudi_test::kPshAck, dudi_test::bytesOf("SSH-2.0-x\r\n")));
  EXPECT_EQ(qmdpi::testing::ndpiFigures(h.worker()).states, 0);
  // A first payload they do not name takes one, until the flow is named by the next.
  c.dport = 7002;
  h.feed(dudi_test::tcpFrame(c, 1, dudi_test::kSyn, {}));
  h.feed(dudi_test::tcpFrame(c, 2, dudi_test::kPshAck, randomBytes(40, 5)));
  EXPECT_EQ(qmdpi::testing::ndpiFigures(h.worker()).states, 1);
  h.feed(dudi_test::tcpFrame(c.reversed(), 9, dudi_test::kPshAck,
                             dudi_test::bytesOf("SSH-2.0-x\r\n")));
  EXPECT_EQ(qmdpi::testing::ndpiFigures(h.worker()).states, 0);

  // Random payload: undecided until the packet budget, then unknown, the state given back.
  std::vector<Packet> noise;
  for (int i = 0; i < 10; ++i) noise.push_back({i % 2 == 1, randomBytes(200, 11u + i)});
  std::vector<Observed> r = converse(h, false, 7001, noise, 40002);
  EXPECT_EQ(appOf(r.back()), kUnknown);
  EXPECT_EQ(methodOf(r), "budget");
  EXPECT_EQ(qmdpi::testing::ndpiFigures(h.worker()).states, 0);
}

TEST(NdpiTest, ReadsTheFirstPayloadOfEachDirectionThenGivesItsLastWord) {
  Harness h;
  Endpoints c;
  c.dport = 7000;
  const Endpoints s = c.reversed();
  auto last = [](const std::vector<Observed>& r) { return r.empty() ? 0u : appOf(r.back()); };
  h.feed(dudi_test::tcpFrame(c, 1, dudi_test::kSyn, {}));
  h.feed(dudi_test::tcpFrame(s, 1, dudi_test::kSynAck, {}));
  h.feed(dudi_test::tcpFrame(c, 2, dudi_test::kAck, {}));
  h.feed(dudi_test::tcpFrame(c, 2, dudi_test::kPshAck, randomBytes(100, 21)));
  EXPECT_EQ(qmdpi::testing::ndpiFigures(h.worker()).states, 1);
  // A second packet of the same direction is not read: the state waits for the other side.
  h.feed(dudi_test::tcpFrame(c, 102, dudi_test::kPshAck, randomBytes(100, 22)));
  EXPECT_EQ(qmdpi::testing::ndpiFigures(h.worker()).states, 1);
  // The other side's first payload is nDPI's last: the state goes back, the flow stays open
  // to the own dissectors.
  std::vector<Observed> r =
      h.feed(dudi_test::tcpFrame(s, 2, dudi_test::kPshAck, randomBytes(80, 23)));
  EXPECT_EQ(qmdpi::testing::ndpiFigures(h.worker()).states, 0);
  EXPECT_EQ(last(r), 0u);
  ASSERT_FALSE(r.empty());
  EXPECT_FALSE(r.back().flags & QMDPI_RFLAG_FINAL);
  // What nDPI alone would name later is not read any more; the own dissectors' budget ends it.
  r = h.feed(dudi_test::tcpFrame(c, 202, dudi_test::kPshAck, mqttConnect()));
  EXPECT_EQ(last(r), 0u);
  EXPECT_EQ(qmdpi::testing::ndpiFigures(h.worker()).states, 0);
  uint32_t seq = 202 + static_cast<uint32_t>(mqttConnect().size());
  std::vector<Observed> all;
  for (int i = 0; i < 10; ++i) {
    std::vector<Observed> more =
        h.feed(dudi_test::tcpFrame(c, seq, dudi_test::kPshAck, randomBytes(50, 30u + i)));
    all.insert(all.end(), more.begin(), more.end());
    seq += 50;
  }
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(appOf(all.back()), kUnknown);
  EXPECT_EQ(methodOf(all), "budget");
}

TEST(NdpiTest, ExpiryAndEvictionGiveStatesBack) {
  Harness h("nb_workers=1;nb_flows=3;flow_idle_timeout=5;");
  for (uint16_t i = 0; i < 5; ++i) {
    converse(h, true, 7000, {{false, randomBytes(100, i)}}, static_cast<uint16_t>(40000 + i));
    // The table holds 3 flows: older undecided flows are evicted with their states.
    EXPECT_LE(qmdpi::testing::ndpiFigures(h.worker()).states, 3);
  }
  EXPECT_EQ(qmdpi::testing::ndpiFigures(h.worker()).states, 3);
  struct timeval later = {1000 + 60, 0};
  qmdpi_result* expired = nullptr;
  int n = 0;
  while (qmdpi_flow_expire_next(h.worker(), &later, &expired) == 0) ++n;
  EXPECT_EQ(n, 3);
  EXPECT_EQ(qmdpi::testing::ndpiFigures(h.worker()).states, 0);
}

TEST(NdpiTest, FlowsBeyondThePoolAreInspectedByTheOwnDissectorsAlone) {
  // 40 flows: 20 nDPI states; undecided flows past them go without and are counted.
  Harness h("nb_workers=1;nb_flows=40;");
  qmdpi::testing::NdpiFigures f = qmdpi::testing::ndpiFigures(h.worker());
  ASSERT_EQ(f.capacity, 20);
  for (uint16_t i = 0; i < 25; ++i) {
    converse(h, true, 7000, {{false, randomBytes(100, i)}}, static_cast<uint16_t>(40000 + i));
  }
  f = qmdpi::testing::ndpiFigures(h.worker());
  EXPECT_EQ(f.states, 20);
  EXPECT_EQ(f.missed, 5u);
  // A flow without a state is still named by the own dissectors.
  std::vector<Observed> q = converse(h, true, 53, {{false, dudi_test::dnsQuery("a.test")}}, 41000);
  EXPECT_EQ(appOf(q.back()), 32u);
}

TEST(NdpiTest, APortAloneNamesNothing) {
  // nDPI's last word on random datagrams to the STUN port repeats its port-based guess.
  Harness h;
  std::vector<Packet> noise;
  for (int i = 0; i < 8; ++i) noise.push_back({false, randomBytes(120, 100u + i)});
  std::vector<Observed> r = converse(h, true, 3478, noise);
  EXPECT_EQ(appOf(r.back()), kUnknown);
  EXPECT_EQ(methodOf(r), "budget");
}

TEST(NdpiTest, HeapIsLentWhileAFlowIsInspectedAndGivenBackAfter) {
  // nDPI's TLS dissector gathers the records of any TCP payload in a buffer from the heap.
  Harness h;
  std::vector<Packet> noise;
  for (int i = 0; i < 10; ++i) noise.push_back({i % 2 == 1, randomBytes(600, 300u + i)});
  converse(h, false, 7000, noise, 41000);  // the module's caches are made on first use
  const uint64_t base = qmdpi::testing::ndpiFigures(h.worker()).heapBytes;
  for (uint16_t pass = 0; pass < 3; ++pass) {
    std::vector<Packet> first(noise.begin(), noise.begin() + 1);
    std::vector<Packet> rest(noise.begin() + 1, noise.end());
    converse(h, false, 7000, first, static_cast<uint16_t>(41001 + pass));
    EXPECT_GT(qmdpi::testing::ndpiFigures(h.worker()).heapBytes, base) << pass;
    // The rest of the same connection (no new handshake): the budget ends it as unknown.
    Endpoints c;
    c.sport = static_cast<uint16_t>(41001 + pass);
    c.dport = 7000;
    uint32_t seq[2] = {1001 + 600, 5001};
    for (const Packet& p : rest) {
      Endpoints ep = p.fromServer ? c.reversed() : c;
      uint32_t& next = seq[p.fromServer ? 1 : 0];
      h.feed(dudi_test::tcpFrame(ep, next, dudi_test::kPshAck, p.payload));
      next += 600;
    }
    EXPECT_EQ(qmdpi::testing::ndpiFigures(h.worker()).heapBytes, base) << pass;
    EXPECT_EQ(qmdpi::testing::ndpiFigures(h.worker()).states, 0) << pass;
  }
  EXPECT_EQ(qmdpi::testing::ndpiFigures(h.worker()).heapRefused, 0u);
}

TEST(NdpiTest, BitmaskTestIsNdpisAndAnswersAsItsOwn) {
  // The library's definition (in the program) is the one the process resolves, so nDPI's calls
  // reach it rather than nDPI's own.
  void* resolved = dlsym(RTLD_DEFAULT, "NDPI_BITMASK_COMPARE");
  ASSERT_NE(resolved, nullptr);
  Dl_info where{};
  ASSERT_NE(dladdr(resolved, &where), 0);
  ASSERT_NE(where.dli_fname, nullptr);
  EXPECT_EQ(std::string(where.dli_fname).find("libndpi"), std::string::npos) << where.dli_fname;
  struct Case {
    std::vector<int> a, b;  // protocol numbers set in each mask
    int shared;
  } cases[] = {
      {{}, {}, 0},         {{1, 7, 91}, {2, 8, 92}, 0},       {{0}, {0}, 1},
      {{31, 32}, {32}, 1}, {{100, 300}, {300, 400}, 1},       {{511}, {511}, 1},
      {{510}, {511}, 0},   {{5, 200, 450}, {6, 201, 451}, 0},
  };
  for (const Case& c : cases) {
    NDPI_PROTOCOL_BITMASK a, b;
    NDPI_BITMASK_RESET(a);
    NDPI_BITMASK_RESET(b);
    for (int p : c.a) NDPI_BITMASK_ADD(a, p);
    for (int p : c.b) NDPI_BITMASK_ADD(b, p);
    EXPECT_EQ(NDPI_BITMASK_COMPARE(a, b), c.shared) << c.a.size() << " " << c.b.size();
    EXPECT_EQ(NDPI_BITMASK_COMPARE(b, a), c.shared);
  }
  NDPI_PROTOCOL_BITMASK all;
  NDPI_BITMASK_SET_ALL(all);
  EXPECT_EQ(NDPI_BITMASK_COMPARE(all, all), 1);
}

TEST(NdpiBundleTest, EveryNdpiProtocolHasAStableId) {
  std::set<uint16_t> ids;
  std::set<std::string> names;
  for (size_t i = 0; i < qmdpi::kProtocolCount; ++i) {
    EXPECT_TRUE(ids.insert(qmdpi::kProtocols[i].id).second) << qmdpi::kProtocols[i].id;
    EXPECT_TRUE(names.insert(qmdpi::kProtocols[i].name).second) << qmdpi::kProtocols[i].name;
  }
  std::set<std::string> ndpiNames;
  for (size_t i = 0; i < qmdpi::kNdpiNameCount; ++i) {
    const qmdpi::NdpiName& n = qmdpi::kNdpiNames[i];
    EXPECT_TRUE(ndpiNames.insert(n.ndpiName).second) << n.ndpiName;
    EXPECT_NE(qmdpi::protocolName(n.id), nullptr) << n.ndpiName;
  }
  // The IDs are part of the firewall's policies: they never change.
  struct Fixed {
    const char* ndpiName;
    uint16_t id;
    const char* name;
  } fixed[] = {
      {"DNS", 32, "dns"},
      {"TLS", 199, "ssl"},
      {"HTTP", 67, "http"},
      {"FTP_CONTROL", 45, "ftp"},
      {"SMBv1", 185, "smb"},
      {"SMBv23", 185, "smb"},
      {"SNMP", 190, "snmp"},
      {"QUIC", 2372, "quic"},
      {"SSH", 596, "ssh"},
      {"SSDP", 6012, "ssdp"},
      {"DTLS", 6030, "dtls"},
      {"NetBIOS", 5400, "netbios"},
      {"RTP", 6087, "rtp"},
      {"RDP", 6088, "rdp"},
      {"Kerberos", 6111, "kerberos"},
      {"WireGuard", 6206, "wireguard"},
      {"OpenVPN", 6159, "openvpn"},
      {"MQTT", 6222, "mqtt"},
      {"DCE_RPC", 6127, "dce_rpc"},
      {"MySQL", 6020, "mysql"},
      {"PostgreSQL", 5402, "postgresql"},
      {"Radius", 6146, "radius"},
      {"MDNS", 6008, "mdns"},
      {"LLMNR", 6154, "llmnr"},
      {"Spotify", 6156, "spotify"},
      {"Dropbox", 6121, "dropbox"},
      {"Cassandra", 6264, "cassandra"},
      {"Jabber", 5401, "xmpp"},
      {"FTP_DATA", 6175, "ftp_data"},
  };
  for (const Fixed& f : fixed) {
    const qmdpi::NdpiName* n = qmdpi::findNdpiName(f.ndpiName);
    ASSERT_NE(n, nullptr) << f.ndpiName;
    EXPECT_EQ(n->id, f.id) << f.ndpiName;
    EXPECT_STREQ(qmdpi::protocolName(f.id), f.name) << f.ndpiName;
  }
}

TEST(NdpiBundleTest, TheInstalledNdpiNamesNothingOutsideTheTable) {
  // A worker reports (on stderr) every protocol of the running nDPI that the table lacks.
  testing::internal::CaptureStderr();
  { Harness h; }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("is not in the bundle"), std::string::npos) << err;
}

}  // namespace
