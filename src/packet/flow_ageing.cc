// The flow table's ageing: the cleanup thread's pass over the partitions, and the rule that
// decides per flow.
#include "packet/flow_ageing.h"

#include <mutex>

#include "common/clock.h"
#include "common/logging.h"
#include "common/receive_core.h"
#include "common/thread_name.h"
#include "distdpi/app_class.h"
#include "distdpi/flow.h"
#include "packet/classification_decision.h"
#include "packet/data_path_update.h"
#include "packet/flow_table.h"

namespace distdpi {

AgeingVerdict ageFlow(uint32_t state, time_t age, time_t lastSeen, bool idle) {
  AgeingVerdict verdict;
  bool removable = false;
  if (state == 0) {
    // Never classified; a flow whose first packet has not been stamped yet stays.
    removable = age > FlowTable::kIdleTimeout && lastSeen != 0;
  } else if (state & Offloaded) {
    removable = age > FlowTable::kOffloadedTimeout;
  } else if (age > FlowTable::kIdleTimeout && idle) {
    // A flow under inspection that went quiet is offloaded first and removed by a later pass.
    verdict.detectionTimedOut = (state & AppDetected) != 0;
    verdict.offload = (state & (AppDetected | Classified)) != 0;
    verdict.program = verdict.detectionTimedOut && !(state & Programmed);
  }
  verdict.remove = removable && idle;
  return verdict;
}

void FlowTable::cleanup(int firstPartition, bool all) {
  heartbeat_.set(0);
  const time_t now = Clock::now();
  uint32_t seen = 0;
  uint32_t removed = 0;

  if (firstPartition < 0) firstPartition = 0;
  for (int p = all ? 0 : firstPartition; p < kPartitionCount; ++p) {
    Partition& partition = partitions_[p];
    std::lock_guard<std::mutex> lock(partition.mutex);
    partition.flows.eraseIf([&](FlowMap::Node& node) {
      FlowRecord& flow = node.record;
      // A flow still in a worker's hands, or with entries the update thread has not handled,
      // stays until the table goes: they hold a pointer to it.
      const bool idle =
          flow.busy.load() == 0 && flow.inFlight.load() == 0 && flow.updatePending.load() == 0;
      if (all) return idle;
      ++seen;
      const time_t lastSeen = flow.lastSeen.load(std::memory_order_relaxed);
      const AgeingVerdict verdict = ageFlow(flow.state.load(), now - lastSeen, lastSeen, idle);
      if (verdict.detectionTimedOut) {
        const int attrClass = flow.attrClass.load(std::memory_order_relaxed);
        if (attrClass == kAppClassHttp) httpTimeouts_.fetch_add(1);
        if (attrClass == kAppClassFtp) ftpTimeouts_.fetch_add(1);
      }
      // Not busy and nothing in flight: no worker writes the record now.
      if (verdict.program) programWhatIsKnown(flow);
      if (verdict.offload) flow.state.fetch_or(Offloaded);
      if (verdict.remove) ++removed;
      return verdict.remove;
    });
  }

  lastPassFlows_.store(seen);
  lastPassRemoved_.store(removed);
  if (passCounter_.fetch_add(1) + 1 >= kSummaryPasses) {
    if (seen != 0 || removed != 0) {
      DUDI_DEBUG("Flow_cleanup : Flows %d  removed %d\n", static_cast<int>(seen),
                 static_cast<int>(removed));
    }
    passCounter_.store(0);
  }
}

bool FlowTable::programWhatIsKnown(FlowRecord& flow) {
  if (flow.knownAppCount == 0) return false;
  flow.appsToProgram.assign(flow.knownApps.begin(), flow.knownApps.begin() + flow.knownAppCount);
  completeWithDefaults(flow);
  pushProgramming(flow, true, true);
  return true;
}

int FlowTable::endOfTraffic(std::chrono::milliseconds wait) {
  int programmed = 0;
  for (int p = 0; p < kPartitionCount; ++p) {
    Partition& partition = partitions_[p];
    std::lock_guard<std::mutex> lock(partition.mutex);
    partition.flows.eraseIf([&](FlowMap::Node& node) {
      FlowRecord& flow = node.record;
      const uint32_t state = flow.state.load();
      if (flow.busy.load() != 0 || flow.inFlight.load() != 0) return false;
      if (!(state & AppDetected) || (state & (Programmed | Offloaded))) return false;
      if (programWhatIsKnown(flow)) ++programmed;
      return false;  // visited, not removed
    });
  }
  if (programmed > 0) {
    DUDI_DEBUG("l7dpi: end of traffic, %d flows programmed with the attributes known", programmed);
    if (dataPath_) dataPath_->waitForQueued(std::chrono::steady_clock::now() + wait);
  }
  return programmed;
}

void FlowTable::cleanupLoop() {
  nameThisThread("flow-cleanup");
  keepOffReceiveCore();
  DUDI_INFO("Flow Table cleanup thread started ");
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate keeps a stop that comes before the wait from being missed.
      if (cv_.wait_for(lock, cleanupInterval_, [this] { return !running_; })) break;
    }
    ProgressScope pass(progress_);
    cleanup(0, false);
  }
  DUDI_INFO("Flow Table cleanup thread exiting ");
}

}  // namespace distdpi
