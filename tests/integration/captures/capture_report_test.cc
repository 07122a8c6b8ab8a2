// The built service on each recorded capture, with context profiles loaded through its control
// socket: the report of its journals must equal the stored expectation of that capture
// (tests/fixtures/expected/<capture>.txt), and every packet must have come back exactly once.
// The services run side by side, so the whole set takes about as long as one run.
//
// DUDI_UPDATE_EXPECTED=1 writes the reports as the new expectations instead; review each one
// against tests/fixtures/captures/README.md before committing it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = DUDI_FIXTURES;

const char* const kCaptures[] = {
    "dns_udp_tcp", "dns_port5300",   "dns_http_ipv6", "http_nginx",
    "tls12_nginx", "tls13_nginx",    "ftp_vsftpd",    "smb2_smb3_samba",
    "smb1_samba",  "snmp_v1_v2c_v3", "ssh_openssh",   "mixed",
};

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

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Records of a classic pcap file.
int64_t pcapRecords(const fs::path& path) {
  std::string data = readFile(path);
  int64_t records = 0;
  size_t at = 24;
  while (at + 16 <= data.size()) {
    uint32_t length;
    memcpy(&length, data.data() + at + 8, 4);
    at += 16 + length;
    ++records;
  }
  return records;
}

struct ServiceRun {
  std::string capture;
  fs::path dir;
  pid_t pid = -1;
  int status = -1;
  std::string loadReply;
};

void startService(ServiceRun& run) {
  run.pid = fork();
  if (run.pid != 0) return;
  for (const char* name : {"QOR_LOG_LEVEL", "QOR_DUDI_SOCKET_GROUP", "NOTIFY_SOCKET",
                           "SLIPGATE_IDS", "SLIPGATE_REPLAY", "SLIPGATE_FILTER", "SLIPGATE_OUTPUT",
                           "TARNFW_PUBLISH_FILE", "LOAMDB_ENDPOINT"}) {
    unsetenv(name);
  }
  const std::string journal = (run.dir / "journal.jsonl").string();
  setenv("SLIPGATE_SOURCE",
         ("pcap:" + (kFixtures / "captures" / (run.capture + ".pcap")).string()).c_str(), 1);
  setenv("SLIPGATE_JOURNAL", journal.c_str(), 1);
  setenv("TARNFW_JOURNAL", journal.c_str(), 1);
  setenv("QOR_DUDI_SOCKET", (run.dir / "dudi.sock").c_str(), 1);
  // Nobody reads the log socket; the lines are kept from standard error.
  setenv("QOR_LOG_SOCKET", (run.dir / "no-log.sock").c_str(), 1);
  setenv("QOR_LOG_STDERR", "1", 1);
  // No database on the service's default end point may feed this run.
  setenv("LOAMDB_ENDPOINT", "tcp://127.0.0.1:1", 1);
  if (!freopen((run.dir / "stderr.txt").c_str(), "w", stderr)) _exit(126);
  execl(QOR_DUDI_BINARY, QOR_DUDI_BINARY, nullptr);
  _exit(127);
}

bool waitFor(const fs::path& path, std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void waitForExit(ServiceRun& run, std::chrono::steady_clock::time_point deadline) {
  while (run.pid > 0 && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(run.pid, &status, WNOHANG) == run.pid) {
      run.pid = -1;
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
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
  const fs::path root =
      fs::path(::testing::TempDir()) / ("qor-dudi-captures-" + std::to_string(getpid()));
  fs::remove_all(root);
  std::vector<ServiceRun> runs;
  for (const char* capture : kCaptures) {
    ServiceRun run;
    run.capture = capture;
    run.dir = root / capture;
    fs::create_directories(run.dir);
    std::ofstream(run.dir / "profiles.dat") << kProfiles;
    runs.push_back(run);
  }
  const auto started = std::chrono::steady_clock::now();
  for (ServiceRun& run : runs) startService(run);
  // Packets flow about five seconds after start: the profiles go in before that.
  for (ServiceRun& run : runs) {
    if (!waitFor(run.dir / "dudi.sock", started + std::chrono::seconds(4))) continue;
    auto reply = distdpi::testing_support::appctl(
        (run.dir / "dudi.sock").string(), {"config/load", (run.dir / "profiles.dat").string()});
    if (reply.status == 0) run.loadReply = reply.out;
  }
  const bool loadedInTime = std::chrono::steady_clock::now() - started < std::chrono::seconds(4);
  for (ServiceRun& run : runs) waitForExit(run, started + std::chrono::seconds(90));
  for (ServiceRun& run : runs) {
    if (run.pid > 0) {
      kill(run.pid, SIGKILL);
      waitpid(run.pid, nullptr, 0);
    }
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
    EXPECT_EQ(accounting.delivered, pcapRecords(kFixtures / "captures" / (run.capture + ".pcap")));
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
    EXPECT_EQ(text, readFile(expectedPath))
        << "report of " << run.capture << " differs from " << expectedPath;
  }
  if (!::testing::Test::HasFailure()) fs::remove_all(root);
}

}  // namespace
