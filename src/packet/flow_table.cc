#include "packet/flow_table.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "common/clock.h"
#include "common/logging.h"
#include "distdpi/app_class.h"
#include "distdpi/data_path_update_entry.h"
#include "distdpi/dpi_queues.h"
#include "distdpi/filter_connector_al.h"
#include "distdpi/packet_release_reason.h"
#include "packet/classification_decision.h"
#include "packet/data_path_update.h"

namespace distdpi {
namespace {

// DPI entries a packet consumer staged in its lanes and has not yet published: published once
// per batch of its input, so that a worker is woken once per batch rather than per packet.
struct StagedDpi {
  DPIQueueSet* queues = nullptr;
  uint64_t mask = 0;  // bit q: queue q has staged entries
  int count = 0;
};
thread_local StagedDpi stagedDpi;
constexpr int kPublishEvery = 32;

bool returnsToDataPath(uint8_t kind) {
  return kind == SLG_KIND_INPATH || kind == SLG_KIND_COPY || kind == SLG_KIND_INPATH_LAST;
}

}  // namespace

FlowTable::FlowTable(int queueCount, std::shared_ptr<DataPathUpdate> dataPath,
                     std::shared_ptr<DUDIStatsRegistry> stats,
                     std::chrono::milliseconds cleanupInterval)
    : dpiQueueCount_(queueCount),
      initialDpiQueueCount_(queueCount),
      dataPath_(std::move(dataPath)),
      partitions_(new Partition[kPartitionCount]),
      cleanupInterval_(cleanupInterval),
      stats_(std::move(stats)) {
  if (stats_) stats_->addComponent(this);
  watch_ = stats_ ? stats_->progress() : nullptr;
  if (watch_) {
    progress_ = &watch_->add("flow-cleanup", [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      return running_;
    });
  }
}

FlowTable::~FlowTable() {
  if (stats_) stats_->removeComponent(this);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  cv_.notify_one();
  if (cleanupThread_.joinable()) cleanupThread_.join();
  if (watch_) watch_->remove(progress_);
}

void FlowTable::start(std::shared_ptr<DPIQueueSet> dpiQueues) {
  if (dpiQueues) {
    dpiQueuesOwner_ = std::move(dpiQueues);
    dpiQueues_.store(dpiQueuesOwner_.get(), std::memory_order_release);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return;
  running_ = true;
  cleanupThread_ = std::thread(&FlowTable::cleanupLoop, this);
}

int FlowTable::dpiQueueOf(uint64_t keyHash, uint8_t source, int queueCount) {
  const int half = queueCount / 2;
  // With fewer than two queues left, everything goes to the first one.
  if (half <= 0) return 0;
  const int index = static_cast<int>(keyHash % static_cast<uint64_t>(half));
  return source == SLG_SOURCE_IDS ? index + half : index;
}

void FlowTable::freePacket(SlgPacket* packet, PacketReleaseReason reason) {
  if (FilterConnectorAL* connector = FilterConnectorAL::current())
    connector->PktFree(packet, reason);
}

bool FlowTable::pushToDpi(const FlowKey* key, FlowRecord& flow, uint32_t packetNumber,
                          uint8_t source, SlgPacket* packet, uint8_t kind, bool urgent) {
  DPIQueueSet* queues = dpiQueues_.load(std::memory_order_acquire);
  if (queues == nullptr || flow.dpiQueue < 0 || flow.dpiQueue >= queues->count()) return false;
  DPIQueueEntry entry;
  entry.key = key;
  entry.flow = &flow;
  entry.packetNumber = packetNumber;
  entry.source = source;
  entry.packet = packet;
  entry.filterHash = key->filterHash;
  entry.kind = kind;
  const int lane = boundLane(LaneFamily::kDpi);
  LaneQueue<DPIQueueEntry>& queue = queues->queue(flow.dpiQueue);
  try {
    if (lane < 0 || lane >= DPIQueueSet::kProducerLanes || flow.dpiQueue >= 64) {
      queue.push(entry);
      return true;
    }
    if (urgent) {
      queue.pushFrom(lane + DPIQueueSet::kProducerLanes, entry);
      return true;
    }
    if (stagedDpi.queues != queues) {
      publishDpi();
      stagedDpi.queues = queues;
    }
    queue.stage(lane, entry);
  } catch (const std::bad_alloc&) {
    return false;
  }
  stagedDpi.mask |= uint64_t{1} << flow.dpiQueue;
  if (++stagedDpi.count >= kPublishEvery) publishDpi();
  return true;
}

void FlowTable::publishDpi() {
  const int lane = boundLane(LaneFamily::kDpi);
  DPIQueueSet* queues = stagedDpi.queues;
  for (uint64_t mask = stagedDpi.mask; mask != 0; mask &= mask - 1) {
    queues->queue(__builtin_ctzll(mask)).publish(lane);
  }
  stagedDpi.mask = 0;
  stagedDpi.count = 0;
}

void FlowTable::addPacket(const FlowKey& key, SlgPacket* packet, uint8_t source, uint8_t kind,
                          int32_t outQueue) {
  const uint64_t hash = flowKeyHash(key);
  Partition& partition = partitions_[partitionOf(hash)];
  const FlowKey* storedKey = nullptr;
  FlowRecord* flow = nullptr;
  bool created = false;
  int32_t inFlightBefore = 0;
  {
    // Lookup and creation under one lock. Busy and in-flight are raised before the lock is
    // released, so the cleanup never sees the flow idle while this packet is on its way.
    std::lock_guard<std::mutex> lock(partition.mutex);
    FlowMap::Node* node = partition.flows.find(key, hash);
    if (node != nullptr) {
      node->record.busy.store(1);
      inFlightBefore = node->record.inFlight.fetch_add(1);
    } else {
      try {
        node = partition.flows.insert(key, hash);
      } catch (const std::bad_alloc&) {
        node = nullptr;
      }
      if (node != nullptr) {
        FlowRecord& record = node->record;
        record.dpiQueue = chooseDpiQueue(hash, source);
        record.dataPathQueue = dataPathQueueOf(outQueue);
        record.lastSeen.store(Clock::now(), std::memory_order_relaxed);
        record.inFlight.store(1);
        record.busy.store(1);
        created = true;
      }
    }
    if (node != nullptr) {
      storedKey = &node->key;
      flow = &node->record;
    }
  }

  if (flow == nullptr) {
    DUDI_WARN("l7dpi: flow add failed dropping packet");
    freePacket(packet, kReleaseNotTaken);
    return;
  }

  if (created) {
    DUDI_DEBUG("l7dpi : flow %zu created", key.filterHash);
    if (!pushToDpi(storedKey, *flow, 0, source, packet, kind)) {
      DUDI_DEBUG("l7dpi : dpi queue full, dropping packet");
      flow->busy.store(0);
      flow->inFlight.store(0);
      freePacket(packet, kReleaseNoMemory);
    }
    return;
  }

  const uint32_t packetNumber = flow->packetCount.fetch_add(1, std::memory_order_relaxed) + 1;
  if (flow->state.load() & Offloaded) {
    if (flow->attrClass.load(std::memory_order_relaxed) == kAppClassDns) {
      flow->state.store(0);
      DUDI_DEBUG("l7dpi : DNS flow %zu seen after offload", key.filterHash);
    } else {
      DUDI_DEBUG("l7dpi : flow %zu offloaded", key.filterHash);
      // Packets keep an offloaded flow alive: it ages out once none came for 10 seconds, and
      // is not inspected and programmed again while its connection stays busy.
      flow->lastSeen.store(Clock::now(), std::memory_order_relaxed);
      // Back from here unless an earlier packet of the flow is still with its DPI worker: it
      // then follows it through the worker, keeping the flow's order. One that waits in the
      // update queue is waited for there (forwardPacket).
      if (inFlightBefore == 0) {
        if (kind == SLG_KIND_COPY) {
          // A copy's original already went on: a copy is never passed on.
          freePacket(packet, kReleaseCopy);
        } else if (returnsToDataPath(kind)) {
          forwardPacket(source, packet, key.filterHash, flow->dataPathQueue, flow);
        } else {
          freePacket(packet, kReleaseHandled);
        }
        flow->busy.store(0);
        flow->inFlight.fetch_sub(1);
        return;
      }
      if (!pushToDpi(storedKey, *flow, packetNumber, source, packet, kind)) {
        DUDI_DEBUG("l7dpi : unable to update dpi queue");
        flow->busy.store(0);
        flow->inFlight.fetch_sub(1);
        freePacket(packet, kReleaseNoMemory);
      }
      return;
    }
  }
  flow->lastSeen.store(Clock::now(), std::memory_order_relaxed);
  // A DNS message with nothing of its flow ahead of it need not wait behind other flows' bulk.
  const bool urgent =
      inFlightBefore == 0 && flow->attrClass.load(std::memory_order_relaxed) == kAppClassDns;
  if (!pushToDpi(storedKey, *flow, packetNumber, source, packet, kind, urgent)) {
    DUDI_DEBUG("l7dpi : unable to update dpi queue");
    flow->busy.store(0);
    flow->inFlight.fetch_sub(1);
    freePacket(packet, kReleaseNoMemory);
  }
}

void FlowTable::pushForFlow(FlowRecord* flow, int dataPathQueue, DataPathUpdateEntry entry,
                            bool wake) {
  // Raised first: the update thread lowers it once done, which may be before push returns.
  // A DNS flow's entries go through the urgent lanes, served before other flows' programming;
  // the choice holds while any entry of the flow waits, so that they stay in one lane.
  bool urgent = false;
  if (flow != nullptr) {
    if (flow->updatePending.fetch_add(1) == 0) {
      flow->updateUrgent.store(flow->attrClass.load(std::memory_order_relaxed) == kAppClassDns,
                               std::memory_order_relaxed);
    }
    urgent = flow->updateUrgent.load(std::memory_order_relaxed);
  }
  entry.flow = flow;
  try {
    dataPath_->push(dataPathQueue, std::move(entry), wake, urgent);
  } catch (const std::bad_alloc&) {
    if (flow != nullptr) flow->updatePending.fetch_sub(1);
    throw;
  }
}

void FlowTable::forwardPacket(uint32_t source, SlgPacket* packet, uint64_t filterHash,
                              int dataPathQueue, FlowRecord* flow) {
  if (dataPathQueue < 0 || dataPathQueue >= kDataPathQueueCount || !dataPath_) {
    DUDI_INFO("l7dpi: Incorrect out_queues %d", dataPathQueue);
    freePacket(packet, kReleaseHandled);
    return;
  }
  // Nothing of the flow waits for the update thread: no earlier packet or result of the flow
  // can be overtaken, and the packet goes back from here. The caller is the one thread that
  // holds a packet of the flow now (the flow's DPI worker, or its packet consumer when nothing
  // is in flight), so no other packet of the flow can slip in between.
  if (flow != nullptr && flow->updatePending.load() == 0) {
    if (FilterConnectorAL* connector = FilterConnectorAL::current()) {
      dataPath_->sendNow(*connector, source, filterHash, packet);
      return;
    }
  }
  try {
    pushForFlow(flow, dataPathQueue,
                DataPathUpdateEntry::returnedPacket(source, filterHash, packet), true);
  } catch (const std::bad_alloc&) {
    DUDI_DEBUG("l7dpi : packet drop unable to push packet");
    freePacket(packet, kReleaseNoMemory);
  }
}

bool FlowTable::drainDataPath(std::chrono::milliseconds timeout) {
  return dataPath_ ? dataPath_->waitForQueued(std::chrono::steady_clock::now() + timeout) : true;
}

int FlowTable::classificationResult(FlowRecord& flow, const std::vector<int>& path) {
  const uint32_t packetCount = flow.packetCount.fetch_add(1, std::memory_order_relaxed) + 1;
  ++flow.results;
  const ClassificationFacts facts = classificationFactsOf(flow, path.size());
  const ClassificationDecision decision = decideClassification(facts);
  traceDecision(flow, facts, decision, packetCount);
  if (decision.resetToOffloaded) flow.state.store(Offloaded);
  if (decision.notePending) flow.dns.pendingNoted = true;
  if (decision.action != ClassificationAction::kNothing) {
    if (decision.endOfInspection) completeWithDefaults(flow);
    handOver(flow, path, decision.action == ClassificationAction::kOffload);
  } else if (path.size() > kFirstAppEntry && facts.attrClass != kAppClassDns &&
             !(flow.state.load() & (Offloaded | Programmed))) {
    // What the ageing programs when the flow falls quiet before its attributes come.
    flow.knownAppCount = 0;
    for (size_t i = kFirstAppEntry; i < path.size() && flow.knownAppCount < flow.knownApps.size();
         ++i) {
      flow.knownApps[flow.knownAppCount++] = path[i];
    }
  }
  return decision.inspectionDone ? -1 : 0;
}

void FlowTable::traceDecision(const FlowRecord& flow, const ClassificationFacts& facts,
                              const ClassificationDecision& decision, uint32_t packetCount) {
  using Rule = ClassificationRule;
  if (!qor::dudiLogEnabled(qor::LOG_LEVEL_DEBUG)) return;
  if (decision.rule == Rule::kNotClassified) return;
  if (decision.rule == Rule::kAlreadyOffloaded) {
    DUDI_DEBUG("l7dpi: classified and offloaded  %zu", flow.filterHash);
    return;
  }
  DUDI_DEBUG("l7dpi: class_state %d, app_id %d, total apps %d, packet # [%zu], filter hash [%zu]",
             static_cast<int>(facts.state), flow.appId, static_cast<int>(facts.pathLength),
             static_cast<size_t>(packetCount), flow.filterHash);
  if (decision.monitored) DUDI_DEBUG("l7dpi: Monitoring app %d", flow.appId);
  switch (decision.rule) {
    case Rule::kForced:
      DUDI_DEBUG("l7dpi: force classified %zu", flow.filterHash);
      break;
    case Rule::kDnsAllProgrammed:
      DUDI_DEBUG("l7dpi: dns all responses recvd count %d",
                 static_cast<int>(flow.intAttributes.size()));
      break;
    case Rule::kDnsPending:
      DUDI_DEBUG("l7dpi: dns responses pending for %zu", flow.filterHash);
      break;
    case Rule::kDnsStillPending:
      DUDI_DEBUG("l7dpi: dns responses still pending for %zu", flow.filterHash);
      break;
    case Rule::kAttributesDone:
      DUDI_DEBUG("l7dpi: flow %zu attrs done pkt %d app %d", flow.filterHash,
                 static_cast<int>(packetCount), facts.attrClass);
      break;
    case Rule::kEndedWithApplication:
      DUDI_DEBUG("l7dpi: flow %zu ended with app %d, programming the attributes known",
                 flow.filterHash, flow.appId);
      break;
    case Rule::kInspectionBound:
      DUDI_DEBUG("l7dpi: flow %zu attrs not done after pkt %d app %d, programming those known",
                 flow.filterHash, static_cast<int>(packetCount), facts.attrClass);
      break;
    default:
      break;
  }
  if (decision.alreadyProgrammed) {
    DUDI_DEBUG("L7DPILIB: flow [%zu] already programmed app now %d", flow.connectionId,
               flow.appsToProgram.empty() ? 0 : static_cast<int>(flow.appsToProgram.back()));
  }
}

void FlowTable::handOver(FlowRecord& flow, const std::vector<int>& path, bool offload) {
  flow.appsToProgram.clear();
  for (size_t i = kFirstAppEntry; i < path.size(); ++i) flow.appsToProgram.push_back(path[i]);
  pushProgramming(flow, offload);
}

void FlowTable::pushProgramming(FlowRecord& flow, bool offload, bool wake) {
  if (flow.appsToProgram.empty()) {
    flow.programmedApp = -1;
    flow.appsToProgram.push_back(-1);
    const uint64_t withoutL7 = flowsClassifiedWithoutL7_.fetch_add(1) + 1;
    DUDI_DEBUG("l7dpi:  set action : no apps without L7 %d %zu", static_cast<int>(withoutL7),
               flow.connectionId);
  } else {
    flow.programmedApp = static_cast<int32_t>(flow.appsToProgram.back());
    DUDI_DEBUG("l7dpi: flow [%zu] %s : classified app  %d", flow.connectionId,
               offload ? "offloading" : "programming", flow.programmedApp);
  }
  if (qor::dudiLogEnabled(qor::LOG_LEVEL_DEBUG)) {
    for (int64_t app : flow.appsToProgram) {
      DUDI_DEBUG("L7APPID:  setting DPI app : %d", static_cast<int>(app));
    }
    for (const auto& [key, text] : flow.strAttributes) {
      DUDI_DEBUG("L7APPID:  setting  strattr %d : %s ", static_cast<int>(key), text.c_str());
    }
    for (const auto& [key, value] : flow.intAttributes) {
      DUDI_DEBUG("L7APPID:  setting intattr %d : %d ", static_cast<int>(key), value);
    }
  }

  if (dataPath_ && flow.dataPathQueue >= 0 && flow.dataPathQueue < kDataPathQueueCount) {
    DataPathUpdateEntry entry;
    entry.action = offload ? kActionOffload : kActionProgram;
    entry.filterHash = flow.filterHash;
    entry.connectionId = flow.connectionId;
    // The lists are emptied right after the hand-over, so they move instead of being copied.
    entry.appIds = std::move(flow.appsToProgram);
    entry.strAttributes = std::move(flow.strAttributes);
    entry.intAttributes = std::move(flow.intAttributes);
    try {
      // Otherwise the packet that brought the result follows it and wakes the update thread for
      // both.
      pushForFlow(&flow, flow.dataPathQueue, std::move(entry), wake);
    } catch (const std::bad_alloc&) {
    }
  }
  flow.appsToProgram.clear();
  flow.strAttributes.clear();
  flow.intAttributes.clear();
  flow.state.fetch_or(offload ? Offloaded : Programmed);
}

void FlowTable::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  cv_.notify_one();
  if (cleanupThread_.joinable()) cleanupThread_.join();
  cleanup(0, true);
  if (dataPath_) {
    for (int i = 0; i < kDataPathQueueCount; ++i) {
      dataPath_->push(i, DataPathUpdateEntry::exitEntry());
    }
  }
  // Every queue of the set, not only the ones still counted: a live worker must always get
  // its exit entry.
  if (DPIQueueSet* queues = dpiQueues_.load(std::memory_order_acquire)) {
    for (int i = 0; i < queues->count(); ++i) queues->queue(i).push(DPIQueueEntry::exitEntry());
  }
  DUDI_INFO("Flow Table stopped");
}

void FlowTable::probeThreads() {
  heartbeat_.clear(0);
  if (dataPath_) {
    for (int i = 0; i < kDataPathQueueCount; ++i) {
      dataPath_->push(i, DataPathUpdateEntry::markEntry());
    }
  }
  if (DPIQueueSet* queues = dpiQueues_.load(std::memory_order_acquire)) {
    for (int i = 0; i < queues->count(); ++i) queues->queue(i).push(DPIQueueEntry::markEntry());
  }
}

void FlowTable::dropDpiQueue(int queue) {
  if (queue < 0 || queue >= 64) return;
  const uint64_t bit = uint64_t{1} << queue;
  if (deadDpiQueues_.fetch_or(bit) & bit) return;
  int count = dpiQueueCount_.load();
  while (count > 0 && !dpiQueueCount_.compare_exchange_weak(count, count - 1)) {
  }
}

int FlowTable::chooseDpiQueue(uint64_t keyHash, uint8_t source) const {
  const int chosen = dpiQueueOf(keyHash, source, initialDpiQueueCount_);
  const uint64_t dead = deadDpiQueues_.load(std::memory_order_acquire);
  auto alive = [dead](int q) { return q >= 64 || (dead & (uint64_t{1} << q)) == 0; };
  if (alive(chosen)) return chosen;
  const int half = initialDpiQueueCount_ / 2;
  if (half > 0) {
    const int first = chosen < half ? 0 : half;
    for (int step = 1; step < half; ++step) {
      const int q = first + (chosen - first + step) % half;
      if (alive(q)) return q;
    }
  }
  for (int q = 0; q < initialDpiQueueCount_; ++q) {
    if (alive(q)) return q;
  }
  // No worker left: the dead queues' drains still hand every packet back.
  return chosen;
}

void FlowTable::getStats(CounterTable& counters) {
  counters["flows_classified"] = flowsClassified_.load(std::memory_order_relaxed);
  counters["flows_unclassified"] = flowsUnclassified_.load(std::memory_order_relaxed);
  counters["flows_classified_without_l7"] =
      flowsClassifiedWithoutL7_.load(std::memory_order_relaxed);
  counters["flows_http_time_out"] = httpTimeouts_.load(std::memory_order_relaxed);
  counters["flows_ftp_time_out"] = ftpTimeouts_.load(std::memory_order_relaxed);
  counters["flows_table_size"] = uint64_t{lastPassFlows_.load()} * kFlowEntryBytes;
  counters["flows_expired_last"] = lastPassRemoved_.load();
}

void FlowTable::getThreadStatus(StatusTable& statuses) {
  statuses["flow_table_cleanup_thread_status"] = heartbeat_.report(0);
}

bool FlowTable::hasFlow(const FlowKey& key) {
  Partition& partition = partitions_[partitionOf(flowKeyHash(key))];
  std::lock_guard<std::mutex> lock(partition.mutex);
  return partition.flows.find(key, flowKeyHash(key)) != nullptr;
}

size_t FlowTable::flowCount() {
  size_t count = 0;
  for (int p = 0; p < kPartitionCount; ++p) {
    std::lock_guard<std::mutex> lock(partitions_[p].mutex);
    count += partitions_[p].flows.size();
  }
  return count;
}

}  // namespace distdpi
