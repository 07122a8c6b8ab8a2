// Liveness flags of worker threads: a worker sets its own flag when it passes a probe (or a
// timer cycle); a status report reads and clears every flag.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace distdpi {

inline constexpr const char* kThreadRunning = "RUNNING";
inline constexpr const char* kThreadBusyOrAborted = "BUSY/ABORTED";

// One independent atomic flag per worker thread; never several threads' flags in one word.
class HeartbeatFlags {
 public:
  explicit HeartbeatFlags(size_t count = 0) { resize(count); }

  // Only before the workers start.
  void resize(size_t count) {
    flags_.reset(count ? new std::atomic<bool>[count] : nullptr);
    count_ = count;
    for (size_t i = 0; i < count_; ++i) flags_[i].store(false);
  }
  size_t size() const { return count_; }

  void set(size_t i) { flags_[i].store(true, std::memory_order_release); }
  void clear(size_t i) { flags_[i].store(false, std::memory_order_release); }
  bool isSet(size_t i) const { return flags_[i].load(std::memory_order_acquire); }

  // Reads the flag, clears it, and gives the status word.
  const char* report(size_t i) {
    return flags_[i].exchange(false, std::memory_order_acq_rel) ? kThreadRunning
                                                                : kThreadBusyOrAborted;
  }

 private:
  std::unique_ptr<std::atomic<bool>[]> flags_;
  size_t count_ = 0;
};

}  // namespace distdpi
