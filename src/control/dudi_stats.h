// Statistics and liveness reports of the pipeline components, collected on request of the
// control socket. Each component implements DUDIStatsInterface and registers itself with the
// one DUDIStats object in its constructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/uuid.h"

namespace distdpi {

using CounterTable = std::map<std::string, uint64_t>;
using StatusTable = std::map<std::string, std::string>;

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

// Every operation except add/removeComponent runs on the control socket's thread only; the
// tables need no lock for that reason.
class DUDIStats {
 public:
  // `probePause` follows each component's probe in testThreads; tests shorten it.
  explicit DUDIStats(std::chrono::milliseconds probePause = std::chrono::seconds(2));
  DUDIStats(const DUDIStats&) = delete;
  DUDIStats& operator=(const DUDIStats&) = delete;

  // Called by the components' constructors before any thread starts. Not owned.
  void addComponent(DUDIStatsInterface* component);
  // Called by the components' destructors, so that a report never reaches a dead component.
  void removeComponent(DUDIStatsInterface* component);

  void run();
  void shutdownSocket();
  void collectStats();
  void testThreads();
  void debugEnable();
  void debugDisable();

  bool dumpConfig(const std::string& path);
  bool loadConfig(const std::string& path);
  UuidSet matchFqdn(const std::string& fqdn);

  const CounterTable& counters() const { return counters_; }
  const StatusTable& threadStatuses() const { return statuses_; }

 private:
  std::vector<DUDIStatsInterface*> components_;
  CounterTable counters_;
  StatusTable statuses_;
  int socket_ = -1;
  std::chrono::milliseconds probePause_;
};

}  // namespace distdpi
