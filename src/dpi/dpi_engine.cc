#include "dpi/dpi_engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "common/logging.h"
#include "common/receive_core.h"
#include "common/thread_name.h"
#include "distdpi/filter_connector_al.h"
#include "distdpi/flow.h"
#include "distdpi/packet_release_reason.h"
#include "dpi/app_tables.h"
#include "dpi/dns_context.h"

namespace distdpi {
namespace {

std::atomic<DPIEngine*> processEngine{nullptr};

constexpr int kFirstPool = 1;
constexpr int kLastPool = 5;
constexpr int kLastDataPathQueue = 2;
// A state word of exactly this holds only the offloaded bit: such a flow is not forced.
constexpr uint32_t kOffloadedOnly = Offloaded;
constexpr uint32_t kClassifyBits = AppDetected | Classified | Final;

struct HttpTune {
  const char* name;
  int value;
  const char* failure;
};

const HttpTune kHttpTunes[] = {
    {"max_flat_buffer_len", 0, "L7APPID http max buffer prototune set failed %d"},
    {"max_header_size", 500, "L7APPID http max header prototune set failed %d"},
    {"disable_fast_cases", 1, "L7APPID http disable fast case prototune set failed %d"},
};

const char* errorText(qmdpi_bundle* bundle, int code) {
  const char* text = qmdpi_error_get_string(bundle, code);
  return text != nullptr ? text : "";
}

// The worker is done with the flow: the cleanup may remove it once nothing else is in flight.
// Both operations are sequentially consistent, which fences them: no thread sees the count
// drop while the in-use flag still reads as set.
void releaseFlow(FlowRecord* flow) {
  if (flow == nullptr) return;
  flow->busy.store(0, std::memory_order_seq_cst);
  flow->inFlight.fetch_sub(1, std::memory_order_seq_cst);
}

// Packets queued before the flow was offloaded have nothing more to tell, and each result
// would have the flow table program the flow again. DNS flows go on: their later messages are
// new transactions.
bool stillInspected(const FlowRecord& flow) {
  const uint32_t state = flow.state.load();
  return !DPIEngine::offloadedForGood(flow) && (state == 0 || (state & kClassifyBits) != 0);
}

// The heap buffer of one multi-segment packet; freed however the packet's handling ends.
class BackingBuffer {
 public:
  explicit BackingBuffer(std::atomic<uint64_t>& pending) : pending_(pending) {}
  ~BackingBuffer() { release(); }
  BackingBuffer(const BackingBuffer&) = delete;
  BackingBuffer& operator=(const BackingBuffer&) = delete;

  bool take(void* data) {
    data_ = static_cast<uint8_t*>(data);
    if (data_ != nullptr) pending_.fetch_add(1);
    return data_ != nullptr;
  }
  uint8_t* data() const { return data_; }
  void release() {
    if (data_ == nullptr) return;
    std::free(data_);
    data_ = nullptr;
    pending_.fetch_sub(1);
  }

 private:
  std::atomic<uint64_t>& pending_;
  uint8_t* data_ = nullptr;
};

// Hands an inspected packet back by its kind: in-path packets return to the data path through
// the flow's update queue, copies and the rest are released.
void disposePacket(FilterConnectorAL& connector, const DPIQueueEntry& entry,
                   ClassificationSink* flowTable) {
  switch (entry.kind) {
    case SLG_KIND_INPATH:
    case SLG_KIND_INPATH_LAST: {
      const int dataPathQueue = entry.flow != nullptr ? entry.flow->dataPathQueue : -1;
      if (dataPathQueue > kLastDataPathQueue || dataPathQueue < 0 || flowTable == nullptr) {
        DUDI_INFO("l7dpi: Incorrect out_queues %d", dataPathQueue);
        connector.PktFree(entry.packet, kReleaseHandled);
      } else {
        flowTable->forwardPacket(entry.source, entry.packet, entry.filterHash, dataPathQueue,
                                 entry.flow);
      }
      break;
    }
    case SLG_KIND_COPY:
      connector.PktFree(entry.packet, kReleaseCopy);
      break;
    default:
      connector.PktFree(entry.packet, kReleaseHandled);
      break;
  }
}

}  // namespace

// The packet in a worker's hands: handed back or released exactly once, and its flow let go
// of, however the handling ends (an exception half-way through included). Without a connector
// there is nothing to hand the packet to; only the flow is let go of.
class DPIEngine::PacketInHand {
 public:
  PacketInHand(const DPIQueueEntry& entry, FilterConnectorAL* connector,
               ClassificationSink* flowTable)
      : entry_(entry), connector_(connector), flowTable_(flowTable) {}
  ~PacketInHand() {
    if (!disposed_ && connector_ != nullptr) {
      try {
        dispose();
      } catch (...) {
        // Not retried: a packet is never released twice.
      }
    }
    releaseFlow(entry_.flow);
  }
  PacketInHand(const PacketInHand&) = delete;
  PacketInHand& operator=(const PacketInHand&) = delete;

  void dispose() {
    disposed_ = true;
    disposePacket(*connector_, entry_, flowTable_);
  }
  void release(PacketReleaseReason reason) {
    disposed_ = true;
    connector_->PktFree(entry_.packet, reason);
  }

 private:
  const DPIQueueEntry& entry_;
  FilterConnectorAL* connector_;
  ClassificationSink* flowTable_;
  bool disposed_ = false;
};

const char* const kProtocolAttributes[kProtocolAttributeCount][2] = {
    {"dns", "query"},
    {"dns", "dns_query"},
    {"dns", "header_raw"},
    {"dns", "section_answer_raw"},
    {"dns", "ttl"},
    {"dns", "host_type"},
    {"dns", "host"},
    {"http", "method"},
    {"ftp", "method"},
    {"ssl", "common_name"},
    {"ssl", "protocol_version"},
    {"ssl", "cipher_suite_list"},
    {"ssl", "cipher_suite_id"},
    {"smb", "version"},
    {"snmp", "version"},
    {"http", "host"},
};

bool DPIEngine::offloadedForGood(const FlowRecord& flow) {
  return (flow.state.load() & Offloaded) != 0 &&
         flow.attrClass.load(std::memory_order_relaxed) != kAppClassDns;
}

DPIEngine::DPIEngine(std::shared_ptr<ClassificationSink> flowTable, int queueCount,
                     std::shared_ptr<DUDIStatsRegistry> stats)
    : queues_(std::make_shared<DPIQueueSet>(queueCount)),
      queuePackets_(new std::atomic<uint64_t>[queueCount > 0 ? queueCount : 0]),
      queueCount_(queueCount > 0 ? queueCount : 0),
      flowTable_(std::move(flowTable)),
      heartbeat_(queueCount_),
      stats_(std::move(stats)),
      backingAlloc_(&std::malloc) {
  for (int i = 0; i < queueCount_; ++i) queuePackets_[i].store(0);
  processEngine.store(this);
  if (stats_) stats_->addComponent(this);
  progress_.assign(queueCount_, nullptr);
  watch_ = stats_ ? stats_->progress() : nullptr;
  if (watch_) {
    for (int i = 0; i < queueCount_; ++i) {
      progress_[i] = &watch_->add("dpi-worker-" + std::to_string(i),
                                  [queues = queues_, i] { return queues->queue(i).size() > 0; });
    }
  }
}

DPIEngine::~DPIEngine() {
  if (stats_) stats_->removeComponent(this);
  {
    std::lock_guard<std::mutex> lock(lifecycleMutex_);
    stopped_ = true;
    endWorkers();
    releaseLibrary();
  }
  // Once no worker counts in them any more.
  if (watch_) {
    for (ProgressWatch::Slot* slot : progress_) watch_->remove(slot);
  }
  DPIEngine* self = this;
  processEngine.compare_exchange_strong(self, nullptr);
}

DPIEngine* DPIEngine::instance() { return processEngine.load(); }

void DPIEngine::run() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  if (stopped_ || !workers_.empty()) return;
  for (int i = 0; i < queueCount_; ++i) heartbeat_.clear(i);
  setUpLibrary();
  workers_.reserve(queueCount_);
  for (int i = 0; i < queueCount_; ++i) workers_.emplace_back(&DPIEngine::workerLoop, this, i);
}

void DPIEngine::setUpLibrary() {
  char config[128];
  std::snprintf(config, sizeof config,
                "fm_flow_table_alloc_mode=1;injection_mode=packet;nb_workers=%d;nb_flows=%d;",
                queueCount_, queueCount_ * kFlowsPerWorker);
  qmdpi_engine* engine = qmdpi_engine_create(config);
  if (engine == nullptr) {
    DUDI_ERROR("cannot create DPI engine instance: %s\n", errorText(nullptr, qmdpi_error_get()));
    return;
  }
  DUDI_INFO("L7APPID Engine created : %p", static_cast<void*>(engine));

  qmdpi_bundle* bundle = qmdpi_bundle_create_from_file(engine, nullptr);
  if (bundle == nullptr) {
    DUDI_ERROR("cannot create bundle instance: %s\n", errorText(nullptr, qmdpi_error_get()));
    qmdpi_engine_destroy(engine);
    return;
  }
  DUDI_INFO("L7APPID bundle created : %p", static_cast<void*>(bundle));

  int rc = qmdpi_bundle_signature_enable_all(bundle);
  if (rc < 0) {
    DUDI_ERROR("error enabling all protocols: %s\n", errorText(bundle, rc));
    qmdpi_bundle_destroy(bundle);
    qmdpi_engine_destroy(engine);
    return;
  }
  DUDI_INFO("L7APPID signatures enabled : %p", static_cast<void*>(engine));

  rc = qmdpi_bundle_activate(bundle);
  if (rc < 0) {
    DUDI_ERROR("cannot activate bundle: %s\n", errorText(bundle, rc));
    qmdpi_bundle_destroy(bundle);
    qmdpi_engine_destroy(engine);
    return;
  }
  DUDI_INFO("L7APPID bundle activated");

  qmdpi_bundle_gen_attr_register(bundle, "classification_method");
  for (const auto& attribute : kProtocolAttributes) {
    if (qmdpi_bundle_attr_register(bundle, attribute[0], attribute[1]) < 0) {
      DUDI_ERROR("L7APPID attribute %s:%s registration failed", attribute[0], attribute[1]);
    } else {
      DUDI_INFO("L7APPID attribute %s:%s registered", attribute[0], attribute[1]);
    }
  }
  DUDI_INFO("L7APPID protocol attributes registered");

  for (const HttpTune& tune : kHttpTunes) {
    rc = qmdpi_bundle_tune_set(bundle, "http", tune.name, tune.value);
    if (rc < 0) DUDI_ERROR(tune.failure, rc);
  }

  engine_.store(engine);
  bundle_.store(bundle);
}

qmdpi_worker* DPIEngine::createWorker(int queueIndex) {
  qmdpi_engine* engine = engine_.load();
  if (engine == nullptr) {
    DUDI_ERROR("cannot create worker instance: %s\n", "no DPI engine");
    return nullptr;
  }
  qmdpi_worker* worker = qmdpi_worker_create(engine);
  if (worker != nullptr) {
    DUDI_DEBUG("L7APPID worker created : %p for queue %d", static_cast<void*>(worker), queueIndex);
  } else {
    DUDI_ERROR("cannot create worker instance: %s\n", errorText(nullptr, qmdpi_error_get()));
  }
  return worker;
}

void DPIEngine::workerLoop(int queueIndex) {
  nameThisThread("dpi-worker-", queueIndex);
  std::shared_ptr<ClassificationSink> flowTable = flowTable_;
  // Installed once before any worker starts.
  std::shared_ptr<FilterConnectorAL> connector = FilterConnectorAL::connector();
  LaneQueue<DPIQueueEntry>& queue = queues_->queue(queueIndex);
  // This thread is the only producer of lane `queueIndex` of every data path update queue.
  boundLane(LaneFamily::kDataPath) = queueIndex;
  OwedWake::deferHere();
  keepOffReceiveCore();
  DUDI_DEBUG("DPIEngine thread for queue %d started", queueIndex);
  qmdpi_worker* worker = createWorker(queueIndex);

  try {
    for (;;) {
      DPIQueueEntry entry;
      if (!queue.tryPop(entry)) {
        // Out of input for now: the update thread is woken for what this batch queued there.
        if (OwedWake::settle() && connector != nullptr) connector->dp_update_thread_wake();
        entry = queue.pop();
      }
      ProgressScope item(progress_[queueIndex]);
      if (entry.exit) {
        DUDI_DEBUG("Exiting DPIEngine dequeue thread for queue %d on exit flag", queueIndex);
        if (worker != nullptr) qmdpi_worker_destroy(worker);
        DUDI_DEBUG("Exiting DPIEngine thread for queue %d", queueIndex);
        return;
      }
      if (entry.mark) {
        heartbeat_.set(queueIndex);
        continue;
      }
      FlowRecord* flow = entry.flow;
      if (entry.kind == SLG_KIND_INPATH_LAST && flow != nullptr &&
          flow->state.load() != kOffloadedOnly) {
        flow->forceClassify.store(1);
      }
      // A wake entry carries nothing to release.
      if (entry.packet == nullptr) continue;
      if (connector == nullptr) connector = FilterConnectorAL::connector();
      PacketInHand hand(entry, connector.get(), flowTable.get());
      if (connector != nullptr) inspectPacket(worker, queueIndex, entry, *connector, hand);
    }
  } catch (const std::exception& e) {
    // The packet in hand was settled as the guard went out of scope.
    if (flowTable) flowTable->dropDpiQueue(queueIndex);
    if (worker != nullptr) qmdpi_worker_destroy(worker);
    DUDI_ERROR("DPIEngine thread failed  for queue %d : %s", queueIndex, e.what());
    // Clearing the queue would lose its packets and those of its flows still on their way:
    // they are disposed of unclassified instead, up to the exit entry.
    if (connector != nullptr) drainQueue(queueIndex, *connector, flowTable.get());
  }
}

void DPIEngine::inspectPacket(qmdpi_worker* worker, int queueIndex, const DPIQueueEntry& entry,
                              FilterConnectorAL& connector, PacketInHand& hand) {
  const uint32_t length = connector.GetPktLen(entry.packet);
  const uint32_t segments = connector.GetSegCount(entry.packet);
  uint8_t local[kLocalBufferSize] = {};
  // Freed before the guard lets the flow go, whichever way this ends.
  BackingBuffer heap(backingBufPending_);
  uint8_t* bytes = nullptr;
  if (segments <= 1) {
    bytes = connector.GetPktBuf(entry.packet, local, kLocalBufferSize, length);
  } else if (heap.take(backingAlloc_(length))) {
    bytes = connector.GetPktBuf(entry.packet, heap.data(), length, length);
  } else {
    backingBufFailed_.fetch_add(1);
    bytes = connector.GetPktBuf(entry.packet, local, kLocalBufferSize, length);
  }
  if (bytes == nullptr) {
    DUDI_DEBUG("l7dpi: drop packet - could not get buffer");
    hand.release(kReleaseNotTaken);
    return;
  }
  queuePackets_[queueIndex].fetch_add(1, std::memory_order_relaxed);

  if (FlowRecord* flow = entry.flow; flow != nullptr && stillInspected(*flow)) {
    // Bytes that landed in the local buffer go no further than it.
    const uint32_t usable = bytes == local && length > kLocalBufferSize ? kLocalBufferSize : length;
    const int rc =
        worker != nullptr ? classifyPacket(worker, *flow, bytes, static_cast<int>(usable)) : -1;
    if (rc != 0) classifyFailed_.fetch_add(1);
  }
  hand.dispose();
}

void DPIEngine::drainQueue(int queueIndex, FilterConnectorAL& connector,
                           ClassificationSink* flowTable) {
  LaneQueue<DPIQueueEntry>& queue = queues_->queue(queueIndex);
  for (;;) {
    DPIQueueEntry entry = queue.pop();
    ProgressScope item(progress_[queueIndex]);
    if (entry.exit) return;
    if (entry.mark || entry.packet == nullptr) continue;
    try {
      disposePacket(connector, entry, flowTable);
    } catch (const std::exception&) {
      // Not retried: a packet is never released twice.
    }
    releaseFlow(entry.flow);
  }
}

void DPIEngine::endWorkers() {
  if (workers_.empty()) return;
  // A worker ends at the first exit entry it meets; these only matter when the flow table
  // queued none (it was never started), and are never consumed otherwise.
  for (int i = 0; i < queues_->count(); ++i) queues_->queue(i).push(DPIQueueEntry::exitEntry());
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

void DPIEngine::releaseLibrary() {
  qmdpi_bundle* bundle = bundle_.exchange(nullptr);
  qmdpi_engine* engine = engine_.exchange(nullptr);
  if (bundle != nullptr) qmdpi_bundle_destroy(bundle);
  if (engine != nullptr) {
    qmdpi_classification_cache_reset(engine);
    qmdpi_engine_destroy(engine);
  }
}

void DPIEngine::stop() {
  std::lock_guard<std::mutex> lock(lifecycleMutex_);
  stopped_ = true;
  endWorkers();
  releaseLibrary();
  DUDI_INFO("L7APPID Engines stopped");
}

std::string DPIEngine::getEngineVersion() {
  qmdpi_engine* engine = engine_.load();
  const char* text = engine != nullptr ? qmdpi_engine_version_get_string(engine) : nullptr;
  return text != nullptr ? text : "";
}

std::string DPIEngine::getBundleVersion() {
  qmdpi_bundle* bundle = bundle_.load();
  const char* text = bundle != nullptr ? qmdpi_bundle_version_get_string(bundle) : nullptr;
  return text != nullptr ? text : "";
}

std::string DPIEngine::libraryVersion() {
  qmdpi_engine* engine = qmdpi_engine_create("nb_workers=1;nb_flows=1;");
  if (engine == nullptr) {
    return std::string("qmdpi: no engine: ") + errorText(nullptr, qmdpi_error_get());
  }
  std::string text = "qmdpi engine ";
  const char* engineVersion = qmdpi_engine_version_get_string(engine);
  text += engineVersion != nullptr ? engineVersion : "unknown";
  qmdpi_bundle* bundle = qmdpi_bundle_create_from_file(engine, nullptr);
  if (bundle != nullptr) {
    const char* bundleVersion = qmdpi_bundle_version_get_string(bundle);
    text +=
        std::string(", protocol bundle ") + (bundleVersion != nullptr ? bundleVersion : "unknown");
    qmdpi_bundle_destroy(bundle);
  }
  qmdpi_engine_destroy(engine);
  return text;
}

CounterTable DPIEngine::libraryCounters() const {
  CounterTable counters;
  qmdpi_engine* engine = engine_.load();
  if (engine == nullptr) return counters;
  for (int i = 0; const char* name = qmdpi_engine_counter_name(i); ++i) {
    counters[name] = qmdpi_engine_counter_get(engine, i);
  }
  return counters;
}

void DPIEngine::getStats(CounterTable& counters) {
  counters["dpi_engine_L7_classify_failed"] = classifyFailed_.load();
  counters["dpi_engine_backing_buf_failed"] = backingBufFailed_.load();
  counters["dpi_engine_backing_buf_pending"] = backingBufPending_.load();
  for (int i = 0; i < queueCount_; ++i) {
    counters["dpi_engine_queue[" + std::to_string(i) + "]"] =
        queuePackets_[i].load(std::memory_order_relaxed);
  }
  // Without an engine the library has nothing to report.
  uint64_t memSize = 0;
  uint64_t memTotalSize = 0;
  uint64_t poolSize = 0;
  uint64_t flowTableCount = 0;
  if (qmdpi_engine* engine = engine_.load()) {
    memSize = qmdpi_engine_malloc_get_size(engine);
    memTotalSize = qmdpi_engine_malloc_get_total_size(engine);
    for (int pool = kFirstPool; pool <= kLastPool; ++pool) {
      poolSize += qmdpi_engine_pool_get_used(engine, pool);
    }
    flowTableCount = qmdpi_engine_flow_table_allocated_get_count(engine);
  }
  counters["dpi_engine_mem_size"] = memSize;
  counters["dpi_engine_mem_tot_size"] = memTotalSize;
  counters["dpi_engine_pool_size"] = poolSize;
  counters["dpi_flows_reused"] = flowsReused_.load();
  counters["dpi_engine_flow_tbl_cnt"] = flowTableCount;
  for (int i = 0; i < queues_->count(); ++i) queues_->queue(i).push(DPIQueueEntry::wakeEntry());
  counters["dpi_dns_txn_duplicated"] = DNSContext::duplicatedTransactions();
  counters["dpi_dns_txn_missing"] = DNSContext::missingTransactions();
  counters["dpi_dns_txn_timeouts"] = dnsTxnTimeouts_.load();
  counters["dpi_dns_ioctl_errors"] = dnsIoctlErrors_.load();
}

void DPIEngine::getThreadStatus(StatusTable& statuses) {
  for (int i = 0; i < queueCount_; ++i) {
    statuses["dpi_engine_thread_status_" + std::to_string(i)] = heartbeat_.report(i);
  }
}

}  // namespace distdpi
