/*
 * Queues frames injected from other threads and delivers them in order on the thread inside run.
 * One mutex guards the queue and the end flag; adding a frame or ending the injection notifies the
 * loop, which otherwise looks again after each wait slice.
 */
#include "slipgate/test_source.h"

namespace slipgate {
namespace {
constexpr auto kWaitSlice = std::chrono::milliseconds(10);
}  // namespace

void TestSource::inject(const uint8_t* data, size_t length, int linkType, int64_t timestampUs,
                        uint16_t filter) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    injected_.push_back({std::vector<uint8_t>(data, data + length), linkType, timestampUs, filter});
  }
  cv_.notify_all();
}

void TestSource::endInjection() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
  }
  cv_.notify_all();
}

// The empty lock scope lets a loop that has just tested its condition begin to wait first, so the
// notify is not lost between the two.
void TestSource::wake() {
  { std::lock_guard<std::mutex> lock(mutex_); }
  cv_.notify_all();
}

RunEnd TestSource::run(SourceSink& sink) {
  sink.sourceOpened();
  while (true) {
    if (!sink.deliverRevalidations()) return RunEnd::kStopped;
    Injected item;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait_for(lock, kWaitSlice, [&] {
        return sink.stopped() || !injected_.empty() || ended_ || sink.revalidationPending();
      });
      if (sink.stopped()) return RunEnd::kStopped;
      if (injected_.empty()) {
        if (ended_ && !sink.revalidationPending()) return RunEnd::kExhausted;
        continue;
      }
      item = std::move(injected_.front());
      injected_.pop_front();
    }
    // Waits with the mutex released, so pacing does not hold up inject; item keeps the bytes alive
    // until deliver returns.
    if (!pacer_.wait(item.timestampUs, sink)) return RunEnd::kStopped;
    Record record;
    record.linkType = item.linkType;
    record.data = item.bytes.data();
    record.capturedLength = item.bytes.size();
    record.wireLength = item.bytes.size();
    record.timestampUs = item.timestampUs;
    record.filter = item.filter;
    if (sink.deliver(record) == Delivery::kStopped) return RunEnd::kStopped;
  }
}

}  // namespace slipgate
