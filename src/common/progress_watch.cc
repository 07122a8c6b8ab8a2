/*
 * Reports a slot whose counter stays unchanged while its thread is active. Each stalled() call
 * compares with the sample an earlier call stored, so it has to be called repeatedly.
 */
#include "common/progress_watch.h"

#include <utility>

namespace distdpi {

ProgressWatch::Slot& ProgressWatch::add(std::string name, Pending pending) {
  std::lock_guard<std::mutex> g(mu_);
  Slot& slot = slots_.emplace_back();
  slot.name_ = std::move(name);
  slot.pending_ = std::move(pending);
  return slot;
}

// Matches by address and destroys the slot, so the reference from add() is dead afterwards.
void ProgressWatch::remove(Slot* slot) {
  std::lock_guard<std::mutex> g(mu_);
  slots_.remove_if([slot](const Slot& s) { return &s == slot; });
}

std::string ProgressWatch::stalled(Clock::time_point now, std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> g(mu_);
  std::string found;
  for (Slot& slot : slots_) {
    const uint64_t count = slot.count_.load(std::memory_order_relaxed);
    const bool busy = (count & 1) != 0;
    // An odd count means an item is in hand. pending_ runs under mu_, so it must not call back
    // into this object.
    const bool active = busy || (slot.pending_ && slot.pending_());
    // The time counts from the first sample that saw the thread active with this count.
    if (count != slot.seen_ || !active || !slot.active_) {
      slot.seen_ = count;
      slot.since_ = now;
      slot.active_ = active;
      continue;
    }
    const auto stuck = std::chrono::duration_cast<std::chrono::milliseconds>(now - slot.since_);
    // Only the first stall is named, but later slots are still sampled; 12500 ms prints as 12 s.
    if (found.empty() && stuck >= limit) {
      found = slot.name_ + (busy ? " has been on one item for " : " has not taken its work for ") +
              std::to_string(stuck.count() / 1000) + " s";
    }
  }
  return found;
}

}  // namespace distdpi
