// The DPI queues: one blocking queue per DPI worker, created with the engine and never resized.
// Any thread may push; only the queue's own worker pops.
#pragma once

#include <memory>
#include <vector>

#include "common/queue.h"
#include "distdpi/dpi_queue_entry.h"

namespace distdpi {

class DPIQueueSet {
 public:
  explicit DPIQueueSet(int count) {
    queues_.reserve(count > 0 ? count : 0);
    for (int i = 0; i < count; ++i) queues_.push_back(std::make_unique<Queue<DPIQueueEntry>>());
  }
  DPIQueueSet(const DPIQueueSet&) = delete;
  DPIQueueSet& operator=(const DPIQueueSet&) = delete;

  Queue<DPIQueueEntry>& queue(int index) { return *queues_[index]; }
  int count() const { return static_cast<int>(queues_.size()); }

 private:
  std::vector<std::unique_ptr<Queue<DPIQueueEntry>>> queues_;
};

}  // namespace distdpi
