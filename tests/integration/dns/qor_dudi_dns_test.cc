// The service on the recorded DNS capture (A, AAAA, a two-step CNAME chain, NODATA and
// NXDOMAIN, over UDP and then TCP), with context profiles from a configuration text file. The
// firewall and packet channel journals share one file.
//
// The first case runs the built binary and loads the profiles through the control socket. The
// second runs the same service object in a child process with a connector that writes a journal
// line whenever a DNS response is handed back to the data path, so that the journal shows each
// answer's programming and the return of its response in the order they happened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/logging.h"
#include "config/config_file.h"
#include "connector/filter_connector.h"
#include "lifecycle/dist_dpi.h"
#include "support/appctl.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using dudi_test::Json;
using dudi_test::LogCapture;
using dudi_test::parseJson;
using dudi_test::readFile;
using Clock = std::chrono::steady_clock;

const std::string kCapture = std::string(DUDI_FIXTURES) + "/captures/dns_udp_tcp.pcap";
constexpr char kFilter[] = "dns-filter";

// Profiles: one exact name, one wildcard for names below beta.test, one for single labels under
// alpha.test, and a second one on host.alpha.test.
constexpr char kWww[] = "11111111-0000-0000-0000-000000000001";
constexpr char kBeta[] = "22222222-0000-0000-0000-000000000002";
constexpr char kAlpha[] = "33333333-0000-0000-0000-000000000003";
constexpr char kHost[] = "44444444-0000-0000-0000-000000000004";

std::string profileFile() {
  std::string out = "{\n";
  for (const auto& [expression, uuid] :
       std::vector<std::pair<std::string, std::string>>{{"www\\.alpha\\.test", kWww},
                                                        {".+?\\.beta\\.test", kBeta},
                                                        {"[^.]+\\.alpha\\.test", kAlpha},
                                                        {"host\\.alpha\\.test", kHost}}) {
    out += "\t{\n\t\tEXPRESSION: " + expression + "\n\t\t{\n\t\t\tUUID: " + uuid + "\n\t\t}\n\t}\n";
  }
  return out + "}\n";
}

// The frames of a capture, as text for comparing.
std::vector<std::string> pcapFrames(const fs::path& path) {
  std::vector<std::string> frames;
  for (const dudi_test::Bytes& frame : dudi_test::readCapture(path.string())) {
    frames.emplace_back(frame.begin(), frame.end());
  }
  return frames;
}

std::set<std::string> texts(const Json& array) {
  std::set<std::string> out;
  for (const auto& item : array) out.insert(item.second.get_value<std::string>());
  return out;
}

// What one DNS exchange must leave in the firewall.
struct Expected {
  const char* what;
  std::string query;
  uint32_t txnId;
  // Domain and CNAME names with their profile UUIDs and TTL in the domain-to-UUID map.
  std::map<std::string, std::pair<std::set<std::string>, uint32_t>> uuids;
  // Names mapped to addresses ("address/ttl").
  std::map<std::string, std::set<std::string>> addresses;
  // The DNS summary records on the connection: (type, rcode) per record.
  std::multiset<std::pair<int, int>> summary;
};

std::vector<Expected> expectedExchanges() {
  const std::set<std::string> www = {kWww, kAlpha};
  const std::set<std::string> chainEnd = {kWww, kAlpha, kBeta};
  const std::set<std::string> host = {kAlpha, kHost};
  const std::set<std::string> v4 = {"192.0.2.10/60", "192.0.2.11/60"};
  const std::set<std::string> v6 = {"2001:db8::10/60"};
  auto chain = [&](const char* what, uint32_t id, const std::set<std::string>& addrs, int type) {
    Expected e{what, "www.alpha.test", id, {}, {}, {}};
    e.uuids = {{"www.alpha.test", {www, 0}},
               {"edge.alpha.test", {www, 120}},
               {"cdn.beta.test", {chainEnd, 90}}};
    e.addresses = {{"www.alpha.test", addrs}, {"edge.alpha.test", addrs}, {"cdn.beta.test", addrs}};
    for (size_t i = 0; i < addrs.size(); ++i) e.summary.insert({type, 0});
    return e;
  };
  auto single = [&](const char* what, uint32_t id, const char* name,
                    const std::set<std::string>& profiles, const std::set<std::string>& addrs,
                    int type) {
    Expected e{what, name, id, {{name, {profiles, 0}}}, {{name, addrs}}, {}};
    for (size_t i = 0; i < addrs.size(); ++i) e.summary.insert({type, 0});
    return e;
  };
  auto nameError = [&](const char* what, uint32_t id) {
    return Expected{what,    "missing.alpha.test", id, {{"missing.alpha.test", {{kAlpha}, 0}}}, {},
                    {{0, 3}}};
  };
  return {
      chain("UDP www A", 0x47ec, v4, 1),
      chain("UDP www AAAA", 0x9aba, v6, 28),
      single("UDP host A", 0xc5d8, "host.alpha.test", host, {"192.0.2.1/300"}, 1),
      single("UDP host AAAA", 0xa018, "host.alpha.test", host, {"2001:db8::1/300"}, 28),
      single("UDP multi A", 0x5386, "multi.alpha.test", {kAlpha},
             {"192.0.2.21/600", "192.0.2.22/600", "192.0.2.23/600"}, 1),
      Expected{"UDP multi AAAA, no data", "multi.alpha.test", 0x2cca, {}, {}, {}},
      nameError("UDP missing A", 0x41e3),
      chain("TCP www A", 0xbc91, v4, 1),
      single("TCP host AAAA", 0x3f4c, "host.alpha.test", host, {"2001:db8::1/300"}, 28),
      nameError("TCP missing A", 0xb2da),
  };
}

using dudi_test::Env;

// The service's environment: the capture replayed, both journals in one file, the frames handed
// back written to out.pcap.
dudi_test::Launch serviceLaunch(const std::string& binary, const fs::path& dir,
                                const std::string& logSocket, const Env& extra = {}) {
  const std::string journal = (dir / "journal.jsonl").string();
  Env env = {
      {"QOR_LOG_SOCKET", logSocket}, {"SLIPGATE_SOURCE", "pcap:" + kCapture},
      {"SLIPGATE_FILTER", kFilter},  {"SLIPGATE_OUTPUT", (dir / "out.pcap").string()},
      {"SLIPGATE_JOURNAL", journal}, {"TARNFW_JOURNAL", journal},
  };
  env.insert(env.end(), extra.begin(), extra.end());
  return dudi_test::serviceLaunch(binary, dir, env);
}

// The DNS message id of a frame that carries a DNS response (UDP, or TCP with its length
// prefix, from port 53), or -1.
int dnsResponseId(const uint8_t* frame, size_t length) {
  if (length < 14) return -1;
  uint16_t type = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
  size_t l4 = 0;
  int protocol = 0;
  if (type == 0x0800 && length >= 34) {
    l4 = 14 + (frame[14] & 0x0F) * 4;
    protocol = frame[23];
  } else if (type == 0x86DD && length >= 54) {
    l4 = 54;
    protocol = frame[20];
  } else {
    return -1;
  }
  if (length < l4 + 20) return -1;
  if ((frame[l4] << 8 | frame[l4 + 1]) != 53) return -1;
  size_t dns = 0;
  if (protocol == 17) {
    dns = l4 + 8;
  } else if (protocol == 6) {
    dns = l4 + static_cast<size_t>(frame[l4 + 12] >> 4) * 4 + 2;
  } else {
    return -1;
  }
  if (length < dns + 12 || !(frame[dns + 2] & 0x80)) return -1;
  return frame[dns] << 8 | frame[dns + 1];
}

// Hands every packet on unchanged, after appending a journal line for each DNS response.
class RecordingConnector : public distdpi::FilterConnectorImpl {
 public:
  explicit RecordingConnector(const std::string& journal)
      : fd_(open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {}

  int SendPkt(uint64_t filterHash, uint32_t kind, uint32_t source, SlgPacket* packet,
              uint8_t flag) override {
    uint32_t length = GetPktLen(packet);
    std::vector<uint8_t> copy(length);
    if (const uint8_t* bytes = GetPktBuf(packet, copy.data(), copy.size(), length)) {
      int id = dnsResponseId(bytes, length);
      if (id >= 0) {
        std::string line =
            "{\"event\":\"dns_response_sent\",\"txn_id\":" + std::to_string(id) + "}\n";
        ssize_t n = write(fd_, line.data(), line.size());
        (void)n;
      }
    }
    return FilterConnectorImpl::SendPkt(filterHash, kind, source, packet, flag);
  }

 private:
  int fd_;
};

class DnsCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = dudi_test::freshDirectory("qor-dudi-dns");
    std::ofstream(dir_ / "profiles.dat") << profileFile();
    sink_ = std::make_unique<LogCapture>();
  }
  void TearDown() override {
    service_.stop(SIGTERM);
    sink_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  bool serving() {
    return dudi_test::waitForPath(dir_ / "dudi.sock", Clock::now() + std::chrono::seconds(20));
  }

  // The service ends by itself once the capture is replayed and every packet is back.
  int waitForExit(int seconds) { return service_.waitFor(std::chrono::seconds(seconds)); }

  std::vector<Json> journal() {
    std::vector<Json> entries;
    std::istringstream in(readFile(dir_ / "journal.jsonl"));
    for (std::string line; std::getline(in, line);) entries.push_back(parseJson(line));
    return entries;
  }

  // Waits until the journal holds a line with `text`.
  bool journalShows(const std::string& text, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (readFile(dir_ / "journal.jsonl").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  dudi_test::AppctlResult load(const std::string& file) {
    return dudi_test::appctl((dir_ / "dudi.sock").string(),
                             {"config/load", (dir_ / file).string()});
  }

  std::string diagnostics() {
    std::string out = readFile(dir_ / "stderr.txt");
    for (const std::string& d : sink_->drain()) out += LogCapture::body(d) + "\n";
    return out;
  }

  fs::path dir_;
  std::unique_ptr<LogCapture> sink_;
  dudi_test::Process service_;
};

// What the firewall was told, and what the channel handed back.
void checkProgramming(const std::vector<Json>& entries, const fs::path& outputCapture) {
  std::vector<uint64_t> connections;
  using UuidEntry = std::tuple<std::string, std::set<std::string>, uint32_t>;
  std::multiset<UuidEntry> uuids;
  std::multiset<std::pair<std::string, std::set<std::string>>> addresses;
  std::map<uint32_t, std::vector<Json>> summaries;  // by transaction id
  for (const Json& entry : entries) {
    std::string event = entry.get<std::string>("event", "");
    if (event == "connection_opened") {
      connections.push_back(entry.get<uint64_t>("conn_id"));
    } else if (event == "domain_uuids") {
      EXPECT_EQ(entry.get<std::string>("filter"), kFilter);
      EXPECT_EQ(entry.get<uint64_t>("generation"), 0u) << "a loaded file carries generation 0";
      uuids.insert({entry.get<std::string>("domain"), texts(entry.get_child("uuids")),
                    entry.get<uint32_t>("ttl")});
    } else if (event == "domain_addresses") {
      std::set<std::string> set;
      for (const auto& a : entry.get_child("addresses")) {
        set.insert(a.second.get<std::string>("address") + "/" + a.second.get<std::string>("ttl"));
      }
      addresses.insert({entry.get<std::string>("domain"), set});
    } else if (event == "connection_attributes" && !entry.get_child("dns").empty()) {
      std::set<uint32_t> ids;
      for (const auto& d : entry.get_child("dns")) ids.insert(d.second.get<uint32_t>("txn_id"));
      for (uint32_t id : ids) summaries[id].push_back(entry);
    }
  }
  ASSERT_EQ(connections.size(), 10u) << "7 UDP and 3 TCP connections";

  std::multiset<UuidEntry> expectedUuids;
  std::multiset<std::pair<std::string, std::set<std::string>>> expectedAddresses;
  std::vector<Expected> expected = expectedExchanges();
  for (size_t k = 0; k < expected.size(); ++k) {
    const Expected& e = expected[k];
    SCOPED_TRACE(e.what);
    for (const auto& [name, entry] : e.uuids)
      expectedUuids.insert({name, entry.first, entry.second});
    for (const auto& [name, set] : e.addresses) expectedAddresses.insert({name, set});
    // One summary set per answer, on the exchange's own connection.
    std::multiset<std::pair<int, int>> records;
    for (const Json& entry : summaries[e.txnId]) {
      EXPECT_EQ(entry.get<uint64_t>("conn_id"), connections[k]);
      for (const auto& d : entry.get_child("dns")) {
        EXPECT_EQ(d.second.get<std::string>("name"), e.query);
        records.insert({d.second.get<int>("type"), d.second.get<int>("rcode")});
      }
    }
    EXPECT_EQ(records, e.summary);
  }
  EXPECT_EQ(uuids, expectedUuids);
  EXPECT_EQ(addresses, expectedAddresses);

  // Every frame came back to the data path, unchanged.
  std::vector<std::string> out = pcapFrames(outputCapture);
  std::vector<std::string> in = pcapFrames(kCapture);
  std::sort(out.begin(), out.end());
  std::sort(in.begin(), in.end());
  EXPECT_EQ(out.size(), 44u);
  EXPECT_TRUE(out == in) << "the output capture holds other frames than the capture";
}

TEST_F(DnsCapture, TheBinaryProgramsEveryAnswerWithItsProfiles) {
  auto started = std::chrono::steady_clock::now();
  service_ = dudi_test::Process(serviceLaunch(QOR_DUDI_BINARY, dir_, sink_->path()));
  ASSERT_TRUE(serving()) << diagnostics();
  auto reply = load("profiles.dat");
  // Packets flow 5 seconds after start; the profiles must be in place before the first query.
  ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4))
      << "the control socket answered too late for this test";
  ASSERT_EQ(reply.status, 0) << reply.err;
  EXPECT_EQ(parseJson(reply.out).get<std::string>("result"),
            "loaded new config from " + (dir_ / "profiles.dat").string());

  ASSERT_EQ(waitForExit(60), 0) << diagnostics();
  checkProgramming(journal(), dir_ / "out.pcap");
  for (const Json& entry : journal()) {
    if (entry.get<std::string>("event", "") == "replay_summary") {
      EXPECT_EQ(entry.get<int>("delivered"), 44);
      EXPECT_EQ(entry.get<int>("sent"), 44);
      EXPECT_EQ(entry.get<int>("outstanding"), 0);
    }
  }
}

// The journal's time stamp format, for comparing the test's own moments with commits.
std::string journalTime(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  time_t seconds = static_cast<time_t>(us / 1000000);
  tm utc;
  gmtime_r(&seconds, &utc);
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900,
           utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
           static_cast<int>(us % 1000000));
  return text;
}

// Replayed at the recorded pace, so that the firewall's request arrives while traffic flows:
// after the UDP exchanges new profiles are loaded and the firewall publishes newer rules; the
// channel delivers the request, the service programs the stored domains with the profiles they
// match now, and the firewall records the request as done.
TEST_F(DnsCapture, AFirewallRequestReprogramsStoredDomainsWithTheCurrentProfiles) {
  constexpr char kNew[] = "55555555-0000-0000-0000-000000000005";
  std::ofstream(dir_ / "new-profiles.dat")
      << "{\n\t{\n\t\tEXPRESSION: [^.]+\\.alpha\\.test\n\t\t{\n\t\t\tUUID: " << kNew
      << "\n\t\t}\n\t}\n}\n";
  const fs::path publish = dir_ / "publish";
  service_ = dudi_test::Process(
      serviceLaunch(QOR_DUDI_BINARY, dir_, sink_->path(),
                    {{"SLIPGATE_REPLAY", "realtime"}, {"TARNFW_PUBLISH_FILE", publish.string()}}));
  ASSERT_TRUE(serving()) << diagnostics();
  ASSERT_EQ(load("profiles.dat").status, 0);
  // The last UDP exchange, the name error for missing.alpha.test, is programmed.
  ASSERT_TRUE(journalShows("\"rcode\":3,\"txn_id\":16867", 20)) << diagnostics();
  ASSERT_EQ(load("new-profiles.dat").status, 0);
  const std::string loaded = journalTime(std::chrono::system_clock::now());
  std::ofstream(publish) << kFilter << " 7\n";
  ASSERT_EQ(waitForExit(60), 0) << diagnostics();

  std::vector<Json> entries = journal();
  size_t done = entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].get<std::string>("event", "") == "revalidation_done") {
      EXPECT_EQ(done, entries.size()) << "one request, answered once";
      done = i;
      EXPECT_EQ(entries[i].get<std::string>("filter"), kFilter);
      EXPECT_EQ(entries[i].get<uint32_t>("generation"), 7u);
    }
  }
  ASSERT_LT(done, entries.size()) << "the request was not answered";
  // multi.alpha.test was asked for only over UDP, so only the revalidation can have written it
  // after the new profiles were loaded.
  bool reprogrammed = false;
  for (size_t i = 0; i < done; ++i) {
    const Json& e = entries[i];
    if (e.get<std::string>("event", "") != "domain_uuids" ||
        e.get<std::string>("domain") != "multi.alpha.test" || e.get<std::string>("time") < loaded) {
      continue;
    }
    reprogrammed = true;
    EXPECT_EQ(texts(e.get_child("uuids")), std::set<std::string>{kNew});
  }
  EXPECT_TRUE(reprogrammed);
}

TEST_F(DnsCapture, EachResponseIsReturnedOnlyAfterItsAnswerWasProgrammed) {
  service_ = dudi_test::Process(serviceLaunch("", dir_, sink_->path()), [this] {
    qor::setLogSocketPath(sink_->path());
    // The same parser and store the control socket's config/load uses.
    if (!distdpi::loadConfig((dir_ / "profiles.dat").string())) _exit(3);
    auto connector = std::make_shared<RecordingConnector>((dir_ / "journal.jsonl").string());
    distdpi::DistDpi service(connector);
    // Returns only on a stop request; the end of the replay ends the process with status 0.
    service.run();
    _exit(4);
  });
  ASSERT_EQ(waitForExit(60), 0) << diagnostics();

  std::vector<Json> entries = journal();
  checkProgramming(entries, dir_ / "out.pcap");
  // The summary is the last of an answer's four programming steps.
  std::map<uint32_t, size_t> summaryAt;
  std::map<uint32_t, size_t> sentAt;
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string event = entries[i].get<std::string>("event", "");
    if (event == "connection_attributes") {
      for (const auto& d : entries[i].get_child("dns"))
        summaryAt[d.second.get<uint32_t>("txn_id")] = i;
    } else if (event == "dns_response_sent") {
      EXPECT_EQ(sentAt.count(entries[i].get<uint32_t>("txn_id")), 0u);
      sentAt[entries[i].get<uint32_t>("txn_id")] = i;
    }
  }
  for (const Expected& e : expectedExchanges()) {
    SCOPED_TRACE(e.what);
    ASSERT_EQ(sentAt.count(e.txnId), 1u) << "the response was never returned";
    if (e.summary.empty()) continue;
    ASSERT_EQ(summaryAt.count(e.txnId), 1u);
    EXPECT_LT(summaryAt[e.txnId], sentAt[e.txnId]);
  }
}

}  // namespace
