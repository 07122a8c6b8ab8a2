/*
 * Carries packets from the channel's delivery callback to the flow table. The callback picks a
 * queue from the connection id, and that queue's consumer takes the entries off, so one connection
 * stays with one consumer. The receive loop reads the channel's return code to choose between
 * ending the service and trying again. All loops and both pauses watch running_: run sets it
 * before any thread starts, and stop clears it, ends the channel's service and then queues a stop
 * entry for each consumer that may be blocked.
 */
#include "packet/packet_handler.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <new>
#include <string>
#include <utility>

#include "common/logging.h"
#include "common/receive_core.h"
#include "common/thread_name.h"
#include "connector/filter_connector.h"
#include "packet/domain_revalidation.h"
#include "packet/flow_table.h"

namespace distdpi {
namespace {

constexpr int kLogInfo = 1;
constexpr int kLogError = 2;
constexpr int kLogDebug = 3;
// How long the end of the traffic waits for the programming of the flows it ends.
constexpr std::chrono::milliseconds kEndOfTrafficWait{2000};

}  // namespace

PacketHandler::PacketHandler(std::shared_ptr<FlowTable> flowTable,
                             std::shared_ptr<DUDIStatsRegistry> stats, PacketHandlerOptions options)
    : flowTable_(std::move(flowTable)), options_(std::move(options)), stats_(std::move(stats)) {
  if (stats_) stats_->addComponent(this);
  watch_ = stats_ ? stats_->progress() : nullptr;
  if (watch_) {
    for (int i = 0; i < kQueueCount; ++i) {
      // The lambda reads queues_ through this, so the slot must not outlive the handler; the
      // destructor removes it after the joins.
      progress_[i] = &watch_->add("pkt-consumer-" + std::to_string(i),
                                  [this, i] { return queues_[i].size() > 0; });
    }
  }
}

PacketHandler::~PacketHandler() {
  if (stats_) stats_->removeComponent(this);
  if (running_.load()) stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    // The threads are moved out and joined without the mutex, because run takes the same mutex to
    // add the receive thread.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
  // Once no consumer counts in them any more.
  if (watch_) {
    for (ProgressWatch::Slot* slot : progress_) watch_->remove(slot);
  }
}

void PacketHandler::run() {
  // Set before the threads exist: both loops test it on entry and would leave at once if it were
  // still false.
  running_.store(true);
  {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    for (int i = 0; i < kQueueCount; ++i)
      threads_.emplace_back(&PacketHandler::consumerLoop, this, i);
  }
  SlipGateRegisterDropIDSFlow(IdsDropCallback);
  SlipGateRegisterBypassIDSFlow(IdsBypassCallback);
  // When stop cuts the pause short, no receive thread is made; the consumers already running end
  // through stop's entries.
  if (!pause(options_.startPause)) return;
  std::lock_guard<std::mutex> lock(threadsMutex_);
  threads_.emplace_back(&PacketHandler::receiveLoop, this);
}

bool PacketHandler::pause(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(pauseMutex_);
  // wait_for returns the predicate's value, true once running_ is false, so the negation gives
  // true for a full wait. A spurious wake-up only tests the predicate again.
  return !pauseCv_.wait_for(lock, delay, [this] { return !running_.load(); });
}

void PacketHandler::receiveLoop() {
  nameThisThread("pkt-receive");
  claimReceiveCore();
  while (running_.load()) {
    // Returns once delivery is over or could not begin: 0 ends the service after a drain,
    // SLG_INIT_CANNOT_START ends it at once, and any other code leads to a retry after retryDelay.
    const int rc = InitSlipgateUserBurst(1, &PacketHandler::burstCallback, kBurst,
                                         &PacketHandler::logCallback, this);
    // Once stop has begun the stop sequence ends the service itself.
    if (!running_.load()) return;
    if (rc == 0) {
      // The traffic ended, and with it every connection still under inspection: what is known
      // of them is programmed before the service ends. Every packet is back, but copies are
      // freed as soon as they are inspected: the results of the last ones may still wait in the
      // data path too.
      if (flowTable_) {
        flowTable_->endOfTraffic(kEndOfTrafficWait);
        if (!flowTable_->drainDataPath(options_.drainTimeout)) {
          DUDI_WARN("end of the packet channel: the data path did not drain within %lld ms",
                    static_cast<long long>(options_.drainTimeout.count()));
        }
      }
      if (options_.channelEnded) {
        options_.channelEnded();
      } else {
        raise(SIGHUP);
      }
      return;
    }
    if (rc == SLG_INIT_CANNOT_START) {
      DUDI_ERROR("packet channel cannot start (InitSlipgateUser returned %d); ending", rc);
      if (options_.channelFailed) {
        options_.channelFailed();
      } else {
        // _exit skips static destructors and atexit handlers, which would otherwise run while the
        // consumers still use the process's state.
        _exit(1);
      }
      return;
    }
    DUDI_WARN("packet channel not available (InitSlipgateUser returned %d); trying again in %lld s",
              rc, static_cast<long long>(options_.retryDelay.count() / 1000));
    if (!pause(options_.retryDelay)) return;
  }
}

void PacketHandler::stop() {
  {
    // Without the mutex the store could fall between a waiter's test of running_ and its sleep;
    // the notification would be lost and the waiter would sleep out its delay, 300 seconds by
    // default for a retry.
    std::lock_guard<std::mutex> lock(pauseMutex_);
    running_.store(false);
  }
  pauseCv_.notify_all();
  if (std::shared_ptr<FilterConnectorAL> connector = FilterConnectorAL::connector()) {
    connector->stop_pell_service();
  }
  // Wakes a consumer blocked in pop(). A busy one leaves at its next test of running_, even with
  // entries still queued.
  for (LaneQueue<PacketEntry>& queue : queues_) queue.push(PacketEntry::stopEntry());
  DUDI_INFO("PacketHandler stopped");
}

void PacketHandler::packetCallback(void* context, PacketDescriptor* descriptor) {
  static_cast<PacketHandler*>(context)->receivePacket(*descriptor);
}

// Null text and types other than the three codes above are dropped. The text is passed as an
// argument to "%s", so percent signs in it are not read as a format.
void PacketHandler::logCallback(int type, const char* text) {
  if (text == nullptr) return;
  switch (type) {
    case kLogInfo:
      DUDI_INFO("%s", text);
      break;
    case kLogError:
      DUDI_ERROR("%s", text);
      break;
    case kLogDebug:
      DUDI_DEBUG("%s", text);
      break;
    default:
      break;
  }
}

void PacketHandler::burstCallback(void* context, PacketDescriptor* descriptors, uint32_t count) {
  static_cast<PacketHandler*>(context)->receiveBurst(descriptors, count);
}

// Packets inside are those received minus those the connector counts as out: 100 received and 97
// out gives 3. The difference is held at 0, since an unsigned subtraction would wrap to a huge
// value and stay in maxInline_ as the maximum.
void PacketHandler::noteInside(uint64_t received) {
  FilterConnectorAL* connector = FilterConnectorAL::current();
  const uint64_t out = connector ? connector->GetPktOutCount() : 0;
  const uint64_t inside = received > out ? received - out : 0;
  curInline_.store(inside, std::memory_order_relaxed);
  uint64_t highest = maxInline_.load(std::memory_order_relaxed);
  // A failed exchange reloads highest, so the loop ends when this value is stored or another
  // thread has stored one at least as large.
  while (inside > highest &&
         !maxInline_.compare_exchange_weak(highest, inside, std::memory_order_relaxed)) {
  }
}

void PacketHandler::receivePacket(const PacketDescriptor& descriptor) {
  receiveBurst(&descriptor, 1);
}

void PacketHandler::receiveBurst(const PacketDescriptor* descriptors, uint32_t count) {
  if (count == 0) return;
  // fetch_add returns the count before this burst, so count is added again: 64 earlier packets and
  // a burst of 32 give 96.
  noteInside(packetsReceived_.fetch_add(count, std::memory_order_relaxed) + count);
  bool staged[kQueueCount] = {};
  for (uint32_t i = 0; i < count; ++i) {
    const PacketDescriptor& descriptor = descriptors[i];
    // Connection 7 goes to queue 1 (7 % 3), and so does each later packet of it, which keeps them
    // in order.
    const int queue = static_cast<int>(descriptor.connection_id % kQueueCount);
    try {
      queues_[queue].stage(0, PacketEntry::fromDescriptor(descriptor));
      staged[queue] = true;
    } catch (const std::bad_alloc&) {
      // A packet that cannot be queued is given back with the no-memory reason, and the burst goes
      // on with the next descriptor.
      if (FilterConnectorAL* connector = FilterConnectorAL::current())
        connector->PktFree(descriptor.packet, kReleaseNoMemory);
    }
  }
  // Publishing after the whole burst costs one publish per queue used, even when all 32 packets
  // belong to one connection.
  for (int q = 0; q < kQueueCount; ++q)
    if (staged[q]) queues_[q].publish(0);
}

void PacketHandler::consumerLoop(int queue) {
  nameThisThread("pkt-consumer-", queue);
  // This thread is the only producer of lane `queue` of every DPI queue.
  boundLane(LaneFamily::kDpi) = queue;
  // Paired with settle() in the idle branch below, where the wake-ups owed by this thread are
  // paid.
  OwedWake::deferHere();
  keepOffReceiveCore();
  DUDI_INFO("Packet Consumer thread started");
  try {
    PacketEntry entry;
    while (running_.load()) {
      if (!queues_[queue].tryPop(entry)) {
        // Out of input for now: what was staged for the DPI workers goes out before the wait,
        // and the update thread is woken for what waits for it.
        FlowTable::publishDpi();
        if (OwedWake::settle()) {
          if (FilterConnectorAL* connector = FilterConnectorAL::current())
            connector->dp_update_thread_wake();
        }
        // Blocks until something arrives, which may be a stop or probe entry, so the kind is
        // tested only after this point.
        entry = queues_[queue].pop();
      }
      // Opened once an entry is in hand, so the idle wait is outside it; its destructor closes it
      // on break and continue too.
      ProgressScope item(progress_[queue]);
      if (entry.stop) break;
      if (entry.isRevalidation()) {
        // The domains are handled before the packet is sent on, and the packet never reaches the
        // flow table.
        revalidateDomains(entry);
        if (FilterConnectorAL* connector = FilterConnectorAL::current()) {
          connector->SendPkt(entry.filterHash, entry.kind, entry.source, entry.packet, 1);
        }
        continue;
      }
      if (entry.probe) {
        // Set by the consumer itself, so a thread stuck on an earlier entry does not mark its
        // heartbeat.
        heartbeat_.set(queue);
        continue;
      }
      flowTable_->addPacket(FlowKey{entry.connectionId, entry.filterHash}, entry.packet,
                            entry.source, entry.kind, entry.outQueue);
    }
    // Leaving the loop bypasses the idle branch, so what was staged since the last publish goes
    // out here.
    FlowTable::publishDpi();
  } catch (const std::exception& e) {
    DUDI_ERROR("packet consumer thread failed %s", e.what());
    // The process ends with the consumer, since its queue would otherwise go on filling with no
    // reader.
    _exit(1);
  }
  DUDI_INFO("Exiting packet consumer thread ");
}

void PacketHandler::probeThreads() {
  for (LaneQueue<PacketEntry>& queue : queues_) queue.push(PacketEntry::probeEntry());
}

void PacketHandler::getStats(CounterTable& counters) {
  std::shared_ptr<FilterConnectorAL> connector = FilterConnectorAL::connector();
  counters["packets_in"] = packetsReceived_.load(std::memory_order_relaxed);
  // Without a connector its three counters are reported as 0. The values are read one after
  // another while packets flow, so they need not add up exactly.
  counters["packets_freed"] = connector ? connector->GetPktFreeCount() : 0;
  counters["packets_freed_in_error"] = connector ? connector->GetPktFreeCountError() : 0;
  counters["packets_freed_in_copy_mode"] = connector ? connector->GetPktFreeCountCopy() : 0;
  counters["packets_max_inline"] = maxInline_.load(std::memory_order_relaxed);
  counters["packets_cur_inline"] = curInline_.load(std::memory_order_relaxed);
  for (int i = 0; i < kQueueCount; ++i) {
    counters["packets_pkt_consumer_queue[" + std::to_string(i) + "]"] = queues_[i].size();
  }
}

void PacketHandler::getThreadStatus(StatusTable& statuses) {
  for (int i = 0; i < kQueueCount; ++i) {
    statuses["pkt_consumer_thread_status_" + std::to_string(i)] = heartbeat_.report(i);
  }
}

}  // namespace distdpi
