// Revalidation requests waiting for delivery: queued by any thread (SlgRequestRevalidation),
// taken by the delivering thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

namespace slipgate {

struct Revalidation {
  uint16_t filter;  // index in the filter table
  uint64_t requestId;
  uint32_t mapGeneration;
};

class RevalidationQueue {
 public:
  void push(const Revalidation& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    pending_.store(true, std::memory_order_release);
  }
  // False when none is queued.
  bool pop(Revalidation* request) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (requests_.empty()) {
      pending_.store(false);
      return false;
    }
    *request = requests_.front();
    requests_.pop_front();
    if (requests_.empty()) pending_.store(false);
    return true;
  }
  // Without the lock: a cheap look between records.
  bool pending() const { return pending_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;  // guards requests_
  std::deque<Revalidation> requests_;
  std::atomic<bool> pending_{false};
};

}  // namespace slipgate
