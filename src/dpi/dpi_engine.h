// The DPI engine: owns the DPI library's engine and bundle, the DPI queues and one worker per
// queue. The flow table fills the queues; each worker classifies the packets of its own flows
// and hands them back to the flow table.
//
// Threads: run() on a set-up thread of its own; workerLoop(i) on worker i, which alone calls
// classifyPacket, processResult and processAttribute for the flows of queue i; getStats,
// getThreadStatus and the version accessors on the control socket's thread; stop() on the
// lifecycle thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/heartbeat.h"
#include "distdpi/classification_sink.h"
#include "distdpi/dpi_queues.h"
#include "distdpi/dudi_stats_interface.h"
#include "distdpi/service_view.h"
#include "qmdpi/qmdpi.h"

namespace distdpi {

class FilterConnectorAL;

// The protocol attributes registered with the DPI library's bundle at set-up, in order
// (protocol name, attribute name).
inline constexpr int kProtocolAttributeCount = 16;
extern const char* const kProtocolAttributes[kProtocolAttributeCount][2];
struct FlowRecord;

class DPIEngine : public DUDIStatsInterface, public DPIVersionInterface {
 public:
  // Library flow slots per worker: more than the flow table holds in its memory budget, so that
  // a library flow is reused only when memory runs out. Slots are made as flows arrive.
  static constexpr int kFlowsPerWorker = 1 << 20;
  // Bytes read through the worker's stack buffer; more only through a heap buffer.
  static constexpr uint32_t kLocalBufferSize = 1500;
  static constexpr int kMaxExpiriesPerPacket = 100;
  static constexpr int kMaxAttributeLength = 512;
  static constexpr int kPathTextSize = 256;

  using BufferAllocator = void* (*)(size_t);

  // `flowTable` takes the results and the packets of the workers (the flow table).
  DPIEngine(std::shared_ptr<ClassificationSink> flowTable, int queueCount,
            std::shared_ptr<DUDIStatsRegistry> stats);
  // Ends workers that stop() did not end and releases what the library still holds.
  ~DPIEngine() override;
  DPIEngine(const DPIEngine&) = delete;
  DPIEngine& operator=(const DPIEngine&) = delete;

  // The process's engine, recorded by the constructor; null when none exists.
  static DPIEngine* instance();

  // Shared with the flow table, which keeps the queues rather than the engine so that the two
  // do not own each other.
  const std::shared_ptr<DPIQueueSet>& queues() const { return queues_; }
  LaneQueue<DPIQueueEntry>& queue(int index) { return queues_->queue(index); }
  int queueCount() const { return queueCount_; }

  // Sets the library up and starts one worker per queue, whatever the set-up gave.
  void run();
  void workerLoop(int queue);
  // Waits for every worker to pass its exit entry (the flow table's stop queues them), then
  // releases the library objects.
  void stop();

  std::string getVendorName() const override { return "qmdpi"; }
  std::string getEngineVersion() override;
  // The DPI library's event counters (qmdpi_engine_counter_get), by the library's names; none
  // while the library is not set up. Any thread.
  CounterTable libraryCounters() const;
  std::string getBundleVersion() override;
  // The library's vendor, engine and bundle versions as one line, from an engine and bundle
  // made for the question and released again (no worker, no thread). For --version; any
  // thread, without a running engine.
  static std::string libraryVersion();

  // 0 after the packet was processed, -1 when the library refused it. On the flow's worker.
  int classifyPacket(qmdpi_worker* worker, FlowRecord& flow, const uint8_t* bytes, int length);
  void processResult(qmdpi_worker* worker, FlowRecord& flow, qmdpi_result* result);
  // processResult on the values it reads from `result`; tests hand in values of their own.
  // `result` only serves the attributes and may be null.
  void applyResult(qmdpi_worker* worker, FlowRecord& flow, qmdpi_result* result,
                   const uint16_t* flags, const qmdpi_path* path, qmdpi_flow* libraryFlow);
  void printFlow(qmdpi_worker* worker, const qmdpi_path* path, const char* stateText);
  void processAttribute(FlowRecord& flow, int protoId, int attrId, const char* value, int length,
                        std::vector<int>& apps);
  static uint16_t mapTlsVersion(uint8_t high, uint8_t low);
  // Offloaded for good: no packet of the flow goes to the library any more (a DNS flow's still
  // do, each later message a new transaction).
  static bool offloadedForGood(const FlowRecord& flow);

  // Pushes one wake entry into every DPI queue between the library figures and the DNS totals.
  void getStats(CounterTable& counters) override;
  void getThreadStatus(StatusTable& statuses) override;
  // The flow table probes the DPI queues.
  void probeThreads() override {}
  void debugEnable() override { debug_ = true; }
  void debugDisable() override { debug_ = false; }

  // Heap buffers of multi-segment packets come from here (malloc; released with free). Tests
  // make it fail. Set before run().
  void setBackingAllocatorForTesting(BufferAllocator allocator) { backingAlloc_ = allocator; }

 private:
  void setUpLibrary();
  // Gives a worker whose classification failed something to do until its exit entry: every
  // packet still reaching its queue is disposed of unclassified.
  void drainQueue(int queue, FilterConnectorAL& connector, ClassificationSink* flowTable);
  class PacketInHand;
  // Null when the library has no engine or refused the worker; the packets then go unclassified.
  qmdpi_worker* createWorker(int queue);
  // Reads the packet's bytes, has them classified while the flow needs it and hands the packet
  // back. On worker `queue` only.
  void inspectPacket(qmdpi_worker* worker, int queue, const DPIQueueEntry& entry,
                     FilterConnectorAL& connector, PacketInHand& hand);
  void endWorkers();
  void releaseLibrary();

  // Hands every attribute of `result` to processAttribute; the last one's protocol and
  // attribute IDs are left in `lastProto` and `lastAttr`.
  void extractAttributes(FlowRecord& flow, qmdpi_result* result, std::vector<int>& apps,
                         int& lastProto, int& lastAttr);
  // The DNS classify step of a DNS flow, with its counters.
  void classifyDns(FlowRecord& flow);
  void dnsAttribute(FlowRecord& flow, int attrId, const uint8_t* copy, int length);
  void sslAttribute(FlowRecord& flow, int attrId, const uint8_t* copy, int length);
  void httpAttribute(FlowRecord& flow, int attrId, const uint8_t* copy, int length);
  void ftpAttribute(FlowRecord& flow, int attrId, const uint8_t* copy, int length);
  void smbAttribute(FlowRecord& flow, int attrId, const uint8_t* copy, int length);
  void snmpAttribute(FlowRecord& flow, int attrId, const uint8_t* copy, int length,
                     std::vector<int>& apps);

  std::shared_ptr<DPIQueueSet> queues_;
  std::atomic<uint64_t> classifyFailed_{0};
  std::atomic<uint64_t> flowsReused_{0};
  std::atomic<uint64_t> backingBufFailed_{0};
  std::atomic<uint64_t> backingBufPending_{0};
  std::atomic<uint64_t> dnsTxnTimeouts_{0};
  std::atomic<uint64_t> dnsIoctlErrors_{0};
  // One per queue, written only by that queue's worker.
  std::unique_ptr<std::atomic<uint64_t>[]> queuePackets_;
  // Published once set-up succeeded and cleared by stop(), which runs after the control socket
  // has stopped; readers never see a handle that set-up is about to destroy.
  std::atomic<qmdpi_engine*> engine_{nullptr};
  std::atomic<qmdpi_bundle*> bundle_{nullptr};
  int queueCount_;
  std::shared_ptr<ClassificationSink> flowTable_;
  // Started by run(), joined by stop(); guarded by lifecycleMutex_.
  std::vector<std::thread> workers_;
  HeartbeatFlags heartbeat_;
  // The workers in the statistics object's progress watch, by queue; empty without one.
  ProgressWatch* watch_ = nullptr;
  std::vector<ProgressWatch::Slot*> progress_;
  bool debug_ = false;
  std::shared_ptr<DUDIStatsRegistry> stats_;
  // Serialises run() and stop(), so that stop never releases what a set-up in progress uses.
  std::mutex lifecycleMutex_;
  bool stopped_ = false;
  BufferAllocator backingAlloc_;
};

}  // namespace distdpi
