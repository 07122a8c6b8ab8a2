// Memory that nDPI asks for while a worker has it inspect a flow comes from that worker's heap:
// storage reserved when the worker is made, handed out in size classes, with a ceiling per flow,
// so that inspection allocates nothing from the system heap and a flow's nDPI state is bounded.
// nDPI's start-up and shut-down (its detection module) use the system heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qmdpi {

// Owned and used by one worker's thread; only the counters are read by other threads.
class NdpiHeap {
 public:
  // `bytes` of blocks in all, for `owners` flow states, each holding at most `perOwnerMax`.
  void init(size_t bytes, uint32_t owners, uint32_t perOwnerMax);
  void release();  // also run by the destructor; a second call does nothing
  NdpiHeap() = default;
  ~NdpiHeap() { release(); }
  NdpiHeap(const NdpiHeap&) = delete;
  NdpiHeap& operator=(const NdpiHeap&) = delete;

  // Null when no block of the size is left, when the request is larger than the largest class,
  // or when the owner would hold more than its ceiling.
  void* allocate(size_t n, int32_t owner);
  void deallocate(void* p);
  bool owns(const void* p) const {
    return p >= static_cast<const void*>(begin_) && p < static_cast<const void*>(end_);
  }
  // A state taken by a new flow starts from nothing held.
  void resetOwner(int32_t owner);

  uint64_t reservedBytes() const { return storage_.size() * sizeof(Chunk); }
  uint64_t usedBytes() const { return usedBytes_; }
  uint64_t refused() const { return refused_; }

 private:
  struct alignas(16) Chunk {
    uint8_t bytes[16];
  };
  // Precedes every block; its size keeps the block's start 16-byte aligned.
  struct Header {
    uint32_t cls;
    int32_t owner;
    uint64_t magic;
  };
  static constexpr int kClasses = 11;  // 16 bytes to 16 KiB

  std::vector<Chunk> storage_;
  uint8_t* begin_ = nullptr;
  uint8_t* end_ = nullptr;
  uint8_t* bump_ = nullptr;  // blocks below it were carved once and are recycled by class
  void* freeList_[kClasses] = {};
  std::vector<uint32_t> ownerBytes_;
  uint32_t perOwnerMax_ = 0;
  uint64_t usedBytes_ = 0;
  uint64_t refused_ = 0;
};

// Routes nDPI's allocator to the heap of the worker that calls into nDPI. Installed once per
// process before the first detection module is made.
void installNdpiAllocator();

// While alive on a thread, nDPI's allocations on that thread come from `heap` and count against
// `owner` (a flow state, or -1 for the module itself); without one they use the system heap.
class NdpiHeapScope {
 public:
  NdpiHeapScope(NdpiHeap* heap, int32_t owner);
  ~NdpiHeapScope();
  NdpiHeapScope(const NdpiHeapScope&) = delete;
  NdpiHeapScope& operator=(const NdpiHeapScope&) = delete;

 private:
  NdpiHeap* previousHeap_;
  int32_t previousOwner_;
};

// While alive, the system-heap bytes nDPI takes and returns on this thread are added to *bytes
// (the size of a detection module).
class NdpiSystemBytesScope {
 public:
  explicit NdpiSystemBytesScope(int64_t* bytes);
  ~NdpiSystemBytesScope();
  NdpiSystemBytesScope(const NdpiSystemBytesScope&) = delete;
  NdpiSystemBytesScope& operator=(const NdpiSystemBytesScope&) = delete;

 private:
  int64_t* previous_;
};

}  // namespace qmdpi
