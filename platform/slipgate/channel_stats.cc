/*
 * Turns the events of a packet's life, from delivery until the service sends or frees it, into
 * counter increments without a lock. Delivery-side events go to plain atomics, the packet events
 * of the return side to sharded counters. Readers load the counters one after another, so a
 * snapshot taken under traffic does not show a single instant.
 */
#include "slipgate/channel_stats.h"

namespace slipgate {
namespace {
std::atomic<unsigned> nextShard{0};
}  // namespace

unsigned ShardedCounter::shardIndex() {
  // Runs once per thread: threads take 0, 1, 2 and so on in order of first use, wrapping at
  // kShards, so two threads may share a shard.
  static thread_local unsigned index = nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return index;
}

uint64_t ChannelStats::noteSkipped(LinkStatus status) {
  skipped_.fetch_add(1, std::memory_order_relaxed);
  bump(kErrCpuRxBypass);
  return skippedByStatus_[static_cast<int>(status)].fetch_add(1) + 1;
}

void ChannelStats::noteDropped(Filter& filter, int sizeClass) {
  dropped_.fetch_add(1, std::memory_order_relaxed);
  // Relies on the three kErrBmFull positions being adjacent: sizeClass must be 0 to 2, as 3 would
  // count as a send error.
  bump(static_cast<StatIndex>(kErrBmFull2k + sizeClass));
  if (filter.ids) {
    bump(kErrCpuRxOverBypass);
    filter.oversubBypass.fetch_add(1, std::memory_order_relaxed);
  } else {
    bump(kErrCpuRxOverDrop);
  }
}

void ChannelStats::noteOccupancy(uint32_t inUse, uint32_t capacity) {
  // Whole-number forms of 90% and 75%. With a capacity of 4096, 3687 buffers in use count as very
  // high and 3072 as high, never both.
  if (inUse * 10u >= capacity * 9u) {
    bump(kErrCpuRxVeryHigh);
  } else if (inUse * 4u >= capacity * 3u) {
    bump(kErrCpuRxHigh);
  }
}

void ChannelStats::noteFrameDelivered(Filter& filter, uint32_t length) {
  bump(kLibslguserIn);
  if (filter.ids) {
    bump(kIdsIn);
    filter.idsIn.fetch_add(1, std::memory_order_relaxed);
  } else {
    bump(kDudiIn);
  }
  bump(length < 128     ? kPktSize128
       : length < 2048  ? kPktSize2k
       : length < 10240 ? kPktSize10k
                        : kPktSize64k);
  delivered_.fetch_add(1, std::memory_order_relaxed);
}

void ChannelStats::noteRevalidationDelivered() {
  delivered_.fetch_add(1, std::memory_order_relaxed);
  revalidationsDelivered_.fetch_add(1, std::memory_order_relaxed);
  bump(kLibslguserIn);
}

void ChannelStats::noteCaptureDrops(uint64_t captureDrops, uint64_t interfaceDrops) {
  // Stored, not added: the arguments replace the last values, so they must be running totals.
  stats_[kErrCpuRxDrop].store(captureDrops);
  stats_[kErrNetRxVeryHigh].store(interfaceDrops);
}

void ChannelStats::noteSent(Filter& filter, bool frame, bool ids) {
  sent_.add();
  filter.sent.add();
  if (frame && ids) {
    filter.idsOut.add();
    idsOut_.add();
  } else if (frame) {
    dudiOut_.add();
  }
}

void ChannelStats::noteSendFailed() {
  sendFailed_.add();
  bump(kLibslgsendError);
}

void ChannelStats::noteFreed(Filter& filter, uint32_t reason, bool frame, bool ids) {
  // Reasons from 4 up share the last slot, which keeps the index inside the array.
  freed_[reason < 4 ? reason : 4].add();
  if (frame && ids) {
    filter.idsOut.add();
    idsOut_.add();
  } else if (frame) {
    rejectOut_.add();
  }
}

uint64_t ChannelStats::freed() const {
  uint64_t sum = 0;
  for (const ShardedCounter& counter : freed_) sum += counter.load();
  return sum;
}

void ChannelStats::fill(SlgUserStats* stats, uint64_t bitmap) const {
  // The out-side positions copied here are overwritten below from their own counters.
  for (int i = 0; i < SLG_USER_STATS_COUNT; ++i) stats->counters[i] = stats_[i].load();
  stats->counters[kBitmapSet] = bitmap;
  stats->counters[kLibslguserOut] = out_.load();
  stats->counters[kDudiOut] = dudiOut_.load();
  stats->counters[kIdsOut] = idsOut_.load();
  stats->counters[kRejectOut] = rejectOut_.load();
}

testing::Counters ChannelStats::counters() const {
  testing::Counters c;
  c.delivered = delivered_.load();
  c.sent = sent_.load();
  c.sendFailed = sendFailed_.load();
  for (int r = 0; r < 4; ++r) c.freedByReason[r] = freed_[r].load();
  c.freedOtherReason = freed_[4].load();
  c.freed = freed();
  c.out = out_.load();
  // Packets may go out between the two loads, leaving out ahead of delivered; the test keeps the
  // unsigned difference from wrapping.
  c.outstanding = c.delivered > c.out ? c.delivered - c.out : 0;
  c.skipped = skipped_.load();
  c.dropped = dropped_.load();
  c.poolWaits = poolWaits_.load();
  c.outputFrames = outputFrames_.load();
  c.revalidationsDelivered = revalidationsDelivered_.load();
  return c;
}

}  // namespace slipgate
