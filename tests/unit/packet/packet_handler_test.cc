/*
 * Drives PacketHandler from the outside: tests build packet descriptors by hand, push them through
 * the static packet callback, and look for the results in the counters, the flow table, the DPI
 * queues, the fake connector or the captured log. Tests that never call run() read the counters
 * with nothing moving underneath; the others start the threads and must poll, because the work
 * finishes on another thread after the callback returns. The later tests replace the default
 * slipgate setup to follow the receive thread through failed starts, retries and the end of the
 * channel. Log lines are complete only once the handler is destroyed, since that joins its
 * threads.
 */
#include "packet/packet_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "packet_test_support.h"
#include "slipgate/slipgate_testing.h"

namespace distdpi {
namespace {

using dudi_test::LogCapture;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing_support::bodies;
using testing_support::fakePacket;
using testing_support::PacketPathTest;
using testing_support::ScopedDebugLogging;
using namespace std::chrono_literals;

// The packet pointer is derived from the connection id, so a test can tell which descriptor a
// result came from: connection 4 always carries fakePacket(0x104).
PacketDescriptor descriptor(uint64_t connectionId, uint64_t filterHash = 0x10,
                            uint8_t kind = SLG_KIND_INPATH, uint8_t source = SLG_SOURCE_DATAPATH,
                            uint8_t flags = 0) {
  PacketDescriptor d{};
  d.connection_id = connectionId;
  d.filter_hash = filterHash;
  d.kind = kind;
  d.source = source;
  d.flags = flags;
  d.out_queue = 1;
  d.map_generation = 9;
  d.packet = fakePacket(0x100 + connectionId);
  return d;
}

// Polls about once a millisecond and returns false after the limit, so callers must assert the
// result. The predicate runs many times and may therefore collect state between calls, as the stop
// test does.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Builds handlers on the base fixture's flow table and stats, with slipgate set up so that the
// receive thread stays out of the way unless a test configures it otherwise.
class PacketHandlerTest : public PacketPathTest {
 protected:
  void SetUp() override {
    PacketPathTest::SetUp();
    // No packet source: the receive thread fails to attach and waits for its retry.
    slipgate::testing::reset(slipgate::Config{});
  }
  std::unique_ptr<PacketHandler> makeHandler(PacketHandlerOptions options = fastOptions()) {
    return std::make_unique<PacketHandler>(table_, stats_, std::move(options));
  }
  // With an hour between attempts, the receive thread makes no second attempt during a normal
  // test. A channel that ends unexpectedly is reported as a failure; tests that expect the end
  // replace this callback.
  static PacketHandlerOptions fastOptions() {
    PacketHandlerOptions o;
    o.startPause = 0ms;
    o.retryDelay = std::chrono::hours(1);
    o.channelEnded = [] { ADD_FAILURE() << "the packet channel did not end"; };
    return o;
  }
  // The callback gets a pointer to the by-value parameter, which is gone when this returns, so
  // whatever the handler queues must not refer back to the descriptor.
  static void deliver(PacketHandler& handler, PacketDescriptor d) {
    PacketHandler::packetCallback(&handler, &d);
  }
  CounterTable statsOf(PacketHandler& handler) {
    CounterTable c;
    handler.getStats(c);
    return c;
  }
};

// 3000000001 does not fit a signed 32-bit int: narrowed, it would become -1294967295, which is
// divisible by 3 and would pick queue 0 instead of 1. The largest id checks that the full unsigned
// range is accepted.
TEST_F(PacketHandlerTest, PacketsAreQueuedByConnectionIdModuloThree) {
  auto handler = makeHandler();
  for (uint64_t conn : {0ull, 1ull, 2ull, 3ull, 4ull, 6ull, 3000000001ull, ~0ull}) {
    deliver(*handler, descriptor(conn));
  }
  // 0, 3, 6 and 2^64-1 land in queue 0; 1, 4 and 3000000001 in 1; 2 in 2.
  CounterTable c = statsOf(*handler);
  EXPECT_EQ(c["packets_pkt_consumer_queue[0]"], 4u);
  EXPECT_EQ(c["packets_pkt_consumer_queue[1]"], 3u);
  EXPECT_EQ(c["packets_pkt_consumer_queue[2]"], 1u);
  EXPECT_EQ(c["packets_in"], 8u);
}

// The current figure is packets in minus the connector's out count, and the maximum remembers its
// peak. The three freed counters are passed on from the connector unchanged.
TEST_F(PacketHandlerTest, PacketsInsideTheServiceFollowTheChannelsOutCount) {
  auto handler = makeHandler();
  connector_->freeCount = 11;
  connector_->freeCountError = 12;
  connector_->freeCountCopy = 13;
  for (uint64_t conn = 0; conn < 5; ++conn) deliver(*handler, descriptor(conn));
  CounterTable c = statsOf(*handler);
  EXPECT_EQ(c["packets_cur_inline"], 5u);
  EXPECT_EQ(c["packets_max_inline"], 5u);
  EXPECT_EQ(c["packets_freed"], 11u);
  EXPECT_EQ(c["packets_freed_in_error"], 12u);
  EXPECT_EQ(c["packets_freed_in_copy_mode"], 13u);
  // With the sixth packet the figure becomes 6 - 6 = 0, while the earlier peak of 5 has to
  // survive.
  connector_->outCount = 6;
  deliver(*handler, descriptor(7));
  c = statsOf(*handler);
  EXPECT_EQ(c["packets_cur_inline"], 0u);
  EXPECT_EQ(c["packets_max_inline"], 5u);
  EXPECT_EQ(c["packets_in"], 6u);
}

TEST_F(PacketHandlerTest, ConsumersHandPacketsToTheFlowTable) {
  auto handler = makeHandler();
  handler->run();
  for (uint64_t conn = 0; conn < 6; ++conn) {
    deliver(*handler, descriptor(conn, 0x20, SLG_KIND_INPATH_LAST, SLG_SOURCE_IDS));
  }
  // deliver() only queues the packet; the entries reach the DPI queues later, from the consumer
  // threads.
  ASSERT_TRUE(waitFor([&] { return dpiBacklog() == 6; }));
  std::map<uint64_t, DPIQueueEntry> byConnection;
  // Entries are gathered by connection id because their order across queues is not fixed. A size
  // of six then also proves that no connection was lost or stood in for by a duplicate.
  for (int q = 3; q < 6; ++q) {
    DPIQueueEntry e;
    while (engine_->queue(q).tryPop(e)) byConnection[e.key->connectionId] = e;
  }
  ASSERT_EQ(byConnection.size(), 6u);
  for (uint64_t conn = 0; conn < 6; ++conn) {
    const FlowKey key{conn, 0x20};
    EXPECT_TRUE(table_->hasFlow(key));
    const DPIQueueEntry& e = byConnection[conn];
    EXPECT_EQ(*e.key, key);
    EXPECT_EQ(e.packet, fakePacket(0x100 + conn));
    EXPECT_EQ(e.kind, SLG_KIND_INPATH_LAST);
    EXPECT_EQ(e.source, 2u);
    // This is the descriptor's out_queue, carried over into the flow.
    EXPECT_EQ(e.flow->dataPathQueue, 1);
    finish(e);
  }
  handler->stop();
}

TEST_F(PacketHandlerTest, RevalidationRequestsGoBackWithoutReachingTheFlowTable) {
  auto handler = makeHandler();
  handler->run();
  deliver(*handler, descriptor(4, 0x30, 3, 1, SLG_FLAG_REVALIDATE | 1));
  deliver(*handler, descriptor(5, 0x30, SLG_KIND_INPATH, 2, SLG_FLAG_REVALIDATE));
  ASSERT_TRUE(waitFor([&] { return connector_->sent().size() == 2; }));
  std::vector<testing_support::FakeConnector::Sent> sent = connector_->sent();
  // Connections 4 and 5 go to queues 1 and 2, so two consumers send independently and either may
  // be first. Sorting by packet makes the checks independent of that.
  std::sort(sent.begin(), sent.end(),
            [](const auto& a, const auto& b) { return a.packet < b.packet; });
  EXPECT_EQ(sent[0].packet, fakePacket(0x104));
  EXPECT_EQ(sent[0].filterHash, 0x30u);
  EXPECT_EQ(sent[0].kind, 3u);
  EXPECT_EQ(sent[0].source, 1u);
  EXPECT_EQ(sent[0].flag, 1);
  EXPECT_EQ(sent[1].packet, fakePacket(0x105));
  EXPECT_EQ(sent[1].source, 2u);
  EXPECT_EQ(table_->flowCount(), 0u);
  handler->stop();
}

TEST_F(PacketHandlerTest, ProbesAreAnsweredByEachConsumer) {
  auto handler = makeHandler();
  handler->run();
  handler->probeThreads();
  // A revalidation request behind each probe shows when every consumer has passed its probe.
  for (uint64_t conn = 0; conn < 3; ++conn) {
    // Ids 0, 1 and 2 map to queues 0, 1 and 2, which gives one request to each consumer.
    deliver(*handler, descriptor(conn, 1, SLG_KIND_INPATH, 1, SLG_FLAG_REVALIDATE));
  }
  ASSERT_TRUE(waitFor([&] { return connector_->sent().size() == 3; }));
  StatusTable statuses;
  handler->getThreadStatus(statuses);
  EXPECT_THAT(
      statuses,
      ElementsAre(
          std::pair<const std::string, std::string>("pkt_consumer_thread_status_0", "RUNNING"),
          std::pair<const std::string, std::string>("pkt_consumer_thread_status_1", "RUNNING"),
          std::pair<const std::string, std::string>("pkt_consumer_thread_status_2", "RUNNING")));
  // Reading the statuses also clears them: with no new probe in between, a second read reports the
  // same healthy consumers as busy or aborted.
  handler->getThreadStatus(statuses);
  for (const auto& [name, status] : statuses) EXPECT_EQ(status, "BUSY/ABORTED") << name;
  handler->stop();
}

TEST_F(PacketHandlerTest, StopReleasesBlockedConsumersAndStopsTheChannel) {
  LogCapture sink;
  auto handler = makeHandler();
  handler->run();
  std::vector<std::string> lines;
  auto started = [&] {
    // Lines accumulate across polls because the three messages may arrive in separate batches.
    // This relies on bodies() handing over a captured line once; repeats could push the count past
    // 3 and the wait would time out.
    for (const std::string& l : bodies(sink)) lines.push_back(l);
    return std::count(lines.begin(), lines.end(), "Packet Consumer thread started") == 3;
  };
  ASSERT_TRUE(waitFor(started));
  handler->stop();
  EXPECT_EQ(connector_->stops.load(), 1);
  handler.reset();  // joins the consumers and the receive thread
  // Collected after the join, because a consumer may log its exit message at any moment until
  // then.
  for (const std::string& l : bodies(sink)) lines.push_back(l);
  // The trailing space is part of the logged message and the comparison is exact.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Exiting packet consumer thread "), 3);
  EXPECT_THAT(lines, Contains("PacketHandler stopped"));
  // The queues keep nothing but the stop entries the consumers did not need.
  EXPECT_EQ(table_->flowCount(), 0u);
}

// Types 1, 2 and 3 map to syslog severities 6 (info), 3 (error) and 7 (debug); type 4 and a null
// text must produce nothing. The percent signs show that the text is not used as a format string.
TEST_F(PacketHandlerTest, LogCallbackLogsTheTextAsItIs) {
  ScopedDebugLogging debug;
  LogCapture sink;
  PacketHandler::logCallback(1, "info %s %n 100%");
  PacketHandler::logCallback(2, "error text");
  PacketHandler::logCallback(3, "debug text");
  PacketHandler::logCallback(4, "ignored");
  PacketHandler::logCallback(1, nullptr);
  // Other threads of the fixture (the flow table's cleanup) may log meanwhile: keep only the
  // lines this test made, or would have made had a type been wrongly accepted.
  std::vector<std::string> datagrams;
  for (const std::string& d : sink.drain()) {
    const std::string body = LogCapture::body(d);
    // An empty body is kept too, so that a line logged for the null text would break the count of
    // three.
    if (body == "info %s %n 100%" || body == "error text" || body == "debug text" ||
        body == "ignored" || body.empty()) {
      datagrams.push_back(d);
    }
  }
  ASSERT_EQ(datagrams.size(), 3u);
  EXPECT_EQ(LogCapture::body(datagrams[0]), "info %s %n 100%");
  // A syslog priority is facility * 8 + severity, so the remainder is the severity: 14 % 8 = 6,
  // for example.
  EXPECT_EQ(LogCapture::priority(datagrams[0]) % 8, 6);
  EXPECT_EQ(LogCapture::body(datagrams[1]), "error text");
  EXPECT_EQ(LogCapture::priority(datagrams[1]) % 8, 3);
  EXPECT_EQ(LogCapture::body(datagrams[2]), "debug text");
  EXPECT_EQ(LogCapture::priority(datagrams[2]) % 8, 7);
}

TEST_F(PacketHandlerTest, ReceiveThreadRetriesUntilTheChannelEnds) {
  slipgate::testing::reset(slipgate::testing::testConfig());
  // The first two attempts fail and the third gets through, after which the ended injection closes
  // the channel.
  slipgate::testing::failNext(slipgate::testing::Operation::kInitSlipgateUser, 2);
  slipgate::testing::endInjection();
  // Declared before the handler so that it outlives the receive thread, which calls back into it,
  // even when an assertion returns early.
  std::atomic<int> ended{0};
  PacketHandlerOptions options = fastOptions();
  options.retryDelay = 1ms;
  options.channelEnded = [&] { ended.fetch_add(1); };
  auto handler = makeHandler(options);
  handler->run();
  ASSERT_TRUE(waitFor([&] { return ended.load() == 1; }));
  handler->stop();
  handler.reset();
  // Checked again after the join, when no further call can come.
  EXPECT_EQ(ended.load(), 1);
}

TEST_F(PacketHandlerTest, StopCutsTheRetryWaitShort) {
  slipgate::testing::reset(slipgate::testing::testConfig());
  slipgate::testing::failNext(slipgate::testing::Operation::kInitSlipgateUser, 1);
  slipgate::testing::endInjection();
  std::atomic<int> ended{0};
  PacketHandlerOptions options = fastOptions();
  options.channelEnded = [&] { ended.fetch_add(1); };
  auto handler = makeHandler(options);
  handler->run();
  // Gives the receive thread time to fail once and enter its wait; stopping earlier could pass
  // without interrupting anything.
  std::this_thread::sleep_for(50ms);
  handler->stop();
  handler.reset();  // would hang for the hour-long retry delay otherwise
  // Being stopped during a retry wait does not count as the channel ending.
  EXPECT_EQ(ended.load(), 0);
}

// A channel that cannot start and never will (a replay's capture that cannot be read) ends the
// service at once; one that is not available now is tried again, with a WARNING each time.
TEST_F(PacketHandlerTest, TheChannelsAnswerDecidesBetweenRetryingAndEnding) {
  struct Case {
    int code;
    int failedCalls;
    int endedCalls;
    size_t warnings;
  };
  // Two failures are armed in both cases. The first code gives up on the first of them without a
  // warning; the second warns twice, then attaches on the third attempt and sees the channel end.
  const Case cases[] = {{SLG_INIT_CANNOT_START, 1, 0, 0}, {SLG_INIT_UNAVAILABLE, 0, 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    LogCapture sink;
    slipgate::testing::reset(slipgate::testing::testConfig());
    slipgate::testing::failNext(slipgate::testing::Operation::kInitSlipgateUser, 2, c.code);
    slipgate::testing::endInjection();
    std::atomic<int> failed{0};
    std::atomic<int> ended{0};
    PacketHandlerOptions options = fastOptions();
    options.retryDelay = 1ms;
    options.channelEnded = [&] { ended.fetch_add(1); };
    options.channelFailed = [&] { failed.fetch_add(1); };
    auto handler = makeHandler(options);
    handler->run();
    ASSERT_TRUE(waitFor([&] { return failed.load() + ended.load() > 0; }));
    // Retries are 1 ms apart, so this leaves room for a wrong extra attempt or a second callback
    // to show up.
    std::this_thread::sleep_for(50ms);
    handler->stop();
    handler.reset();
    EXPECT_EQ(failed.load(), c.failedCalls);
    EXPECT_EQ(ended.load(), c.endedCalls);
    const std::vector<std::string> lines = bodies(sink);
    // The delay is printed in whole seconds, so 1 ms appears as 0.
    const std::string warning =
        "packet channel not available (InitSlipgateUser returned -1); trying again in 0 s";
    EXPECT_EQ(static_cast<size_t>(std::count(lines.begin(), lines.end(), warning)), c.warnings);
    if (c.failedCalls > 0) {
      EXPECT_THAT(lines,
                  Contains("packet channel cannot start (InitSlipgateUser returned -2); ending"));
    }
  }
}

using PacketHandlerDeathTest = PacketHandlerTest;

// The revalidation request makes a consumer call the connector's send hook, which throws on that
// consumer's thread. If the process survived, the statement would finish after its sleep and the
// expectation would fail.
TEST_F(PacketHandlerDeathTest, StandardExceptionInAConsumerEndsTheProcessWithStatusOne) {
  // The child runs from a fresh exec (safe with threads) and mirrors its log lines to stderr.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("QOR_LOG_STDERR", "1", 1);
  EXPECT_EXIT(
      {
        connector_->onSend = [] { throw std::runtime_error("boom"); };
        auto handler = makeHandler();
        handler->run();
        deliver(*handler, descriptor(1, 1, SLG_KIND_INPATH, 1, SLG_FLAG_REVALIDATE));
        std::this_thread::sleep_for(10s);
      },
      ::testing::ExitedWithCode(1), "packet consumer thread failed boom");
  // Keeps the setting from reaching tests that run later in the same process.
  unsetenv("QOR_LOG_STDERR");
}

}  // namespace
}  // namespace distdpi
