// The handle table alone: which handles it takes as live, which releases it accepts, and how it
// names each misuse, including the cases a channel test cannot reach through the C API (a
// handle whose generation is ahead of its slot's, a race of two releases).
#include "slipgate/handle_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using slipgate::BufferPool;
using slipgate::ChannelLog;
using slipgate::HandleTable;

std::mutex logMutex;
std::vector<std::string> logged;
void capture(int type, const char* text) {
  std::lock_guard<std::mutex> lock(logMutex);
  logged.push_back(std::to_string(type) + " " + text);
}

// A handle carries the generation in its upper 32 bits and the link in its lower 32. The link is
// the slot index plus one, so forge(1, 1) gives 0x100000001, which names slot 0, and a null handle
// names no slot. Needs 64-bit pointers.
SlgPacket* forge(uint32_t generation, uint64_t link) {
  return reinterpret_cast<SlgPacket*>(
      static_cast<uintptr_t>((static_cast<uint64_t>(generation) << 32) | link));
}

class HandleTableTest : public ::testing::Test {
 protected:
  // The captured lines live in a global because the callback carries no context argument. They
  // outlive each fixture and have to be emptied before every test.
  void SetUp() override {
    log_.setCallback(capture);
    std::lock_guard<std::mutex> lock(logMutex);
    logged.clear();
  }
  uint32_t take() { return static_cast<uint32_t>(pool_.tryAcquire(slipgate::kClass2k)); }
  std::string lastLine() {
    std::lock_guard<std::mutex> lock(logMutex);
    return logged.empty() ? "" : logged.back();
  }

  // With two buffers and one take() per test, the other slot stays unused, which the
  // unknown-handle cases rely on. The table is built from the pool and the log, so it has to be
  // declared after both.
  BufferPool pool_{{2, 0, 0, 0}};
  ChannelLog log_;
  HandleTable table_{pool_, log_, false};
};

TEST_F(HandleTableTest, AHandleIsLiveUntilItsOneRelease) {
  uint32_t index = take();
  SlgPacket* handle = table_.issue(index);
  EXPECT_EQ(table_.live(handle, "GetPktLen"), &pool_.slot(index));
  // No slot of a two-slot pool has index 99, so the check below proves that claim() wrote the
  // value.
  uint32_t claimed = 99;
  ASSERT_TRUE(table_.claim(handle, "PktFree", &claimed));
  EXPECT_EQ(claimed, index);
  EXPECT_EQ(table_.misuse().doubleRelease, 0u);

  EXPECT_FALSE(table_.claim(handle, "SendPkt", &claimed));
  // rfind with position 0 matches only at the start of the line. The leading 2 is the log type,
  // which capture() puts before the text.
  EXPECT_EQ(lastLine().rfind("2 SendPkt: packet handle 0x", 0), 0u) << lastLine();
  EXPECT_NE(lastLine().find(" was already released"), std::string::npos);
  EXPECT_EQ(table_.live(handle, "GetPktBuf"), nullptr);
  EXPECT_NE(lastLine().find("GetPktBuf: packet handle"), std::string::npos);
  EXPECT_NE(lastLine().find("is used after its release"), std::string::npos);
  slipgate::testing::MisuseCounters m = table_.misuse();
  EXPECT_EQ(m.doubleRelease, 1u);
  EXPECT_EQ(m.useAfterRelease, 1u);
  EXPECT_EQ(m.unknownHandle, 0u);
}

TEST_F(HandleTableTest, AStaleHandleNeverReachesTheSlotsNextPacket) {
  uint32_t index = take();
  SlgPacket* first = table_.issue(index);
  uint32_t claimed = 0;
  ASSERT_TRUE(table_.claim(first, "PktFree", &claimed));
  // The release and this issue both move the slot's generation on, so the old handle keeps the
  // right index but no longer matches.
  SlgPacket* second = table_.issue(index);  // the same slot, given out again
  ASSERT_NE(first, second);
  EXPECT_FALSE(table_.claim(first, "PktFree", &claimed));
  EXPECT_EQ(table_.live(first, "GetSegCount"), nullptr);
  EXPECT_EQ(table_.live(second, "GetSegCount"), &pool_.slot(index));
  EXPECT_TRUE(table_.claim(second, "SendPkt", &claimed));
  EXPECT_EQ(table_.misuse().doubleRelease, 1u);
  EXPECT_EQ(table_.misuse().useAfterRelease, 1u);
}

TEST_F(HandleTableTest, HandlesNeverHandedOutAreUnknown) {
  uint32_t index = take();
  SlgPacket* live = table_.issue(index);
  auto generation = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(live) >> 32);
  // A live generation is odd. If it is 1, the third case forges 2 and the fourth 3, both for the
  // live slot. The last case picks the link of whichever slot take() did not return.
  const struct {
    const char* what;
    SlgPacket* handle;
  } cases[] = {
      {"null", nullptr},
      {"past the last slot", forge(1, pool_.slotCount() + 1)},
      {"even generation (a slot at rest)", forge(generation + 1, index + 1)},
      {"generation ahead of the slot", forge(generation + 2, index + 1)},
      {"slot never used", forge(1, index == 0 ? 2 : 1)},
  };
  uint64_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t claimed = 0;
    EXPECT_EQ(table_.live(c.handle, "GetPktLen"), nullptr);
    EXPECT_FALSE(table_.claim(c.handle, "PktFree", &claimed));
    EXPECT_NE(lastLine().find("was never handed out"), std::string::npos) << lastLine();
    // live() and claim() each count one unknown handle, so the counter reads 2 after the first
    // case and 10 after the fifth.
    expected += 2;
    EXPECT_EQ(table_.misuse().unknownHandle, expected);
  }
  EXPECT_EQ(table_.misuse().doubleRelease, 0u);
  EXPECT_EQ(table_.misuse().useAfterRelease, 0u);
  uint32_t claimed = 0;
  EXPECT_TRUE(table_.claim(live, "PktFree", &claimed)) << "misuse never touches a live packet";
}

TEST_F(HandleTableTest, OfRacingReleasesExactlyOneWins) {
  constexpr int kRounds = 200;
  constexpr int kThreads = 4;
  uint32_t index = take();
  std::atomic<int> wins{0};
  for (int round = 0; round < kRounds; ++round) {
    SlgPacket* handle = table_.issue(index);
    // The threads spin on this flag until all of them exist, so that their claims overlap. They
    // hold references to the flag and the handle, so they must be joined before the round ends.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) {
        }
        uint32_t claimed = 0;
        if (table_.claim(handle, t % 2 ? "SendPkt" : "PktFree", &claimed)) ++wins;
      });
    }
    go.store(true);
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(wins.load(), kRounds);
  // Each round has one winner and three losers, which makes 200 * 3 = 600 double releases. A loser
  // must never be counted as an unknown handle.
  EXPECT_EQ(table_.misuse().doubleRelease, uint64_t{kRounds} * (kThreads - 1));
  EXPECT_EQ(table_.misuse().unknownHandle, 0u);
}

TEST_F(HandleTableTest, MisuseAbortsWhenAskedTo) {
  // In this style the child process runs the test binary afresh up to the death statement, instead
  // of continuing from a bare fork. What the statements do to the pool and table stays in the
  // child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  table_.setAbortOnMisuse(true);
  EXPECT_DEATH(table_.live(forge(1, 1), "GetPktLen"), "");
  EXPECT_DEATH(
      {
        uint32_t index = take();
        SlgPacket* handle = table_.issue(index);
        uint32_t claimed = 0;
        table_.claim(handle, "PktFree", &claimed);
        table_.claim(handle, "PktFree", &claimed);
      },
      "");
}

}  // namespace
