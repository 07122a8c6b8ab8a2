// The channel's fixed packet pool, laid out as its shared memory would be: one slab per size
// class, allocated once, and a lock-free free list per class. A slot carries its packet's
// descriptor fields next to its bytes and a generation that makes stale handles detectable.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace slipgate {

enum SizeClass : uint8_t { kClass2k = 0, kClass10k = 1, kClass64k = 2, kClassPseudo = 3 };
inline constexpr int kSizeClassCount = 4;
inline constexpr int kFrameClassCount = 3;  // the classes that hold bytes

// A packet longer than one segment is handed out in several.
inline constexpr uint32_t kSegmentBytes = 2048;
// The largest class holds a full 64 KiB IP packet behind its link header.
inline constexpr uint32_t kClassBytes[kSizeClassCount] = {2048, 10240, 65536 + 256, 0};

struct PacketSlot {
  // Odd while the packet is out with the service; every acquire and release adds one.
  std::atomic<uint32_t> generation{0};
  std::atomic<uint32_t> nextFree{0};  // free-list link (slot index + 1, 0 ends the list)
  uint8_t* data = nullptr;
  uint8_t sizeClass = 0;
  // Written by the delivering thread before the packet is handed out; the handover (the
  // service's queues, or the generation store) orders them before any reader.
  uint8_t kind = 0;
  uint8_t source = 0;
  uint8_t flags = 0;
  uint16_t filter = 0;
  uint32_t length = 0;
  uint32_t wireLength = 0;  // as recorded, for the output capture
  uint64_t connectionId = 0;
  int64_t timestampUs = 0;
  // Delivered by the channel's source (not by the test API's makePacket, not a revalidation
  // request), which names it by sourceTag.
  bool fromSource = false;
  uint64_t sourceTag = 0;
  // Only with a latency log: when the frame was handed over, and its record number.
  int64_t deliveredNs = 0;
  uint64_t record = 0;
};

class BufferPool {
 public:
  // Counts per class, in class order (the pseudo class holds revalidation requests).
  explicit BufferPool(const std::array<uint32_t, kSizeClassCount>& counts);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A free slot of exactly that class, or -1. Any thread.
  int64_t tryAcquire(SizeClass sizeClass);
  // Back to its class's free list. Any thread; the caller owns the slot.
  void release(uint32_t index);

  PacketSlot& slot(uint32_t index) { return slots_[index]; }
  uint32_t slotCount() const { return slotCount_; }
  uint32_t capacity(SizeClass sizeClass) const { return lists_[sizeClass].capacity; }
  uint32_t available(SizeClass sizeClass) const {
    return lists_[sizeClass].available.load(std::memory_order_relaxed);
  }

  // The smallest frame class whose slots hold `length` bytes, or -1.
  static int classFor(size_t length);

 private:
  struct alignas(64) FreeList {
    std::atomic<uint64_t> head{0};  // ABA tag in the high half, slot index + 1 in the low half
    std::atomic<uint32_t> available{0};
    uint32_t capacity = 0;
  };

  uint32_t slotCount_ = 0;
  std::unique_ptr<PacketSlot[]> slots_;
  std::array<std::unique_ptr<uint8_t[]>, kSizeClassCount> slabs_;
  std::array<FreeList, kSizeClassCount> lists_;
};

}  // namespace slipgate
