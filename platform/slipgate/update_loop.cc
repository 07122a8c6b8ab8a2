#include "slipgate/update_loop.h"

#include <chrono>

#include "slipgate/slipgate_testing.h"

namespace slipgate {
namespace {

constexpr auto kIdleWait = std::chrono::milliseconds(1);
std::atomic<int64_t> idleWaitUs{std::chrono::microseconds(kIdleWait).count()};

std::chrono::microseconds idleWait() {
  return std::chrono::microseconds(idleWaitUs.load(std::memory_order_relaxed));
}
// While the service holds packets the loop wakes itself this often instead of being woken by
// every delivery: one timer wake-up covers all that the service finished meanwhile.
constexpr auto kBusyWait = std::chrono::microseconds(50);
constexpr int kBusyPolls = 200;  // 10 ms

// SendPkt calls made by the calling thread; the loop reads its own to tell a busy pass.
thread_local uint64_t threadSends = 0;

}  // namespace

void UpdateLoop::noteSend() { ++threadSends; }

namespace testing {

void setUpdateIdleWait(std::chrono::microseconds wait) {
  idleWaitUs.store(wait.count(), std::memory_order_relaxed);
}

}  // namespace testing

void UpdateLoop::run(SlgDpUpdateCallback callback, void* context, const ChannelStats& stats) {
  if (!callback) return;
  active_.store(true);
  // Busy polls since the last delivery or return. A service that keeps packets while nothing
  // moves (a stalled worker, a leaked packet) falls back to the idle wait instead of polling on.
  int quietPolls = 0;
  uint64_t lastDelivered = stats.delivered();
  while (!stopped_.load()) {
    uint64_t before = threadSends;
    workPending_.store(false, std::memory_order_relaxed);
    for (int queue = 0; queue < 3; ++queue) callback(context, queue);
    if (threadSends != before) {
      quietPolls = 0;
      continue;
    }
    if (serviceWakes_.load(std::memory_order_relaxed)) {
      // Woken by the service when something waits; what it queued without waking (a result
      // whose packet comes right after) waits at most for the tick.
      std::unique_lock<std::mutex> lock(mutex_);
      sleeping_.store(true);
      if (!workPending_.load() && !stopped_.load())
        cv_.wait_for(lock, idleWait(), [this] { return workPending_.load() || stopped_.load(); });
      sleeping_.store(false);
      wakeRequested_ = false;
      continue;
    }
    const uint64_t delivered = stats.delivered();
    if (delivered != lastDelivered) {
      lastDelivered = delivered;
      quietPolls = 0;
    }
    const bool holding = stats.out() < delivered;
    std::unique_lock<std::mutex> lock(mutex_);
    if (holding && quietPolls < kBusyPolls) {
      ++quietPolls;
      cv_.wait_for(lock, kBusyWait, [this] { return stopped_.load(); });
    } else if (!wakeRequested_) {
      sleeping_.store(true);
      // The service's first wake may come while the loop rests here.
      cv_.wait_for(lock, idleWait(), [this] { return wakeRequested_ || workPending_.load(); });
      sleeping_.store(false);
    }
    wakeRequested_ = false;
  }
  // Whatever the service queued before the stop still goes back.
  for (int queue = 0; queue < 3; ++queue) callback(context, queue);
  active_.store(false);
}

void UpdateLoop::wake() {
  if (!serviceWakes_.load(std::memory_order_relaxed)) serviceWakes_.store(true);
  // Either the loop sees the flag before it rests, or this sees it resting and notifies.
  workPending_.store(true);
  if (!sleeping_.load()) return;
  { std::lock_guard<std::mutex> lock(mutex_); }
  cv_.notify_one();
}

void UpdateLoop::packetDelivered() {
  if (serviceWakes_.load(std::memory_order_relaxed)) return;
  if (!sleeping_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wakeRequested_ = true;
  }
  cv_.notify_one();
}

void UpdateLoop::stop() {
  stopped_.store(true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wakeRequested_ = true;
  }
  cv_.notify_all();
}

}  // namespace slipgate
