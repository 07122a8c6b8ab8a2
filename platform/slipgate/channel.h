// The packet channel behind the C API of slipgate.h: one process-wide Channel. It owns the
// pool, the handles, the filters, the statistics and the configured source; the source reads
// records and gives them to the channel (SourceSink), which delivers them to the service.
//
// Threads: the receive loop runs the source on the thread inside InitSlipgateUser (and on the
// source's own reader threads, if it has any); returns and reads come from any of the service's
// threads; the update loop runs on the thread inside dp_update_thread_connect.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/fault_plan.h"
#include "slipgate/buffer_pool.h"
#include "slipgate/channel_log.h"
#include "slipgate/channel_stats.h"
#include "slipgate/config.h"
#include "slipgate/connection_table.h"
#include "slipgate/filter_table.h"
#include "slipgate/handle_table.h"
#include "slipgate/ids.h"
#include "slipgate/journal.h"
#include "slipgate/latency_log.h"
#include "slipgate/output_capture.h"
#include "slipgate/revalidation_queue.h"
#include "slipgate/slipgate.h"
#include "slipgate/slipgate_testing.h"
#include "slipgate/source.h"
#include "slipgate/update_loop.h"

namespace slipgate {

class TestSource;

class Channel : private SourceSink {
 public:
  static constexpr uint32_t kMaxBurst = 256;

  explicit Channel(const Config& config);
  // With a source of the caller's making instead of the configured one (tests).
  Channel(Config config, std::unique_ptr<Source> source);
  ~Channel() override;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // One of the two callbacks; a burst callback gets up to maxBurst descriptors a call.
  int initUser(int mode, SlgPacketCallback packetCallback, SlgBurstCallback burstCallback,
               uint32_t maxBurst, SlgLogCallback logCallback, void* context);
  void stop();
  void registerIdsDrop(SlgIdsDropCallback callback) { ids_.registerDrop(callback); }
  void registerIdsBypass(SlgIdsBypassCallback callback) { ids_.registerBypass(callback); }

  int sendPkt(uint64_t filterHash, SlgPacket* packet);
  uint8_t* getPktBuf(SlgPacket* packet, uint8_t* buffer, uint64_t bufferSize, uint32_t length);
  uint32_t getPktLen(SlgPacket* packet);
  uint32_t getSegCount(SlgPacket* packet);
  void pktFree(SlgPacket* packet, uint32_t reason);

  uint64_t freedCount() const { return stats_.freed(); }
  uint64_t freedErrorCount() const { return stats_.freedError(); }
  uint64_t freedCopyCount() const { return stats_.freedCopy(); }
  uint64_t outCount() const { return stats_.out(); }

  void updateLoop(SlgDpUpdateCallback callback, void* context) {
    updates_.run(callback, context, stats_);
  }
  void wakeUpdateLoop() { updates_.wake(); }
  bool filterInfo(uint64_t filterHash, void* identity, uint32_t maxNameLength, uint32_t* value);
  int userStats(SlgUserStats* stats);
  int idsFilterStats(const char* filterName, SlgIdsFilterStats* stats);
  int dumpIdsFilterStats(const char* path);
  int requestRevalidation(uint64_t filterHash, uint64_t requestId, uint32_t mapGeneration);
  int connectionTuple(uint64_t filterHash, uint64_t connectionId, SlgConnectionTuple* tuple);
  int setConnectionVerdict(uint64_t filterHash, uint64_t connectionId, uint32_t mark,
                           const uint8_t* labels, const uint8_t* mask);
  testing::QueueCounters queueCounters() const {
    return source_ ? source_->queueCounters() : testing::QueueCounters{};
  }

  // Test API (slipgate_testing.h).
  uint64_t addFilter(const std::string& name, bool ids, uint32_t value) {
    return filters_.add(name, ids, value);
  }
  bool inject(const uint8_t* data, size_t length, const testing::InjectOptions& options);
  void endInjection();
  bool makePacket(const uint8_t* data, size_t length, PacketDescriptor* descriptor,
                  const testing::InjectOptions& options);
  void failNext(testing::Operation operation, uint32_t count, int code);
  testing::Counters counters() const { return stats_.counters(); }
  testing::MisuseCounters misuse() const { return handles_.misuse(); }
  void setAbortOnMisuse(bool abort) { handles_.setAbortOnMisuse(abort); }
  uint64_t sentForFilter(uint64_t filterHash);
  size_t connectionCount();
  int invokeIdsDrop(void* flow, uint64_t stateId) { return ids_.invokeDrop(flow, stateId); }
  int invokeIdsBypass(void* flow, uint64_t argument, uint8_t value) {
    return ids_.invokeBypass(flow, argument, value);
  }

 private:
  // Who receives a delivered packet: the service's callback, or the caller (makePacket).
  enum class Handoff { kService, kCaller };

  // Everything a delivered packet's slot and descriptor say; the rest follows from its filter.
  struct SlotFill {
    uint8_t kind = 0;
    uint8_t flags = 0;
    uint16_t filter = 0;
    uint32_t length = 0;
    uint32_t wireLength = 0;
    uint64_t connectionId = 0;
    int32_t outQueue = 0;
    uint32_t mapGeneration = 0;
    int64_t timestampUs = 0;
    bool fromSource = false;
    uint64_t sourceTag = 0;
  };

  // SourceSink, for the source's threads.
  Delivery deliver(const Record& record) override;
  bool deliverRevalidations() override;
  void handOverBurst() override;
  bool revalidationPending() const override { return revalidations_.pending(); }
  uint64_t outstanding() const override {
    const uint64_t out = stats_.out();
    const uint64_t delivered = stats_.delivered();
    return delivered > out ? delivered - out : 0;
  }
  bool stopped() const override { return stopped_.load(); }
  void sourceOpened() override { sourceOpen_.store(true); }
  void captureDrops(uint64_t captureDrops, uint64_t interfaceDrops) override {
    stats_.noteCaptureDrops(captureDrops, interfaceDrops);
  }
  void flushOutputIfDue() override { output_.flushIfDue(); }
  void writeQueueSummary(const QueueSummary& summary) override;
  ChannelLog& log() override { return log_; }

  bool consumeFault(testing::Operation operation, int* code);

  // Receive loop, on the thread inside InitSlipgateUser.
  bool openOutputs();
  // The end of a receive loop: what InitSlipgateUser returns.
  int finishRun(RunEnd end);
  bool drain();
  void writeSummary(const char* ended);
  void reportLosses();
  // Journal flow events of the connections the table forgot. Under deliveryMutex_.
  void writeEndedFlows();
  void writeLatency();

  // Delivery, under deliveryMutex_.
  Delivery deliverLocked(const Record& record, Handoff handoff, PacketDescriptor* out);
  // The record's size class, or -1 when it is skipped.
  int admit(const Record& record);
  // A buffer of that class or larger: its index, kNoBuffer, or kStoppedWaiting.
  int64_t acquire(int sizeClass, bool wait);
  // Writes the record's Ethernet frame into the slot and finds its connection. False when the
  // record is skipped (the slot is released then).
  bool readFrame(const Record& record, uint32_t index, SlotFill* fill);
  // The one place a slot is filled and its descriptor made, for frames and revalidation
  // requests alike: the packet is out with the service from here on.
  PacketDescriptor issue(uint32_t index, const SlotFill& fill);
  // To the service's callback; with a burst callback the descriptor may wait in the burst while
  // `more` records follow at once.
  void handOver(PacketDescriptor* descriptor, bool more);
  // Hands the waiting burst over, if any.
  void flushBurst();
  bool deliverRevalidationsLocked();
  void noteSkipped(LinkStatus status, int linkType);
  // Waits at most one slice for a buffer of classes [first, last) to come back.
  void awaitBuffer(int first, int last);

  // Returns (SendPkt, PktFree), any thread, once the handle was claimed.
  void retire(uint32_t index, Return how);

  const Config config_;
  ChannelLog log_;
  BufferPool pool_;
  HandleTable handles_;
  FilterTable filters_;
  ChannelStats stats_;
  Ids ids_;
  std::array<base::FaultPlan, static_cast<size_t>(testing::Operation::kCount)> faults_;
  UpdateLoop updates_;
  RevalidationQueue revalidations_;
  OutputCapture output_;
  Journal journal_;                      // written by the receive loop's threads
  std::unique_ptr<LatencyLog> latency_;  // null unless SLIPGATE_LATENCY is set
  std::unique_ptr<Source> source_;       // null when none is configured
  TestSource* testSource_ = nullptr;     // source_ when it is the test API's

  std::atomic<bool> stopped_{false};
  std::atomic<bool> running_{false};    // a receive loop is inside InitSlipgateUser
  std::atomic<bool> exhausted_{false};  // a replay ended: the source has nothing more
  std::atomic<bool> sourceOpen_{false};
  bool outputsOpened_ = false;  // the constructor, then the receive loop only

  // One delivery at a time, whichever thread delivers (the source's, or makePacket's): guards
  // the connection table, the record count and the service's callback, which is thereby never
  // called twice at once.
  std::mutex deliveryMutex_;
  SlgPacketCallback packetCallback_ = nullptr;
  SlgBurstCallback burstCallback_ = nullptr;
  uint32_t maxBurst_ = 1;
  std::array<PacketDescriptor, kMaxBurst> burst_;
  uint32_t burstCount_ = 0;
  void* context_ = nullptr;
  ConnectionTable connections_;
  uint64_t nextRecord_ = 0;

  // With poolCv_: a delivery waiting for a buffer to come back. Guards no data: the pool is
  // lock-free; returns notify only while poolWaiters_ says someone waits.
  std::mutex poolMutex_;
  std::condition_variable poolCv_;
  std::atomic<uint32_t> poolWaiters_{0};
};

// The process-wide channel, made from the environment on first use.
Channel& channel();
void resetChannel(const Config& config);

}  // namespace slipgate
