// The built service on a live interface: a veth pair between two network namespaces made here,
// the service capturing on the client's end, a small HTTP server and curl generating the traffic.
// The firewall journal must show each connection classified with its method. Skipped where
// network namespaces cannot be made (no root, no iproute2, a container without the rights) or
// curl or python3 is missing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "journal_report.h"
#include "support/appctl.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

// Runs a shell command silently and returns its exit status, or -1 if it did not exit normally.
// The braces make the redirection cover a whole list: for "a && b" the shell gets "{ a && b; }
// >/dev/null 2>&1", so the output of a is hidden too.
int sh(const std::string& command) {
  int status = std::system(("{ " + command + "; } >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LiveInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps simultaneous runs apart. Linux allows 15 characters in an interface
    // name; "dlc" with a seven-digit id takes 10.
    const std::string id = std::to_string(getpid());
    client_ = "dudilc" + id;
    server_ = "dudils" + id;
    clientIf_ = "dlc" + id;
    serverIf_ = "dls" + id;
    dir_ = fs::path(::testing::TempDir()) / ("qor-dudi-live-" + id);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "www");
    std::ofstream(dir_ / "www" / "index.html") << "qor-dudi live page\n";
    if (geteuid() != 0 || sh("command -v ip && command -v curl && test -x /usr/bin/python3") != 0) {
      GTEST_SKIP() << "needs root, iproute2, curl and python3";
    }
    // This first namespace doubles as the probe: failure here skips the test, while failure of a
    // later step fails it. made_ is set straight after, so TearDown also cleans up a half-built
    // network.
    if (sh("ip netns add " + client_) != 0) GTEST_SKIP() << "network namespaces are not available";
    made_ = true;
    const std::string in = "ip netns exec ";
    // The chain stops at the first failure, and its order matters: namespaces, then the pair, then
    // the addresses and links that need it.
    const bool ok = sh("ip netns add " + server_) == 0 &&
                    sh("ip link add " + clientIf_ + " netns " + client_ + " type veth peer name " +
                       serverIf_ + " netns " + server_) == 0 &&
                    sh(in + client_ + " ip addr add 10.98.0.1/24 dev " + clientIf_) == 0 &&
                    sh(in + server_ + " ip addr add 10.98.0.2/24 dev " + serverIf_) == 0 &&
                    sh(in + client_ + " ip link set " + clientIf_ + " up") == 0 &&
                    sh(in + server_ + " ip link set " + serverIf_ + " up") == 0 &&
                    sh(in + client_ + " ip link set lo up") == 0 &&
                    sh(in + server_ + " ip link set lo up") == 0;
    ASSERT_TRUE(ok) << "cannot set up the veth pair";
    // Whole frames as on a wire: the DPI library sees what a firewall would.
    sh(in + client_ + " ethtool -K " + clientIf_ + " tso off gso off gro off tx off rx off");
    // The results of both ethtool calls are ignored, so a machine without ethtool still runs the
    // test.
    sh(in + server_ + " ethtool -K " + serverIf_ + " tso off gso off gro off tx off rx off");
  }

  void TearDown() override {
    // The processes go first, because a namespace lives on while a process is inside it. Deleting
    // the namespaces then removes the veth pair.
    service_.stop(SIGTERM);
    httpServer_.stop(SIGTERM);
    if (made_) {
      sh("ip netns del " + client_);
      sh("ip netns del " + server_);
    }
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // `launch` run inside the network namespace `netns`.
  static dudi_test::Launch inNamespace(const std::string& netns, dudi_test::Launch launch) {
    // ip replaces itself with the command it runs, so signals and the exit status belong to the
    // started program.
    launch.argv.insert(launch.argv.begin(), {"ip", "netns", "exec", netns});
    return launch;
  }

  std::string client_, server_, clientIf_, serverIf_;
  fs::path dir_;
  bool made_ = false;
  dudi_test::Process service_;
  dudi_test::Process httpServer_;
};

TEST_F(LiveInterface, TrafficOnTheInterfaceIsClassified) {
  dudi_test::Launch http;
  http.argv = {"/usr/bin/python3", "-m",        "http.server", "80",
               "--bind",           "10.98.0.2", "--directory", (dir_ / "www").string()};
  http.stdoutPath = http.stderrPath = (dir_ / "http.txt").string();
  // Nothing waits for the server to listen; curl's retries on a refused connection cover its
  // start.
  httpServer_ = dudi_test::Process(inNamespace(server_, http));
  const std::string journal = (dir_ / "journal.jsonl").string();
  const std::string socket = (dir_ / "dudi.sock").string();
  service_ = dudi_test::Process(inNamespace(
      client_, dudi_test::serviceLaunch(QOR_DUDI_BINARY, dir_,
                                        {{"SLIPGATE_SOURCE", "live:" + clientIf_},
                                         {"SLIPGATE_FILTER", "live-filter"},
                                         {"SLIPGATE_JOURNAL", journal},
                                         {"TARNFW_JOURNAL", journal},
                                         {"QOR_LOG_STDERR", "1"},
                                         {"QOR_LOG_SOCKET", (dir_ / "no-log.sock").string()},
                                         {"LOAMDB_ENDPOINT", "tcp://127.0.0.1:1"}})));

  // Ready once the channel reports its source open and the update thread connected.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool capturing = false;
  while (!capturing && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Until the control socket exists there is nobody to ask; the loop goes back to its deadline
    // test.
    if (!fs::exists(socket)) continue;
    auto stats = dudi_test::appctl(socket, {"get/stats"});
    capturing = stats.status == 0 && stats.out.find("\"bitmap_set\":3") != std::string::npos;
  }
  // Fatal, because requests sent before the capture is open would be missing from the journal.
  ASSERT_TRUE(capturing) << "the service never opened the interface; see " << dir_ / "stderr.txt";

  const std::set<std::string> methods = {"GET", "HEAD", "POST"};
  for (const std::string& method : methods) {
    std::string curl = "ip netns exec " + client_ +
                       " curl -s --retry 5 --retry-connrefused --retry-delay 1 -o /dev/null ";
    // -I makes curl send HEAD, -d makes it send POST, and neither gives GET. Python's http.server
    // answers POST with 501, yet curl without -f still exits with 0, so the assertion asks for a
    // completed exchange, not a successful page.
    curl += method == "HEAD" ? "-I " : method == "POST" ? "-d live=1 " : "";
    ASSERT_EQ(sh(curl + "http://10.98.0.2/index.html"), 0) << method;
  }

  // Each connection is programmed once its request was seen.
  std::set<std::string> seen;
  qor::report::JournalReport report;
  // The limit is 40 seconds after the service was launched: the 30 of deadline and 10 more.
  while (seen != methods &&
         std::chrono::steady_clock::now() < deadline + std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Each pass reads the journal from its start, so it needs an empty report; otherwise earlier
    // lines would be added twice.
    report = qor::report::JournalReport();
    std::ifstream in(journal);
    for (std::string line; std::getline(in, line);) report.addLine(line, "journal");
    seen.clear();
    for (const auto& [key, c] : report.connections()) {
      // Other traffic on the interface is passed over; only connections to the test's server are
      // checked.
      if (c.dstPort != 80 || c.dst != "10.98.0.2") continue;
      EXPECT_EQ(key.first, "live-filter");
      EXPECT_EQ(c.appIds, (std::vector<int64_t>{67})) << "connection " << key.second;
      auto method = c.strAttrs.find(4);
      // A connection whose method is not in the journal yet is left for a later pass. An
      // unexpected value keeps seen different from methods, so the loop runs to its limit and the
      // comparison below fails.
      if (method != c.strAttrs.end()) seen.insert(method->second);
    }
  }
  EXPECT_EQ(seen, methods) << report.text();
  EXPECT_EQ(report.malformedCount(), 0);

  // Stopped here so that the exit can be checked: SIGTERM must lead to a normal exit with status
  // 0, and death by a signal fails WIFEXITED.
  service_.stop(SIGTERM);
  const int status = service_.waitStatus();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
