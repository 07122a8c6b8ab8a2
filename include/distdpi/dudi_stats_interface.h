// What the pipeline components and the statistics object exchange: each component implements
// DUDIStatsInterface and registers itself with the one DUDIStatsRegistry (DUDIStats) in its
// constructor; the control socket's commands then ask every registered component in turn.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/progress_watch.h"

namespace distdpi {

using CounterTable = std::map<std::string, uint64_t>;
using StatusTable = std::map<std::string, std::string>;

// Called on the control socket's thread only.
class DUDIStatsInterface {
 public:
  // Adds or overwrites the component's counters.
  virtual void getStats(CounterTable& counters) = 0;
  // One entry per worker thread, "RUNNING" or "BUSY/ABORTED"; clears the heartbeat flags.
  virtual void getThreadStatus(StatusTable& statuses) = 0;
  virtual void probeThreads() = 0;
  virtual void debugEnable() = 0;
  virtual void debugDisable() = 0;
  virtual ~DUDIStatsInterface() = default;
};

class DUDIStatsRegistry {
 public:
  // Called by the components' constructors before any thread starts. Not owned.
  virtual void addComponent(DUDIStatsInterface* component) = 0;
  // Called by the components' destructors, so that a report never reaches a dead component.
  virtual void removeComponent(DUDIStatsInterface* component) = 0;
  // Where the components register the progress of their packet threads, which the watchdog
  // heartbeat reads; null when nothing watches them.
  virtual ProgressWatch* progress() { return nullptr; }
  virtual ~DUDIStatsRegistry() = default;
};

}  // namespace distdpi
