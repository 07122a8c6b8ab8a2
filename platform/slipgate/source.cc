/*
 * Builds the packet source that the configuration selects and paces replayed records. The caller
 * owns the object makeSource returns and must expect null for kNone. Pacer::wait belongs before
 * each delivery; while it holds a record back it keeps handing revalidation requests to the sink,
 * and a false result means the record should not be delivered.
 */
#include "slipgate/source.h"

#include <algorithm>
#include <thread>

#include "slipgate/live_source.h"
#include "slipgate/nfqueue_source.h"
#include "slipgate/replay_source.h"
#include "slipgate/test_source.h"

namespace slipgate {
namespace {
constexpr auto kWaitSlice = std::chrono::milliseconds(10);
}  // namespace

std::unique_ptr<Source> makeSource(const Config& config) {
  switch (config.source) {
    case SourceKind::kPcap:
      return std::make_unique<ReplaySource>(config.files, config.replay);
    case SourceKind::kLive:
      return std::make_unique<LiveSource>(config.interface);
    case SourceKind::kTest:
      return std::make_unique<TestSource>(config.replay);
    case SourceKind::kNfqueue: {
      NfqueueSettings settings;
      settings.firstQueue = config.firstQueue;
      settings.lastQueue = config.lastQueue;
      settings.maxLength = config.queueLength;
      settings.socketBuffer = config.queueSocketBuffer;
      return std::make_unique<NfqueueSource>(settings);
    }
    case SourceKind::kNone:
      break;
  }
  return nullptr;
}

bool Pacer::wait(int64_t timestampUs, SourceSink& sink) {
  using Clock = std::chrono::steady_clock;
  if (mode_ == ReplayMode::kStepwise) {
    // The bound starts afresh with each record, so a packet the service keeps delays every
    // following record by about a second.
    const auto until = Clock::now() + kStepBound;
    while (sink.outstanding() > 0) {
      if (sink.stopped() || !sink.deliverRevalidations()) return false;
      if (Clock::now() >= until) return true;  // a packet the service keeps: go on
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return !sink.stopped();
  }
  if (mode_ != ReplayMode::kRealtime) return true;
  if (firstTimestampUs_ < 0) {
    firstTimestampUs_ = timestampUs;
    start_ = Clock::now();
    return true;
  }
  if (timestampUs <= firstTimestampUs_) return true;
  // Due times count from the first record, so delays do not add up: stamps 5000000 and 5250000
  // give start_ plus 250 ms.
  auto due = start_ + std::chrono::microseconds(timestampUs - firstTimestampUs_);
  while (!sink.stopped()) {
    auto now = Clock::now();
    if (now >= due) return true;
    if (!sink.deliverRevalidations()) return false;
    // With 25 ms left this sleeps about 10, 10 and 5 ms, looking for a stop in between.
    std::this_thread::sleep_for(std::min<Clock::duration>(due - now, kWaitSlice));
  }
  return false;
}

}  // namespace slipgate
