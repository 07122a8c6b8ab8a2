/*
 * Cuts one heap slab per size class into fixed slots and keeps each class's free slots on a
 * lock-free stack linked through the slots themselves. The constructor fills the stacks with the
 * same release that later takes slots back, and tryAcquire pops from them. Links hold the slot
 * index plus one, so 0 can mean empty.
 */
#include "slipgate/buffer_pool.h"

namespace slipgate {
namespace {
constexpr uint64_t kIndexMask = 0xFFFFFFFFull;
}

BufferPool::BufferPool(const std::array<uint32_t, kSizeClassCount>& counts) {
  for (uint32_t count : counts) slotCount_ += count;
  slots_ = std::make_unique<PacketSlot[]>(slotCount_);
  uint32_t first = 0;
  for (int c = 0; c < kSizeClassCount; ++c) {
    uint32_t count = counts[c];
    if (kClassBytes[c] > 0 && count > 0)
      slabs_[c] = std::make_unique<uint8_t[]>(static_cast<size_t>(count) * kClassBytes[c]);
    lists_[c].capacity = count;
    for (uint32_t i = 0; i < count; ++i) {
      PacketSlot& s = slots_[first + i];
      s.sizeClass = static_cast<uint8_t>(c);
      s.data = slabs_[c] ? slabs_[c].get() + static_cast<size_t>(i) * kClassBytes[c] : nullptr;
      // Needs sizeClass set first, as it picks the list; it also raises available from 0 to count.
      release(first + i);
    }
    first += count;
  }
}

int64_t BufferPool::tryAcquire(SizeClass sizeClass) {
  FreeList& list = lists_[sizeClass];
  uint64_t head = list.head.load(std::memory_order_acquire);
  while (true) {
    uint64_t link = head & kIndexMask;
    if (link == 0) return -1;
    uint32_t next = slots_[link - 1].nextFree.load(std::memory_order_relaxed);
    // Another thread may pop and push this slot after `next` was read. The raised tag then makes
    // the exchange fail, so a stale link is not installed.
    uint64_t replacement = (((head >> 32) + 1) << 32) | next;
    if (list.head.compare_exchange_weak(head, replacement, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      list.available.fetch_sub(1, std::memory_order_relaxed);
      return static_cast<int64_t>(link - 1);
    }
  }
}

void BufferPool::release(uint32_t index) {
  PacketSlot& s = slots_[index];
  FreeList& list = lists_[s.sizeClass];
  uint64_t head = list.head.load(std::memory_order_relaxed);
  while (true) {
    s.nextFree.store(static_cast<uint32_t>(head & kIndexMask), std::memory_order_relaxed);
    uint64_t replacement = (((head >> 32) + 1) << 32) | (static_cast<uint64_t>(index) + 1);
    if (list.head.compare_exchange_weak(head, replacement, std::memory_order_release,
                                        std::memory_order_relaxed)) {
      list.available.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

// 2048 bytes give class 0, 2049 give class 1, and 65793 give -1.
int BufferPool::classFor(size_t length) {
  for (int c = 0; c < kFrameClassCount; ++c)
    if (length <= kClassBytes[c]) return c;
  return -1;
}

}  // namespace slipgate
