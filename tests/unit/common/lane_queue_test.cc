#include "common/lane_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using distdpi::LaneQueue;
using distdpi::SpscLane;

// Long enough for a thread that is about to block to have blocked; used only where a wrong
// implementation would be caught by waking too early, never to wait for a result.
constexpr auto kSettle = std::chrono::milliseconds(50);

struct Item {
  int lane = -1;  // -1: the locked lane
  int seq = 0;
};

TEST(LaneQueueTest, EachLaneKeepsItsOrderAcrossSegments) {
  LaneQueue<Item> q(3);
  const int perLane = static_cast<int>(SpscLane<Item>::kSegmentItems) * 3 + 7;
  for (int i = 0; i < perLane; ++i)
    for (int l = 0; l < 3; ++l) q.pushFrom(l, Item{l, i});
  EXPECT_EQ(size_t(perLane) * 3, q.size());
  int next[3] = {0, 0, 0};
  Item item;
  while (q.tryPop(item)) {
    ASSERT_GE(item.lane, 0);
    EXPECT_EQ(next[item.lane]++, item.seq) << "lane " << item.lane;
  }
  for (int n : next) EXPECT_EQ(perLane, n);
  EXPECT_EQ(0u, q.size());
}

TEST(LaneQueueTest, LockedLaneItemComesAfterWhatTheLanesHeldWhenItWasPushed) {
  LaneQueue<Item> q(2);
  q.pushFrom(0, Item{0, 0});
  q.pushFrom(1, Item{1, 0});
  q.pushFrom(1, Item{1, 1});
  q.push(Item{-1, 0});
  q.pushFrom(0, Item{0, 1});
  std::vector<std::pair<int, int>> order;
  Item item;
  while (q.tryPop(item)) order.emplace_back(item.lane, item.seq);
  ASSERT_EQ(5u, order.size());
  // The locked item waits for the three lane items pushed before it, not for the one after.
  size_t control = 0;
  while (order[control].first != -1) ++control;
  EXPECT_EQ(3u, control);
  EXPECT_EQ((std::pair<int, int>{0, 1}), order[4]);
}

TEST(LaneQueueTest, UrgentLanesAreServedFirstEachInItsOrder) {
  // Lanes 0 and 1 ordinary, 2 and 3 urgent.
  LaneQueue<Item> q(4, 2);
  q.pushFrom(0, Item{0, 0});
  q.pushFrom(1, Item{1, 0});
  q.pushFrom(2, Item{2, 0});
  q.pushFrom(0, Item{0, 1});
  q.pushFrom(3, Item{3, 0});
  q.pushFrom(2, Item{2, 1});
  std::vector<std::pair<int, int>> order;
  Item item;
  ASSERT_TRUE(q.tryPop(item));
  order.emplace_back(item.lane, item.seq);
  // An urgent item that comes while ordinary ones wait still goes before them.
  q.pushFrom(3, Item{3, 1});
  while (q.tryPop(item)) order.emplace_back(item.lane, item.seq);
  using P = std::pair<int, int>;
  const std::vector<P> expected = {P{2, 0}, P{2, 1}, P{3, 0}, P{3, 1}, P{0, 0}, P{1, 0}, P{0, 1}};
  EXPECT_EQ(expected, order);

  // A locked-lane item still waits for everything the lanes held when it was pushed, urgent or
  // not, and urgent items pushed after it do not pass it.
  q.pushFrom(0, Item{0, 2});
  q.push(Item{-1, 0});
  q.pushFrom(2, Item{2, 2});
  order.clear();
  while (q.tryPop(item)) order.emplace_back(item.lane, item.seq);
  EXPECT_EQ((std::vector<P>{P{0, 2}, P{-1, 0}, P{2, 2}}), order);
}

TEST(OwedWakeTest, ABatchingThreadWakesOncePerBatchOthersAtOnce) {
  using distdpi::OwedWake;
  // A thread that does not batch wakes for every entry and owes nothing.
  std::thread([] {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(OwedWake::owe());
    EXPECT_FALSE(OwedWake::settle());
  }).join();
  std::thread([] {
    OwedWake::deferHere();
    EXPECT_FALSE(OwedWake::settle()) << "nothing owed yet";
    EXPECT_FALSE(OwedWake::owe());
    EXPECT_FALSE(OwedWake::owe());
    EXPECT_TRUE(OwedWake::settle()) << "before the wait: one wake for both";
    EXPECT_FALSE(OwedWake::settle());
    int wakes = 0;
    for (int i = 0; i < 2 * OwedWake::kBatch + 5; ++i) wakes += OwedWake::owe() ? 1 : 0;
    EXPECT_EQ(2, wakes) << "a full batch wakes without waiting for the end of the input";
    EXPECT_TRUE(OwedWake::settle());
  }).join();
}

TEST(LaneQueueTest, OutOfRangeLaneAndNoLanesUseTheLockedLane) {
  LaneQueue<Item> q(0);
  q.pushFrom(5, Item{-1, 1});
  q.push(Item{-1, 2});
  EXPECT_EQ(2u, q.size());
  EXPECT_EQ(1, q.pop().seq);
  EXPECT_EQ(2, q.pop().seq);
}

TEST(LaneQueueTest, LaneCountsAsDrainedOnlyOnceItsConsumerIsDone) {
  LaneQueue<Item> q(1);
  EXPECT_TRUE(q.laneDrained(0));
  q.pushFrom(0, Item{0, 0});
  EXPECT_FALSE(q.laneDrained(0));
  Item item;
  ASSERT_TRUE(q.tryPop(item));
  EXPECT_FALSE(q.laneDrained(0)) << "taken but not yet handled";
  EXPECT_EQ(1u, q.size());
  q.finishTaken();
  EXPECT_TRUE(q.laneDrained(0));
  EXPECT_EQ(0u, q.size());
  q.pushFrom(0, Item{0, 1});
  ASSERT_TRUE(q.tryPop(item));
  EXPECT_FALSE(q.tryPop(item)) << "the next call counts the last item handled";
  EXPECT_TRUE(q.laneDrained(0));
}

TEST(LaneQueueTest, StagedItemsAreInvisibleUntilPublished) {
  LaneQueue<Item> q(1);
  for (int i = 0; i < 5; ++i) q.stage(0, Item{0, i});
  Item item;
  EXPECT_FALSE(q.tryPop(item));
  q.publish(0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(q.tryPop(item));
    EXPECT_EQ(i, item.seq);
  }
}

TEST(LaneQueueTest, MoveOnlyItemsTravelWhole) {
  LaneQueue<std::vector<std::string>> q(1);
  q.pushFrom(0, std::vector<std::string>{"a", "b"});
  q.push(std::vector<std::string>{"c"});
  std::vector<std::string> v = q.pop();
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), v);
  EXPECT_EQ((std::vector<std::string>{"c"}), q.pop());
}

TEST(LaneQueueTest, PopSleepsUntilAPushWakesIt) {
  LaneQueue<Item> q(1);
  std::atomic<bool> got{false};
  std::thread consumer([&] {
    Item item = q.pop();
    EXPECT_EQ(7, item.seq);
    got.store(true);
    item = q.pop();
    EXPECT_EQ(8, item.seq);
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(got.load());
  q.pushFrom(0, Item{0, 7});
  while (!got.load()) std::this_thread::yield();
  std::this_thread::sleep_for(kSettle);
  q.push(Item{-1, 8});
  consumer.join();
}

// Several producers, each on a lane of its own, and pushes from other threads through the
// locked lane, against one consumer: nothing lost, nothing doubled, every lane in order.
TEST(LaneQueueTest, ProducersOnTheirLanesAndTheLockedLaneAgainstOneConsumer) {
  constexpr int kLanes = 3;
  constexpr int kPerLane = 20000;
  constexpr int kShared = 500;
  LaneQueue<Item> q(kLanes);
  std::vector<std::thread> producers;
  for (int l = 0; l < kLanes; ++l) {
    producers.emplace_back([&q, l] {
      for (int i = 0; i < kPerLane; ++i) {
        if (i % 16 == 15) {
          q.publish(l);
          std::this_thread::yield();
        }
        q.stage(l, Item{l, i});
      }
      q.publish(l);
    });
  }
  producers.emplace_back([&q] {
    for (int i = 0; i < kShared; ++i) q.push(Item{-1, i});
  });
  int next[kLanes] = {};
  int sharedNext = 0;
  for (int n = 0; n < kLanes * kPerLane + kShared; ++n) {
    Item item = q.pop();
    if (item.lane < 0) {
      EXPECT_EQ(sharedNext++, item.seq);
    } else {
      EXPECT_EQ(next[item.lane]++, item.seq);
    }
  }
  for (std::thread& t : producers) t.join();
  Item extra;
  EXPECT_FALSE(q.tryPop(extra));
  for (int n : next) EXPECT_EQ(kPerLane, n);
  EXPECT_EQ(kShared, sharedNext);
}

}  // namespace
