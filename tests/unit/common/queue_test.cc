#include "common/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using distdpi::Queue;

// Long enough for a thread that is about to block to have blocked; used only where a wrong
// implementation would be caught by waking too early, never to wait for a result.
constexpr auto kSettle = std::chrono::milliseconds(50);

TEST(QueueTest, FifoOrderAndSize) {
  Queue<int> q;
  EXPECT_EQ(0u, q.size());
  for (int i = 0; i < 5; ++i) q.push(i);
  q.pushAndNotify(5);
  EXPECT_EQ(6u, q.size());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(i, q.pop());
  EXPECT_EQ(0u, q.size());
}

TEST(QueueTest, TryPopOnEmptyLeavesOutputUntouched) {
  Queue<std::string> q;
  std::string out = "untouched";
  EXPECT_FALSE(q.tryPop(out));
  EXPECT_EQ("untouched", out);
  q.push("a");
  EXPECT_TRUE(q.tryPop(out));
  EXPECT_EQ("a", out);
  EXPECT_FALSE(q.tryPop(out));
  EXPECT_EQ("a", out);
}

TEST(QueueTest, PopBlocksUntilPush) {
  Queue<int> q;
  std::atomic<bool> returned{false};
  int got = 0;
  std::thread consumer([&] {
    got = q.pop();
    returned = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(returned.load());
  q.push(42);
  consumer.join();
  EXPECT_EQ(42, got);
}

// Only the push that finds the queue empty signals the consumer; the second push of two in a
// row does not, and the consumer still gets both, in order.
TEST(QueueTest, TwoPushesIntoAnEmptyQueueSignalOnce) {
  Queue<int> q;
  q.push(1);
  q.push(2);
  EXPECT_EQ(1u, q.signals());
  EXPECT_EQ(1, q.pop());
  q.push(3);
  EXPECT_EQ(1u, q.signals()) << "the queue still held an item";
  EXPECT_EQ(2, q.pop());
  EXPECT_EQ(3, q.pop());
  q.push(4);
  EXPECT_EQ(2u, q.signals());
  EXPECT_EQ(4, q.pop());
}

// The same with the consumer waiting: it is woken once and returns both items in push order.
TEST(QueueTest, ConsumerWokenByFirstPushGetsBothInOrder) {
  Queue<int> q;
  std::vector<int> got;
  std::thread consumer([&] {
    got.push_back(q.pop());
    got.push_back(q.pop());
  });
  std::this_thread::sleep_for(kSettle);
  q.push(1);
  q.push(2);
  consumer.join();
  EXPECT_EQ((std::vector<int>{1, 2}), got);
  // The second push may find the queue empty again when the consumer was quick.
  EXPECT_GE(q.signals(), 1u);
  EXPECT_LE(q.signals(), 2u);
}

// The configuration queue's producers signal on every push.
TEST(QueueTest, PushAndNotifySignalsEveryPush) {
  Queue<int> q;
  q.pushAndNotify(1);
  q.pushAndNotify(2);
  EXPECT_EQ(2u, q.signals());
}

TEST(QueueTest, ClearWakesWaitingConsumerWhichWaitsAgain) {
  Queue<int> q;
  std::atomic<bool> returned{false};
  int got = 0;
  std::thread consumer([&] {
    got = q.pop();
    returned = true;
  });
  // Waiting in the condition variable, not about to: a clear before the wait wakes nobody.
  // (The count is raised under the queue's mutex, which the wait releases; clear takes it.)
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (q.waiting() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(1u, q.waiting());
  const uint64_t before = q.wakeups();
  q.clear();
  EXPECT_EQ(1u, q.signals());
  // The consumer wakes, finds nothing and waits again; a wake-up is counted once it has
  // re-checked the queue, so wait for it (bounded) rather than sleeping a fixed time.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (q.wakeups() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(q.wakeups(), before) << "clear did not wake the waiting consumer";
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(returned.load());
  q.push(7);
  consumer.join();
  EXPECT_EQ(7, got);
}

struct Tracked {
  explicit Tracked(int v) : value(v) {}
  int value;
};

TEST(QueueTest, ClearLeavesPointedToObjectsAlone) {
  std::vector<std::unique_ptr<Tracked>> owned;
  Queue<Tracked*> q;
  for (int i = 0; i < 3; ++i) {
    owned.push_back(std::make_unique<Tracked>(i));
    q.push(owned.back().get());
  }
  q.clear();
  EXPECT_EQ(0u, q.size());
  Tracked* out = nullptr;
  EXPECT_FALSE(q.tryPop(out));
  // Still alive and unchanged; AddressSanitizer would report a delete by the queue when the
  // unique_ptrs release them.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(i, owned[i]->value);
}

TEST(QueueTest, OwnershipPassesThroughPointerItems) {
  Queue<Tracked*> q;
  q.pushAndNotify(new Tracked(9));
  std::unique_ptr<Tracked> taken(q.pop());
  EXPECT_EQ(9, taken->value);
}

// An item that cannot be stored leaves the queue as it was and reaches the caller.
struct ThrowsOnMove {
  explicit ThrowsOnMove(int v, bool t = false) : value(v), throwOnMove(t) {}
  ThrowsOnMove(ThrowsOnMove&& o) : value(o.value), throwOnMove(o.throwOnMove) {
    if (throwOnMove) throw std::bad_alloc();
  }
  ThrowsOnMove& operator=(ThrowsOnMove&& o) {
    value = o.value;
    throwOnMove = o.throwOnMove;
    return *this;
  }
  int value;
  bool throwOnMove;
};

TEST(QueueTest, FailedPushLeavesQueueUnchanged) {
  Queue<ThrowsOnMove> q;
  q.push(ThrowsOnMove(1));
  ThrowsOnMove bad(2, true);
  EXPECT_THROW(q.push(std::move(bad)), std::bad_alloc);
  EXPECT_EQ(1u, q.size());
  EXPECT_EQ(1, q.pop().value);
}

// Several producers, one consumer: nothing lost, and each producer's items keep their order.
// Interleaved pushes and pops wrap the ring and make it grow while it wraps; owning items must
// come out whole, in order, and nothing may leak (ASan) when items are left behind.
TEST(QueueTest, RingKeepsOrderAcrossWrapAndGrowth) {
  Queue<std::unique_ptr<std::string>> q;
  int next = 0;
  int expected = 0;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < round * 7 + 3; ++i) {
      q.push(std::make_unique<std::string>(std::to_string(next++)));
    }
    for (int i = 0; i < round * 5 + 1; ++i) {
      std::unique_ptr<std::string> item;
      ASSERT_TRUE(q.tryPop(item));
      ASSERT_EQ(*item, std::to_string(expected++));
    }
  }
  EXPECT_EQ(q.size(), static_cast<size_t>(next - expected));
  // A burst far beyond the working depth, drained, then the queue is used again.
  for (int i = 0; i < 70000; ++i) q.push(std::make_unique<std::string>(std::to_string(next++)));
  while (q.size() > 0) ASSERT_EQ(*q.pop(), std::to_string(expected++));
  q.push(std::make_unique<std::string>("after"));
  EXPECT_EQ(*q.pop(), "after");
  q.push(std::make_unique<std::string>("left behind"));
}

TEST(QueueTest, ManyProducersOneConsumer) {
  constexpr int kProducers = 4;
  constexpr int kItems = 5000;
  Queue<std::pair<int, int>> q;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kItems; ++i) q.push({p, i});
    });
  }
  std::vector<int> next(kProducers, 0);
  for (int n = 0; n < kProducers * kItems; ++n) {
    auto [p, i] = q.pop();
    ASSERT_EQ(next[p], i) << "producer " << p;
    ++next[p];
  }
  for (std::thread& t : producers) t.join();
  EXPECT_EQ(0u, q.size());
}

}  // namespace
