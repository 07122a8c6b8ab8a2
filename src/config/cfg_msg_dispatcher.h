// Applies configuration: takes entries off the configuration queue one at a time, applies their
// updates to the configuration store and the IDS mode, and compiles and commits a new matcher
// when a batch changed the store.
//
// Threads: run() and processConfigUpdate() on the dispatcher thread only; stop() from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "config/config_queue_entry.h"
#include "config/loamdb_client.h"

// 1 while IDS is enabled, for libraries loaded into the process. Written by the dispatcher
// thread only (plain byte stores); the service never reads it.
extern "C" __attribute__((visibility("default"))) volatile uint8_t _dudiIdsEnabled;

namespace distdpi {

inline constexpr int32_t kRealizationCompileFailed = 4000;
inline constexpr int32_t kIdsFeature = 4;

class CfgMsgDispatcher {
 public:
  // `client` may be null where no database is used (tests, the configuration file loader): the
  // first-sync generation query is skipped then.
  CfgMsgDispatcher(std::shared_ptr<ConfigQueue> queue, std::shared_ptr<LoamdbClient> client);

  // The thread body; returns after a stop entry or an unknown command. A standard exception
  // ends the process with status 1.
  void run();
  // Asks the thread to stop once the entries queued before have been handled; does not wait.
  void stop();
  // False only when the compile step failed.
  bool processConfigUpdate(const ConfigQueueEntry& entry);
  void reportRealizationStatus(int32_t code, const std::string& meta);

  bool idsEnabled() const { return idsEnabled_.load(); }
  const std::string& idsToggleUuid() const { return idsToggleUuid_; }
  // True while a compile failure has been reported and not yet reported as cleared.
  bool runtimeStatusReported() const { return runtimeStatusReported_; }

 private:
  void updateContextProfile(const ConfigUpdate& update);
  void updateSecurityFeatureToggle(const ConfigUpdate& update);

  std::shared_ptr<ConfigQueue> queue_;
  std::shared_ptr<LoamdbClient> client_;
  bool runtimeStatusReported_ = false;
  std::atomic<bool> idsEnabled_{false};
  std::string idsToggleUuid_;
};

}  // namespace distdpi
