// Packets cost the DPI workers and the data path update thread no heap allocation once they are
// warm: the bytes are read through the stack buffer, results and attributes reuse what the worker
// already has, and the lists a result hands over are lent by the worker and come back to it once
// the update thread has programmed them. This binary counts every operator new made by threads
// other than the test's own, and apart those of the DPI workers and of the update thread.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "distdpi/flow.h"
#include "dpi/app_tables.h"
#include "dpi/dpi_engine.h"
#include "dpi_test_support.h"
#include "packet/data_path_update.h"
#include "packet/flow_table.h"
#include "qmdpi/qmdpi_testing.h"
#include "tarnfw/tarnfw_testing.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> workerAllocations{0};
std::atomic<uint64_t> updateAllocations{0};
pthread_t testThread;

void count() {
  if (counting.load(std::memory_order_relaxed) && !pthread_equal(pthread_self(), testThread)) {
    allocations.fetch_add(1);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::strncmp(name, "dpi-worker-", 11) == 0) workerAllocations.fetch_add(1);
    if (std::strcmp(name, "dp-update") == 0) updateAllocations.fetch_add(1);
  }
}
}  // namespace

void* operator new(std::size_t n) {
  count();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  count();
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace distdpi {
namespace {

constexpr int kQueues = 6;

// The flow table and DPI engine wired to the data path, as the service runs them.
struct Pipeline {
  std::shared_ptr<DataPathUpdate> dataPath = std::make_shared<DataPathUpdate>(nullptr);
  std::shared_ptr<FlowTable> table =
      std::make_shared<FlowTable>(kQueues, dataPath, nullptr, std::chrono::hours(1));
  std::shared_ptr<DPIEngine> engine = std::make_shared<DPIEngine>(table, kQueues, nullptr);

  Pipeline() {
    table->start(engine->queues());
    engine->run();
  }
  // Stops both and drops what still waits for the update thread.
  void stop() {
    table->stop();
    engine->stop();
    DataPathUpdateEntry entry;
    for (int q = 0; q < DataPathUpdate::kQueueCount; ++q) {
      while (dataPath->queue(q).tryPop(entry)) {
      }
    }
  }
};

TEST(AllocationTest, KnownFlowsCostTheWorkerNoAllocation) {
  testThread = pthread_self();
  dpi_test::resetChannel();
  auto connector = std::make_shared<FilterConnectorImpl>();
  FilterConnectorAL::setConnector(connector);
  Pipeline pipeline;
  std::shared_ptr<DataPathUpdate>& dataPath = pipeline.dataPath;
  std::shared_ptr<DPIEngine>& engine = pipeline.engine;
  // Workers set up their library workers once, before their first packet.
  ASSERT_TRUE(dpi_test::waitFor([] { return qmdpi::testing::liveHandles().workers == kQueues; }));

  std::vector<std::vector<uint8_t>> frames;
  for (const char* capture :
       {"http_nginx.pcap", "tls12_nginx.pcap", "tls13_nginx.pcap", "ftp_vsftpd.pcap",
        "smb2_smb3_samba.pcap", "snmp_v1_v2c_v3.pcap", "ssh_openssh.pcap"}) {
    for (auto& f : dpi_test::readCapture(capture)) frames.push_back(std::move(f));
  }
  ASSERT_GT(frames.size(), 250u);

  std::map<uint64_t, FlowRecord*> byConnection;
  std::deque<FlowRecord> flows;
  auto handedOver = [&] {
    size_t n = 0;
    for (int q = 0; q < DataPathUpdate::kQueueCount; ++q) n += dataPath->queue(q).size();
    return n;
  };

  // The application tables are built once per process.
  supplementaryAppId(0);
  appClassOf(0);
  isMonitoredApp(0);
  snmpVersionAppId(0);

  counting = true;
  delete new std::string(100, 'x');
  ASSERT_EQ(0u, allocations.load()) << "the test's own thread is not counted";

  size_t knownFlowPackets = 0;
  std::vector<std::string> allocating;
  for (size_t i = 0; i < frames.size(); ++i) {
    const PacketDescriptor d = dpi_test::makePacket(frames[i]);
    auto [it, created] = byConnection.try_emplace(d.connection_id, nullptr);
    if (created) {
      flows.emplace_back(FlowKey{d.connection_id, d.filter_hash});
      it->second = &flows.back();
    }
    FlowRecord& flow = *it->second;
    // A copy is released at once, so that the packet's disposal adds no queue entry.
    const DPIQueueEntry e = dpi_test::queuedEntry(flow, d, SLG_KIND_COPY);
    const size_t before = handedOver();
    const size_t attributesBefore = flow.strAttributes.size() + flow.intAttributes.size();
    const uint64_t allocationsBefore = allocations.load();
    engine->queue(static_cast<int>(d.connection_id % kQueues)).push(e);
    ASSERT_TRUE(
        dpi_test::waitFor([&] { return flow.inFlight.load() == 0 && flow.busy.load() == 0; }));
    const uint64_t made = allocations.load() - allocationsBefore;
    const size_t attributesAfter = flow.strAttributes.size() + flow.intAttributes.size();
    if (created || handedOver() != before || attributesAfter > attributesBefore) continue;
    ++knownFlowPackets;
    if (made != 0) {
      allocating.push_back("frame " + std::to_string(i) + ": " + std::to_string(made));
    }
  }
  counting = false;

  EXPECT_GT(knownFlowPackets, 200u);
  EXPECT_TRUE(allocating.empty()) << ::testing::PrintToString(allocating);
  EXPECT_GE(handedOver(), 10u) << "the flows were classified and handed over";

  pipeline.stop();
  EXPECT_EQ(0u, slipgate::testing::counters().outstanding);
  FilterConnectorAL::setConnector(nullptr);
}

uint16_t checksum(const uint8_t* bytes, size_t length, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < length; i += 2) sum += uint32_t{bytes[i]} << 8 | bytes[i + 1];
  if (length % 2 != 0) sum += uint32_t{bytes[length - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The frame with both addresses of its IPv4 connection moved by `shift` in their last byte (so
// that every round brings the DPI library connections it has not seen), checksums made good.
std::vector<uint8_t> moved(std::vector<uint8_t> frame, uint8_t shift) {
  constexpr size_t kIp = 14;
  if (frame.size() < kIp + 20 || frame[12] != 0x08 || frame[13] != 0x00) return frame;
  uint8_t* ip = frame.data() + kIp;
  const size_t headerLength = size_t{ip[0] & 0x0Fu} * 4;
  const size_t total = size_t{ip[2]} << 8 | ip[3];
  if (frame.size() < kIp + total || total < headerLength) return frame;
  ip[15] = static_cast<uint8_t>(ip[15] + shift);
  ip[19] = static_cast<uint8_t>(ip[19] + shift);
  ip[10] = ip[11] = 0;
  const uint16_t ipSum = checksum(ip, headerLength);
  ip[10] = static_cast<uint8_t>(ipSum >> 8);
  ip[11] = static_cast<uint8_t>(ipSum);
  uint8_t* l4 = ip + headerLength;
  const size_t l4Length = total - headerLength;
  size_t sumAt = 0;
  if (ip[9] == IPPROTO_TCP && l4Length >= 20) sumAt = 16;
  if (ip[9] == IPPROTO_UDP && l4Length >= 8) sumAt = 6;
  if (sumAt == 0) return frame;
  l4[sumAt] = l4[sumAt + 1] = 0;
  uint32_t pseudo = 0;
  for (int i = 12; i < 20; i += 2) pseudo += uint32_t{ip[i]} << 8 | ip[i + 1];
  pseudo += ip[9] + static_cast<uint32_t>(l4Length);
  uint16_t l4Sum = checksum(l4, l4Length, pseudo);
  if (ip[9] == IPPROTO_UDP && l4Sum == 0) l4Sum = 0xFFFF;
  l4[sumAt] = static_cast<uint8_t>(l4Sum >> 8);
  l4[sumAt + 1] = static_cast<uint8_t>(l4Sum);
  return frame;
}

// Flows being classified (their results and attributes programmed) cost the DPI
// workers and the update thread nothing once warm: every round replays the same connections
// under new addresses, so the library classifies them again from their first packet, and the
// flow records reuse the connection ids of the first round, so that the firewall updates the
// connections it holds (its table of connections grows with new ids, which is the firewall's own
// memory, not the packet path's).
TEST(AllocationTest, ClassifiedFlowsCostWorkersAndUpdateThreadNoAllocation) {
  testThread = pthread_self();
  dpi_test::resetChannel();
  tarnfw::testing::reset();
  auto connector = std::make_shared<FilterConnectorImpl>();
  FilterConnectorAL::setConnector(connector);
  TarnFwHandle* firewall = nullptr;
  ASSERT_EQ(0, fwInitialize(&firewall));
  Pipeline pipeline;
  std::shared_ptr<DataPathUpdate>& dataPath = pipeline.dataPath;
  std::shared_ptr<DPIEngine>& engine = pipeline.engine;
  ASSERT_TRUE(dpi_test::waitFor([] { return qmdpi::testing::liveHandles().workers == kQueues; }));

  // The update thread's body, the callback the packet channel would call.
  std::atomic<bool> stopUpdate{false};
  std::thread update([&] {
    pthread_setname_np(pthread_self(), "dp-update");
    while (!stopUpdate.load()) {
      for (int q = 0; q < DataPathUpdate::kQueueCount; ++q) dataPath->GetDPIFlowData(q);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto queued = [&] {
    size_t n = 0;
    for (int q = 0; q < DataPathUpdate::kQueueCount; ++q) n += dataPath->queue(q).size();
    return n;
  };
  auto programmed = [&] {
    CounterTable c;
    dataPath->getStats(c);
    return c["dp_flows_programmed"] + c["dp_packets_out"];
  };

  std::vector<std::vector<uint8_t>> frames;
  // DNS responses still allocate on the workers (their transactions, names and address
  // records, and the firewall's domain handles): not yet covered here.
  for (const char* capture : {"tls12_nginx.pcap", "tls13_nginx.pcap", "http_nginx.pcap",
                              "ssh_openssh.pcap", "snmp_v1_v2c_v3.pcap"}) {
    for (auto& f : dpi_test::readCapture(capture)) frames.push_back(std::move(f));
  }
  supplementaryAppId(0);
  appClassOf(0);
  isMonitoredApp(0);
  snmpVersionAppId(0);

  constexpr int kWarmRounds = 3;
  constexpr int kRounds = 6;
  std::vector<uint64_t> connectionIds;  // the first round's, in order of their first packets
  uint64_t filterHash = 0;
  std::vector<uint64_t> made(kRounds, 0);
  std::vector<uint64_t> madeByWorkers(kRounds, 0);
  std::vector<uint64_t> madeByUpdate(kRounds, 0);
  std::vector<uint64_t> results(kRounds, 0);
  counting = true;
  for (int round = 0; round < kRounds; ++round) {
    std::map<uint64_t, FlowRecord*> byConnection;
    std::deque<FlowRecord> flows;
    const uint64_t before = allocations.load();
    const uint64_t workersBefore = workerAllocations.load();
    const uint64_t updateBefore = updateAllocations.load();
    const uint64_t programmedBefore = programmed();
    for (const auto& original : frames) {
      // The test's own thread builds the packet: not counted.
      const PacketDescriptor d = dpi_test::makePacket(moved(original, static_cast<uint8_t>(round)));
      auto [it, created] = byConnection.try_emplace(d.connection_id, nullptr);
      if (created) {
        // The frames come in the same order every round: the k-th connection of a round is the
        // k-th of the first.
        if (round == 0) connectionIds.push_back(d.connection_id);
        ASSERT_LT(flows.size(), connectionIds.size());
        const uint64_t id = connectionIds[flows.size()];
        filterHash = d.filter_hash;
        flows.emplace_back(FlowKey{id, d.filter_hash});
        flows.back().dataPathQueue = static_cast<int32_t>(id % DataPathUpdate::kQueueCount);
        it->second = &flows.back();
      }
      FlowRecord& flow = *it->second;
      engine->queue(static_cast<int>(flow.connectionId % kQueues))
          .push(dpi_test::queuedEntry(flow, d, SLG_KIND_INPATH));
      ASSERT_TRUE(
          dpi_test::waitFor([&] { return flow.inFlight.load() == 0 && flow.busy.load() == 0; }));
    }
    ASSERT_TRUE(dpi_test::waitFor([&] { return queued() == 0; }));
    // Every flow record of the round goes before the allocations are read: what it holds goes
    // back to the pools, which is part of the steady state.
    flows.clear();
    made[round] = allocations.load() - before;
    madeByWorkers[round] = workerAllocations.load() - workersBefore;
    madeByUpdate[round] = updateAllocations.load() - updateBefore;
    results[round] = programmed() - programmedBefore;
  }
  counting = false;
  stopUpdate = true;
  update.join();

  for (int round = kWarmRounds; round < kRounds; ++round) {
    EXPECT_EQ(0u, madeByWorkers[round]) << "round " << round;
    EXPECT_EQ(0u, madeByUpdate[round]) << "round " << round;
    EXPECT_EQ(results[0], results[round]) << "round " << round << ": the same outcome";
  }
  EXPECT_GT(results[kRounds - 1], 20u) << "results were programmed and packets returned";
  // What the firewall holds for the connections: every class was programmed with its attributes.
  size_t tls = 0;
  size_t http = 0;
  FilterIdentity identity;
  ASSERT_TRUE(prepareFilterIdentity(filterHash, &identity));
  for (const auto& [id, state] : tarnfw::testing::connections(identity.name)) {
    if (state.intAttrs.count(TARNFW_KEY_TLS_VERSION) != 0) ++tls;
    if (state.strAttrs.count(TARNFW_KEY_HTTP_METHOD) != 0) ++http;
  }
  EXPECT_GT(tls, 0u);
  EXPECT_GT(http, 0u);
  ::testing::Test::RecordProperty("allocations", ::testing::PrintToString(made));
  size_t snmp = 0;
  for (const auto& [id, state] : tarnfw::testing::connections(identity.name)) {
    for (int64_t app : state.appIds) snmp += app == 190 ? 1 : 0;
  }
  EXPECT_GT(snmp, 0u);

  pipeline.stop();
  fwExit(firewall);
  FilterConnectorAL::setConnector(nullptr);
}

}  // namespace
}  // namespace distdpi
