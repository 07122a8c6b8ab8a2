// The built service while its configuration database goes away and comes back: the channel's
// DOWN and UP are logged, what changed meanwhile is synchronised, and the matcher answers from
// the new configuration. No packet source: the service waits for its channel and keeps serving
// its control socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/appctl.h"
#include "support/etcd_process.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using dudi_test::LogCapture;
using dudi_test::parseJson;
using Clock = std::chrono::steady_clock;

constexpr char kAlphaProfile[] = "0a000000-0000-0000-0b00-000000000000";
constexpr char kBetaProfile[] = "0c000000-0000-0000-0d00-000000000000";
// The UUIDs the matcher holds for attribute values 1 and 2 (the id in bytes 8 to 11).
constexpr char kValue1[] = "00000000-0000-0000-0100-000000000000";
constexpr char kValue2[] = "00000000-0000-0000-0200-000000000000";

int tool(const std::string& endpoint, const std::string& args) {
  dudi_test::Launch launch;
  launch.argv = {QOR_DUDI_CONFIG_BINARY, "--endpoint", endpoint};
  for (std::string& w : dudi_test::words(args)) launch.argv.push_back(std::move(w));
  return dudi_test::run(launch).status;
}

class EtcdRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = dudi_test::freshDirectory("qor-dudi-etcd");
    sink_ = std::make_unique<LogCapture>();
  }
  void TearDown() override {
    service_.stop(SIGTERM);
    sink_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  void startService() {
    service_ = dudi_test::Process(dudi_test::serviceLaunch(
        QOR_DUDI_BINARY, dir_,
        {{"QOR_LOG_SOCKET", sink_->path()}, {"LOAMDB_ENDPOINT", etcd_.endpoint()}}));
  }

  std::string socket() const { return (dir_ / "dudi.sock").string(); }

  // Waits for a log line of the service with this body and level.
  bool logged(const std::string& level, const std::string& body, int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
      std::string d = sink_->next(200);
      if (d.empty()) continue;
      seen_.push_back(d);
      if (LogCapture::body(d) == body && d.find("level=\"" + level + "\"") != std::string::npos)
        return true;
    }
    return false;
  }

  // The matcher's reply for `fqdn`, through the control socket.
  std::string match(const std::string& fqdn) {
    auto reply = dudi_test::appctl(socket(), {"config/match", fqdn});
    if (reply.status != 0) return "error: " + reply.err;
    auto json = parseJson(reply.out);
    auto list = json.get_child_optional("match result");
    if (!list) return "?";
    if (list->empty()) return list->get_value<std::string>();
    std::string out;
    for (const auto& item : *list)
      out += (out.empty() ? "" : ",") + item.second.get_value<std::string>();
    return out;
  }

  bool eventually(const std::function<bool()>& condition, int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
  }

  std::string diagnostics() {
    std::stringstream s;
    s << dudi_test::readFile(dir_ / "stderr.txt");
    for (const std::string& d : sink_->drain()) seen_.push_back(d);
    for (const std::string& d : seen_) s << LogCapture::body(d) << "\n";
    return s.str();
  }

  dudi_test::EtcdProcess etcd_;
  fs::path dir_;
  std::unique_ptr<LogCapture> sink_;
  std::vector<std::string> seen_;
  dudi_test::Process service_;
};

TEST_F(EtcdRestart, ChangesMadeWhileTheDatabaseWasAwayReachTheMatcherAfterItReturns) {
  const std::string noMatch = "no matching UUIDs found";
  ASSERT_EQ(
      tool(etcd_.endpoint(), std::string("set-profile ") + kAlphaProfile + " 5 1=*.alpha.test"), 0);
  startService();
  ASSERT_TRUE(logged("ERROR", "loamdb channel status turns to UP", 20)) << diagnostics();
  ASSERT_TRUE(eventually([&] { return match("www.alpha.test") == kValue1; }, 10)) << diagnostics();

  etcd_.stop();
  ASSERT_TRUE(logged("ERROR", "loamdb channel status turns to DOWN", 30)) << diagnostics();
  // While the service cannot see it, the database changes: served on another port for the tool.
  etcd_.startOnPort(dudi_test::freeLoopbackPort());
  ASSERT_EQ(tool(etcd_.servingEndpoint(), std::string("clear-profile ") + kAlphaProfile), 0);
  ASSERT_EQ(tool(etcd_.servingEndpoint(),
                 std::string("set-profile ") + kBetaProfile + " 6 2=*.beta.test"),
            0);
  etcd_.stop();
  EXPECT_EQ(match("www.alpha.test"), kValue1) << "the matcher keeps the last configuration";

  etcd_.start();
  ASSERT_TRUE(logged("ERROR", "loamdb channel status turns to UP", 30)) << diagnostics();
  EXPECT_TRUE(eventually([&] { return match("www.beta.test") == kValue2; }, 10)) << diagnostics();
  EXPECT_EQ(match("www.alpha.test"), noMatch);
  EXPECT_EQ(match("beta.test"), noMatch);
}

}  // namespace
