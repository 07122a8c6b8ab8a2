// The whole packet path on the real packet channel and firewall models: several threads inject
// traffic while the packet consumers, the DPI workers (stand-ins that offload every flow on its
// third packet, or the engine's own), the data path update thread, the cleanup thread (with time
// racing ahead) and statistics requests all run. At the end every delivered packet must be back
// with the channel exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "connector/filter_connector.h"
#include "control/dudi_stats.h"
#include "dpi/dpi_engine.h"
#include "packet/data_path_update.h"
#include "packet/flow_table.h"
#include "packet/packet_handler.h"
#include "slipgate/slipgate_testing.h"
#include "support/fake_connector.h"
#include "support/frames.h"
#include "tarnfw/tarnfw_testing.h"

namespace distdpi {
namespace {

using namespace std::chrono_literals;

constexpr int kProducers = 4;
constexpr int kFramesPerProducer = 300;
constexpr int kConnectionsPerProducer = 12;
constexpr int kAppId = 99;

// What a DPI worker does with each entry, with classification reduced to this: the third packet
// of a flow completes it, and the flow is offloaded.
void standInWorker(FlowTable& table, LaneQueue<DPIQueueEntry>& queue) {
  std::shared_ptr<FilterConnectorAL> connector = FilterConnectorAL::connector();
  while (true) {
    DPIQueueEntry e = queue.pop();
    if (e.exit) return;
    if (e.mark || e.kind == SLG_KIND_WAKE) continue;
    FlowRecord& flow = *e.flow;
    if (flow.packetCount.load() >= 2 && flow.state.load() == 0) {
      flow.state.fetch_or(Classified | Final);
      flow.appId = kAppId;
      table.classificationResult(flow, {1, 81, 216, kAppId});
    }
    if (e.kind == SLG_KIND_INPATH || e.kind == SLG_KIND_INPATH_LAST) {
      table.forwardPacket(e.source, e.packet, e.filterHash, flow.dataPathQueue, &flow);
    } else {
      connector->PktFree(e.packet, e.kind == SLG_KIND_COPY ? 3 : 0);
    }
    flow.busy.store(0);
    flow.inFlight.fetch_sub(1);
  }
}

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

enum class Workers { kStandIn, kEngine };

class PacketPathConcurrencyTest : public ::testing::TestWithParam<Workers> {};

TEST_P(PacketPathConcurrencyTest, EveryPacketComesBackWhileEverythingRuns) {
  const bool engineWorkers = GetParam() == Workers::kEngine;
  slipgate::testing::reset(slipgate::testing::testConfig());
  const uint64_t idsFilter = slipgate::testing::addFilter("ids-filter", true, 77);
  ASSERT_NE(idsFilter, 0u);
  tarnfw::testing::reset();
  TarnFwHandle* firewall = nullptr;
  ASSERT_EQ(fwInitialize(&firewall), 0);
  FilterConnectorAL::setConnector(std::make_shared<FilterConnectorImpl>());
  Clock::setForTesting(1'700'000'000);

  auto stats = std::make_shared<DUDIStats>(0ms);
  auto dataPath = std::make_shared<DataPathUpdate>(stats);
  auto table = std::make_shared<FlowTable>(6, dataPath, stats, 2ms);
  auto engine = std::make_shared<DPIEngine>(table, 6, stats);
  std::atomic<int> channelEnded{0};
  PacketHandlerOptions options;
  options.startPause = 0ms;
  options.channelEnded = [&] { channelEnded.fetch_add(1); };
  auto handler = std::make_unique<PacketHandler>(table, stats, options);

  std::thread updateThread([&] { dataPath->run(); });
  table->start(engine->queues());
  std::vector<std::thread> workers;
  if (engineWorkers) {
    engine->run();
  } else {
    for (int q = 0; q < 6; ++q) {
      workers.emplace_back(standInWorker, std::ref(*table), std::ref(engine->queue(q)));
    }
  }
  handler->run();

  std::atomic<bool> trafficDone{false};
  // Idle flows age out (and offloaded ones leave) while their packets are still arriving.
  std::thread timeKeeper([&] {
    while (!trafficDone.load()) {
      Clock::advanceForTesting(11);
      std::this_thread::sleep_for(3ms);
    }
  });
  std::thread control([&] {
    while (!trafficDone.load()) {
      stats->collectStats();
      stats->testThreads();
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, idsFilter] {
      slipgate::testing::InjectOptions ids;
      ids.filterHash = idsFilter;
      for (int i = 0; i < kFramesPerProducer; ++i) {
        const uint16_t port = static_cast<uint16_t>(10000 + p * 100 + i % kConnectionsPerProducer);
        const std::vector<uint8_t> frame =
            dudi_test::udpFrame(dudi_test::Endpoints{0x0A000001, 0x0A000002, port, 53},
                                dudi_test::Bytes(32, static_cast<uint8_t>(i)));
        const bool toIds = (i % kConnectionsPerProducer) == 0;
        EXPECT_TRUE(slipgate::testing::injectFrame(
            frame.data(), frame.size(), toIds ? ids : slipgate::testing::InjectOptions{}));
      }
    });
  }
  for (std::thread& t : producers) t.join();
  slipgate::testing::endInjection();
  // The channel returns from its receive loop only once every delivered packet is back.
  EXPECT_TRUE(waitFor([&] { return channelEnded.load() == 1; }, 30s));
  trafficDone.store(true);
  timeKeeper.join();
  control.join();

  const slipgate::testing::Counters c = slipgate::testing::counters();
  EXPECT_EQ(c.delivered, uint64_t{kProducers} * kFramesPerProducer);
  EXPECT_EQ(c.outstanding, 0u);
  EXPECT_EQ(c.out, c.delivered);
  EXPECT_EQ(c.sent + c.freed, c.delivered);
  EXPECT_GT(c.freedByReason[3], 0u);  // IDS copies released by the workers
  EXPECT_GT(c.sent, 0u);
  // Every in-path packet went on; the IDS filter's copies were released or, once their flow was
  // offloaded, handed back as the flow table does with copies.
  EXPECT_EQ(
      slipgate::testing::sentForFilter(slipgate::testing::filterHash(slipgate::kDefaultFilterName)),
      uint64_t{kProducers} * kFramesPerProducer * (kConnectionsPerProducer - 1) /
          kConnectionsPerProducer);
  const slipgate::testing::MisuseCounters misuse = slipgate::testing::misuse();
  EXPECT_EQ(misuse.doubleRelease + misuse.useAfterRelease + misuse.unknownHandle, 0u);
  if (!engineWorkers) {
    EXPECT_FALSE(tarnfw::testing::connections(slipgate::kDefaultFilterName).empty());
  }

  handler->stop();
  table->stop();
  for (std::thread& t : workers) t.join();
  if (engineWorkers) engine->stop();
  updateThread.join();
  handler.reset();
  dataPath->stop();

  CounterTable counters;
  table->getStats(counters);
  handler = nullptr;
  dataPath->getStats(counters);
  EXPECT_EQ(counters["dp_packets_out_err"], 0u);
  EXPECT_EQ(counters["dp_flows_not_programmed"], 0u);
  if (!engineWorkers) {
    EXPECT_GT(counters["dp_flows_programmed"], 0u);
  }
  EXPECT_EQ(counters["dp_packets_out"], c.sent);

  fwExit(firewall);
  FilterConnectorAL::setConnector(nullptr);
  Clock::setForTesting(0);
}

// While the update thread does not run, packets of flows with nothing queued for it keep coming
// back from their consumers and workers; those of a flow with a result waiting stay behind it,
// whichever thread holds them. Once the thread runs, they follow, each flow's in its order.
TEST(UpdatePendingConcurrencyTest, OnlyAFlowWithAnEntryPendingWaitsForTheUpdateThread) {
  namespace fwt = tarnfw::testing;
  using testing_support::fakePacket;
  using testing_support::packetNumber;
  constexpr uint64_t kFilter = 0x55;
  constexpr int kConnections = 60;  // 1 to 60; even ones are classified on their third packet
  constexpr int kPacketsPerConnection = 8;
  constexpr int kConsumers = 3;
  testing_support::ScopedFakeConnector connector;
  connector->filters[kFilter] = "pending-filter";
  fwt::reset();
  TarnFwHandle* firewall = nullptr;
  ASSERT_EQ(fwInitialize(&firewall), 0);

  auto stats = std::make_shared<DUDIStats>(0ms);
  auto dataPath = std::make_shared<DataPathUpdate>(stats);
  auto table = std::make_shared<FlowTable>(6, dataPath, stats, std::chrono::hours(1));
  auto engine = std::make_shared<DPIEngine>(table, 6, stats);
  table->start(engine->queues());

  std::vector<std::thread> workers;
  for (int q = 0; q < 6; ++q) {
    workers.emplace_back([&table, &engine, q] {
      boundLane(LaneFamily::kDataPath) = q;
      LaneQueue<DPIQueueEntry>& queue = engine->queue(q);
      while (true) {
        DPIQueueEntry e = queue.pop();
        if (e.exit) return;
        if (e.mark || e.packet == nullptr) continue;
        FlowRecord& flow = *e.flow;
        if (flow.connectionId % 2 == 0 && e.packetNumber == 2) {
          flow.state.fetch_or(Classified | Final);
          flow.appId = kAppId;
          table->classificationResult(flow, {1, 81, 216, kAppId});
        }
        table->forwardPacket(e.source, e.packet, e.filterHash, flow.dataPathQueue, &flow);
        flow.busy.store(0);
        flow.inFlight.fetch_sub(1);
      }
    });
  }
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&table, c] {
      for (int seq = 0; seq < kPacketsPerConnection; ++seq) {
        for (uint64_t conn = c + 1; conn <= kConnections; conn += kConsumers) {
          table->addPacket({conn, kFilter}, fakePacket(conn << 8 | seq), SLG_SOURCE_DATAPATH,
                           SLG_KIND_INPATH, static_cast<int32_t>(conn));
        }
      }
    });
  }
  for (std::thread& t : consumers) t.join();

  // The never-classified flows are back in full and the classified ones up to their result.
  const size_t direct = static_cast<size_t>(kConnections / 2) * (kPacketsPerConnection + 2);
  EXPECT_TRUE(waitFor([&] { return connector->sent().size() >= direct; }, 10s));
  std::this_thread::sleep_for(20ms);
  const std::vector<testing_support::FakeConnector::Sent> early = connector->sent();
  EXPECT_EQ(early.size(), direct);
  for (const auto& s : early) {
    const uintptr_t n = packetNumber(s.packet);
    EXPECT_TRUE((n >> 8) % 2 == 1 || (n & 0xFF) < 2)
        << "packet " << (n & 0xFF) << " of flow " << (n >> 8) << " passed its result";
  }

  std::atomic<bool> stopUpdates{false};
  std::thread updateThread([&] {
    while (!stopUpdates.load()) {
      for (int q = 0; q < DataPathUpdate::kQueueCount; ++q) dataPath->GetDPIFlowData(q);
      std::this_thread::sleep_for(100us);
    }
  });
  const size_t total = size_t{kConnections} * kPacketsPerConnection;
  EXPECT_TRUE(waitFor([&] { return connector->sent().size() >= total; }, 10s));
  stopUpdates.store(true);
  updateThread.join();

  const std::vector<testing_support::FakeConnector::Sent> sent = connector->sent();
  if (sent.size() != total) {
    std::set<uintptr_t> seen;
    for (const auto& s : sent) seen.insert(packetNumber(s.packet));
    for (uint64_t conn = 1; conn <= kConnections; ++conn)
      for (int seq = 0; seq < kPacketsPerConnection; ++seq)
        if (!seen.count(conn << 8 | seq)) ADD_FAILURE() << "missing " << conn << "/" << seq;
    for (const auto& f : connector->freed()) ADD_FAILURE() << "freed " << packetNumber(f.packet);
  }
  ASSERT_EQ(sent.size(), total);
  std::vector<int> next(kConnections + 1, 0);
  for (const auto& s : sent) {
    const uintptr_t n = packetNumber(s.packet);
    const uint64_t conn = n >> 8;
    ASSERT_LE(conn, uint64_t{kConnections});
    EXPECT_EQ(static_cast<int>(n & 0xFF), next[conn]) << "flow " << conn << " out of order";
    next[conn] = static_cast<int>(n & 0xFF) + 1;
  }
  EXPECT_TRUE(connector->freed().empty());
  EXPECT_EQ(fwt::connections("pending-filter").size(), size_t{kConnections / 2});
  CounterTable counters;
  dataPath->getStats(counters);
  // Through the update thread: each classified flow's result and its packets from the third on.
  EXPECT_EQ(counters["dp_update_queue[0]"] + counters["dp_update_queue[1]"] +
                counters["dp_update_queue[2]"],
            uint64_t{kConnections / 2} * (kPacketsPerConnection - 1));
  EXPECT_EQ(counters["dp_packets_out"], total);

  table->stop();
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(table->flowCount(), 0u) << "nothing pending keeps a flow";
  fwExit(firewall);
}

INSTANTIATE_TEST_SUITE_P(Workers, PacketPathConcurrencyTest,
                         ::testing::Values(Workers::kStandIn, Workers::kEngine),
                         [](const ::testing::TestParamInfo<Workers>& info) {
                           return info.param == Workers::kEngine ? "EngineWorkers"
                                                                 : "StandInWorkers";
                         });

}  // namespace
}  // namespace distdpi
