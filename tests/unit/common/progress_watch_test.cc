#include "common/progress_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace distdpi {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
constexpr milliseconds kLimit = seconds(10);

class ProgressWatchTest : public ::testing::Test {
 protected:
  // The watch is sampled as the heartbeat does, every 5 seconds of a made-up clock.
  std::string sampleAt(int second) {
    return watch_.stalled(ProgressWatch::Clock::time_point() + seconds(second), kLimit);
  }

  ProgressWatch watch_;
  std::atomic<bool> pending_{false};
};

TEST_F(ProgressWatchTest, AThreadWithNothingToDoIsNeverStuck) {
  watch_.add("idle", [this] { return pending_.load(); });
  for (int t = 0; t <= 60; t += 5) EXPECT_EQ(sampleAt(t), "") << t;
}

TEST_F(ProgressWatchTest, OneItemHeldForTheLimitIsStuck) {
  ProgressWatch::Slot& slot = watch_.add("pkt-consumer-1");
  slot.begin();
  slot.end();
  slot.begin();  // and never ended
  EXPECT_EQ(sampleAt(100), "");
  EXPECT_EQ(sampleAt(105), "");
  EXPECT_EQ(sampleAt(110), "pkt-consumer-1 has been on one item for 10 s");
  EXPECT_EQ(sampleAt(115), "pkt-consumer-1 has been on one item for 15 s");
  slot.end();
  EXPECT_EQ(sampleAt(120), "");
}

TEST_F(ProgressWatchTest, WorkWaitingWithoutProgressIsStuckAndProgressClearsIt) {
  ProgressWatch::Slot& quiet = watch_.add("quiet");
  ProgressWatch::Slot& slot = watch_.add("dpi-worker-4", [this] { return pending_.load(); });
  (void)quiet;
  // Idle for long, then work comes: the time counts from the first sample that sees it.
  EXPECT_EQ(sampleAt(0), "");
  pending_ = true;
  EXPECT_EQ(sampleAt(100), "");
  EXPECT_EQ(sampleAt(105), "");
  // Moving, with work still waiting, is not stuck: the time counts again from here.
  slot.begin();
  slot.end();
  EXPECT_EQ(sampleAt(109), "");
  EXPECT_EQ(sampleAt(118), "");
  EXPECT_EQ(sampleAt(119), "dpi-worker-4 has not taken its work for 10 s");
  pending_ = false;
  EXPECT_EQ(sampleAt(120), "");
}

TEST_F(ProgressWatchTest, ARemovedSlotIsNoLongerAsked) {
  ProgressWatch::Slot& slot = watch_.add("gone", [this] { return pending_.load(); });
  pending_ = true;
  EXPECT_EQ(sampleAt(0), "");
  watch_.remove(&slot);
  EXPECT_EQ(sampleAt(30), "");
}

// Items counted by the watched thread while the watchdog samples: no data race (ThreadSanitizer),
// and a thread that keeps moving is never reported.
TEST_F(ProgressWatchTest, CountingAndSamplingRunConcurrently) {
  ProgressWatch::Slot& slot = watch_.add("busy", [] { return true; });
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> items{0};
  std::thread worker([&] {
    while (!stop.load()) {
      ProgressScope item(&slot);
      items.fetch_add(1);
    }
  });
  for (int t = 0; t < 200; ++t) {
    const uint64_t target = items.load() + 2;
    while (items.load() < target) std::this_thread::yield();
    EXPECT_EQ(sampleAt(t * 11), "");
  }
  stop = true;
  worker.join();
}

}  // namespace
}  // namespace distdpi
