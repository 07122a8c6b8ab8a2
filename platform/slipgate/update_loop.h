// The data path update thread's loop (dp_update_thread_connect): passes over queues 0, 1 and 2
// until the channel stops, without spinning a core while idle and with little latency while
// the service holds packets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "slipgate/channel_stats.h"
#include "slipgate/slipgate.h"

namespace slipgate {

class UpdateLoop {
 public:
  // On the thread that called dp_update_thread_connect; returns after stop(), after one last
  // pass. `stats` tells a busy service (packets out) from an idle one.
  void run(SlgDpUpdateCallback callback, void* context, const ChannelStats& stats);
  // Any thread, after each delivery: wakes the loop if it rests (unless the service wakes it).
  void packetDelivered();
  // Any thread: the service queued work; the next pass runs now. From the first call on the
  // loop waits for these instead of polling.
  void wake();
  // Any thread: the loop ends after its last pass.
  void stop();
  bool active() const { return active_.load(); }
  // SendPkt, on the calling thread: a pass that sent packets is followed by the next one at once.
  static void noteSend();

 private:
  std::atomic<bool> stopped_{false};
  std::atomic<bool> active_{false};
  std::mutex mutex_;  // with cv_: the loop's waits; guards wakeRequested_
  std::condition_variable cv_;
  std::atomic<bool> sleeping_{false};
  bool wakeRequested_ = false;
  // The service wakes the loop itself (wake() was called).
  std::atomic<bool> serviceWakes_{false};
  std::atomic<bool> workPending_{false};
};

}  // namespace slipgate
