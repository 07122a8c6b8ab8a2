/*
 * Stands between nDPI's malloc and free hooks and two sources of memory, the calling worker's
 * fixed heap and the system heap. Thread-local variables set by the scope objects choose the
 * source, so a scope must surround the nDPI calls it is meant to cover. Inside a heap, a request
 * is rounded up to a power-of-two class, then served from that class's free list or, failing that,
 * carved from the untouched end of the storage. A header before each block carries what the
 * matching free needs. Heaps enter a process-wide table in init and leave it in release, which
 * lets a free on the wrong thread be recognised.
 */
#include "qmdpi/ndpi_heap.h"

#include <malloc.h>
#include <ndpi/ndpi_api.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qmdpi/qmdpi_internal.h"

namespace qmdpi {
namespace {

constexpr uint64_t kBlockMagic = 0x4E44504948454150ull;
constexpr size_t kHeaderSize = 16;
constexpr size_t kSmallestClass = 16;

thread_local NdpiHeap* tHeap = nullptr;
thread_local int32_t tOwner = -1;
thread_local int64_t* tSystemBytes = nullptr;

// Every live heap, so that a block freed on a thread that does not own its heap is recognised
// (and left alone) instead of being handed to the system allocator.
constexpr int kMaxHeaps = 512;
std::atomic<NdpiHeap*> heaps[kMaxHeaps];
std::atomic<int> heapsHigh{0};  // slots at and above it were never used
std::mutex heapsMu;             // guards registration; lookups read the atomics

void registerHeap(NdpiHeap* h) {
  std::lock_guard<std::mutex> lock(heapsMu);
  for (int i = 0; i < kMaxHeaps; ++i) {
    if (heaps[i].load(std::memory_order_relaxed) == nullptr) {
      heaps[i].store(h, std::memory_order_release);
      if (i >= heapsHigh.load(std::memory_order_relaxed)) {
        heapsHigh.store(i + 1, std::memory_order_release);
      }
      return;
    }
  }
}

void unregisterHeap(NdpiHeap* h) {
  std::lock_guard<std::mutex> lock(heapsMu);
  for (auto& slot : heaps) {
    if (slot.load(std::memory_order_relaxed) == h) slot.store(nullptr, std::memory_order_release);
  }
}

bool inAnyHeap(const void* p) {
  int high = heapsHigh.load(std::memory_order_acquire);
  for (int i = 0; i < high; ++i) {
    NdpiHeap* h = heaps[i].load(std::memory_order_acquire);
    if (h != nullptr && h->owns(p)) return true;
  }
  return false;
}

// Returns the smallest class that holds n bytes: 100 gives class 3 (128 bytes), 16384 gives class
// 10, and 16385 gives -1, which allocate counts as refused.
int classOf(size_t n) {
  size_t size = kSmallestClass;
  for (int c = 0; c < 11; ++c, size <<= 1) {
    if (n <= size) return c;
  }
  return -1;
}

size_t classSize(int c) { return kSmallestClass << c; }

void* hookMalloc(size_t n) {
  if (tHeap != nullptr) return tHeap->allocate(n, tOwner);
  void* p = std::malloc(n);
  if (p != nullptr && tSystemBytes != nullptr) {
    *tSystemBytes += static_cast<int64_t>(malloc_usable_size(p));
  }
  return p;
}

// The thread's own heap is tried first because that is the cheap and usual match. The table of all
// heaps comes next, and only a block found in none of them may reach std::free.
void hookFree(void* p) {
  if (p == nullptr) return;
  if (tHeap != nullptr && tHeap->owns(p)) {
    tHeap->deallocate(p);
    return;
  }
  if (inAnyHeap(p)) {
    // Another worker's block: touching its heap from here would race with that worker.
    reportMisuse("nDPI block freed outside its worker", p);
    return;
  }
  if (tSystemBytes != nullptr) *tSystemBytes -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

// Rounds up to whole 16-byte chunks, so 100 bytes reserve 7 chunks (112 bytes). `bytes` must be
// above zero, since front() needs an element.
void NdpiHeap::init(size_t bytes, uint32_t owners, uint32_t perOwnerMax) {
  storage_.resize((bytes + sizeof(Chunk) - 1) / sizeof(Chunk));
  begin_ = storage_.front().bytes;
  end_ = begin_ + storage_.size() * sizeof(Chunk);
  bump_ = begin_;
  ownerBytes_.assign(owners, 0);
  perOwnerMax_ = perOwnerMax;
  registerHeap(this);
}

void NdpiHeap::release() {
  if (begin_ == nullptr) return;
  unregisterHeap(this);
  std::vector<Chunk>().swap(storage_);
  std::vector<uint32_t>().swap(ownerBytes_);
  begin_ = end_ = bump_ = nullptr;
  for (void*& f : freeList_) f = nullptr;
  usedBytes_ = 0;
}

void* NdpiHeap::allocate(size_t n, int32_t owner) {
  int c = classOf(n == 0 ? 1 : n);
  if (c < 0) {
    ++refused_;
    return nullptr;
  }
  const size_t size = classSize(c);
  bool counted = owner >= 0 && static_cast<size_t>(owner) < ownerBytes_.size();
  if (counted && ownerBytes_[owner] + size > perOwnerMax_) {
    ++refused_;
    return nullptr;
  }
  uint8_t* block;
  if (freeList_[c] != nullptr) {
    block = static_cast<uint8_t*>(freeList_[c]);
    // A free block keeps the pointer to the next free one in its own first bytes, so this pops the
    // list's head. Even the smallest class has room for a pointer.
    std::memcpy(&freeList_[c], block, sizeof(void*));
  } else if (static_cast<size_t>(end_ - bump_) >= kHeaderSize + size) {
    block = bump_ + kHeaderSize;
    bump_ += kHeaderSize + size;
  } else {
    ++refused_;
    return nullptr;
  }
  // The owner is stored as -1 when nothing was charged, so that deallocate credits only an owner
  // that allocate debited.
  Header h{static_cast<uint32_t>(c), counted ? owner : -1, kBlockMagic};
  std::memcpy(block - kHeaderSize, &h, sizeof h);
  if (counted) ownerBytes_[owner] += static_cast<uint32_t>(size);
  usedBytes_ += size;
  return block;
}

void NdpiHeap::deallocate(void* p) {
  auto* block = static_cast<uint8_t*>(p);
  Header h;
  std::memcpy(&h, block - kHeaderSize, sizeof h);
  if (h.magic != kBlockMagic || h.cls >= kClasses) {
    reportMisuse("nDPI block freed twice or never allocated", p);
    return;
  }
  const uint32_t size = static_cast<uint32_t>(classSize(static_cast<int>(h.cls)));
  // Clearing the magic lets a second free of the block be reported, as long as the block has not
  // been handed out again.
  h.magic = 0;
  std::memcpy(block - kHeaderSize, &h, sizeof h);
  if (h.owner >= 0 && static_cast<size_t>(h.owner) < ownerBytes_.size()) {
    uint32_t& held = ownerBytes_[h.owner];
    // resetOwner may have zeroed the count while older blocks were still out, so freeing one of
    // those must stop at zero instead of wrapping round.
    held = held > size ? held - size : 0;
  }
  usedBytes_ -= size;
  std::memcpy(block, &freeList_[h.cls], sizeof(void*));
  freeList_[h.cls] = block;
}

void NdpiHeap::resetOwner(int32_t owner) {
  if (owner >= 0 && static_cast<size_t>(owner) < ownerBytes_.size()) ownerBytes_[owner] = 0;
}

void installNdpiAllocator() {
  static std::once_flag once;
  std::call_once(once, [] {
    set_ndpi_malloc(hookMalloc);
    set_ndpi_free(hookFree);
  });
}

// The previous heap and owner are saved so that scopes can nest: the destructor brings back the
// outer scope's choice. Scopes must therefore end in reverse order on the thread that made them.
NdpiHeapScope::NdpiHeapScope(NdpiHeap* heap, int32_t owner)
    : previousHeap_(tHeap), previousOwner_(tOwner) {
  tHeap = heap;
  tOwner = owner;
}

NdpiHeapScope::~NdpiHeapScope() {
  tHeap = previousHeap_;
  tOwner = previousOwner_;
}

NdpiSystemBytesScope::NdpiSystemBytesScope(int64_t* bytes) : previous_(tSystemBytes) {
  tSystemBytes = bytes;
}

NdpiSystemBytesScope::~NdpiSystemBytesScope() { tSystemBytes = previous_; }

}  // namespace qmdpi
