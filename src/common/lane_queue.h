// The queues of the packet path. Where one thread produces for one consumer (the receive thread
// for a packet consumer, a packet consumer for a DPI worker, a DPI worker for the data path
// update thread) the items travel through a lane of their own without a lock; everything else
// (probes, stop and exit entries, pushes from other threads) goes through one locked lane, as in
// the blocking queue. An item of the locked lane is taken only after everything the lanes held
// when it was pushed, so a control entry still comes after the packets queued before it.
#pragma once

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include "common/queue.h"

namespace distdpi {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// The sleep of one consumer: a short spin while work is flowing, then the futex. Producers pay
// one load per publish while the consumer is awake, and a system call only when it sleeps.
// Between the two, while the core is oversubscribed, the consumer gives its core to the threads
// waiting for it (its producers among them) a few times, and goes to sleep as soon as a yield
// comes back at once: with nothing else to run yielding is only a costlier spin.
class ConsumerWait {
 public:
  // Consumer: returns once ready() holds.
  template <typename Ready>
  void wait(Ready ready) {
    for (int i = 0; i < kSpinRounds; ++i) {
      if (ready()) return;
      cpuRelax();
    }
    for (int i = 0; i < kYieldRounds; ++i) {
      const auto before = std::chrono::steady_clock::now();
      sched_yield();
      if (ready()) return;
      if (std::chrono::steady_clock::now() - before < kRanSomethingElse) break;
    }
    while (!ready()) {
      sleeping_.store(1, std::memory_order_relaxed);
      // Pairs with the fence in notify: either the producer sees the flag or we see its item.
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (ready()) {
        sleeping_.store(0, std::memory_order_relaxed);
        return;
      }
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&sleeping_), FUTEX_WAIT_PRIVATE, 1, nullptr,
              nullptr, 0);
    }
    sleeping_.store(0, std::memory_order_relaxed);
  }

  // Producers, after publishing.
  void notify() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_relaxed) != 0 && sleeping_.exchange(0) != 0) {
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&sleeping_), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
    }
  }

 private:
  // About a microsecond: long enough to catch the next item of a burst, short enough not to take
  // a core its producer needs.
  static constexpr int kSpinRounds = 64;
  static constexpr int kYieldRounds = 8;
  // A yield that took this long ran another thread.
  static constexpr std::chrono::microseconds kRanSomethingElse{3};
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex word");
  std::atomic<uint32_t> sleeping_{0};
};

// Unbounded single-producer, single-consumer FIFO in linked segments. A drained segment is kept
// for the producer's next one, so a lane at its working depth allocates nothing.
template <typename T>
class SpscLane {
 public:
  static constexpr uint64_t kSegmentItems = 256;

  SpscLane() = default;
  SpscLane(const SpscLane&) = delete;
  SpscLane& operator=(const SpscLane&) = delete;
  ~SpscLane() {
    Segment* s = headSegment_ != nullptr ? headSegment_ : tailSegment_;
    while (s != nullptr) {
      Segment* next = s->next;
      delete s;
      s = next;
    }
    delete spare_.load();
  }

  // Producer: places an item without publishing it. std::bad_alloc leaves the lane unchanged.
  void stage(T&& item) {
    const uint64_t t = staged_;
    if (tailSegment_ == nullptr || t % kSegmentItems == 0) {
      Segment* s = spare_.exchange(nullptr, std::memory_order_acquire);
      if (s == nullptr) s = new Segment;
      s->next = nullptr;
      if (tailSegment_ == nullptr) {
        headSegment_ = s;
      } else {
        tailSegment_->next = s;
      }
      tailSegment_ = s;
    }
    tailSegment_->items[t % kSegmentItems] = std::move(item);
    staged_ = t + 1;
  }
  // Producer: makes the staged items visible to the consumer.
  void publish() { tail_.store(staged_, std::memory_order_release); }
  void push(T&& item) {
    stage(std::move(item));
    publish();
  }

  // Consumer.
  bool empty() const { return taken_ == tail_.load(std::memory_order_acquire); }
  // Consumer, lane not empty: moves the front item out. Producers see it finished only at
  // finish(), so that an item counts until its consumer has handled it.
  T take() {
    if (taken_ - segmentBase_ == kSegmentItems) {
      Segment* old = headSegment_;
      headSegment_ = old->next;
      segmentBase_ += kSegmentItems;
      T item = std::move(headSegment_->items[taken_ % kSegmentItems]);
      ++taken_;
      delete spare_.exchange(old, std::memory_order_acq_rel);
      return item;
    }
    T item = std::move(headSegment_->items[taken_ % kSegmentItems]);
    ++taken_;
    return item;
  }
  void finish() { done_.store(taken_, std::memory_order_release); }
  uint64_t taken() const { return taken_; }

  // Any thread.
  uint64_t published() const { return tail_.load(std::memory_order_acquire); }
  // Every item published so far has been finished with by the consumer.
  bool drained() const {
    return done_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
  }
  size_t size() const {
    const uint64_t tail = tail_.load(std::memory_order_acquire);
    const uint64_t done = done_.load(std::memory_order_acquire);
    return tail > done ? static_cast<size_t>(tail - done) : 0;
  }

 private:
  struct Segment {
    T items[kSegmentItems];
    Segment* next = nullptr;
  };

  // Producer's.
  alignas(64) Segment* tailSegment_ = nullptr;
  uint64_t staged_ = 0;
  alignas(64) std::atomic<uint64_t> tail_{0};
  // Consumer's. headSegment_ is set by the producer's first stage, before anything is published.
  alignas(64) Segment* headSegment_ = nullptr;
  uint64_t segmentBase_ = 0;
  uint64_t taken_ = 0;
  alignas(64) std::atomic<uint64_t> done_{0};
  std::atomic<Segment*> spare_{nullptr};
};

// Producer lanes of the calling thread: set once by the threads that feed a lane queue.
enum class LaneFamily { kDpi = 0, kDataPath = 1 };
inline int& boundLane(LaneFamily family) {
  thread_local int lanes[2] = {-1, -1};
  return lanes[static_cast<int>(family)];
}

// The wakes of the data path update thread a thread owes. A DPI worker or packet consumer hands
// them over once per batch of its input (before it waits, or every kBatch), not once per queued
// packet: each wake of a resting update thread costs it two context switches, which were most of
// its time under load. Other threads wake at once.
class OwedWake {
 public:
  static constexpr int kBatch = 32;
  // The calling thread batches its wakes from now on.
  static void deferHere() { state().deferring = true; }
  // A wake is due: true when the caller wakes now (it does not batch, or a batch is full).
  static bool owe() {
    State& s = state();
    if (!s.deferring) return true;
    s.owed = true;
    if (++s.count < kBatch) return false;
    settle();
    return true;
  }
  // Before a wait: true once when wakes are owed, and the caller wakes the thread.
  static bool settle() {
    State& s = state();
    const bool owed = s.owed;
    s.owed = false;
    s.count = 0;
    return owed;
  }

 private:
  struct State {
    bool deferring = false;
    bool owed = false;
    int count = 0;
  };
  static State& state() {
    thread_local State s;
    return s;
  }
};

// A blocking FIFO made of lanes and one locked lane, with one consumer. Lanes from `urgentFrom`
// on are urgent: what waits there is taken before the other lanes' items (each lane stays in
// order; a locked-lane item still comes after everything the lanes held when it was pushed).
template <typename T>
class LaneQueue {
 public:
  static constexpr int kMaxLanes = 16;

  explicit LaneQueue(int lanes, int urgentFrom = kMaxLanes)
      : laneCount_(lanes < 0           ? 0
                   : lanes > kMaxLanes ? kMaxLanes
                                       : lanes),
        urgentFrom_(urgentFrom < 0 || urgentFrom > laneCount_ ? laneCount_ : urgentFrom) {}
  LaneQueue(const LaneQueue&) = delete;
  LaneQueue& operator=(const LaneQueue&) = delete;

  int laneCount() const { return laneCount_; }

  // Any thread, through the locked lane. std::bad_alloc leaves the queue unchanged.
  void push(T item) {
    Shared shared;
    shared.item = std::move(item);
    for (int l = 0; l < laneCount_; ++l) shared.after[l] = lanes_[l].published();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shared_.push_back(std::move(shared));
      sharedCount_.store(shared_.size(), std::memory_order_release);
    }
    wait_.notify();
  }

  // The one producer of `lane` (out of range: the locked lane).
  void pushFrom(int lane, T item) {
    if (lane < 0 || lane >= laneCount_) return push(std::move(item));
    lanes_[lane].push(std::move(item));
    wait_.notify();
  }
  // A burst: stage items, then publish the lane once.
  void stage(int lane, T item) { lanes_[lane].stage(std::move(item)); }
  void publish(int lane) {
    lanes_[lane].publish();
    wait_.notify();
  }

  // Consumer: waits while the queue is empty.
  T pop() {
    T item;
    while (!tryPop(item)) wait_.wait([this] { return ready(); });
    return item;
  }

  // Consumer. The item taken by the previous call counts as finished from here on.
  bool tryPop(T& item) {
    finishTaken();
    int lane = -1;
    for (int l = urgentFrom_; l < laneCount_ && lane < 0; ++l) {
      if (!lanes_[l].empty()) lane = l;
    }
    for (int i = 0; i < urgentFrom_ && lane < 0; ++i) {
      const int l = next_ + i < urgentFrom_ ? next_ + i : next_ + i - urgentFrom_;
      if (!lanes_[l].empty()) lane = l;
    }
    // Read after the lanes: a locked-lane item pushed before the lane item just seen was
    // published (a thread that saw it queued, then queued behind it in its own lane) is
    // visible here, and the lane item does not overtake it.
    if (sharedCount_.load(std::memory_order_acquire) != 0) {
      int behind = -1;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!shared_.empty()) {
          Shared& front = shared_.front();
          for (int l = 0; l < laneCount_ && behind < 0; ++l)
            if (lanes_[l].taken() < front.after[l]) behind = l;
          if (behind < 0) {
            item = std::move(front.item);
            shared_.pop_front();
            sharedCount_.store(shared_.size(), std::memory_order_release);
            return true;
          }
        }
      }
      if (behind >= 0) return takeFrom(behind, item);
    }
    if (lane < 0) return false;
    if (lane < urgentFrom_) next_ = lane + 1 < urgentFrom_ ? lane + 1 : 0;
    return takeFrom(lane, item);
  }

  // Consumer: the item last taken is handled (the next tryPop or pop says so too).
  void finishTaken() {
    if (taken_ >= 0) lanes_[taken_].finish();
    taken_ = -1;
  }

  // Consumer: every item, lanes included.
  void clear() {
    T item;
    while (tryPop(item)) {
    }
    finishTaken();
  }

  // Any thread: items not yet finished with.
  size_t size() const {
    size_t n = sharedCount_.load(std::memory_order_acquire);
    for (int l = 0; l < laneCount_; ++l) n += lanes_[l].size();
    return n;
  }
  // Any thread: everything `lane` ever carried has been taken by the consumer.
  bool laneDrained(int lane) const { return lanes_[lane].drained(); }

 private:
  struct Shared {
    T item{};
    std::array<uint64_t, kMaxLanes> after{};
  };

  bool ready() const {
    if (sharedCount_.load(std::memory_order_acquire) != 0) return true;
    for (int l = 0; l < laneCount_; ++l)
      if (!lanes_[l].empty()) return true;
    return false;
  }
  bool takeFrom(int lane, T& item) {
    item = lanes_[lane].take();
    taken_ = lane;
    return true;
  }

  const int laneCount_;
  const int urgentFrom_;
  std::array<SpscLane<T>, kMaxLanes> lanes_;
  std::mutex mutex_;
  RingBuffer<Shared> shared_;
  std::atomic<size_t> sharedCount_{0};
  int next_ = 0;
  int taken_ = -1;  // the lane of the item in the consumer's hands
  ConsumerWait wait_;
};

}  // namespace distdpi
