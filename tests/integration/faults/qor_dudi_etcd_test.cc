// The built service while its configuration database goes away and comes back: the channel's
// DOWN and UP are logged, what changed meanwhile is synchronised, and the matcher answers from
// the new configuration. No packet source: the service waits for its channel and keeps serving
// its control socket.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loamdb/loamdb.pb.h"
#include "loamdb/loamdb_writer.h"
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

  void startService() { startService(etcd_.endpoint()); }
  void startService(const std::string& endpoint) {
    service_ = dudi_test::Process(dudi_test::serviceLaunch(
        QOR_DUDI_BINARY, dir_, {{"QOR_LOG_SOCKET", sink_->path()}, {"LOAMDB_ENDPOINT", endpoint}}));
  }

  // The bodies of the service's ERROR lines that begin with `prefix`, over `seconds`.
  size_t errorsStartingWith(const std::string& prefix, int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
      std::string d = sink_->next(200);
      if (!d.empty()) seen_.push_back(d);
    }
    size_t n = 0;
    for (const std::string& d : seen_) {
      n += d.find("level=\"ERROR\"") != std::string::npos &&
           LogCapture::body(d).rfind(prefix, 0) == 0;
    }
    return n;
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

// More under the key prefix than one response of the client may carry (64 MiB): profiles of
// 1 MiB each, and as much of a type the service does not watch. The service synchronises and
// applies them.
TEST_F(EtcdRestart, ADatabaseLargerThanOneResponseSynchronises) {
  namespace pb = ::orvane::qor::loamdb;
  qor::loamdb::LoamDbWriter writer{qor::net::Endpoint(etcd_.endpoint())};
  for (uint64_t n = 1; n <= 70; ++n) {
    pb::ContextProfileMsg m;
    m.mutable_id()->set_left(100);
    m.mutable_id()->set_right(n);
    m.set_generation_number(1);
    pb::AttributeMsg* padding = m.add_attributes();
    padding->set_key("PADDING");
    padding->add_values()->set_value(std::string(1 << 20, 'x'));
    ASSERT_TRUE(writer.commit({qor::loamdb::LoamDbWriter::set(129, m)}).status.ok());
    ASSERT_TRUE(writer.commit({qor::loamdb::LoamDbWriter::set(77, m)}).status.ok());
  }
  ASSERT_EQ(
      tool(etcd_.endpoint(), std::string("set-profile ") + kAlphaProfile + " 5 1=*.alpha.test"), 0);
  startService();
  ASSERT_TRUE(logged("ERROR", "loamdb channel status turns to UP", 60)) << diagnostics();
  EXPECT_TRUE(eventually([&] { return match("www.alpha.test") == kValue1; }, 20)) << diagnostics();
}

// An unparsable barrier, which comes first in key order, costs only itself: the profiles after
// it are applied.
TEST_F(EtcdRestart, AnUnparsableObjectCostsOnlyItself) {
  qor::loamdb::LoamDbWriter writer{qor::net::Endpoint(etcd_.endpoint())};
  ::orvane::qor::loamdb::UuidMsg id;
  id.set_left(0);
  id.set_right(0);
  qor::loamdb::LoamDbWriter::Change bad{110, id.SerializeAsString(), std::string("\xff\xff", 2)};
  ASSERT_TRUE(writer.commit({bad}).status.ok());
  ASSERT_EQ(
      tool(etcd_.endpoint(), std::string("set-profile ") + kAlphaProfile + " 5 1=*.alpha.test"), 0);
  startService();
  ASSERT_TRUE(logged("ERROR", "loamdb channel status turns to UP", 20)) << diagnostics();
  EXPECT_TRUE(eventually([&] { return match("www.alpha.test") == kValue1; }, 10)) << diagnostics();
  EXPECT_EQ(errorsStartingWith("Unable to parse the loamdb barrier", 1), 1u) << diagnostics();
  // Mended, the barrier is taken and nothing else changes.
  ASSERT_EQ(tool(etcd_.endpoint(), "barrier 3"), 0);
  EXPECT_TRUE(logged("INFO", "received delta update of object BARRIER", 10)) << diagnostics();
  EXPECT_EQ(match("www.alpha.test"), kValue1);
}

// A database that cannot be reached is reported once, with its end point and the error, however
// often the client tries again; the service keeps serving meanwhile.
TEST_F(EtcdRestart, AnUnreachableDatabaseIsReportedOnce) {
  etcd_.stop();
  startService();
  const std::string prefix = "configuration database " + etcd_.endpoint() + " unreachable: ";
  EXPECT_EQ(errorsStartingWith(prefix, 8), 1u) << diagnostics();
  EXPECT_EQ(match("www.alpha.test"), "no matching UUIDs found");
}

// A malformed end point is refused instead of being replaced by the default one.
TEST_F(EtcdRestart, AMalformedEndpointIsRefused) {
  startService("localhost:2480");
  EXPECT_TRUE(logged("ERROR",
                     "configuration database end point refused: LOAMDB_ENDPOINT \"localhost:2480\" "
                     "is not an end point of the form tcp://host:port; running without "
                     "configuration",
                     10))
      << diagnostics();
  EXPECT_EQ(match("www.alpha.test"), "no matching UUIDs found");
}

}  // namespace
