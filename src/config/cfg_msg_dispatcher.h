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
#include <vector>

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
  // Applies the entries in order and compiles once at the end; the result equals applying them
  // one by one (the matcher's content and generation, the IDS mode, the barriers realized),
  // without the matchers in between.
  bool processConfigUpdates(const std::vector<const ConfigQueueEntry*>& entries);
  void reportRealizationStatus(int32_t code, const std::string& meta);

  bool idsEnabled() const { return idsEnabled_.load(); }
  const std::string& idsToggleUuid() const { return idsToggleUuid_; }
  // True while a compile failure has been reported and not yet reported as cleared.
  bool runtimeStatusReported() const { return runtimeStatusReported_; }

  // Objects skipped because their body did not parse, in the whole process
  // ("config_objects_invalid"). Any thread.
  static uint64_t invalidObjects();

  // Off: every queued entry gets its own compile, as the benchmark's baseline does.
  void setMergeQueued(bool merge) { mergeQueued_ = merge; }
  // Compiles run so far. Any thread.
  uint64_t compiles() const { return compiles_.load(std::memory_order_relaxed); }

 private:
  static std::unique_ptr<ConfigQueueEntry> take(ConfigQueueEntry* entry);
  void applyUpdate(const ConfigUpdate& update, uint64_t& barrier);
  void invalidObject(const ConfigUpdate& update);
  void updateContextProfile(const ConfigUpdate& update);
  void updateSecurityFeatureToggle(const ConfigUpdate& update);

  std::shared_ptr<ConfigQueue> queue_;
  std::shared_ptr<LoamdbClient> client_;
  bool runtimeStatusReported_ = false;
  std::atomic<bool> idsEnabled_{false};
  std::string idsToggleUuid_;
  bool mergeQueued_ = true;
  std::atomic<uint64_t> compiles_{0};
  static inline std::atomic<uint64_t> invalidObjects_{0};
};

}  // namespace distdpi
