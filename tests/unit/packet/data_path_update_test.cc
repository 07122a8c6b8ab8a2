/*
 * Feeds entries into DataPathUpdate's three queues, has a pass serve one of them, and checks what
 * reached the fake packet channel, the fake firewall and the counters. An entry may carry a packet
 * to hand back, a result to program as connection attributes, both, or only a mark or exit signal.
 * The last two tests go through run(), where the connector decides which queues are served; the
 * others call GetDPIFlowData directly on the test thread. The fake firewall's state is shared by
 * the tests, so the fixture resets it before each one.
 */
#include "packet/data_path_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "connector/filter_connector.h"
#include "support/fake_connector.h"
#include "support/log_capture.h"
#include "tarnfw/tarnfw_testing.h"

namespace distdpi {
namespace {

using dudi_test::LogCapture;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing_support::fakePacket;
using testing_support::ScopedFakeConnector;
namespace fwt = tarnfw::testing;

constexpr uint64_t kFilterHash = 0x1122334455667788ull;
// Never entered in the connector's filter table, so the lookup of its name fails.
constexpr uint64_t kUnknownHash = 4242;
const char* const kFilterName = "dp-filter";

class DataPathUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fwt::reset();
    ASSERT_EQ(fwInitialize(&firewall_), 0);
    connector_->filters[kFilterHash] = kFilterName;
  }
  // Faults go first so that a leftover one cannot hit fwExit. The handle count is taken while the
  // firewall is still open and must be 0 already, so each test also checks that its handles were
  // released.
  void TearDown() override {
    fwt::clearFaults();
    EXPECT_EQ(fwt::handleCounters().live, 0u);
    fwExit(firewall_);
  }

  // With these values programming makes four AddAttrINT calls: the application ids 67 and 5330
  // first, then the integer attributes 771 and -5. ProgrammingFailures picks its faults by that
  // order.
  static DataPathUpdateEntry result(uint64_t connectionId, SlgPacket* packet = nullptr,
                                    uint64_t filterHash = kFilterHash) {
    DataPathUpdateEntry e;
    e.action = kActionOffload;
    e.filterHash = filterHash;
    e.connectionId = connectionId;
    e.appIds = {67, 5330};
    e.strAttributes = {{4, "GET"}};
    e.intAttributes = {{1, 771}, {2, -5}};
    e.packet = packet;
    return e;
  }
  CounterTable counters() {
    CounterTable c;
    dataPath_.getStats(c);
    return c;
  }
  std::vector<std::string> errorLines(LogCapture& sink) {
    std::vector<std::string> out;
    for (const std::string& d : sink.drain()) {
      // The service's own errors, not the firewall wrappers' lines.
      if (d.find("DUDI001") != std::string::npos) out.push_back(LogCapture::body(d));
    }
    return out;
  }

  // Declared first, so the fake connector is in place before dataPath_ is built and outlives it.
  ScopedFakeConnector connector_;
  TarnFwHandle* firewall_ = nullptr;
  DataPathUpdate dataPath_{nullptr};
};

TEST_F(DataPathUpdateTest, InvalidQueueIsRefusedAndNoQueueIsTouched) {
  LogCapture sink;
  for (int q = 0; q < 3; ++q) {
    dataPath_.queue(q).push(DataPathUpdateEntry::returnedPacket(1, kFilterHash, fakePacket(q + 1)));
  }
  // Valid indexes are 0 to 2, so 3 and -1 are the nearest values outside.
  dataPath_.GetDPIFlowData(3);
  dataPath_.GetDPIFlowData(-1);
  EXPECT_THAT(errorLines(sink),
              ElementsAre("GetDPIFlowData : invalid queue 3", "GetDPIFlowData : invalid queue -1"));
  for (int q = 0; q < 3; ++q) EXPECT_EQ(dataPath_.queue(q).size(), 1u);
  EXPECT_TRUE(connector_->sent().empty());
  for (const auto& [name, value] : counters()) EXPECT_EQ(value, 0u) << name;
}

TEST_F(DataPathUpdateTest, ExitEntryEndsThePassAndLeavesTheRestQueued) {
  dataPath_.queue(1).push(DataPathUpdateEntry::returnedPacket(2, kFilterHash, fakePacket(10)));
  dataPath_.queue(1).push(DataPathUpdateEntry::exitEntry());
  dataPath_.queue(1).push(DataPathUpdateEntry::returnedPacket(1, 99, fakePacket(11)));

  dataPath_.GetDPIFlowData(1);
  std::vector<testing_support::FakeConnector::Sent> sent = connector_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].packet, fakePacket(10));
  EXPECT_EQ(sent[0].filterHash, kFilterHash);
  EXPECT_EQ(sent[0].kind, 0u);
  EXPECT_EQ(sent[0].source, 2u);
  EXPECT_EQ(sent[0].flag, 1);
  // The exit entry is counted as well: packet + exit = 2. The second pass adds the entry behind
  // it, giving 3.
  EXPECT_EQ(counters()["dp_update_queue[1]"], 2u);
  EXPECT_EQ(counters()["dp_packets_out"], 1u);

  dataPath_.GetDPIFlowData(1);
  sent = connector_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].packet, fakePacket(11));
  // No filter is registered under 99; handing a packet back does not need one.
  EXPECT_EQ(sent[1].filterHash, 99u);
  EXPECT_EQ(counters()["dp_update_queue[1]"], 3u);
  EXPECT_EQ(counters()["dp_packets_out"], 2u);
  EXPECT_EQ(counters()["dp_update_queue[0]"], 0u);
}

TEST_F(DataPathUpdateTest, MarkAndEmptyEntriesOnlyCountAndMark) {
  dataPath_.queue(2).push(DataPathUpdateEntry::markEntry());
  dataPath_.queue(2).push(DataPathUpdateEntry{});
  dataPath_.GetDPIFlowData(2);
  EXPECT_TRUE(connector_->sent().empty());
  CounterTable c = counters();
  EXPECT_EQ(c["dp_update_queue[2]"], 2u);
  EXPECT_EQ(c["dp_packets_out"] + c["dp_flows_programmed"] + c["dp_flows_not_programmed"], 0u);
  StatusTable statuses;
  dataPath_.getThreadStatus(statuses);
  EXPECT_THAT(
      statuses,
      ElementsAre(
          std::pair<const std::string, std::string>("dp_update_thread_status_0", "BUSY/ABORTED"),
          std::pair<const std::string, std::string>("dp_update_thread_status_1", "BUSY/ABORTED"),
          std::pair<const std::string, std::string>("dp_update_thread_status_2", "RUNNING")));
  // Reading the status clears it: with no pass in between, queue 2 no longer counts as running.
  dataPath_.getThreadStatus(statuses);
  EXPECT_EQ(statuses["dp_update_thread_status_2"], "BUSY/ABORTED");
}

TEST_F(DataPathUpdateTest, ResultIsProgrammedAsConnectionAttributes) {
  dataPath_.queue(0).push(result(77));
  dataPath_.GetDPIFlowData(0);
  std::optional<fwt::ConnectionState> conn = fwt::connection(kFilterName, 77);
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(conn->appIds, (std::vector<int64_t>{67, 5330}));
  EXPECT_EQ(conn->strAttrs, (std::map<uint32_t, std::string>{{4, "GET"}}));
  EXPECT_EQ(conn->intAttrs, (std::map<uint32_t, int64_t>{{1, 771}, {2, -5}}));
  EXPECT_EQ(conn->setCount, 1u);
  EXPECT_EQ(counters()["dp_flows_programmed"], 1u);
  EXPECT_EQ(counters()["dp_flows_not_programmed"], 0u);
  EXPECT_TRUE(connector_->sent().empty());
}

// Each failure, once for a result alone and once for a result that carries a packet: the packet
// is handed back whatever happened to the programming.
TEST_F(DataPathUpdateTest, ProgrammingFailures) {
  // A failed filter lookup, creation, application id or set leaves the connection unset and counts
  // the flow as not programmed. A failed string or integer attribute is only logged, and the set
  // goes ahead without it. The errors list stays empty where the service logs no DUDI001 line of
  // its own.
  struct Case {
    const char* name;
    std::function<void()> fault;
    uint64_t filterHash;
    bool programmed;
    bool connectionSet;
    std::vector<std::string> errors;
    fwt::Call absentCall;  // a call that must not have been made
  };
  // clang-format off
  const Case cases[] = {
      {"unknown filter", [] {}, kUnknownHash, false, false,
       {"failed to find filter with hash (4242)"}, fwt::Call::CreateConnectionAttr},
      {"creation fails", [] { fwt::failNext(fwt::Call::CreateConnectionAttr, 1, 5); },
       kFilterHash, false, false, {}, fwt::Call::AddAttrINT},
      {"second application id fails", [] { fwt::failEvery(fwt::Call::AddAttrINT, 2, 6); },
       kFilterHash, false, false, {}, fwt::Call::AddAttrSTR},
      {"string attribute fails", [] { fwt::failNext(fwt::Call::AddAttrSTR, 1, 7); }, kFilterHash,
       true, true, {"failed to add STR attribute keyid : 4, value : GET"},
       fwt::Call::AddAttrDNS},
      {"integer attribute fails", [] { fwt::failEvery(fwt::Call::AddAttrINT, 3, 8); },
       kFilterHash, true, true, {"failed to add INT attribute keyid : 1, value : 771"},
       fwt::Call::AddAttrDNS},
      {"set fails", [] { fwt::failNext(fwt::Call::SetConnectionAttr, 1, 9); }, kFilterHash,
       false, false, {}, fwt::Call::AddAttrDNS},
  };
  // clang-format on
  uint64_t conn = 100;
  for (const Case& c : cases) {
    for (bool withPacket : {false, true}) {
      const std::string name = std::string(c.name) + (withPacket ? " (with packet)" : "");
      // A fault armed for one run must not reach the next.
      fwt::clearFaults();
      const uint64_t absentBefore = fwt::callCount(c.absentCall);
      c.fault();
      const CounterTable before = counters();
      const size_t sentBefore = connector_->sent().size();
      SlgPacket* packet = withPacket ? fakePacket(++conn) : nullptr;
      LogCapture sink;

      // conn gives each run a connection of its own: the first case uses 101 without a packet,
      // then packet 102 with connection 103. A state found below can therefore only stem from this
      // run.
      dataPath_.queue(0).push(result(++conn, packet, c.filterHash));
      dataPath_.GetDPIFlowData(0);

      CounterTable after = counters();
      // A successful result with a packet is counted in dp_packets_out alone, while a failed one
      // adds to dp_flows_not_programmed too. The string fault with a packet thus gives programmed
      // 0, not programmed 0, packets out 1; the unknown filter gives 0, 1, 1.
      const bool countedAsProgrammed = c.programmed && !withPacket;
      EXPECT_EQ(after["dp_flows_programmed"] - before.at("dp_flows_programmed"),
                countedAsProgrammed ? 1u : 0u)
          << name;
      EXPECT_EQ(after["dp_flows_not_programmed"] - before.at("dp_flows_not_programmed"),
                c.programmed ? 0u : 1u)
          << name;
      EXPECT_EQ(after["dp_packets_out"] - before.at("dp_packets_out"), withPacket ? 1u : 0u)
          << name;
      std::vector<testing_support::FakeConnector::Sent> sent = connector_->sent();
      ASSERT_EQ(sent.size(), sentBefore + (withPacket ? 1 : 0)) << name;
      if (withPacket) {
        EXPECT_EQ(sent.back().packet, packet) << name;
      }
      EXPECT_EQ(fwt::callCount(c.absentCall), absentBefore) << name;
      EXPECT_EQ(fwt::handleCounters().live, 0u) << name;
      EXPECT_EQ(errorLines(sink), c.errors) << name;

      std::optional<fwt::ConnectionState> state = fwt::connection(kFilterName, conn);
      EXPECT_EQ(state.has_value() && state->setCount == 1, c.connectionSet) << name;
      if (c.connectionSet) {
        EXPECT_EQ(state->appIds, (std::vector<int64_t>{67, 5330})) << name;
      }
    }
  }
}

TEST_F(DataPathUpdateTest, ResultWithAPacketReturnsItAfterTheSetAndCountsOnlyThePacket) {
  dataPath_.queue(0).push(result(5, fakePacket(55)));
  dataPath_.GetDPIFlowData(0);
  ASSERT_EQ(connector_->sent().size(), 1u);
  EXPECT_EQ(connector_->sent()[0].packet, fakePacket(55));
  ASSERT_TRUE(fwt::connection(kFilterName, 5).has_value());
  EXPECT_EQ(counters()["dp_flows_programmed"], 0u);
  EXPECT_EQ(counters()["dp_packets_out"], 1u);
}

TEST_F(DataPathUpdateTest, FailedReturnIsCountedAndNotRetried) {
  connector_->sendResult = -1;
  dataPath_.queue(0).push(DataPathUpdateEntry::returnedPacket(1, kFilterHash, fakePacket(3)));
  dataPath_.GetDPIFlowData(0);
  // The second pass finds the queue empty, since the entry was removed despite the failed send.
  // The fake records the failed attempt, so one sent packet means one try.
  dataPath_.GetDPIFlowData(0);
  EXPECT_EQ(connector_->sent().size(), 1u);
  EXPECT_EQ(counters()["dp_packets_out_err"], 1u);
  EXPECT_EQ(counters()["dp_packets_out"], 0u);
}

TEST_F(DataPathUpdateTest, RunServesTheQueuesThePacketChannelCallsFor) {
  for (int q = 0; q < 3; ++q) {
    dataPath_.queue(q).push(
        DataPathUpdateEntry::returnedPacket(1, kFilterHash, fakePacket(q + 20)));
  }
  // Queue 2 is served before queue 0, so packet 22 leaves ahead of 20. The 7 is no valid queue and
  // sends nothing, and queue 1, which is not called, keeps its entry.
  connector_->updateRound = {2, 0, 7};
  dataPath_.run();
  std::vector<testing_support::FakeConnector::Sent> sent = connector_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].packet, fakePacket(22));
  EXPECT_EQ(sent[1].packet, fakePacket(20));
  EXPECT_EQ(dataPath_.queue(1).size(), 1u);
}

// The end of a replay waits until the update thread has programmed what was queued before it;
// without that the process ended with the last results unprogrammed. A stuck update thread
// bounds the wait.
TEST_F(DataPathUpdateTest, WaitForQueuedWaitsUntilTheUpdateThreadTookIt) {
  using namespace std::chrono_literals;
  auto waitFor = [&](std::chrono::milliseconds bound) {
    return dataPath_.waitForQueued(std::chrono::steady_clock::now() + bound);
  };
  EXPECT_TRUE(waitFor(0ms)) << "nothing to wait for without an update thread";
  std::atomic<bool> serving{false};
  std::atomic<bool> stop{false};
  // Runs on the updater thread inside run(). While serving is false it takes no queue, which
  // imitates a stuck thread; the flags are atomic because the test thread changes them meanwhile.
  connector_->updateLoop = [&](SlgDpUpdateCallback callback, void* context) {
    while (!stop.load()) {
      if (serving.load()) {
        for (int q = 0; q < 3; ++q) callback(context, q);
      }
      std::this_thread::sleep_for(1ms);
    }
  };
  std::thread updater([&] { dataPath_.run(); });
  // Once the thread is in the update loop and takes nothing, the wait ends at its bound.
  bool stuck = false;
  // Until the updater has entered the loop, waitFor returns true at once, so it is retried until
  // it times out. The queues are still empty here: empty queues alone do not satisfy the wait.
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       !stuck && std::chrono::steady_clock::now() < deadline;) {
    stuck = !waitFor(10ms);
    if (!stuck) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(stuck) << "the wait ended while nothing took the queues";
  // Pushed before serving is set and before waitFor is called, so the wait has to cover all three;
  // connections 500, 501 and 502 each go through a different queue.
  for (int q = 0; q < 3; ++q) dataPath_.queue(q).push(result(500 + q));
  serving.store(true);
  EXPECT_TRUE(waitFor(10s));
  EXPECT_EQ(counters()["dp_flows_programmed"], 3u);
  for (int q = 0; q < 3; ++q) EXPECT_TRUE(fwt::connection(kFilterName, 500 + q).has_value()) << q;
  // The loop ends only on this flag; without it join would block.
  stop.store(true);
  updater.join();
  EXPECT_TRUE(waitFor(0ms)) << "the update thread has left the loop";
}

}  // namespace
}  // namespace distdpi
