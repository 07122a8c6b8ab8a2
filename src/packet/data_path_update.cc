#include "packet/data_path_update.h"

#include <chrono>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "common/logging.h"
#include "common/receive_core.h"
#include "common/thread_name.h"
#include "connector/filter_connector.h"
#include "distdpi/flow.h"

namespace distdpi {
namespace {

// Single writer: a relaxed load and store is enough and avoids a locked instruction.
void bump(std::atomic<uint64_t>& counter) {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// The update thread is done with the entry: its flow's later packets need not wait for it. The
// last touch of the record (the cleanup may remove it from here on).
void settle(DataPathUpdateEntry& entry) {
  if (entry.flow == nullptr) return;
  entry.flow->updatePending.fetch_sub(1);
  entry.flow = nullptr;
}

}  // namespace

void DataPathUpdate::ReturnCount::add(bool sent) {
  int slot = boundLane(LaneFamily::kDataPath);
  if (slot < 0 || slot >= UpdateQueue::kMaxLanes) {
    const int consumer = boundLane(LaneFamily::kDpi);
    slot = consumer >= 0 && consumer < 3 ? UpdateQueue::kMaxLanes + consumer : kSlots - 1;
  }
  std::atomic<uint64_t>& counter = sent ? slots_[slot].sent : slots_[slot].failed;
  if (slot == kSlots - 1) {
    counter.fetch_add(1, std::memory_order_relaxed);
  } else {
    bump(counter);
  }
}

uint64_t DataPathUpdate::ReturnCount::sent() const {
  uint64_t n = 0;
  for (const Slot& slot : slots_) n += slot.sent.load(std::memory_order_relaxed);
  return n;
}

uint64_t DataPathUpdate::ReturnCount::failed() const {
  uint64_t n = 0;
  for (const Slot& slot : slots_) n += slot.failed.load(std::memory_order_relaxed);
  return n;
}

DataPathUpdate::DataPathUpdate(std::shared_ptr<DUDIStatsRegistry> stats)
    : stats_(std::move(stats)) {
  if (stats_) stats_->addComponent(this);
  watch_ = stats_ ? stats_->progress() : nullptr;
  if (watch_) {
    // The packet channel calls the update thread at least every millisecond; one that stops
    // calling while entries wait is as stuck as the thread itself.
    progress_ = &watch_->add("dp-update", [this] {
      for (const UpdateQueue& q : queues_) {
        if (q.size() > 0) return true;
      }
      return false;
    });
  }
}

DataPathUpdate::~DataPathUpdate() {
  if (stats_) stats_->removeComponent(this);
  // The update thread holds a reference: none runs here any more.
  if (watch_) watch_->remove(progress_);
}

void DataPathUpdate::updateCallback(void* context, int queue) {
  static_cast<DataPathUpdate*>(context)->GetDPIFlowData(queue);
}

void DataPathUpdate::run() {
  nameThisThread("dp-update");
  keepOffReceiveCore();
  std::shared_ptr<FilterConnectorAL> connector = FilterConnectorAL::connector();
  if (!connector) return;
  connected_.store(true);
  connector->dp_update_thread_connect(&DataPathUpdate::updateCallback, this);
  connected_.store(false);
}

void DataPathUpdate::stop() { DUDI_INFO("DataPathUpdate stopped"); }

void DataPathUpdate::push(int index, DataPathUpdateEntry entry, bool wake, bool urgent) {
  int lane = boundLane(LaneFamily::kDataPath);
  if (lane >= 0 && lane < kWorkerLanes && urgent) lane += kWorkerLanes;
  queues_[index].pushFrom(lane, std::move(entry));
  if (!wake) return;
  // An urgent entry wakes the thread now, which covers the wakes owed so far.
  if (urgent) {
    OwedWake::settle();
  } else if (!OwedWake::owe()) {
    return;
  }
  if (FilterConnectorAL* connector = FilterConnectorAL::current())
    connector->dp_update_thread_wake();
}

void DataPathUpdate::sendNow(FilterConnectorAL& connector, uint32_t source, uint64_t filterHash,
                             SlgPacket* packet) {
  const int rc = connector.SendPkt(filterHash, kActionReturnPacket, source, packet, 1);
  returns_.add(rc == 0);
}

bool DataPathUpdate::waitForQueued(std::chrono::steady_clock::time_point deadline) {
  // Without the update thread nothing would take the entries: there is nothing to wait for.
  if (!connected_.load()) return true;
  std::lock_guard<std::mutex> lock(drainMutex_);
  const uint64_t target = ++drainsAsked_;
  for (UpdateQueue& q : queues_) {
    try {
      q.push(DataPathUpdateEntry::drainEntry());
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  // The update loop rests until woken once the service wakes it.
  if (FilterConnectorAL* connector = FilterConnectorAL::current())
    connector->dp_update_thread_wake();
  for (;;) {
    bool done = true;
    for (const auto& taken : drainsTaken_)
      done = done && taken.load(std::memory_order_acquire) >= target;
    if (done) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void DataPathUpdate::GetDPIFlowData(int queue) {
  if (queue < 0 || queue >= kQueueCount) {
    DUDI_ERROR("GetDPIFlowData : invalid queue %d", queue);
    return;
  }
  ProgressScope pass(progress_);
  FilterConnectorAL* connector = nullptr;
  DataPathUpdateEntry entry;
  while (queues_[queue].tryPop(entry)) {
    bump(entryCounts_[queue]);
    if (entry.exit) return;
    if (entry.mark) {
      heartbeat_.set(queue);
      continue;
    }
    if (entry.drain) {
      heartbeat_.set(queue);
      drainsTaken_[queue].fetch_add(1, std::memory_order_release);
      continue;
    }
    if (entry.action == kActionReturnPacket && entry.packet == nullptr) {
      settle(entry);
      continue;
    }
    if (!connector) connector = FilterConnectorAL::current();
    if (!connector) {
      // Only before start-up installs the connector, which no entry can precede.
      DUDI_ERROR("GetDPIFlowData : no filter connector, entry dropped");
      settle(entry);
      continue;
    }
    if (entry.action == kActionReturnPacket) {
      returnPacket(*connector, entry);
    } else {
      programConnection(*connector, entry);
    }
    settle(entry);
  }
}

void DataPathUpdate::programConnection(FilterConnectorAL& connector, DataPathUpdateEntry& entry) {
  // A failed programming still hands back a packet the entry carries: the packet channel
  // expects every packet back exactly once.
  auto failed = [&](TarnAttr* attr) {
    if (attr != nullptr) fwReleaseConnectionAttr(attr);
    bump(flowsNotProgrammed_);
    if (entry.packet != nullptr) returnPacket(connector, entry);
  };

  FilterIdentity identity;
  if (!prepareFilterIdentity(entry.filterHash, &identity)) {
    DUDI_ERROR("failed to find filter with hash (%lu)", entry.filterHash);
    failed(nullptr);
    return;
  }
  TarnAttr* attr = nullptr;
  if (fwCreateConnectionAttr(entry.connectionId, identity, &attr) != 0) {
    failed(nullptr);
    return;
  }
  for (int64_t appId : entry.appIds) {
    if (fwAddAttrInt(attr, 0, appId) != 0) {
      failed(attr);
      return;
    }
  }
  for (const auto& [key, text] : entry.strAttributes) {
    if (fwAddAttrStr(attr, key, text.c_str(), static_cast<uint32_t>(text.size())) != 0) {
      DUDI_ERROR("failed to add STR attribute keyid : %d, value : %s", static_cast<int>(key),
                 text.c_str());
    }
  }
  for (const auto& [key, value] : entry.intAttributes) {
    if (fwAddAttrInt(attr, key, static_cast<int64_t>(value)) != 0) {
      DUDI_ERROR("failed to add INT attribute keyid : %d, value : %d", static_cast<int>(key),
                 value);
    }
  }
  if (fwSetConnectionAttr(identity, 0, attr) != 0) {
    failed(attr);
    return;
  }
  fwReleaseConnectionAttr(attr);
  if (entry.packet != nullptr) {
    returnPacket(connector, entry);
  } else {
    bump(flowsProgrammed_);
  }
}

void DataPathUpdate::returnPacket(FilterConnectorAL& connector, DataPathUpdateEntry& entry) {
  int rc = connector.SendPkt(entry.filterHash, static_cast<uint32_t>(entry.action),
                             static_cast<uint32_t>(entry.source), entry.packet, 1);
  entry.packet = nullptr;
  returns_.add(rc == 0);
}

void DataPathUpdate::getStats(CounterTable& counters) {
  counters["dp_flows_programmed"] = flowsProgrammed_.load(std::memory_order_relaxed);
  counters["dp_flows_not_programmed"] = flowsNotProgrammed_.load(std::memory_order_relaxed);
  counters["dp_packets_out"] = returns_.sent();
  counters["dp_packets_out_err"] = returns_.failed();
  for (int i = 0; i < kQueueCount; ++i) {
    counters["dp_update_queue[" + std::to_string(i) + "]"] =
        entryCounts_[i].load(std::memory_order_relaxed);
  }
}

void DataPathUpdate::getThreadStatus(StatusTable& statuses) {
  for (int i = 0; i < kQueueCount; ++i) {
    statuses["dp_update_thread_status_" + std::to_string(i)] = heartbeat_.report(i);
  }
}

}  // namespace distdpi
