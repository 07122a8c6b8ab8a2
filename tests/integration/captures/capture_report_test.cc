// The built service on each recorded capture, with context profiles loaded through its control
// socket: the report of its journals must equal the stored expectation of that capture
// (tests/fixtures/expected/<capture>.txt), and every packet must have come back exactly once.
// The services run side by side, eight at a time.
//
// DUDI_UPDATE_EXPECTED=1 writes the reports as the new expectations instead; review each one
// against tests/fixtures/captures/README.md before committing it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "journal_report.h"
#include "support/appctl.h"
#include "support/files.h"
#include "support/frames.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = DUDI_FIXTURES;

const char* const kCaptures[] = {
    "dns_udp_tcp",         "dns_port5300",      "dns_http_ipv6",
    "http_nginx",          "tls12_nginx",       "tls13_nginx",
    "ftp_vsftpd",          "smb2_smb3_samba",   "smb1_samba",
    "snmp_v1_v2c_v3",      "ssh_openssh",       "mixed",
    "mqtt_mosquitto",      "mysql_mariadb",     "pgsql_postgresql",
    "mdns_avahi",          "radius_freeradius", "openvpn",
    "wireguard",           "kerberos_krb5",     "netbios_nmbd",
    "dtls_openssl",        "postgres_tls",      "ftp_auth_tls",
    "imap_pop3_starttls",  "tls12_1byte",       "tls13_reordered",
    "smb2_1byte",          "dns_junk_first",    "quic_versions",
    "tunnel_gre",          "tunnel_4in4",       "tunnel_6in4",
    "tunnel_4in6",         "tunnel_6in6",       "tunnel_vxlan",
    "tunnel_geneve",       "tunnel_gtpu",       "tunnel_pppoe",
    "tunnel_mpls",         "http_sll2",         "fragments_ipv4",
    "fragments_ipv6",      "tls_midstream",     "smb2_midstream",
    "ftp_sessions_vsftpd", "tls_one_sided",     "smtp_xmpp_starttls",
};

// Captures replayed a packet at a time: an FTP data connection opens a round trip after its
// control connection announced it, and the two may be inspected by different workers; a replay
// as fast as the service takes packets would let the data connection overtake the reply.
const char* const kStepwise[] = {"ftp_vsftpd", "ftp_sessions_vsftpd", "mixed"};

// A wildcard over alpha.test, two exact names, and a second profile on one of them.
constexpr char kProfiles[] =
    "{\n"
    "\t{\n\t\tEXPRESSION: .+?\\.alpha\\.test\n\t\t{\n"
    "\t\t\tUUID: aaaaaaaa-0000-4000-8000-000000000001\n\t\t}\n\t}\n"
    "\t{\n\t\tEXPRESSION: cdn\\.beta\\.test\n\t\t{\n"
    "\t\t\tUUID: bbbbbbbb-0000-4000-8000-000000000002\n\t\t}\n\t}\n"
    "\t{\n\t\tEXPRESSION: host\\.alpha\\.test\n\t\t{\n"
    "\t\t\tUUID: cccccccc-0000-4000-8000-000000000003\n"
    "\t\t\tUUID: dddddddd-0000-4000-8000-000000000004\n\t\t}\n\t}\n"
    "}\n";

struct ServiceRun {
  std::string capture;
  fs::path dir;
  dudi_test::Process process;
  int status = -1;
  std::string loadReply;
};

void startService(ServiceRun& run) {
  const std::string journal = (run.dir / "journal.jsonl").string();
  dudi_test::Launch launch = dudi_test::serviceLaunch(
      QOR_DUDI_BINARY, run.dir,
      {{"SLIPGATE_SOURCE", "pcap:" + (kFixtures / "captures" / (run.capture + ".pcap")).string()},
       {"SLIPGATE_JOURNAL", journal},
       {"TARNFW_JOURNAL", journal},
       // Nobody reads the log socket; the lines are kept from standard error.
       {"QOR_LOG_SOCKET", (run.dir / "no-log.sock").string()},
       {"QOR_LOG_STDERR", "1"},
       // No database on the service's default end point may feed this run.
       {"LOAMDB_ENDPOINT", "tcp://127.0.0.1:1"}});
  if (std::find(std::begin(kStepwise), std::end(kStepwise), run.capture) != std::end(kStepwise)) {
    launch.set.emplace_back("SLIPGATE_REPLAY", "stepwise");
  }
  launch.stopSignal = SIGKILL;
  run.process = dudi_test::Process(launch);
}

qor::report::JournalReport reportOf(const fs::path& journal) {
  qor::report::JournalReport report;
  std::ifstream in(journal);
  size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    report.addLine(line, "journal.jsonl:" + std::to_string(++number));
  }
  return report;
}

TEST(CaptureReport, EachCaptureGivesItsExpectedReport) {
  const fs::path root = dudi_test::freshDirectory("qor-dudi-captures");
  std::vector<ServiceRun> runs(std::size(kCaptures));
  for (size_t i = 0; i < runs.size(); ++i) {
    ServiceRun& run = runs[i];
    run.capture = kCaptures[i];
    run.dir = root / run.capture;
    fs::create_directories(run.dir);
    std::ofstream(run.dir / "profiles.dat") << kProfiles;
  }
  // Side by side, a few at a time: all at once, the services start too slowly on a busy
  // machine for their profiles to go in before their packets flow.
  constexpr size_t kAtOnce = 8;
  bool loadedInTime = true;
  for (size_t first = 0; first < runs.size(); first += kAtOnce) {
    const size_t last = std::min(runs.size(), first + kAtOnce);
    const auto started = std::chrono::steady_clock::now();
    for (size_t i = first; i < last; ++i) startService(runs[i]);
    // Packets flow about five seconds after start: the profiles go in before that.
    for (size_t i = first; i < last; ++i) {
      ServiceRun& run = runs[i];
      if (!dudi_test::waitForPath(run.dir / "dudi.sock", started + std::chrono::seconds(4))) {
        continue;
      }
      auto reply = dudi_test::appctl((run.dir / "dudi.sock").string(),
                                     {"config/load", (run.dir / "profiles.dat").string()});
      if (reply.status == 0) run.loadReply = reply.out;
    }
    loadedInTime =
        loadedInTime && std::chrono::steady_clock::now() - started < std::chrono::seconds(4);
    for (size_t i = first; i < last; ++i) {
      runs[i].status = runs[i].process.waitUntil(started + std::chrono::seconds(90));
    }
    for (size_t i = first; i < last; ++i) runs[i].process.stop(SIGKILL);
  }
  ASSERT_TRUE(loadedInTime) << "the control sockets answered too late for this test";

  const bool update = std::getenv("DUDI_UPDATE_EXPECTED") != nullptr &&
                      std::string(std::getenv("DUDI_UPDATE_EXPECTED")) == "1";
  for (const ServiceRun& run : runs) {
    SCOPED_TRACE(run.capture);
    const std::string diagnostics = "service output in " + (run.dir / "stderr.txt").string();
    EXPECT_EQ(run.status, 0) << diagnostics;
    EXPECT_NE(run.loadReply.find("loaded new config from"), std::string::npos)
        << "config/load: " << run.loadReply;
    qor::report::JournalReport report = reportOf(run.dir / "journal.jsonl");
    EXPECT_EQ(report.malformedCount(), 0);

    // Independent of the stored text: every frame delivered, and back exactly once, and every
    // connection classified.
    ASSERT_EQ(report.accounting().size(), 1u) << diagnostics;
    const auto& accounting = report.accounting().begin()->second;
    EXPECT_EQ(accounting.delivered,
              static_cast<int64_t>(
                  dudi_test::readCapture(kFixtures / "captures" / (run.capture + ".pcap")).size()));
    EXPECT_TRUE(accounting.exactlyOnce());
    EXPECT_EQ(accounting.sent, accounting.delivered) << "in-path packets are all passed on";
    EXPECT_FALSE(report.connections().empty());
    for (const auto& [key, connection] : report.connections()) {
      EXPECT_TRUE(connection.opened) << "connection " << key.second;
      EXPECT_FALSE(connection.appIds.empty()) << "connection " << key.second << " not classified";
    }

    const fs::path expectedPath = kFixtures / "expected" / (run.capture + ".txt");
    const std::string text = report.text();
    if (update) {
      std::ofstream(expectedPath) << text;
      continue;
    }
    ASSERT_TRUE(fs::exists(expectedPath))
        << expectedPath << " is missing; DUDI_UPDATE_EXPECTED=1 writes it";
    EXPECT_EQ(text, dudi_test::readFile(expectedPath))
        << "report of " << run.capture << " differs from " << expectedPath;
  }
  if (!::testing::Test::HasFailure()) fs::remove_all(root);
}

}  // namespace
