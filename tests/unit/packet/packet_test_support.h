// Shared set-up of the packet path tests: the components wired as the service wires them, with
// the test standing in for the DPI workers and the data path update thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/logging.h"
#include "control/dudi_stats.h"
#include "dpi/dpi_engine.h"
#include "packet/data_path_update.h"
#include "packet/flow_table.h"
#include "support/fake_connector.h"
#include "support/log_capture.h"

namespace distdpi::testing_support {

using dudi_test::LogCapture;

inline constexpr time_t kStartTime = 1'700'000'000;
inline constexpr int kDpiQueues = 6;

// Raises both log thresholds to DEBUG for the life of the object.
class ScopedDebugLogging : public dudi_test::ScopedLogLevel {
 public:
  ScopedDebugLogging() : ScopedLogLevel(qor::LOG_LEVEL_DEBUG) {}
};

// The message bodies the sink holds, without the cleanup thread's greeting, which it may send
// at any moment after the table starts.
inline std::vector<std::string> bodies(LogCapture& sink) {
  std::vector<std::string> out;
  for (const std::string& d : sink.drain()) {
    std::string body = LogCapture::body(d);
    if (body != "Flow Table cleanup thread started ") out.push_back(std::move(body));
  }
  return out;
}

class PacketPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::setForTesting(kStartTime);
    stats_ = std::make_shared<DUDIStats>(std::chrono::milliseconds(0));
    dataPath_ = std::make_shared<DataPathUpdate>(stats_);
    // The cleanup thread never runs a pass of its own here: tests run the passes.
    table_ = std::make_shared<FlowTable>(kDpiQueues, dataPath_, stats_, std::chrono::hours(1));
    engine_ = std::make_shared<DPIEngine>(table_, kDpiQueues, stats_);
    table_->start(engine_->queues());
  }
  void TearDown() override { Clock::setForTesting(0); }

  // The entry the flow table queued for a DPI worker, and the queue it went to.
  bool takeDpiEntry(DPIQueueEntry& entry, int* queue = nullptr) {
    for (int q = 0; q < kDpiQueues; ++q) {
      if (engine_->queue(q).tryPop(entry)) {
        if (queue) *queue = q;
        return true;
      }
    }
    return false;
  }
  // What a DPI worker does when it is done with a packet.
  static void finish(const DPIQueueEntry& entry) {
    entry.flow->busy.store(0);
    entry.flow->inFlight.fetch_sub(1);
  }
  // Creates a flow with one packet, which the "worker" finishes at once.
  FlowRecord* newFlow(const FlowKey& key, uint8_t source = SLG_SOURCE_DATAPATH,
                      int32_t outQueue = 0) {
    table_->addPacket(key, fakePacket(++packetCounter_), source, SLG_KIND_INPATH, outQueue);
    DPIQueueEntry entry;
    if (!takeDpiEntry(entry)) return nullptr;
    finish(entry);
    return entry.flow;
  }
  // Takes what waits in an update queue as the update thread would, its flows' pending counts
  // let go of, without programming or returning anything.
  std::vector<DataPathUpdateEntry> drainDataPath(int queue) {
    std::vector<DataPathUpdateEntry> out;
    DataPathUpdateEntry e;
    while (dataPath_->queue(queue).tryPop(e)) {
      if (e.flow != nullptr) e.flow->updatePending.fetch_sub(1);
      out.push_back(std::move(e));
    }
    dataPath_->queue(queue).finishTaken();
    return out;
  }
  size_t dpiBacklog() {
    size_t n = 0;
    for (int q = 0; q < kDpiQueues; ++q) n += engine_->queue(q).size();
    return n;
  }

  ScopedFakeConnector connector_;
  std::shared_ptr<DUDIStats> stats_;
  std::shared_ptr<DataPathUpdate> dataPath_;
  std::shared_ptr<FlowTable> table_;
  std::shared_ptr<DPIEngine> engine_;
  uintptr_t packetCounter_ = 0x1000;
};

}  // namespace distdpi::testing_support
