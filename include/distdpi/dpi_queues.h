// The DPI queues: one per DPI worker, created with the engine and never resized. Each packet
// consumer feeds a lane of its own in every queue (packets of one flow always come from the same
// consumer, so they stay in order); any other thread pushes through the locked lane. Only the
// queue's own worker pops. Each consumer has a second, urgent lane, which its worker serves
// first: the packets of DNS flows (a response waits for nothing but its own flow).
#pragma once

#include <memory>
#include <vector>

#include "common/lane_queue.h"
#include "distdpi/dpi_queue_entry.h"

namespace distdpi {

class DPIQueueSet {
 public:
  // One lane per packet consumer, and its urgent lane kProducerLanes further on.
  static constexpr int kProducerLanes = 3;

  explicit DPIQueueSet(int count) {
    queues_.reserve(count > 0 ? count : 0);
    for (int i = 0; i < count; ++i) {
      queues_.push_back(
          std::make_unique<LaneQueue<DPIQueueEntry>>(2 * kProducerLanes, kProducerLanes));
    }
  }
  DPIQueueSet(const DPIQueueSet&) = delete;
  DPIQueueSet& operator=(const DPIQueueSet&) = delete;

  LaneQueue<DPIQueueEntry>& queue(int index) { return *queues_[index]; }
  int count() const { return static_cast<int>(queues_.size()); }

 private:
  std::vector<std::unique_ptr<LaneQueue<DPIQueueEntry>>> queues_;
};

}  // namespace distdpi
