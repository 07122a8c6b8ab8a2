// The metrics endpoint of the built service, scraped with curl while a replay runs (its last
// frame held back), and checked against what the journals recorded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "integration/faults/held_service.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using qor_dudi_faults::Clock;
using qor_dudi_faults::kHoldSeconds;
using qor_dudi_faults::Service;

// A port nothing listens on now.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
  close(fd);
  EXPECT_TRUE(bound) << "no free port: " << strerror(errno);
  return bound ? ntohs(addr.sin_port) : 0;
}

// One scrape with curl: sample ("name{labels}") -> value; empty when curl failed.
std::map<std::string, uint64_t> scrape(int port) {
  dudi_test::Launch launch;
  launch.argv = {"curl", "-sf", "-m", "5", "http://127.0.0.1:" + std::to_string(port) + "/metrics"};
  dudi_test::Output out = dudi_test::run(launch, std::chrono::seconds(10));
  std::map<std::string, uint64_t> samples;
  if (out.status != 0) return samples;
  static const std::regex sample(R"(^([a-z_:]+(\{[^}]*\})?) ([0-9]+)$)");
  std::istringstream lines(out.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, sample)) samples[m[1]] = std::stoull(m[3]);
  }
  return samples;
}

size_t journalLines(const fs::path& journal, const std::string& event) {
  std::istringstream in(dudi_test::readFile(journal));
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"event\":\"" + event + "\"") != std::string::npos) ++n;
  }
  return n;
}

TEST(QorDudiMetrics, ScrapedDuringAReplayTheCountsMatchTheJournal) {
  const fs::path root =
      fs::path(::testing::TempDir()) / ("qor-dudi-metrics-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const std::string capture = (root / "held.pcap").string();
  const size_t frames = qor_dudi_faults::writeHeldCapture(capture, kHoldSeconds);
  dudi_test::LogCapture sink;
  const int port = freePort();
  Service service(root / "run", capture,
                  {{"QOR_DUDI_METRICS", "127.0.0.1:" + std::to_string(port)}}, sink.path());
  ASSERT_TRUE(service.serving(Clock::now() + std::chrono::seconds(4)));
  auto reply = service.appctl({"config/load", (service.dir() / "profiles.dat").string()});
  ASSERT_EQ(0, reply.status) << reply.err;

  // Scrapes while the replay runs: the counters only grow, until all but the held frame is
  // handled and nothing moves.
  std::map<std::string, uint64_t> last;
  int scrapes = 0;
  bool quiet = false;
  const auto deadline = Clock::now() + std::chrono::seconds(5 + kHoldSeconds);
  while (Clock::now() < deadline && !quiet) {
    std::map<std::string, uint64_t> now = scrape(port);
    ASSERT_FALSE(now.empty()) << "no metrics on port " << port;
    ++scrapes;
    for (const char* grows : {"qor_dudi_packets_in_total", "qor_dudi_channel_delivered_total",
                              "qor_dudi_firewall_commits_total{event=\"connection_attributes\"}"}) {
      EXPECT_GE(now[grows], last[grows]) << grows;
    }
    quiet = now["qor_dudi_packets_in_total"] == frames - 1 &&
            now["qor_dudi_dp_packets_out_total"] == frames - 1 &&
            now["qor_dudi_firewall_handles_live"] == 0 && now == last;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(quiet) << "the counters did not settle before the held frame (" << scrapes
                     << " scrapes)";
  const fs::path journal = service.dir() / "journal.jsonl";
  const std::map<std::string, std::string> commits = {
      {"connection_attributes", "connection_attributes"},
      {"domain_addresses", "domain_addresses"},
      {"domain_uuids", "domain_uuids"},
  };
  for (const auto& [label, event] : commits) {
    const size_t lines = journalLines(journal, event);
    EXPECT_GT(lines, 0u) << event;
    EXPECT_EQ(lines, last["qor_dudi_firewall_commits_total{event=\"" + label + "\"}"]) << event;
  }
  EXPECT_EQ(frames - 1, last["qor_dudi_channel_delivered_total"]);
  EXPECT_EQ(frames - 1, last["qor_dudi_slipgate_libslguser_in_total"]);
  EXPECT_EQ(last["qor_dudi_channel_sent_total"], last["qor_dudi_dp_packets_out_total"]);
  // The get/stats view of the same moment.
  std::map<std::string, uint64_t> stats = service.counters();
  EXPECT_EQ(stats["packets_in"], last["qor_dudi_packets_in_total"]);
  EXPECT_EQ(stats["dp_flows_programmed"], last["qor_dudi_dp_flows_programmed_total"]);
  // The flow table's size is a gauge of its last cleanup pass (once a second): bytes, a multiple
  // of the 304 reckoned per flow.
  EXPECT_EQ(0u, last["qor_dudi_flows_table_size_bytes"] % 304);
  // The DPI library's counters, each under its own name.
  for (const char* event : {"tcp_segments_held", "ip_fragments", "ftp_expectations_made"}) {
    EXPECT_EQ(1u,
              last.count("qor_dudi_dpi_library_events_total{event=\"" + std::string(event) + "\"}"))
        << event;
  }

  // The held frame ends the replay; the summary counts it besides what the scrape saw.
  EXPECT_EQ(0, service.waitForExit(Clock::now() + std::chrono::seconds(kHoldSeconds + 20)));
  auto summary = service.replaySummary();
  EXPECT_EQ(frames, summary.get<uint64_t>("delivered", 0));
  EXPECT_EQ(summary.get<uint64_t>("delivered", 0) - 1, last["qor_dudi_channel_delivered_total"]);
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
