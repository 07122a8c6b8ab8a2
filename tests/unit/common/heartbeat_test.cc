#include "common/heartbeat.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using distdpi::HeartbeatFlags;

TEST(HeartbeatFlagsTest, StartClearAndReportClears) {
  HeartbeatFlags flags(3);
  ASSERT_EQ(3u, flags.size());
  for (size_t i = 0; i < 3; ++i) EXPECT_STREQ("BUSY/ABORTED", flags.report(i));

  flags.set(1);
  EXPECT_STREQ("BUSY/ABORTED", flags.report(0));
  EXPECT_STREQ("RUNNING", flags.report(1));
  EXPECT_STREQ("BUSY/ABORTED", flags.report(2));
  // A second report without a new pass finds the flag cleared.
  EXPECT_STREQ("BUSY/ABORTED", flags.report(1));
}

TEST(HeartbeatFlagsTest, ProbeClearsTimerThreadFlag) {
  HeartbeatFlags flags(1);
  flags.set(0);
  flags.clear(0);
  EXPECT_STREQ("BUSY/ABORTED", flags.report(0));
}

TEST(HeartbeatFlagsTest, ResizeStartsCleared) {
  HeartbeatFlags flags;
  EXPECT_EQ(0u, flags.size());
  flags.resize(6);
  EXPECT_EQ(6u, flags.size());
  for (size_t i = 0; i < 6; ++i) EXPECT_STREQ("BUSY/ABORTED", flags.report(i));
}

// A worker thread passes its mark while the reporting thread reads: the flag is seen once.
TEST(HeartbeatFlagsTest, WorkerSetSeenByReporter) {
  HeartbeatFlags flags(2);
  std::thread worker([&flags] { flags.set(0); });
  worker.join();
  EXPECT_STREQ("RUNNING", flags.report(0));
  EXPECT_STREQ("BUSY/ABORTED", flags.report(1));
  EXPECT_STREQ("BUSY/ABORTED", flags.report(0));
}

}  // namespace
