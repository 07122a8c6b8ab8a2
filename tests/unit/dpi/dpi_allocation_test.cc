// Packets of known flows cost the DPI workers no heap allocation: the bytes are read through the
// stack buffer, results and attributes reuse what the worker already has. Only the packet that
// hands a flow's result to the data path may allocate (the lists it hands over), and one that
// brings the flow an attribute it did not have (its entry in the attribute map). This binary
// counts every operator new made by threads other than the test's own.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "distdpi/flow.h"
#include "dpi/app_tables.h"
#include "dpi/dpi_engine.h"
#include "dpi_test_support.h"
#include "packet/data_path_update.h"
#include "packet/flow_table.h"
#include "qmdpi/qmdpi_testing.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocations{0};
pthread_t testThread;

void count() {
  if (counting.load(std::memory_order_relaxed) && !pthread_equal(pthread_self(), testThread)) {
    allocations.fetch_add(1);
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

TEST(AllocationTest, KnownFlowsCostTheWorkerNoAllocation) {
  testThread = pthread_self();
  dpi_test::resetChannel();
  auto connector = std::make_shared<FilterConnectorImpl>();
  FilterConnectorAL::setConnector(connector);
  auto dataPath = std::make_shared<DataPathUpdate>(nullptr);
  auto table = std::make_shared<FlowTable>(kQueues, dataPath, nullptr, std::chrono::hours(1));
  auto engine = std::make_shared<DPIEngine>(table, kQueues, nullptr);
  table->start(engine->queues());
  engine->run();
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

  table->stop();
  engine->stop();
  DataPathUpdateEntry entry;
  for (int q = 0; q < DataPathUpdate::kQueueCount; ++q) {
    while (dataPath->queue(q).tryPop(entry)) {
    }
  }
  EXPECT_EQ(0u, slipgate::testing::counters().outstanding);
  FilterConnectorAL::setConnector(nullptr);
}

}  // namespace
}  // namespace distdpi
