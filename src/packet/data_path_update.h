// The last stage of the packet path: programs classification results into the firewall as
// connection attributes and hands back the packets that must wait for them. The packet channel
// library drives it: DataPathUpdate::run registers a callback that the library calls, on that
// same thread, with each update queue index in turn; pushes wake it. Packets with nothing to
// wait for are handed back by the thread that holds them (sendNow), counted here all the same.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/heartbeat.h"
#include "common/lane_queue.h"
#include "distdpi/data_path_update_entry.h"
#include "distdpi/dudi_stats_interface.h"
#include "slipgate/slipgate.h"

namespace distdpi {

class FilterConnectorAL;

class DataPathUpdate : public DUDIStatsInterface {
 public:
  static constexpr int kQueueCount = 3;

  explicit DataPathUpdate(std::shared_ptr<DUDIStatsRegistry> stats);
  ~DataPathUpdate() override;
  DataPathUpdate(const DataPathUpdate&) = delete;
  DataPathUpdate& operator=(const DataPathUpdate&) = delete;

  // Body of the data path update thread: returns when the packet channel lets it go.
  void run();
  // Drains one update queue up to its end or its first exit entry. Update thread only.
  void GetDPIFlowData(int queue);
  void stop();
  // Producers (the flow table) push here; the update thread is the only consumer. Each DPI
  // worker has a lane of its own in every queue.
  LaneQueue<DataPathUpdateEntry>& queue(int index) { return queues_[index]; }
  // Queues an entry from the calling thread's lane; `wake`: the update thread's next pass runs
  // now, or, from a thread that batches its wakes (OwedWake), by the end of its batch (an entry
  // without it waits for the next pass, at most the channel's idle tick; the packet that follows
  // a result wakes the thread for both). `urgent`: through the lane's urgent twin, which the
  // update thread serves first, and woken at once.
  void push(int index, DataPathUpdateEntry entry, bool wake = true, bool urgent = false);
  // One lane per DPI worker, and its urgent twin this much further on.
  static constexpr int kWorkerLanes = 8;
  // Any thread: hands a packet back to the data path at once, counted as the update thread
  // counts the packets it returns.
  void sendNow(FilterConnectorAL& connector, uint32_t source, uint64_t filterHash,
               SlgPacket* packet);

  // Waits until the update thread has handled every entry queued before the call (a drain
  // entry behind them in each queue is counted when taken; marks of the health probes, which
  // any queue may hold already, would not tell), at most until `deadline`; false when it did
  // not (it is stuck). At once when the thread is not in the packet channel's update loop. Any
  // thread but the update thread; the entries it waits for also count as the thread running.
  bool waitForQueued(std::chrono::steady_clock::time_point deadline);

  void getStats(CounterTable& counters) override;
  void getThreadStatus(StatusTable& statuses) override;
  // The flow table sends the probes of these queues.
  void probeThreads() override {}
  void debugEnable() override { debug_ = true; }
  void debugDisable() override { debug_ = false; }

 private:
  static void updateCallback(void* context, int queue);
  void programConnection(FilterConnectorAL& connector, DataPathUpdateEntry& entry);
  void returnPacket(FilterConnectorAL& connector, DataPathUpdateEntry& entry);

  // Returned packets, counted per returning thread so that no cache line moves per packet:
  // slots 0 to 7 the DPI workers' lanes, 8 to 10 the packet consumers, 11 every other thread.
  class ReturnCount {
   public:
    void add(bool sent);
    uint64_t sent() const;
    uint64_t failed() const;

   private:
    static constexpr int kSlots = LaneQueue<DataPathUpdateEntry>::kMaxLanes + 4;
    struct alignas(64) Slot {
      std::atomic<uint64_t> sent{0};
      std::atomic<uint64_t> failed{0};
    };
    std::array<Slot, kSlots> slots_;
  };

  using UpdateQueue = LaneQueue<DataPathUpdateEntry>;
  static_assert(2 * kWorkerLanes <= UpdateQueue::kMaxLanes, "urgent lanes");
  std::array<UpdateQueue, kQueueCount> queues_{{UpdateQueue(2 * kWorkerLanes, kWorkerLanes),
                                                UpdateQueue(2 * kWorkerLanes, kWorkerLanes),
                                                UpdateQueue(2 * kWorkerLanes, kWorkerLanes)}};
  // Written by the update thread only; atomics so that the statistics thread reads them
  // without a data race (relaxed: a report may lag by the increments in progress).
  std::atomic<uint64_t> flowsProgrammed_{0};
  std::atomic<uint64_t> flowsNotProgrammed_{0};
  ReturnCount returns_;
  std::array<std::atomic<uint64_t>, kQueueCount> entryCounts_{};
  // Drain entries taken, per queue, and asked for (under drainMutex_, one drain at a time).
  std::array<std::atomic<uint64_t>, kQueueCount> drainsTaken_{};
  std::mutex drainMutex_;
  uint64_t drainsAsked_ = 0;
  // The update thread is inside the packet channel's update loop.
  std::atomic<bool> connected_{false};
  bool debug_ = false;
  HeartbeatFlags heartbeat_{kQueueCount};
  std::shared_ptr<DUDIStatsRegistry> stats_;
  // In the statistics object's progress watch; null without one.
  ProgressWatch* watch_ = nullptr;
  ProgressWatch::Slot* progress_ = nullptr;
};

}  // namespace distdpi
