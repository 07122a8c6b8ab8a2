// The blocking FIFO that carries work between the service's threads. Every queue of the service
// has exactly one consumer, which is why push wakes a waiter only when the queue turns
// non-empty.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace distdpi {

// FIFO storage in one growable ring: once a queue has reached its working depth, pushing and
// popping allocate nothing (a deque allocates and frees a block every few hundred items).
template <typename T>
class RingBuffer {
 public:
  RingBuffer() = default;
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;
  ~RingBuffer() {
    clear();
    release();
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  // Strong guarantee: when growing fails, nothing changed.
  void push_back(T&& item) {
    if (size_ == capacity_) grow();
    new (slot(head_ + size_)) T(std::move(item));
    ++size_;
  }

  T& front() { return *slot(head_); }

  void pop_front() {
    slot(head_)->~T();
    head_ = (head_ + 1) & (capacity_ - 1);
    if (--size_ == 0) {
      head_ = 0;
      // Give a burst's memory back once the queue has drained.
      if (capacity_ > kShrinkAbove) release();
    }
  }

  void clear() {
    while (size_ > 0) pop_front();
  }

 private:
  static constexpr size_t kInitialCapacity = 64;
  static constexpr size_t kShrinkAbove = 1 << 16;
  // T may itself be a pointer (the configuration queue carries them): the slot holds the pointer.
  static constexpr size_t kSlotSize = sizeof(T);  // NOLINT(bugprone-sizeof-expression)

  T* slot(size_t index) {
    return std::launder(reinterpret_cast<T*>(storage_ + (index & (capacity_ - 1)) * kSlotSize));
  }

  void grow() {
    size_t capacity = capacity_ ? capacity_ * 2 : kInitialCapacity;
    unsigned char* storage = static_cast<unsigned char*>(
        ::operator new (capacity* kSlotSize, std::align_val_t{alignof(T)}));
    for (size_t i = 0; i < size_; ++i) {
      T* from = slot(head_ + i);
      new (storage + i * kSlotSize) T(std::move(*from));
      from->~T();
    }
    release();
    storage_ = storage;
    capacity_ = capacity;
    head_ = 0;
  }

  void release() {
    if (storage_) ::operator delete (storage_, std::align_val_t{alignof(T)});
    storage_ = nullptr;
    capacity_ = 0;
    head_ = 0;
  }

  unsigned char* storage_ = nullptr;
  size_t capacity_ = 0;  // zero or a power of two
  size_t head_ = 0;
  size_t size_ = 0;
};

template <typename T>
class Queue {
 public:
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // An allocation failure leaves the queue unchanged and reaches the caller as std::bad_alloc.
  void push(T item) {
    bool wasEmpty;
    {
      std::lock_guard<std::mutex> g(mu_);
      wasEmpty = items_.empty();
      items_.push_back(std::move(item));
      count_.store(items_.size(), std::memory_order_release);
    }
    if (wasEmpty) signal(false);
  }

  // For queues whose producers rely on a wake-up per item (the configuration queue).
  void pushAndNotify(T item) {
    {
      std::lock_guard<std::mutex> g(mu_);
      items_.push_back(std::move(item));
      count_.store(items_.size(), std::memory_order_release);
    }
    signal(false);
  }

  // A consumer that finds its queue empty yields a few times before it sleeps: under load the
  // next item is usually microseconds away, and sleeping would cost the producer a futex
  // wake-up per item. Yielding rather than spinning in place matters when the service has
  // fewer cores than threads: the producer may be waiting for this very core.
  T pop() {
    for (int i = 0; i < kYieldRounds && count_.load(std::memory_order_acquire) == 0; ++i)
      std::this_thread::yield();
    std::unique_lock<std::mutex> g(mu_);
    while (items_.empty()) {
      waiting_.fetch_add(1, std::memory_order_relaxed);
      cv_.wait(g);
      waiting_.fetch_sub(1, std::memory_order_relaxed);
      wakeups_.fetch_add(1, std::memory_order_relaxed);
    }
    T item = std::move(items_.front());
    items_.pop_front();
    count_.store(items_.size(), std::memory_order_release);
    return item;
  }

  bool tryPop(T& item) {
    // An empty queue is answered without its lock, so that polling it costs its producers
    // nothing.
    if (count_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> g(mu_);
    if (items_.empty()) return false;
    item = std::move(items_.front());
    items_.pop_front();
    count_.store(items_.size(), std::memory_order_release);
    return true;
  }

  // Pointer items are not deleted; callers that own them drain with tryPop instead.
  void clear() {
    {
      std::lock_guard<std::mutex> g(mu_);
      items_.clear();
      count_.store(0, std::memory_order_release);
    }
    signal(true);
  }

  size_t size() const {
    std::lock_guard<std::mutex> g(mu_);
    return items_.size();
  }

  // How often push, pushAndNotify and clear have signalled the waiting consumer: the wake-up
  // rule made observable for tests.
  uint64_t signals() const { return signals_.load(std::memory_order_relaxed); }
  // How often a consumer waiting in pop was woken, whether or not it found an item, and how
  // many wait now.
  uint64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }
  uint32_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

 private:
  static constexpr int kYieldRounds = 16;

  void signal(bool everyone) {
    signals_.fetch_add(1, std::memory_order_relaxed);
    if (everyone) {
      cv_.notify_all();
    } else {
      cv_.notify_one();
    }
  }

  RingBuffer<T> items_;
  // The item count, readable without the mutex (a yielding consumer, tryPop on an empty queue).
  std::atomic<size_t> count_{0};
  std::atomic<uint64_t> signals_{0};
  std::atomic<uint64_t> wakeups_{0};
  std::atomic<uint32_t> waiting_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace distdpi
