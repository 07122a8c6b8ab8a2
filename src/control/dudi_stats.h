// Statistics and liveness reports of the pipeline components, collected on request of the
// control socket. Each component implements DUDIStatsInterface and registers itself with the
// one DUDIStats object in its constructor.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "distdpi/dudi_stats_interface.h"
#include "distdpi/service_view.h"
#include "distdpi/uuid.h"

namespace distdpi {

// Every operation except add/removeComponent and snapshotCounters runs on the control socket's
// thread only; the tables need no lock for that reason. componentsMutex_ guards the component
// list and keeps two statistics passes (the control socket's and the metrics endpoint's) from
// running at once.
class DUDIStats : public DUDIStatsRegistry, public DUDIStatsControl {
 public:
  // `probePause` follows each component's probe in testThreads; tests shorten it.
  explicit DUDIStats(std::chrono::milliseconds probePause = std::chrono::seconds(2));
  DUDIStats(const DUDIStats&) = delete;
  DUDIStats& operator=(const DUDIStats&) = delete;

  void addComponent(DUDIStatsInterface* component) override;
  void removeComponent(DUDIStatsInterface* component) override;

  void run();
  void shutdownSocket();
  void collectStats() override;
  // The components' counters now, in a table of its own (the metrics endpoint's thread).
  CounterTable snapshotCounters();
  void testThreads() override;
  void debugEnable() override;
  void debugDisable() override;

  bool dumpConfig(const std::string& path) override;
  bool loadConfig(const std::string& path) override;
  UuidSet matchFqdn(const std::string& fqdn) override;

  const CounterTable& counters() const override { return counters_; }
  const StatusTable& threadStatuses() const override { return statuses_; }

  // Progress of the packet path's threads, which the components register here beside their
  // statistics; read by the watchdog heartbeat.
  ProgressWatch* progress() override { return &progress_; }

 private:
  std::mutex componentsMutex_;
  std::vector<DUDIStatsInterface*> components_;
  CounterTable counters_;
  StatusTable statuses_;
  int socket_ = -1;
  std::chrono::milliseconds probePause_;
  ProgressWatch progress_;
};

}  // namespace distdpi
