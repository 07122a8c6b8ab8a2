// The DPI engine: owns the DPI library's engine and bundle, the DPI queues and one worker per
// queue. The flow table fills the queues; each worker classifies the packets of its own flows
// and hands them back to the flow table.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "common/heartbeat.h"
#include "control/dudi_stats.h"
#include "dpi/dpi_queues.h"
#include "qmdpi/qmdpi.h"

namespace distdpi {

class FlowTable;

class DPIEngine : public DUDIStatsInterface {
 public:
  DPIEngine(std::shared_ptr<FlowTable> flowTable, int queueCount,
            std::shared_ptr<DUDIStats> stats);
  ~DPIEngine() override;
  DPIEngine(const DPIEngine&) = delete;
  DPIEngine& operator=(const DPIEngine&) = delete;

  // The process's engine, recorded by the constructor; null when none exists.
  static DPIEngine* instance();

  // Shared with the flow table, which keeps the queues rather than the engine so that the two
  // do not own each other.
  const std::shared_ptr<DPIQueueSet>& queues() const { return queues_; }
  Queue<DPIQueueEntry>& queue(int index) { return queues_->queue(index); }
  int queueCount() const { return queueCount_; }

  // Pushes one wake entry into every DPI queue between the library figures and the DNS totals.
  void getStats(CounterTable& counters) override;
  void getThreadStatus(StatusTable& statuses) override;
  // The flow table probes the DPI queues.
  void probeThreads() override {}
  void debugEnable() override { debug_ = true; }
  void debugDisable() override { debug_ = false; }

 private:
  std::shared_ptr<DPIQueueSet> queues_;
  std::atomic<uint64_t> classifyFailed_{0};
  std::atomic<uint64_t> flowsReused_{0};
  std::atomic<uint64_t> backingBufFailed_{0};
  std::atomic<uint64_t> backingBufPending_{0};
  std::atomic<uint64_t> dnsTxnTimeouts_{0};
  std::atomic<uint64_t> dnsIoctlErrors_{0};
  // One per queue, written only by that queue's worker.
  std::unique_ptr<std::atomic<uint64_t>[]> queuePackets_;
  qmdpi_engine* engine_ = nullptr;
  qmdpi_bundle* bundle_ = nullptr;
  int queueCount_;
  std::shared_ptr<FlowTable> flowTable_;
  std::vector<std::thread> workers_;
  HeartbeatFlags heartbeat_;
  bool debug_ = false;
  std::shared_ptr<DUDIStats> stats_;
};

}  // namespace distdpi
