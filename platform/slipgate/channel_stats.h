// The channel's counters: the 24 of the user statistics record (GetSlipgateUserStats), the
// packet accounting behind GetPktFreeCount and GetPktOutCount, and the test API's counters.
// Lock-free; every call may come from any thread. Counters only grow, so a reader summing
// several may see one a little ahead of another, never one going back.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "slipgate/filter_table.h"
#include "slipgate/link_layer.h"
#include "slipgate/sharded_counter.h"
#include "slipgate/slipgate.h"
#include "slipgate/slipgate_testing.h"

namespace slipgate {

// Positions in SlgUserStats (README.md names them).
enum StatIndex {
  kBitmapSet = 0,
  kLibslguserIn,
  kLibslguserOut,
  kDudiIn,
  kDudiOut,
  kIdsIn,
  kIdsOut,
  kRejectOut,
  kErrCpuRxHigh,
  kErrCpuRxVeryHigh,
  kErrCpuRxOverDrop,
  kErrCpuRxOverBypass,
  kErrCpuRxDrop,
  kErrCpuRxBypass,
  kErrNetRxHigh,
  kErrNetRxVeryHigh,
  kErrBmFull2k,
  kErrBmFull10k,
  kErrBmFull65k,
  kLibslgsendError,
  kPktSize128,
  kPktSize2k,
  kPktSize10k,
  kPktSize64k,
};

class ChannelStats {
 public:
  // Delivery side (the delivering thread).
  void noteShortCapture() { bump(kErrNetRxHigh); }
  // The number of records skipped for that reason so far, this one included.
  uint64_t noteSkipped(LinkStatus status);
  void noteDropped(Filter& filter, int sizeClass);
  // Buffers out with the service at a delivery.
  void noteOccupancy(uint32_t inUse, uint32_t capacity);
  void noteFrameDelivered(Filter& filter, uint32_t length);
  void noteRevalidationDelivered();
  void notePoolWait() { poolWaits_.fetch_add(1, std::memory_order_relaxed); }
  void noteCaptureDrops(uint64_t captureDrops, uint64_t interfaceDrops);

  // Return side (SendPkt and PktFree, any thread). `frame` is false for a revalidation request.
  void noteSent(Filter& filter, bool frame, bool ids);
  void noteSendFailed();
  void noteFreed(Filter& filter, uint32_t reason, bool frame, bool ids);
  // Last, once the packet is fully accounted: it is out.
  void noteOut() { out_.add(); }
  void noteOutputFrame() { outputFrames_.fetch_add(1, std::memory_order_relaxed); }

  uint64_t delivered() const { return delivered_.load(); }
  uint64_t out() const { return out_.load(); }
  uint64_t freed() const;
  uint64_t freedError() const { return freed_[1].load() + freed_[2].load(); }
  uint64_t freedCopy() const { return freed_[3].load(); }

  // `bitmap`: bit 0 a source is open, bit 1 the update thread is connected.
  void fill(SlgUserStats* stats, uint64_t bitmap) const;
  testing::Counters counters() const;

 private:
  void bump(StatIndex index) { stats_[index].fetch_add(1, std::memory_order_relaxed); }

  // Positions written directly; the out-side ones are filled from the sharded counters below.
  std::array<std::atomic<uint64_t>, SLG_USER_STATS_COUNT> stats_{};
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> revalidationsDelivered_{0};
  std::atomic<uint64_t> skipped_{0};
  std::array<std::atomic<uint64_t>, 5> skippedByStatus_{};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> poolWaits_{0};
  std::atomic<uint64_t> outputFrames_{0};
  ShardedCounter out_;
  ShardedCounter sent_;
  ShardedCounter sendFailed_;
  std::array<ShardedCounter, 5> freed_;  // reasons 0 to 3, then any other
  ShardedCounter dudiOut_;
  ShardedCounter idsOut_;
  ShardedCounter rejectOut_;
};

}  // namespace slipgate
