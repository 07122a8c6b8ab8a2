// The flow table: groups diverted packets into flows, passes each packet of a flow under
// inspection to the flow's DPI queue, short-cuts packets of offloaded flows to the data path,
// decides after each classification result whether the flow is programmed or offloaded, and
// ages idle flows out.
//
// Packets of offloaded flows go back from the packet consumer, inspected ones from their DPI
// worker, unless something of the same flow waits ahead of them in a later stage (a packet with
// its DPI worker, an entry in its update queue: FlowRecord::updatePending); the data path update
// thread gets only results to program and the packets of those flows queued behind them.
//
// Threads: the packet consumers call addPacket (packets of one connection always come from the
// same consumer); the DPI workers call forwardPacket and classificationResult (a flow's results
// always come from the worker of its DPI queue); the cleanup thread ages flows; the control
// socket's thread reads statistics and probes; the lifecycle thread calls start and stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/heartbeat.h"
#include "distdpi/classification_sink.h"
#include "distdpi/data_path_update_entry.h"
#include "distdpi/dudi_stats_interface.h"
#include "distdpi/flow.h"
#include "distdpi/packet_release_reason.h"
#include "packet/classification_decision.h"
#include "packet/flow_map.h"
#include "slipgate/slipgate.h"

namespace distdpi {

class DataPathUpdate;
class DPIQueueSet;

class FlowTable : public DUDIStatsInterface, public ClassificationSink {
 public:
  static constexpr int kPartitionCount = 32771;
  static constexpr int kDataPathQueueCount = 3;
  // What the statistics reckon per flow entry.
  static constexpr uint64_t kFlowEntryBytes = 304;
  static constexpr time_t kIdleTimeout = 30;
  static constexpr time_t kOffloadedTimeout = 10;
  static constexpr uint32_t kSummaryPasses = 64;

  FlowTable(int queueCount, std::shared_ptr<DataPathUpdate> dataPath,
            std::shared_ptr<DUDIStatsRegistry> stats,
            std::chrono::milliseconds cleanupInterval = std::chrono::seconds(1));
  ~FlowTable() override;
  FlowTable(const FlowTable&) = delete;
  FlowTable& operator=(const FlowTable&) = delete;

  // Records the DPI engine's queues and starts the cleanup thread. Must precede the first
  // addPacket.
  void start(std::shared_ptr<DPIQueueSet> dpiQueues);
  // A packet consumer's entries for the DPI workers are staged in its lanes; they go out in
  // batches, and always by the time the consumer calls publishDpi (before it waits).
  void addPacket(const FlowKey& key, SlgPacket* packet, uint8_t source, uint8_t kind,
                 int32_t outQueue);
  // On a packet consumer: hands its staged DPI entries to the workers.
  static void publishDpi();
  void forwardPacket(uint32_t source, SlgPacket* packet, uint64_t filterHash, int dataPathQueue,
                     FlowRecord* flow) override;
  // Without a flow: always through the update queue.
  void forwardPacket(uint32_t source, SlgPacket* packet, uint64_t filterHash, int dataPathQueue) {
    forwardPacket(source, packet, filterHash, dataPathQueue, nullptr);
  }
  // Waits, at most `timeout`, until the data path has programmed everything queued for it so
  // far; false when it did not. Not on the data path's thread.
  bool drainDataPath(std::chrono::milliseconds timeout);
  // -1 when the flow needs no further results, 0 otherwise. On the flow's DPI worker only.
  int classificationResult(FlowRecord& flow, const std::vector<int>& path) override;
  // One ageing pass from `firstPartition` on; `all` empties the table.
  void cleanup(int firstPartition, bool all);
  // The source of the traffic ended, and with it every connection: each flow whose application
  // is known and that was never programmed is programmed with what is known, and the call waits
  // (at most `wait`) until the data path has taken it. Returns how many. Any thread; only once
  // every packet has come back (a flow a worker still holds is left alone).
  int endOfTraffic(std::chrono::milliseconds wait);
  void stop();

  void getStats(CounterTable& counters) override;
  void getThreadStatus(StatusTable& statuses) override;
  void probeThreads() override;
  void debugEnable() override { debug_ = true; }
  void debugDisable() override { debug_ = false; }

  // DPI queues whose worker is alive.
  int dpiQueueCount() const { return dpiQueueCount_.load(std::memory_order_relaxed); }
  // The worker of `queue` died. New flows whose queue that would be go to another live queue of
  // the same half (the IDS half stays apart), so the others keep sharing the load. Probes still
  // reach the dead queue, so that its status shows "BUSY/ABORTED".
  void dropDpiQueue(int queue) override;
  // The DPI queue of a new flow: the rule for `queueCount` queues, stepping over dead ones.
  int chooseDpiQueue(uint64_t keyHash, uint8_t source) const;

  // Inspection helpers (tests, diagnostics); each takes the partition locks it needs.
  bool hasFlow(const FlowKey& key);
  size_t flowCount();

  static int partitionOf(uint64_t keyHash) {
    return static_cast<int>(keyHash % static_cast<uint64_t>(kPartitionCount));
  }
  static int dpiQueueOf(uint64_t keyHash, uint8_t source, int queueCount);
  static int dataPathQueueOf(int32_t outQueue) {
    return static_cast<int>(static_cast<uint32_t>(outQueue) % kDataPathQueueCount);
  }

 private:
  // Partitions start on a cache line of their own, so that neighbours' locks do not share one.
  struct alignas(64) Partition {
    std::mutex mutex;
    FlowMap flows;
  };

  void cleanupLoop();
  // The trace lines of one decision, in the order the rules are tried.
  void traceDecision(const FlowRecord& flow, const ClassificationFacts& facts,
                     const ClassificationDecision& decision, uint32_t packetCount);
  // Queues the flow's applications and attributes for programming and marks the flow.
  void handOver(FlowRecord& flow, const std::vector<int>& path, bool offload);
  // Hands over the flow's applications to program as they stand (the ageing's case).
  // `wake`: no packet of the flow follows the entry to wake the update thread (the cleanup, the
  // end of traffic).
  void pushProgramming(FlowRecord& flow, bool offload, bool wake = false);
  // An idle flow's inspection ends without its attributes: programs the applications its latest
  // result named, with the attributes known. False when none was named.
  bool programWhatIsKnown(FlowRecord& flow);
  // False when the packet could not be queued; the caller undoes its marks and frees it.
  // `urgent`: through the consumer's urgent lane, published at once (nothing of the flow may
  // be in the DPI queue).
  bool pushToDpi(const FlowKey* key, FlowRecord& flow, uint32_t packetNumber, uint8_t source,
                 SlgPacket* packet, uint8_t kind, bool urgent = false);
  void freePacket(SlgPacket* packet, PacketReleaseReason reason);
  // Queues an entry of `flow` (may be null) for the update thread, counted as pending on the
  // flow until the update thread is done with it. std::bad_alloc leaves the count as it was.
  void pushForFlow(FlowRecord* flow, int dataPathQueue, DataPathUpdateEntry entry, bool wake);

  std::atomic<uint64_t> flowsClassified_{0};
  std::atomic<uint64_t> flowsUnclassified_{0};
  std::atomic<uint64_t> flowsClassifiedWithoutL7_{0};
  std::atomic<uint64_t> httpTimeouts_{0};
  std::atomic<uint64_t> ftpTimeouts_{0};
  // Pace the cleanup thread; mutex_ guards running_.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<int> dpiQueueCount_;
  const int initialDpiQueueCount_;
  // Bit q set: the worker of DPI queue q died. Written by that worker, read by the consumers.
  std::atomic<uint64_t> deadDpiQueues_{0};
  bool running_ = false;
  std::thread cleanupThread_;
  std::shared_ptr<DataPathUpdate> dataPath_;
  // Set once by start before packets arrive; the owner keeps it alive, readers use the pointer.
  std::shared_ptr<DPIQueueSet> dpiQueuesOwner_;
  std::atomic<DPIQueueSet*> dpiQueues_{nullptr};
  std::unique_ptr<Partition[]> partitions_;
  bool debug_ = false;
  HeartbeatFlags heartbeat_{1};
  // The cleanup thread in the statistics object's progress watch (null without one): it owes a
  // pass every interval while the table runs.
  ProgressWatch* watch_ = nullptr;
  ProgressWatch::Slot* progress_ = nullptr;
  // Figures of the last cleanup pass, written by whoever runs the pass.
  std::atomic<uint32_t> lastPassFlows_{0};
  std::atomic<uint32_t> lastPassRemoved_{0};
  std::atomic<uint32_t> passCounter_{0};
  std::chrono::milliseconds cleanupInterval_;
  std::shared_ptr<DUDIStatsRegistry> stats_;
};

}  // namespace distdpi
