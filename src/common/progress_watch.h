// Whether the packet path is still moving, for the watchdog heartbeat: a process whose packet
// threads are wedged (in the kernel, in a lock) must stop reporting itself alive, so that the
// service manager restarts it.
//
// Each watched thread counts the items it takes up and finishes (odd while one is in hand).
// A thread is stuck when, over the whole of a limit, its count did not move while it held an
// item or had work waiting for it. A thread with nothing to do is never stuck.
//
// Threads: add() before the watched threads start; begin() and end() on the watched thread
// only (a relaxed store each: this is the packet path); stalled() on the watchdog's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>

namespace distdpi {

class ProgressWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // True while the thread has work waiting (its queue is not empty); called by stalled().
  using Pending = std::function<bool()>;

  class Slot {
   public:
    void begin() { bump(); }
    void end() { bump(); }

   private:
    friend class ProgressWatch;
    void bump() {
      count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    alignas(64) std::atomic<uint64_t> count_{0};
    std::string name_;
    Pending pending_;
    // stalled() only.
    uint64_t seen_ = 0;
    bool active_ = false;
    Clock::time_point since_{};
  };

  ProgressWatch() = default;
  ProgressWatch(const ProgressWatch&) = delete;
  ProgressWatch& operator=(const ProgressWatch&) = delete;

  // The slot of one watched thread, valid until removed. Its Pending may refer to the owner of
  // the thread, which removes the slot before it goes.
  Slot& add(std::string name, Pending pending = nullptr);
  void remove(Slot* slot);

  // Names the first thread that has been stuck for at least `limit` at `now`, with how long;
  // empty while every thread moves or has nothing to do.
  std::string stalled(Clock::time_point now, std::chrono::milliseconds limit);

 private:
  std::mutex mu_;  // guards slots_ (the container; each slot's own fields are as above)
  std::list<Slot> slots_;
};

// A watched item: begin() on construction, end() on destruction; no-op without a slot.
class ProgressScope {
 public:
  explicit ProgressScope(ProgressWatch::Slot* slot) : slot_(slot) {
    if (slot_) slot_->begin();
  }
  ~ProgressScope() {
    if (slot_) slot_->end();
  }
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

 private:
  ProgressWatch::Slot* slot_;
};

}  // namespace distdpi
