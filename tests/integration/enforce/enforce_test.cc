// The built service enforcing on a Linux host: a client, a router running the service on
// netfilter queues with the nftables backend, and a server with nginx, dnsmasq and an SSH
// greeting, each in a network namespace of this test (scene.sh). The operator's rules are the
// ones qor-dudi-config nft-rules prints: allow the client the addresses of names matching
// *.alpha.test and nothing else, drop SSH by application, fail open when the heartbeat lapses.
//
// The cases run in order on one scene and one service; the last one kills the service and
// starts another. Skipped where namespaces, nft, nginx, dnsmasq, curl, conntrack or python3 are
// missing, or without root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/appctl.h"
#include "support/files.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// This UUID ties three things together: the profile loaded into the service, the allow-profile
// rules, and the name of the nft set that the first case lists. Change it in one place only.
constexpr char kAlpha[] = "a1a1a1a1-0000-4000-8000-000000000001";
// In hexadecimal 0x80010043: bit 31 says decided, the 1 in bit 16 is the class, and the low bits
// 0x43 are application 67.
constexpr char kMarkOfHttp[] = "mark=2147549251";  // decided, class 1 (HTTP), application 67

// The braces make the redirection cover the whole command, not just its last part. A shell that
// did not exit normally, or could not be started, gives -1, which no caller takes for success.
int sh(const std::string& command) {
  int status = std::system(("{ " + command + "; } >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The exit status is dropped, so a command that fails without printing looks the same as one with
// nothing to say: both give an empty string.
std::string output(const std::string& command) {
  std::string text;
  if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    pclose(p);
  }
  return text;
}

// The condition is tried once more after the deadline, so it runs at least once even with a zero
// limit. A running condition is not interrupted; one that calls fetch can overrun the limit by its
// two seconds.
template <typename F>
bool eventually(F condition, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return condition();
}

// GoogleTest builds a new fixture object for each case, so everything the cases share is static:
// the scene, the service, and the addresses the client has already resolved. Later cases build on
// that state.
class Enforcement : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    id_ = std::to_string(getpid());
    client_ = "qdc" + id_;
    router_ = "qdr" + id_;
    if (geteuid() != 0) {
      skip_ = "needs root";
      return;
    }
    for (const char* tool : {"ip", "nft", "nginx", "dnsmasq", "curl", "conntrack"}) {
      if (sh(std::string("command -v ") + tool) != 0) {
        skip_ = std::string("needs ") + tool;
        return;
      }
    }
    // Checked by its full path because the SSH probe calls exactly this path.
    if (sh("test -x /usr/bin/python3") != 0) {
      skip_ = "needs /usr/bin/python3";
      return;
    }
    dir_ = dudi_test::freshDirectory("qor-dudi-enforce");
    if (sh(std::string(ENFORCE_SCENE) + " up " + id_ + " " + dir_.string() + " > " +
           (dir_ / "scene.txt").string() + " 2>&1") != 0) {
      skip_ = "cannot build the network namespaces (see " + (dir_ / "scene.txt").string() + ")";
      // A half-built scene has to be taken down here, since up_ is still false and
      // TearDownTestSuite would leave it.
      sh(std::string(ENFORCE_SCENE) + " down " + id_);
      return;
    }
    // Set before the rules are generated, so that a failed assertion below still gets the
    // namespaces removed at the end.
    up_ = true;
    dudi_test::writeFile(
        dir_ / "profiles.txt",
        std::string("{\n\t{\n\t\tEXPRESSION: .+?\\.alpha\\.test\n\t\t{\n\t\t\tUUID: ") + kAlpha +
            "\n\t\t}\n\t}\n}\n");
    dudi_test::Launch ruleset;
    // The client appears once for each address family with the same profile, because the cases
    // fetch over IPv4 and IPv6.
    ruleset.argv = {QOR_DUDI_CONFIG_BINARY,
                    "nft-rules",
                    "heartbeat=open",
                    "log-tls=1.0",
                    "deny-app=ssh",
                    "host=10.181.1.2",
                    std::string("allow-profile=") + kAlpha,
                    "otherwise=drop",
                    "host=fd18:1::2",
                    std::string("allow-profile=") + kAlpha,
                    "otherwise=drop"};
    dudi_test::Output rules = dudi_test::run(ruleset);
    ASSERT_EQ(rules.status, 0) << rules.err;
    dudi_test::writeFile(dir_ / "rules.nft", rules.out);
  }

  // The service is let go before the scene, as it runs inside the router's namespace. The
  // directory is kept after a skip or a failed test anywhere in the program, so scene.txt,
  // stderr.txt and the journal can still be read.
  static void TearDownTestSuite() {
    service_ = dudi_test::Process();
    if (up_) sh(std::string(ENFORCE_SCENE) + " down " + id_);
    up_ = false;
    if (!skip_.empty() || ::testing::UnitTest::GetInstance()->failed_test_count() > 0) return;
    fs::remove_all(dir_);
  }

  // The first case starts the service and later ones reuse it; if it died in between, the next
  // case gets a new one.
  void SetUp() override {
    if (!skip_.empty()) {
      GTEST_SKIP() << skip_;
    }
    ASSERT_TRUE(up_);
    if (!service_.running()) {
      ASSERT_TRUE(startService()) << "see " << dir_ / "stderr.txt";
    }
  }

  // The ip command replaces itself with the program it is given, so a signal sent to this process
  // reaches the service itself.
  static dudi_test::Launch inNamespace(const std::string& netns, dudi_test::Launch launch) {
    launch.argv.insert(launch.argv.begin(), {"ip", "netns", "exec", netns});
    return launch;
  }

  // Starts the service and waits until it reads its queue, then gives it the profiles.
  static bool startService() {
    // Both journals go to one file, which is why the accounting case finds queue summaries and
    // connection attributes together.
    const std::string journal = (dir_ / "journal.jsonl").string();
    service_ = dudi_test::Process(inNamespace(
        router_, dudi_test::serviceLaunch(QOR_DUDI_BINARY, dir_,
                                          {{"SLIPGATE_SOURCE", "nfqueue:0"},
                                           {"SLIPGATE_JOURNAL", journal},
                                           {"TARNFW_JOURNAL", journal},
                                           {"TARNFW_BACKEND", "nftables"},
                                           {"TARNFW_NFT_RULES", (dir_ / "rules.nft").string()},
                                           {"TARNFW_NFT_TTL_MIN", "2"},
                                           {"TARNFW_NFT_HEARTBEAT", "3"},
                                           {"QOR_LOG_STDERR", "1"},
                                           {"QOR_LOG_SOCKET", (dir_ / "no-log.sock").string()},
                                           {"LOAMDB_ENDPOINT", "tcp://127.0.0.1:1"}})));
    const std::string socket = (dir_ / "dudi.sock").string();
    // The socket file alone proves nothing: one left by a killed service still exists. Readiness
    // therefore also needs an answer to get/stats with the expected bitmap value.
    bool reading = eventually(
        [&] {
          if (!fs::exists(socket)) return false;
          auto stats = dudi_test::appctl(socket, {"get/stats"});
          return stats.status == 0 && stats.out.find("\"bitmap_set\":3") != std::string::npos;
        },
        std::chrono::seconds(30));
    if (!reading) return false;
    auto loaded = dudi_test::appctl(socket, {"config/load", (dir_ / "profiles.txt").string()});
    return loaded.status == 0;
  }

  // curl from the client: the HTTP status, or "000" when no answer came within two seconds.
  static std::string fetch(const std::string& url, const std::string& family = "-4") {
    // If curl cannot run at all the result is empty, not "000", so a case that expects blocking
    // does not pass by mistake.
    return output("ip netns exec " + client_ + " curl " + family +
                  " -s -m 2 -o /dev/null -w '%{http_code}' " + url);
  }

  // Tables, sets and connection tracking entries belong to a network namespace, so they must be
  // read inside the router's.
  static std::string inRouter(const std::string& command) {
    return output("ip netns exec " + router_ + " " + command);
  }

  static std::string id_, client_, router_, skip_;
  static fs::path dir_;
  static bool up_;
  static dudi_test::Process service_;
};

std::string Enforcement::id_, Enforcement::client_, Enforcement::router_, Enforcement::skip_;
fs::path Enforcement::dir_;
bool Enforcement::up_ = false;
dudi_test::Process Enforcement::service_;

TEST_F(Enforcement, AResolvedAllowedNameConnects) {
  EXPECT_EQ(fetch("http://www.alpha.test/"), "200");
  EXPECT_EQ(fetch("http://www.alpha.test/", "-6"), "200") << "through the profile's IPv6 set";
  std::string set =
      inRouter(std::string("nft list set inet qor_dudi default-filter_") + kAlpha + "_v4");
  EXPECT_NE(set.find("10.181.2.10"), std::string::npos) << set;
}

// The first address is given as a literal, so no DNS answer can open it. The last case relies on
// it staying unresolved.
TEST_F(Enforcement, AnAddressNeverResolvedIsBlocked) {
  EXPECT_EQ(fetch("http://10.181.2.13/"), "000");
  EXPECT_EQ(fetch("http://other.test/"), "000") << "resolved, but in no allowed profile";
}

TEST_F(Enforcement, OnceTheTtlRanOutTheAddressIsBlockedAgain) {
  // short.alpha.test has TTL 1, raised to the 2-second minimum.
  EXPECT_EQ(fetch("http://short.alpha.test/"), "200");
  // Polling uses the literal address: fetching by name would resolve it again and renew its entry.
  EXPECT_TRUE(
      eventually([] { return fetch("http://10.181.2.11/") == "000"; }, std::chrono::seconds(10)));
}

TEST_F(Enforcement, ANameReachedThroughACnameChainIsAllowedByTheTargetsProfile) {
  // alias.beta.test -> mid.cdn.test -> edge.alpha.test: only the chain's end matches.
  EXPECT_EQ(fetch("http://alias.beta.test/"), "200");
}

TEST_F(Enforcement, AnApplicationRuleBlocksSshWhileHttpPasses) {
  const std::string probe =
      "ip netns exec " + client_ +
      " /usr/bin/python3 -c \"import socket; s = socket.create_connection(('10.181.2.10', 22), 3);"
      " s.settimeout(3); print(s.recv(64).decode(errors='replace'))\"";
  // A probe that never connected prints no greeting either, so this check is weak alone; the mark
  // below shows that the connection existed and was classified as SSH.
  EXPECT_EQ(output(probe).find("SSH-2.0"), std::string::npos)
      << "the greeting is classified as SSH and dropped";
  EXPECT_EQ(fetch("http://www.alpha.test/"), "200");
  std::string ssh = inRouter("conntrack -L -p tcp --dport 22");
  EXPECT_NE(ssh.find("mark=2147488977"), std::string::npos) << ssh;  // 0x800014d1: SSH, 5329
}

TEST_F(Enforcement, TheConnectionMarkOfAnHttpConnectionCarriesTheApplication) {
  ASSERT_EQ(fetch("http://www.alpha.test/"), "200");
  std::string http = inRouter("conntrack -L -p tcp --dport 80 --orig-dst 10.181.2.10");
  EXPECT_NE(http.find(kMarkOfHttp), std::string::npos) << http;
}

TEST_F(Enforcement, EveryVerdictIsAccountedForInTheChannelsJournal) {
  ASSERT_EQ(fetch("http://www.alpha.test/"), "200");
  static const std::regex summary(
      "\"event\":\"queue_summary\".*\"received\":([0-9]+),\"verdicts\":\\{\"accept\":([0-9]+),"
      "\"accept_marked\":([0-9]+),\"drop\":([0-9]+)\\},\"failed_open\":[0-9]+,\"pending\":([0-9]+)"
      ".*\"id_sequence\":([0-9]+)");
  uint64_t received = 0;
  uint64_t accepted = 0;
  uint64_t marked = 0;
  uint64_t dropped = 0;
  // Starts at 1 so that a journal without any summary cannot look settled.
  uint64_t pending = 1;
  uint64_t ids = 0;
  // The summaries come every second while the counters move; the last one says where they are.
  bool settled = eventually(
      [&] {
        // Each poll reads the journal from the start and lets every matching line overwrite the
        // values, which leaves those of the newest summary.
        std::ifstream in(dir_ / "journal.jsonl");
        std::smatch m;
        for (std::string line; std::getline(in, line);) {
          if (!std::regex_search(line, m, summary)) continue;
          received = std::stoull(m[1]);
          accepted = std::stoull(m[2]);
          marked = std::stoull(m[3]);
          dropped = std::stoull(m[4]);
          pending = std::stoull(m[5]);
          ids = std::stoull(m[6]);
        }
        return pending == 0 && received > 0 && ids == received;
      },
      std::chrono::seconds(10));
  ASSERT_TRUE(settled) << "received " << received << ", pending " << pending << ", ids " << ids;
  // Marked accepts are part of the accepted count and must not be added again: with 40 received,
  // 37 accepted (30 of them marked) and 3 dropped, 37 + 3 gives 40.
  EXPECT_EQ(accepted + dropped, received) << "one verdict per queued packet";
  EXPECT_GT(marked, 0u) << "decided connections were accepted with their mark";
  std::string journal = dudi_test::readFile(dir_ / "journal.jsonl");
  EXPECT_NE(journal.find("\"event\":\"connection_attributes\""), std::string::npos)
      << "the firewall's journal is written with the nftables backend too";
}

TEST_F(Enforcement, AKilledServiceLetsTrafficPassAndARestartedOneTakesOver) {
  ASSERT_EQ(fetch("http://www.alpha.test/"), "200");
  // SIGKILL cannot be caught, so the service has no chance to remove its table or say goodbye.
  service_.signal(SIGKILL);
  service_.waitFor(std::chrono::seconds(5));
  // Bypass: no reader on the queue, and the table with its sets stays.
  EXPECT_EQ(fetch("http://www.alpha.test/"), "200");
  // Until the heartbeat entry expires the rules still enforce, so the fail-open fetch below has to
  // wait for this.
  EXPECT_TRUE(eventually(
      [] {
        return inRouter("nft list set inet qor_dudi heartbeat").find("ipv4") == std::string::npos;
      },
      std::chrono::seconds(10)))
      << "the heartbeat lapses";
  EXPECT_EQ(fetch("http://10.181.2.13/"), "200") << "the rules fail open without the service";

  // Called directly because SetUp runs only between cases. The new process also needs the profiles
  // loaded again.
  ASSERT_TRUE(startService()) << "see " << dir_ / "stderr.txt";
  std::string tables = inRouter("nft list tables");
  EXPECT_EQ(tables, "table inet qor_dudi\n") << "replaced, not duplicated";
  // Must come before the fetch by name below: a literal address causes no DNS query, so only an
  // entry carried over from before the restart can let it through.
  EXPECT_EQ(fetch("http://10.181.2.10/"), "200")
      << "the addresses the client resolved before are taken over";
  EXPECT_EQ(fetch("http://10.181.2.13/"), "000") << "enforced again";
  EXPECT_EQ(fetch("http://www.alpha.test/"), "200");
}

}  // namespace
