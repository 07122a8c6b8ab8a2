/*
 * Follows packets through the flow table. addPacket finds or creates the flow, then queues the
 * packet for a DPI worker or, for an offloaded flow, returns or frees it. classificationResult
 * applies a decision and may queue an entry for the update thread, while cleanup and endOfTraffic
 * settle flows that have gone quiet. The tests play the other threads: they take and finish DPI
 * entries, drain the data path queues or run GetDPIFlowData, and set state, busy and inFlight by
 * hand. Queues are emptied between steps because later checks count what is in them.
 */
#include "packet/flow_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/functional/hash.hpp>
#include <climits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dpi/app_tables.h"
#include "packet/classification_decision.h"
#include "packet/flow_ageing.h"
#include "packet_test_support.h"
#include "tarnfw/tarnfw.h"
#include "tarnfw/tarnfw_testing.h"

namespace distdpi {
namespace {

using dudi_test::LogCapture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using testing_support::bodies;
using testing_support::FakeConnector;
using testing_support::fakePacket;
using testing_support::kStartTime;
using testing_support::PacketPathTest;
using testing_support::ScopedDebugLogging;

TEST(FlowKeyHashTest, MatchesTheMixingArithmeticAndBoostHashCombine) {
  struct Case {
    FlowKey key;
    uint64_t hash;  // worked out by hand from the multiply / shift / xor steps
    int partition;
  };
  // clang-format off
  const Case cases[] = {
      {{0, 0}, 0xcb34c5ae03d8f098ull, 13690},
      {{1, 2}, 0x2ec71ff6f0486f3cull, 21807},
      {{0x0123456789abcdefull, 0xfedcba9876543210ull}, 0x536decd78fbd9161ull, 7719},
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(flowKeyHash(c.key), c.hash);
    EXPECT_EQ(FlowKeyHash{}(c.key), c.hash);
    EXPECT_EQ(FlowTable::partitionOf(flowKeyHash(c.key)), c.partition);
    // Two boost::hash_combine steps from seed 0, connection id first and filter hash second, must
    // give the same value. Swapping them would move flows to other partitions and queues.
    size_t seed = 0;
    boost::hash_combine(seed, c.key.connectionId);
    boost::hash_combine(seed, c.key.filterHash);
    EXPECT_EQ(seed, c.hash);
  }
  // Word order matters: the key is not symmetric.
  EXPECT_NE(flowKeyHash({1, 2}), flowKeyHash({2, 1}));
}

class FlowTableTest : public PacketPathTest {};

TEST_F(FlowTableTest, NewFlowGoesToTheDpiQueueOfItsHashAndSourceByte) {
  for (uint64_t conn = 1; conn <= 24; ++conn) {
    for (uint8_t source : {uint8_t{1}, uint8_t{2}, uint8_t{0}, uint8_t{7}}) {
      const FlowKey key{conn, 0xAB00u + source};
      // The source stays below 16, so each connection and source pair gets a packet pointer of its
      // own.
      SlgPacket* packet = fakePacket(conn * 16 + source);
      table_->addPacket(key, packet, source, SLG_KIND_INPATH_LAST, 0);
      DPIQueueEntry entry;
      int queue = -1;
      ASSERT_TRUE(takeDpiEntry(entry, &queue));
      // The hash modulo 3 picks a queue within a half, and the IDS source shifts it to queues 3 to
      // 5. For key {0, 0} the hash 0xcb34c5ae03d8f098 leaves 1, which means queue 1, or 4 from the
      // IDS source.
      const int expected =
          static_cast<int>(flowKeyHash(key) % 3) + (source == SLG_SOURCE_IDS ? 3 : 0);
      EXPECT_EQ(queue, expected) << conn << "/" << int{source};
      EXPECT_EQ(entry.flow->dpiQueue, expected);
      EXPECT_EQ(*entry.key, key);
      EXPECT_EQ(entry.packet, packet);
      EXPECT_EQ(entry.filterHash, key.filterHash);
      EXPECT_EQ(entry.source, source);
      EXPECT_EQ(entry.kind, SLG_KIND_INPATH_LAST);
      EXPECT_FALSE(entry.exit || entry.mark);
      EXPECT_EQ(entry.flow->inFlight.load(), 1);
      EXPECT_EQ(entry.flow->busy.load(), 1u);
      finish(entry);
    }
  }
  EXPECT_EQ(dpiBacklog(), 0u);
}

TEST_F(FlowTableTest, LaterPacketsOfAFlowFollowTheFirstAndAreCounted) {
  const FlowKey key{42, 7};
  table_->addPacket(key, fakePacket(1), 1, SLG_KIND_INPATH, 0);
  table_->addPacket(key, fakePacket(2), 1, SLG_KIND_INPATH, 0);
  DPIQueueEntry first, second;
  int q1 = -1, q2 = -1;
  ASSERT_TRUE(takeDpiEntry(first, &q1));
  ASSERT_TRUE(takeDpiEntry(second, &q2));
  // The flow keeps the queue chosen at its creation, so one worker sees its packets in order.
  EXPECT_EQ(q1, q2);
  EXPECT_EQ(first.flow, second.flow);
  EXPECT_EQ(first.packet, fakePacket(1));
  EXPECT_EQ(second.packet, fakePacket(2));
  EXPECT_EQ(second.packetNumber, 1u);
  // Taking an entry from the queue does not lower the count: both packets are out of the queue
  // here, but neither is finished.
  EXPECT_EQ(first.flow->inFlight.load(), 2);
  // Same connection, other filter: a flow of its own.
  table_->addPacket({42, 8}, fakePacket(3), 1, SLG_KIND_INPATH, 0);
  DPIQueueEntry third;
  ASSERT_TRUE(takeDpiEntry(third));
  EXPECT_NE(third.flow, first.flow);
  EXPECT_EQ(table_->flowCount(), 2u);
}

TEST_F(FlowTableTest, DataPathQueueIsTheSelectorTakenUnsignedModuloThree) {
  struct Case {
    int32_t selector;
    int queue;
  };
  // 4294967295 % 3 == 0 and 2147483648 % 3 == 2.
  const Case cases[] = {{-1, 0}, {0, 0}, {1, 1}, {2, 2}, {5, 2}, {INT32_MIN, 2}, {-2, 2}};
  uint64_t conn = 100;
  for (const Case& c : cases) {
    // The selector -2 reads as 4294967294, which leaves 2, where a signed remainder would give -2
    // and no valid queue.
    FlowRecord* flow = newFlow({++conn, 1}, SLG_SOURCE_DATAPATH, c.selector);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->dataPathQueue, c.queue) << c.selector;
    // A packet that must wait for the update thread goes into that queue.
    table_->forwardPacket(1, fakePacket(conn), conn, flow->dataPathQueue);
    std::vector<DataPathUpdateEntry> out = drainDataPath(c.queue);
    // Exactly one entry, because each pass empties the queue it filled and several selectors share
    // queue 2.
    ASSERT_EQ(out.size(), 1u) << c.selector;
    EXPECT_EQ(out[0].packet, fakePacket(conn));
  }
}

// A packet goes back from the thread that holds it unless an entry of its own flow waits for
// the update thread: then it queues behind that entry, in the flow's order, and goes back only
// once the entry is programmed. Other flows' packets pass meanwhile.
TEST_F(FlowTableTest, APacketWaitsOnlyBehindEntriesOfItsOwnFlow) {
  namespace fwt = tarnfw::testing;
  const char* const filter = "pending-filter";
  struct Case {
    const char* name;
    int attrClass;
    std::vector<int> path;  // of the result that brought the entry
    int action;
  };
  const Case cases[] = {
      {"a flow offloaded once its attributes are complete", 0, {1, 81, 216, 99}, kActionOffload},
      // The response's mappings were programmed by its worker; the connection's own attributes
      // are the entry: the response stays held until they are set.
      {"a DNS response whose transactions are pending",
       kAppClassDns,
       {1, 81, 216, 32},
       kActionProgram},
  };
  uint64_t conn = 30;
  for (const Case& c : cases) {
    fwt::reset();
    TarnFwHandle* firewall = nullptr;
    ASSERT_EQ(fwInitialize(&firewall), 0);
    connector_->filters[0x77] = filter;
    // Notes how many connections the firewall holds at the moment of each send, which is what
    // proves that programming came before the packet went back.
    std::vector<size_t> programmedAtSend;
    connector_->onSend = [&] { programmedAtSend.push_back(fwt::connections(filter).size()); };
    // The connector keeps the sends of both cases, so the indexes below count from here.
    const size_t sentBefore = connector_->sent().size();
    // The cases use bases 480 and 512, which keeps their packet pointers apart.
    const uint64_t base = conn * 16;

    const FlowKey waitingKey{++conn, 0x77};
    const FlowKey passingKey{++conn, 0x77};
    FlowRecord* waiting = newFlow(waitingKey, SLG_SOURCE_DATAPATH, 2);
    FlowRecord* passing = newFlow(passingKey, SLG_SOURCE_DATAPATH, 2);
    ASSERT_NE(waiting, nullptr);
    ASSERT_NE(passing, nullptr);
    // This flow has a known application but is not programmed yet, so its result queues an entry.
    // The other flow is past both steps and has nothing to wait for.
    waiting->state.store(AppDetected | Classified);
    waiting->attrClass.store(c.attrClass);
    waiting->appId = c.path.back();
    passing->state.store(Offloaded | Programmed);

    // The worker's result queues the flow's entry, and the packet that brought it follows.
    table_->classificationResult(*waiting, c.path);
    EXPECT_EQ(waiting->updatePending.load(), 1) << c.name;
    // The flow is passed along so that forwardPacket can see its pending entry and queue the
    // packet behind it.
    table_->forwardPacket(1, fakePacket(base + 1), 0x77, 2, waiting);
    // The other flow's packets go back at once, from its worker and from its consumer.
    table_->forwardPacket(1, fakePacket(base + 2), 0x77, 2, passing);
    table_->addPacket(passingKey, fakePacket(base + 3), SLG_SOURCE_DATAPATH, SLG_KIND_INPATH, 2);
    // The DNS flow is only programmed, not offloaded, so its next packet would go to a DPI worker
    // and not to this queue.
    if (c.attrClass != kAppClassDns) {
      // An offloaded flow's next packet, from its consumer: behind the first.
      table_->addPacket(waitingKey, fakePacket(base + 4), SLG_SOURCE_DATAPATH, SLG_KIND_INPATH, 2);
      // Three pending: the programming entry and the packets base + 1 and base + 4 behind it.
      EXPECT_EQ(waiting->updatePending.load(), 3) << c.name;
    }
    EXPECT_EQ(dpiBacklog(), 0u) << c.name;
    std::vector<FakeConnector::Sent> sent = connector_->sent();
    // Both sends belong to the other flow; the packets of the waiting flow are still held.
    ASSERT_EQ(sent.size(), sentBefore + 2) << c.name;
    EXPECT_EQ(sent[sentBefore].packet, fakePacket(base + 2)) << c.name;
    EXPECT_EQ(sent[sentBefore + 1].packet, fakePacket(base + 3)) << c.name;

    // The update thread's pass: the connection is set, then its packets go back in order.
    dataPath_->GetDPIFlowData(2);
    EXPECT_EQ(waiting->updatePending.load(), 0) << c.name;
    const std::optional<fwt::ConnectionState> programmed =
        fwt::connection(filter, waitingKey.connectionId);
    EXPECT_TRUE(programmed.has_value()) << c.name;
    sent = connector_->sent();
    std::vector<SlgPacket*> held;
    for (size_t i = sentBefore + 2; i < sent.size(); ++i) held.push_back(sent[i].packet);
    if (c.attrClass == kAppClassDns) {
      EXPECT_THAT(held, ElementsAre(fakePacket(base + 1))) << c.name;
      // The first two sends are the other flow's, made while no connection was set. The held
      // response went back with one set.
      EXPECT_THAT(programmedAtSend, ElementsAre(0u, 0u, 1u)) << c.name;
    } else {
      EXPECT_THAT(held, ElementsAre(fakePacket(base + 1), fakePacket(base + 4))) << c.name;
      EXPECT_THAT(programmedAtSend, ElementsAre(0u, 0u, 1u, 1u)) << c.name;
      // With nothing left waiting, the flow's packets go back from its consumer again...
      table_->addPacket(waitingKey, fakePacket(base + 5), SLG_SOURCE_DATAPATH, SLG_KIND_INPATH, 2);
      ASSERT_EQ(connector_->sent().size(), sent.size() + 1) << c.name;
      EXPECT_EQ(connector_->sent().back().packet, fakePacket(base + 5)) << c.name;
      // ... but never past one still with its DPI worker.
      waiting->inFlight.store(1);
      table_->addPacket(waitingKey, fakePacket(base + 6), SLG_SOURCE_DATAPATH, SLG_KIND_INPATH, 2);
      DPIQueueEntry entry;
      ASSERT_TRUE(takeDpiEntry(entry)) << c.name;
      EXPECT_EQ(entry.packet, fakePacket(base + 6)) << c.name;
      EXPECT_EQ(connector_->sent().size(), sent.size() + 1) << c.name;
      // The entry is not passed to finish, so the counts are put back by hand.
      waiting->inFlight.store(0);
      waiting->busy.store(0);
    }
    // The callback refers to locals of this loop pass and must be gone before they are.
    connector_->onSend = nullptr;
    fwExit(firewall);
  }
  CounterTable counters;
  dataPath_->getStats(counters);
  // Only the held packets and the two results passed through the update thread.
  EXPECT_EQ(counters["dp_update_queue[2]"], 5u);
  // The first case sends five packets, base + 1 to base + 5, and the second sends three. The
  // packet base + 6 went to a worker and is not counted.
  EXPECT_EQ(counters["dp_packets_out"], 8u);
  EXPECT_EQ(counters["dp_flows_programmed"], 2u);
}

// A DNS message whose flow has nothing ahead of it goes through the urgent lanes: its worker
// takes it before other flows' packets, and the update thread sets its connection and returns it
// before other flows' programming. Each flow's own order holds.
TEST_F(FlowTableTest, ADnsFlowGoesAheadOfOtherFlowsBulkInBothQueues) {
  namespace fwt = tarnfw::testing;
  // Binds this thread to lane 0 for DPI and lane 1 for the data path, since it acts as both
  // consumer and worker. The destructor restores -1 even when an ASSERT leaves the test early, so
  // later tests start unbound.
  struct LaneBinding {
    LaneBinding() {
      boundLane(LaneFamily::kDpi) = 0;
      boundLane(LaneFamily::kDataPath) = 1;
    }
    ~LaneBinding() {
      boundLane(LaneFamily::kDpi) = -1;
      boundLane(LaneFamily::kDataPath) = -1;
    }
  } asConsumerAndWorker;
  const char* const filter = "urgent-filter";
  fwt::reset();
  TarnFwHandle* firewall = nullptr;
  ASSERT_EQ(fwInitialize(&firewall), 0);
  connector_->filters[0x77] = filter;
  // Keys of DPI queue 0 from connection 700 on.
  uint64_t conn = 700;
  auto nextKey = [&conn] {
    // Skips ids until one hashes to queue 0, because the lanes can only be compared within one
    // queue. The id keeps growing, so each key is new.
    while (FlowTable::dpiQueueOf(flowKeyHash({++conn, 0x77}), SLG_SOURCE_DATAPATH, 6) != 0) {
    }
    return FlowKey{conn, 0x77};
  };
  auto popDpi = [this] {
    DPIQueueEntry entry;
    EXPECT_TRUE(engine_->queue(0).tryPop(entry));
    return entry;
  };

  const FlowKey dnsKey = nextKey();
  table_->addPacket(dnsKey, fakePacket(1), SLG_SOURCE_DATAPATH, SLG_KIND_INPATH, 2);
  // Entries added under a bound lane are published before the queue is read.
  FlowTable::publishDpi();
  DPIQueueEntry query = popDpi();
  ASSERT_EQ(query.packet, fakePacket(1));
  FlowRecord* dns = query.flow;
  // The class is set only after the first packet has been taken, as a worker would learn it.
  // Finishing that packet leaves the flow with nothing ahead of its next one.
  dns->attrClass.store(kAppClassDns);
  finish(query);

  std::vector<FlowKey> bulk;
  for (int i = 0; i < 3; ++i) {
    bulk.push_back(nextKey());
    // The same selector 2 as the DNS flow, so that both kinds compete for one data path queue as
    // well.
    table_->addPacket(bulk.back(), fakePacket(10 + i), SLG_SOURCE_DATAPATH, SLG_KIND_INPATH, 2);
  }
  table_->addPacket(dnsKey, fakePacket(2), SLG_SOURCE_DATAPATH, SLG_KIND_INPATH, 2);
  // With its message still at the worker, the flow's next one keeps to the ordinary lane.
  table_->addPacket(dnsKey, fakePacket(3), SLG_SOURCE_DATAPATH, SLG_KIND_INPATH, 2);
  FlowTable::publishDpi();
  std::vector<SlgPacket*> order;
  std::vector<DPIQueueEntry> taken;
  for (int i = 0; i < 5; ++i) {
    taken.push_back(popDpi());
    order.push_back(taken.back().packet);
  }
  // The packets were added as 10, 11, 12, 2, 3. Packet 2 overtakes the bulk, and packet 3 keeps
  // its place at the end.
  EXPECT_THAT(order, ElementsAre(fakePacket(2), fakePacket(10), fakePacket(11), fakePacket(12),
                                 fakePacket(3)));

  // The workers' results: the bulk flows' first, then the DNS flow's, with its response behind.
  std::vector<size_t> programmedAtSend;
  connector_->onSend = [&] { programmedAtSend.push_back(fwt::connections(filter).size()); };
  // Index 0 holds the DNS packet, which came out first; 1 to 3 are the bulk flows.
  for (int i = 1; i <= 3; ++i) {
    FlowRecord* flow = taken[static_cast<size_t>(i)].flow;
    flow->state.store(AppDetected | Classified);
    table_->classificationResult(*flow, {1, 81, 216, 99});
  }
  dns->state.store(AppDetected | Classified);
  dns->appId = 32;
  table_->classificationResult(*dns, {1, 81, 216, 32});
  table_->forwardPacket(1, fakePacket(2), 0x77, 2, dns);
  dataPath_->GetDPIFlowData(2);
  ASSERT_EQ(programmedAtSend.size(), 1u);
  // The one connection set at that moment is the DNS flow's own. In order of arrival the three
  // bulk flows would have come first and the count would be 4.
  EXPECT_EQ(programmedAtSend[0], 1u) << "the response went back before the bulk was programmed";
  EXPECT_EQ(connector_->sent().back().packet, fakePacket(2));
  // The same pass goes on to program the bulk flows, three besides the DNS flow.
  EXPECT_EQ(fwt::connections(filter).size(), 4u);
  // The entries were kept unfinished until now, so the workers' hold on the flows lasted through
  // the programming.
  for (const DPIQueueEntry& e : taken) finish(e);
  connector_->onSend = nullptr;
  fwExit(firewall);
}

TEST_F(FlowTableTest, PacketsOfAnOffloadedFlowSkipInspectionByKind) {
  struct Case {
    uint8_t kind;
    bool returned;
    uint32_t reason;  // when freed
  };
  // A copy is freed as a copy (reason 3): its original already went on.
  const Case cases[] = {{SLG_KIND_INPATH, true, 0},
                        {SLG_KIND_COPY, false, kReleaseCopy},
                        {SLG_KIND_INPATH_LAST, true, 0},
                        {7, false, kReleaseHandled},
                        {SLG_KIND_WAKE, false, kReleaseHandled}};
  const FlowKey key{9, 0x99};
  FlowRecord* flow = newFlow(key, SLG_SOURCE_IDS, 1);
  ASSERT_NE(flow, nullptr);
  flow->state.store(Offloaded | Programmed);
  // The pointers run from 501 on, one per row, so the checks on the last sent or freed packet
  // cannot match an earlier row.
  uintptr_t n = 500;
  for (const Case& c : cases) {
    SlgPacket* packet = fakePacket(++n);
    table_->addPacket(key, packet, SLG_SOURCE_IDS, c.kind, 1);
    EXPECT_EQ(dpiBacklog(), 0u);
    // An offloaded flow's packet is not handed to a worker, so neither count is raised.
    EXPECT_EQ(flow->busy.load(), 0u);
    EXPECT_EQ(flow->inFlight.load(), 0);
    // Nothing of the flow is on its way: the consumer hands the packet back itself.
    EXPECT_TRUE(drainDataPath(1).empty()) << int{c.kind};
    std::vector<testing_support::FakeConnector::Sent> sent = connector_->sent();
    std::vector<testing_support::FakeConnector::Freed> freed = connector_->freed();
    if (c.returned) {
      ASSERT_FALSE(sent.empty()) << int{c.kind};
      EXPECT_EQ(sent.back().packet, packet);
      EXPECT_EQ(sent.back().source, SLG_SOURCE_IDS);
      EXPECT_EQ(sent.back().filterHash, key.filterHash);
      EXPECT_EQ(sent.back().kind, uint32_t{kActionReturnPacket});
      EXPECT_EQ(sent.back().flag, 1u);
      // A packet must end in exactly one of the two lists, as both returning and freeing it would
      // give it up twice.
      EXPECT_TRUE(freed.empty() || freed.back().packet != packet);
    } else {
      EXPECT_TRUE(sent.empty() || sent.back().packet != packet) << int{c.kind};
      ASSERT_FALSE(freed.empty());
      EXPECT_EQ(freed.back().packet, packet);
      EXPECT_EQ(freed.back().reason, c.reason) << int{c.kind};
    }
  }
  // The five packets above are counted, but not the one newFlow used: for an inspected packet it
  // is classificationResult that raises this count.
  EXPECT_EQ(flow->packetCount.load(), 5u);
  CounterTable counters;
  dataPath_->getStats(counters);
  EXPECT_EQ(counters["dp_packets_out"], 2u) << "counted as the update thread counts them";
}

// An offloaded connection that stays active stays in the table: each of its packets counts as
// seen, and it ages out only 10 seconds after the last one.
TEST_F(FlowTableTest, PacketsOfAnOffloadedFlowKeepItAlive) {
  const FlowKey key{77, 0x77};
  FlowRecord* flow = newFlow(key);
  ASSERT_NE(flow, nullptr);
  flow->state.store(Offloaded | Programmed);
  // Steps of 5 seconds stay within the limit of 10. If packets did not renew lastSeen, the flow
  // would already be gone at 15 seconds.
  for (int second = 5; second <= 60; second += 5) {
    Clock::setForTesting(kStartTime + second);
    table_->addPacket(key, fakePacket(900 + second), 1, SLG_KIND_INPATH, 0);
    drainDataPath(0);
    table_->cleanup(0, false);
    ASSERT_TRUE(table_->hasFlow(key)) << "removed at " << second << " s";
  }
  EXPECT_EQ(flow->lastSeen.load(), kStartTime + 60);
  // Idle for exactly 10 seconds is still kept; removal needs more, which the next step reaches at
  // 11.
  Clock::setForTesting(kStartTime + 70);
  table_->cleanup(0, false);
  EXPECT_TRUE(table_->hasFlow(key));
  Clock::setForTesting(kStartTime + 71);
  table_->cleanup(0, false);
  EXPECT_FALSE(table_->hasFlow(key));
}

TEST_F(FlowTableTest, OffloadedDnsFlowIsClassifiedAfresh) {
  const FlowKey key{12, 0x53};
  FlowRecord* flow = newFlow(key);
  ASSERT_NE(flow, nullptr);
  flow->attrClass.store(kAppClassDns);
  flow->state.store(Offloaded | Programmed);
  Clock::advanceForTesting(5);
  table_->addPacket(key, fakePacket(77), 1, SLG_KIND_INPATH, 0);
  DPIQueueEntry entry;
  ASSERT_TRUE(takeDpiEntry(entry));
  EXPECT_EQ(entry.flow, flow);
  EXPECT_EQ(entry.packet, fakePacket(77));
  // The Offloaded and Programmed bits are both cleared, so the worker judges the new message from
  // the start, and the packet does not go straight back.
  EXPECT_EQ(flow->state.load(), 0u);
  EXPECT_EQ(flow->lastSeen.load(), kStartTime + 5);
  EXPECT_TRUE(drainDataPath(0).empty());
}

TEST_F(FlowTableTest, AgeingBoundaries) {
  struct Case {
    const char* name;
    // A flow without state goes after more than 30 idle seconds and an offloaded one after more
    // than 10. Final and Programmed without Offloaded falls under neither limit and stays even
    // after an hour.
    uint32_t state;
    time_t idle;
    bool busy;
    bool inFlight;
    bool kept;
  };
  // clang-format off
  const Case cases[] = {
      {"unclassified at 30 s", 0, 30, false, false, true},
      {"unclassified at 31 s", 0, 31, false, false, false},
      {"offloaded at 10 s", Offloaded, 10, false, false, true},
      {"offloaded at 11 s", Offloaded | Programmed, 11, false, false, false},
      {"busy at 31 s", 0, 31, true, false, true},
      {"in flight at 31 s", 0, 31, false, true, true},
      {"busy offloaded at 60 s", Offloaded, 60, true, false, true},
      {"final and programmed only", Final | Programmed, 3600, false, false, true},
  };
  // clang-format on
  uint64_t conn = 1000;
  for (const Case& c : cases) {
    Clock::setForTesting(kStartTime);
    // A new id for each row, because kept flows may still be in the table.
    const FlowKey key{++conn, 5};
    FlowRecord* flow = newFlow(key);
    ASSERT_NE(flow, nullptr);
    flow->state.store(c.state);
    if (c.busy) flow->busy.store(1);
    if (c.inFlight) flow->inFlight.store(1);
    Clock::setForTesting(kStartTime + c.idle);
    // Asks the rule alone first, then expects the cleanup pass to reach the same answer from the
    // flow's own fields.
    EXPECT_EQ(ageFlow(c.state, c.idle, kStartTime, !c.busy && !c.inFlight).remove, !c.kept)
        << c.name;
    table_->cleanup(0, false);
    EXPECT_EQ(table_->hasFlow(key), c.kept) << c.name;
    if (c.kept) {
      // These were set by hand, so no finish will clear them, and they would pin the flow in later
      // passes.
      flow->busy.store(0);
      flow->inFlight.store(0);
    }
  }
}

TEST_F(FlowTableTest, IdleDetectedFlowsAreOffloadedFirstAndRemovedLater) {
  struct Case {
    uint32_t state;
    int attrClass;
    // Expected growth of the time-out counters. The HTTP row that is Classified but not
    // AppDetected adds nothing, and neither does the TLS row.
    uint64_t http;
    uint64_t ftp;
  };
  // clang-format off
  const Case cases[] = {
      {AppDetected, kAppClassHttp, 1, 0},
      {AppDetected | Classified, kAppClassFtp, 0, 1},
      {Classified, kAppClassHttp, 0, 0},
      {AppDetected, kAppClassTls, 0, 0},
  };
  // clang-format on
  uint64_t conn = 2000;
  for (const Case& c : cases) {
    Clock::setForTesting(kStartTime);
    const FlowKey key{++conn, 6};
    FlowRecord* flow = newFlow(key);
    ASSERT_NE(flow, nullptr);
    flow->state.store(c.state);
    flow->attrClass.store(c.attrClass);
    // The counters run on across the rows, so each row compares the difference.
    CounterTable before;
    table_->getStats(before);

    Clock::setForTesting(kStartTime + 30);
    table_->cleanup(0, false);
    // At 30 seconds nothing changes yet; the limit is passed at 31.
    EXPECT_EQ(flow->state.load(), c.state);

    Clock::setForTesting(kStartTime + 31);
    table_->cleanup(0, false);
    // The pass that offloads a flow does not also remove it.
    ASSERT_TRUE(table_->hasFlow(key));
    EXPECT_EQ(flow->state.load(), c.state | Offloaded);
    CounterTable after;
    table_->getStats(after);
    EXPECT_EQ(after["flows_http_time_out"] - before["flows_http_time_out"], c.http);
    EXPECT_EQ(after["flows_ftp_time_out"] - before["flows_ftp_time_out"], c.ftp);

    // This is 11 seconds after the flow was offloaded, beyond the limit of 10 for offloaded flows.
    Clock::setForTesting(kStartTime + 42);
    table_->cleanup(0, false);
    EXPECT_FALSE(table_->hasFlow(key));
  }
}

TEST_F(FlowTableTest, AQuietFlowWhoseApplicationIsKnownIsProgrammedWithWhatIsKnown) {
  struct Case {
    const char* name;
    uint32_t state;
    int attrClass;
    std::vector<int> path;  // of the flow's latest result
    std::map<uint32_t, std::string> strs;
    bool programmed;
    // What the queued entry should carry. It equals the attributes the flow had, except that FTP
    // without a command class gets key 6 filled in as UNKNOWN.
    std::map<uint32_t, std::string> programmedStrs;
  };
  const std::vector<int> https = {1, 81, 205, 68, 199};
  const Case cases[] = {
      {"TLS after its ClientHello",
       AppDetected | Classified,
       kAppClassTls,
       https,
       {{9, "tls.alpha.test"}},
       true,
       {{9, "tls.alpha.test"}}},
      {"FTP before any transfer",
       AppDetected | Classified,
       kAppClassFtp,
       {1, 81, 205, 45},
       {},
       true,
       {{6, "UNKNOWN"}}},
      {"HTTP whose request line gave no method",
       AppDetected | Classified,
       kAppClassHttp,
       {1, 81, 205, 67},
       {{10, "www.alpha.test"}},
       true,
       {{10, "www.alpha.test"}}},
      {"SMB picked up after its negotiate",
       AppDetected | Classified,
       kAppClassSmb,
       {1, 81, 205, 185},
       {},
       true,
       {}},
      {"programmed already",
       AppDetected | Classified | Programmed,
       kAppClassTls,
       https,
       {},
       false,
       {}},
      {"no application known", Classified, kAppClassTls, {1, 81, 205}, {}, false, {}},
  };
  uint64_t conn = 4000;
  for (const Case& c : cases) {
    Clock::setForTesting(kStartTime);
    FlowRecord* flow = newFlow({++conn, 6});
    ASSERT_NE(flow, nullptr);
    // Programmed is left out here and added after the result, so that the result still notes the
    // applications as it would for a new flow.
    flow->state.store(c.state & ~Programmed);
    flow->attrClass.store(c.attrClass);
    flow->strAttributes = c.strs;
    // The worker's result: nothing decided, the applications noted.
    table_->classificationResult(*flow, c.path);
    flow->state.fetch_or(c.state & Programmed);
    // Drops whatever the result queued, so that the next drain shows the work of the cleanup pass
    // alone.
    drainDataPath(0);

    Clock::setForTesting(kStartTime + 31);
    table_->cleanup(0, false);
    std::vector<DataPathUpdateEntry> out = drainDataPath(0);
    // The quiet flow is offloaded in each row, including those where nothing is programmed.
    EXPECT_TRUE(flow->state.load() & Offloaded) << c.name;
    if (!c.programmed) {
      EXPECT_TRUE(out.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].action, kActionOffload) << c.name;
    // The path entries before kFirstAppEntry are not applications: {1, 81, 205, 68, 199} is
    // programmed as 68 and 199.
    EXPECT_EQ(out[0].appIds, std::vector<int64_t>(c.path.begin() + kFirstAppEntry, c.path.end()))
        << c.name;
    EXPECT_EQ(out[0].strAttributes, c.programmedStrs) << c.name;
  }
}

TEST_F(FlowTableTest, TheEndOfTheTrafficProgramsWhatIsKnownOfEveryRecognisedFlow) {
  const std::vector<int> https = {1, 81, 205, 68, 199};
  FlowRecord* waiting = newFlow({5001, 6});  // a ClientHello, then the capture ended
  waiting->state.store(AppDetected | Classified);
  waiting->attrClass.store(kAppClassTls);
  waiting->strAttributes[TARNFW_KEY_TLS_SERVER_NAME] = "tls.alpha.test";
  // With one TLS attribute of the two it needs, the flow stays undecided, but the result notes its
  // applications for a later programming.
  table_->classificationResult(*waiting, https);
  FlowRecord* programmed = newFlow({5002, 6});
  programmed->state.store(AppDetected | Classified | Programmed);
  FlowRecord* unknown = newFlow({5003, 6});  // never named
  FlowRecord* held = newFlow({5004, 6});     // a worker still has one of its packets
  held->state.store(AppDetected | Classified);
  held->attrClass.store(kAppClassTls);
  table_->classificationResult(*held, https);
  // Plays the worker that still holds a packet; endOfTraffic must then leave the flow alone.
  held->busy.store(1);
  drainDataPath(0);

  // No update thread takes the data path queues here: nothing is waited for.
  EXPECT_EQ(table_->endOfTraffic(std::chrono::milliseconds(10)), 1);
  std::vector<DataPathUpdateEntry> out = drainDataPath(0);
  ASSERT_EQ(out.size(), 1u);  // the programming
  EXPECT_EQ(out[0].connectionId, 5001u);
  EXPECT_EQ(out[0].appIds, (std::vector<int64_t>{68, 199}));
  EXPECT_EQ(out[0].strAttributes.at(TARNFW_KEY_TLS_SERVER_NAME), "tls.alpha.test");
  EXPECT_TRUE(waiting->state.load() & Offloaded);
  // Unlike the cleanup pass, the end of the traffic does not add Offloaded to a flow that is
  // already programmed.
  EXPECT_EQ(programmed->state.load(), uint32_t{AppDetected | Classified | Programmed});
  EXPECT_EQ(unknown->state.load(), 0u);
  EXPECT_FALSE(held->state.load() & Offloaded);
  // Once the worker let it go, it is programmed too; then there is nothing more to do.
  held->busy.store(0);
  EXPECT_EQ(table_->endOfTraffic(std::chrono::milliseconds(10)), 1);
  EXPECT_TRUE(held->state.load() & Offloaded);
  // Both flows are Offloaded by now, so a repeated call finds no work and returns 0.
  EXPECT_EQ(table_->endOfTraffic(std::chrono::milliseconds(10)), 0);
}

TEST_F(FlowTableTest, BusyDetectedFlowIsNotTimedOut) {
  FlowRecord* flow = newFlow({3000, 1});
  ASSERT_NE(flow, nullptr);
  flow->state.store(AppDetected);
  flow->busy.store(1);
  // Far beyond the 30 seconds after which a detected flow would be offloaded, so it is busy alone
  // that holds it back.
  Clock::advanceForTesting(100);
  table_->cleanup(0, false);
  EXPECT_EQ(flow->state.load(), uint32_t{AppDetected});
  flow->busy.store(0);
}

TEST_F(FlowTableTest, CleanupPassFiguresAndSummaryEvery64Passes) {
  ScopedDebugLogging debug;
  LogCapture sink;
  newFlow({1, 1});
  newFlow({2, 1});
  FlowRecord* old = newFlow({3, 1});
  ASSERT_NE(old, nullptr);
  // Offloaded and then idle for 11 seconds, so the first of the 63 silent passes removes this
  // flow.
  old->state.store(Offloaded);
  Clock::advanceForTesting(11);
  for (int pass = 1; pass < 64; ++pass) table_->cleanup(0, false);
  EXPECT_THAT(bodies(sink), Not(Contains(::testing::HasSubstr("Flow_cleanup"))));
  table_->cleanup(0, false);
  // The summary gives the figures of the 64th pass and not a total: the flow removed earlier is
  // not in its removed count.
  EXPECT_THAT(bodies(sink), ElementsAre("Flow_cleanup : Flows 2  removed 0 "));

  CounterTable counters;
  table_->getStats(counters);
  // Each flow is accounted for with 304 bytes, so two make 608.
  EXPECT_EQ(counters["flows_table_size"], 2u * 304u);
  EXPECT_EQ(counters["flows_expired_last"], 0u);
  Clock::advanceForTesting(31);
  table_->cleanup(0, false);
  table_->getStats(counters);
  // The size still shows two flows although this pass removed both: it describes the table as the
  // pass found it, while flowCount below is already 0.
  EXPECT_EQ(counters["flows_table_size"], 2u * 304u);
  EXPECT_EQ(counters["flows_expired_last"], 2u);
  EXPECT_EQ(table_->flowCount(), 0u);
}

TEST_F(FlowTableTest, CleanupFromAPartitionOnSkipsTheOnesBefore) {
  const FlowKey key{0, 0};  // partition 13690
  ASSERT_NE(newFlow(key), nullptr);
  Clock::advanceForTesting(31);
  // The flow is old enough to go, but the pass begins one partition after its own.
  table_->cleanup(13691, false);
  EXPECT_TRUE(table_->hasFlow(key));
  table_->cleanup(13690, false);
  EXPECT_FALSE(table_->hasFlow(key));
}

TEST_F(FlowTableTest, StopEmptiesTheTableButKeepsFlowsAWorkerStillHolds) {
  ASSERT_NE(newFlow({1, 1}), nullptr);
  // This packet is not taken before the stop, so its flow is still held on behalf of a worker.
  table_->addPacket({2, 1}, fakePacket(2), 1, SLG_KIND_INPATH, 0);
  table_->stop();
  EXPECT_EQ(table_->flowCount(), 1u);
  DPIQueueEntry entry;
  // The packet comes out ahead of the exit entry, so a worker finishes its work before it is told
  // to leave.
  ASSERT_TRUE(engine_->queue(FlowTable::dpiQueueOf(flowKeyHash({2, 1}), 1, 6)).tryPop(entry));
  // The worker can still finish its packet on a valid record.
  EXPECT_EQ(entry.flow->connectionId, 2u);
  finish(entry);
  for (int q = 0; q < testing_support::kDpiQueues; ++q) {
    DPIQueueEntry last;
    // Exactly one exit entry per queue, with nothing left behind it.
    ASSERT_TRUE(engine_->queue(q).tryPop(last));
    EXPECT_TRUE(last.exit);
    EXPECT_FALSE(engine_->queue(q).tryPop(last));
  }
  for (int q = 0; q < 3; ++q) {
    std::vector<DataPathUpdateEntry> out = drainDataPath(q);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].exit);
  }
}

TEST_F(FlowTableTest, ProbeMarksEveryQueueAndTheCleanupPassSetsItsFlag) {
  StatusTable statuses;
  table_->cleanup(0, false);
  // The probe clears the flag that the pass before it had set, so the status stays BUSY/ABORTED
  // until another pass runs.
  table_->probeThreads();
  table_->getThreadStatus(statuses);
  EXPECT_EQ(statuses["flow_table_cleanup_thread_status"], "BUSY/ABORTED");
  table_->cleanup(0, false);
  table_->getThreadStatus(statuses);
  EXPECT_EQ(statuses["flow_table_cleanup_thread_status"], "RUNNING");
  // Reading the status also clears the flag: a second read without a pass in between no longer
  // says RUNNING.
  table_->getThreadStatus(statuses);
  EXPECT_EQ(statuses["flow_table_cleanup_thread_status"], "BUSY/ABORTED");
  for (int q = 0; q < 3; ++q) {
    std::vector<DataPathUpdateEntry> out = drainDataPath(q);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].mark);
  }
  // A queue whose worker died still gets its mark, so that its status shows the failure.
  table_->dropDpiQueue(2);
  table_->probeThreads();
  for (int q = 0; q < testing_support::kDpiQueues; ++q) {
    DPIQueueEntry e;
    // Two marks wait in each queue, one from each probe, since the DPI queues were not read in
    // between.
    ASSERT_TRUE(engine_->queue(q).tryPop(e));
    EXPECT_TRUE(e.mark);
    ASSERT_TRUE(engine_->queue(q).tryPop(e)) << q;
    EXPECT_TRUE(e.mark);
    EXPECT_FALSE(engine_->queue(q).tryPop(e)) << q;
  }
}

TEST_F(FlowTableTest, NewFlowsStepOverADeadQueueWithinTheirHalf) {
  table_->dropDpiQueue(1);
  table_->dropDpiQueue(1);  // reported twice, counted once
  EXPECT_EQ(table_->dpiQueueCount(), 5);
  int movedOff = 0;
  for (uint64_t conn = 1; conn < 40; ++conn) {
    for (uint8_t source : {uint8_t{1}, uint8_t{2}}) {
      // The source is part of the filter hash, so the two sources of a connection make two
      // separate flows.
      const FlowKey key{conn, 0x5000u + source};
      FlowRecord* flow = newFlow(key, source);
      ASSERT_NE(flow, nullptr);
      // The queue the plain rule gives for all six queues, before any dead one is stepped over. A
      // flow from the IDS source cannot get 1, as its half is 3 to 5.
      const int rule = FlowTable::dpiQueueOf(flowKeyHash(key), source, 6);
      if (rule == 1) {
        EXPECT_EQ(flow->dpiQueue, 2) << "the next live queue of the same half";
        ++movedOff;
      } else {
        EXPECT_EQ(flow->dpiQueue, rule) << "flows of live queues keep their queue";
      }
    }
  }
  EXPECT_GT(movedOff, 0);
  // With a whole half dead, its flows go to any live queue rather than to a dead worker.
  table_->dropDpiQueue(0);
  table_->dropDpiQueue(2);
  for (uint64_t conn = 100; conn < 110; ++conn) {
    FlowRecord* flow = newFlow({conn, 0x6000u}, 1);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(flow->dpiQueue, 3);
  }
}

TEST_F(FlowTableTest, ForwardPacketQueuesAReturnedPacket) {
  // No flow is given, so the packet cannot be matched to a pending entry and goes to the update
  // thread's queue.
  table_->forwardPacket(2, fakePacket(8), 0x77, 2);
  std::vector<DataPathUpdateEntry> out = drainDataPath(2);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].source, 2);
  EXPECT_EQ(out[0].filterHash, 0x77u);
  EXPECT_EQ(out[0].packet, fakePacket(8));
  EXPECT_EQ(out[0].action, kActionReturnPacket);
  EXPECT_FALSE(out[0].exit || out[0].mark);
  // An index outside the three queues cannot be served: released, not lost.
  table_->forwardPacket(1, fakePacket(9), 0x77, 3);
  ASSERT_EQ(connector_->freed().size(), 1u);
  EXPECT_EQ(connector_->freed()[0].packet, fakePacket(9));
  EXPECT_EQ(connector_->freed()[0].reason, 0u);
}

class ClassificationResultTest : public PacketPathTest {
 protected:
  using Rule = ClassificationRule;
  // Puts a new flow into the state a worker would have left, without running one. Ids count up so
  // that rows do not share a flow, and the filter 0xF0 is the 240 seen in the expected log lines.
  FlowRecord* classifiedFlow(uint32_t state, int attrClass, int appId) {
    FlowRecord* flow = newFlow({++conn_, 0xF0});
    // An ASSERT cannot be used in a function that returns a value; the exception ends the test as
    // a failure instead.
    if (flow == nullptr) throw std::runtime_error("the flow table gave no DPI entry");
    flow->state.store(state);
    flow->attrClass.store(attrClass);
    flow->appId = appId;
    return flow;
  }
  uint64_t conn_ = 0;
};

TEST_F(ClassificationResultTest, DecisionsForNonDnsFlows) {
  const std::vector<int> tls = {1, 81, 205, 199};
  struct Case {
    const char* name;
    uint32_t state;
    int attrClass;
    int appId;
    size_t strAttrs;
    size_t intAttrs;
    bool force;
    std::vector<int> path;
    // -1 says that inspection of the flow is over, 0 that further packets are still to be
    // inspected.
    int result;
    int action;  // 0: nothing queued
    // An ordinary offload adds the Offloaded bit to the state. Monitored and forced flows are set
    // to Offloaded alone, even where nothing is queued, so their earlier bits are lost.
    uint32_t stateAfter;
    // The applications of the path from its fourth entry on. A path of three entries has none, and
    // -1 is programmed in their place.
    std::vector<int64_t> appIds;
    Rule rule;
  };
  // clang-format off
  const Case cases[] = {
      {"no state yet", 0, 2, 199, 2, 0, false, tls, 0, 0, 0, {}, Rule::kNotClassified},
      {"tls one attribute", Classified, 2, 199, 0, 1, false, tls, 0, 0, Classified, {},
       Rule::kAttributesIncomplete},
      {"tls two attributes", Classified, 2, 199, 0, 2, false, tls, -1, 2, Classified | Offloaded,
       {199}, Rule::kAttributesDone},
      {"http one", AppDetected, 1, 67, 1, 0, false, {1, 81, 205, 67}, -1, 2,
       AppDetected | Offloaded, {67}, Rule::kAttributesDone},
      {"http none", AppDetected, 1, 67, 0, 0, false, {1, 81, 205, 67}, 0, 0, AppDetected, {},
       Rule::kAttributesIncomplete},
      {"ftp two", Final, 4, 45, 1, 1, false, {1, 81, 205, 45}, 0, 0, Final, {},
       Rule::kAttributesIncomplete},
      {"smb one", Classified, 7, 5330, 0, 1, false, {1, 81, 205, 185, 5330}, -1, 2,
       Classified | Offloaded, {185, 5330}, Rule::kAttributesDone},
      {"no class, short path", Classified, 0, 216, 0, 0, false, {1, 81, 216}, 0, 0, Classified,
       {}, Rule::kShortPath},
      {"no class", Classified | Final, 0, 99, 0, 0, false, {1, 81, 216, 99}, -1, 2,
       Classified | Final | Offloaded, {99}, Rule::kAttributesDone},
      {"offloaded, three entries", Offloaded, 0, 216, 0, 0, false, {1, 81, 216}, -1, 2, Offloaded,
       {-1}, Rule::kAlreadyOffloaded},
      {"monitored app", AppDetected | Classified, 0, 37, 0, 0, false, {1, 81, 205, 37}, -1, 2,
       Offloaded, {37}, Rule::kAttributesDone},
      {"monitored app incomplete", Classified, 2, 176, 0, 1, false, {1, 81, 205, 176}, 0, 0,
       Offloaded, {}, Rule::kAttributesIncomplete},
      {"force classified", Classified, 2, 199, 0, 2, true, tls, 0, 0, Offloaded, {},
       Rule::kForced},
      // The connection ended with its application known: programmed with what is known.
      {"ended after a ClientHello", AppDetected | Classified, 2, 199, 0, 0, true, tls, -1, 2,
       Offloaded, {199}, Rule::kEndedWithApplication},
      {"ended after one TLS attribute", AppDetected | Classified, 2, 199, 0, 1, true, tls, -1, 2,
       Offloaded, {199}, Rule::kEndedWithApplication},
      {"ended, programmed before", AppDetected | Classified | Programmed, 2, 199, 0, 0, true, tls,
       0, 0, Offloaded, {}, Rule::kForced},
  };
  // clang-format on
  for (const Case& c : cases) {
    FlowRecord* flow = classifiedFlow(c.state, c.attrClass, c.appId);
    // String keys start at 4, so the FTP row does not hold key 6, under which its command class
    // goes.
    for (size_t i = 0; i < c.strAttrs; ++i) flow->strAttributes[4 + i] = "GET";
    for (size_t i = 0; i < c.intAttrs; ++i) flow->intAttributes[1 + i] = 771;
    flow->forceClassify.store(c.force ? 1 : 0);
    const uint32_t packets = flow->packetCount.load();

    // The rule alone, on the facts the flow shows, then the table applying it.
    const ClassificationDecision d =
        decideClassification(classificationFactsOf(*flow, c.path.size()));
    EXPECT_EQ(d.rule, c.rule) << c.name;
    EXPECT_EQ(d.action,
              c.action == 0 ? ClassificationAction::kNothing : ClassificationAction::kOffload)
        << c.name;
    EXPECT_EQ(d.inspectionDone, c.result == -1) << c.name;
    // Forcing takes precedence over monitoring, and so does a flow that was offloaded before.
    EXPECT_EQ(d.monitored, isMonitoredApp(c.appId) && !c.force && c.state != Offloaded) << c.name;
    EXPECT_FALSE(d.alreadyProgrammed) << c.name;

    EXPECT_EQ(table_->classificationResult(*flow, c.path), c.result) << c.name;
    EXPECT_EQ(flow->state.load(), c.stateAfter) << c.name;
    EXPECT_EQ(flow->packetCount.load(), packets + 1) << c.name;
    std::vector<DataPathUpdateEntry> out = drainDataPath(0);
    if (c.action == 0) {
      EXPECT_TRUE(out.empty()) << c.name;
      // When nothing is queued the attributes stay with the flow, so that a later result can add
      // to them.
      EXPECT_EQ(flow->strAttributes.size(), c.strAttrs) << c.name;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].action, c.action) << c.name;
    EXPECT_EQ(out[0].connectionId, flow->connectionId);
    EXPECT_EQ(out[0].filterHash, flow->filterHash);
    EXPECT_EQ(out[0].packet, nullptr);
    EXPECT_EQ(out[0].source, 0);
    EXPECT_EQ(out[0].appIds, c.appIds) << c.name;
    EXPECT_EQ(out[0].strAttributes.size(), c.strAttrs) << c.name;
    EXPECT_EQ(out[0].intAttributes.size(), c.intAttrs) << c.name;
    // The last application of the list is remembered as the programmed one: 5330 for the list 185,
    // 5330.
    EXPECT_EQ(flow->programmedApp, static_cast<int32_t>(c.appIds.back())) << c.name;
    // The applications and attributes have moved into the entry, so the next one does not repeat
    // them.
    EXPECT_TRUE(flow->appsToProgram.empty());
    EXPECT_TRUE(flow->strAttributes.empty());
    EXPECT_TRUE(flow->intAttributes.empty());
  }
  CounterTable counters;
  table_->getStats(counters);
  // Only the row that programs -1 counts here; the other short path queued nothing.
  EXPECT_EQ(counters["flows_classified_without_l7"], 1u);
}

TEST_F(ClassificationResultTest, DecisionsForDnsFlows) {
  const std::vector<int> dnsPath = {1, 81, 216, 32};
  struct Case {
    const char* name;
    uint32_t state;
    // These three flags decide the outcome. With allProgrammed set the flow is offloaded.
    // Otherwise, pendingNoted without someProgrammed means waiting with nothing queued. In the
    // remaining cases the flow is programmed once, unless Programmed is already set.
    bool allProgrammed;
    bool someProgrammed;
    bool pendingNoted;
    int action;
    uint32_t stateAfter;
    Rule rule;
  };
  // clang-format off
  const Case cases[] = {
      {"all programmed", Classified, true, true, true, 2, Classified | Offloaded,
       Rule::kDnsAllProgrammed},
      {"pending, nothing programmed", Classified, false, false, true, 0, Classified,
       Rule::kDnsPending},
      {"first result", Classified, false, false, false, 3, Classified | Programmed,
       Rule::kDnsStillPending},
      {"some programmed", Classified, false, true, true, 3, Classified | Programmed,
       Rule::kDnsStillPending},
      {"already programmed", Classified | Programmed, false, false, false, 0,
       Classified | Programmed, Rule::kDnsStillPending},
  };
  // clang-format on
  for (const Case& c : cases) {
    FlowRecord* flow = classifiedFlow(c.state, kAppClassDns, 32);
    flow->dns.allProgrammed = c.allProgrammed;
    flow->dns.someProgrammed = c.someProgrammed;
    flow->dns.pendingNoted = c.pendingNoted;
    flow->intAttributes[17] = 1;

    const ClassificationDecision d =
        decideClassification(classificationFactsOf(*flow, dnsPath.size()));
    EXPECT_EQ(d.rule, c.rule) << c.name;
    const ClassificationAction action = c.action == 2   ? ClassificationAction::kOffload
                                        : c.action == 3 ? ClassificationAction::kProgram
                                                        : ClassificationAction::kNothing;
    EXPECT_EQ(d.action, action) << c.name;
    EXPECT_EQ(d.alreadyProgrammed, (c.state & Programmed) != 0) << c.name;
    // The decision only asks for the note; the table sets pendingNoted, and that is why the next
    // result without a programmed answer waits quietly.
    EXPECT_EQ(d.notePending, d.rule == Rule::kDnsStillPending) << c.name;
    EXPECT_FALSE(d.inspectionDone) << c.name;

    // DNS flows stay under inspection whatever is decided.
    EXPECT_EQ(table_->classificationResult(*flow, dnsPath), 0) << c.name;
    EXPECT_EQ(flow->state.load(), c.stateAfter) << c.name;
    EXPECT_TRUE(flow->dns.pendingNoted || c.action == 0) << c.name;
    std::vector<DataPathUpdateEntry> out = drainDataPath(0);
    if (c.action == 0) {
      EXPECT_TRUE(out.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].action, c.action) << c.name;
    EXPECT_EQ(out[0].appIds, std::vector<int64_t>{32}) << c.name;
    EXPECT_EQ(out[0].intAttributes.size(), 1u) << c.name;
  }
}

TEST_F(ClassificationResultTest, DebugLinesOfAnOffload) {
  FlowRecord* flow = classifiedFlow(Classified, kAppClassTls, 199);
  flow->intAttributes[1] = 771;
  flow->intAttributes[2] = 4865;
  // Turned on after the flow exists, so the line about its creation is not among those expected.
  ScopedDebugLogging debug;
  LogCapture sink;
  EXPECT_EQ(table_->classificationResult(*flow, {1, 81, 205, 199}), -1);
  const std::string conn = std::to_string(flow->connectionId);
  EXPECT_THAT(bodies(sink),
              ElementsAre("l7dpi: class_state 2, app_id 199, total apps 4, packet # [1], filter "
                          "hash [240]",
                          "l7dpi: flow 240 attrs done pkt 1 app 2",
                          "l7dpi: flow [" + conn + "] offloading : classified app  199",
                          "L7APPID:  setting DPI app : 199", "L7APPID:  setting intattr 1 : 771 ",
                          "L7APPID:  setting intattr 2 : 4865 "));

  FlowRecord* bare = classifiedFlow(Offloaded, 0, 216);
  // The second flow was created with debug logging on; this discards the lines from that.
  sink.drain();
  table_->classificationResult(*bare, {1, 81, 216});
  const std::string bareConn = std::to_string(bare->connectionId);
  EXPECT_THAT(bodies(sink), ElementsAre("l7dpi: classified and offloaded  240",
                                        "l7dpi:  set action : no apps without L7 1 " + bareConn,
                                        "L7APPID:  setting DPI app : -1"));
}

TEST_F(ClassificationResultTest, DebugLinesOfDnsDecisions) {
  FlowRecord* flow = classifiedFlow(Classified, kAppClassDns, 32);
  flow->strAttributes[4] = "x";
  ScopedDebugLogging debug;
  LogCapture sink;
  const std::vector<int> path = {1, 81, 216, 32};
  const std::string conn = std::to_string(flow->connectionId);
  std::vector<std::string> decisions;
  // The sink holds only a few datagrams: read it after every call.
  auto classify = [&] {
    table_->classificationResult(*flow, path);
    for (const std::string& l : bodies(sink)) {
      // Leaves out the line that each result logs, so that only the decisions remain to compare.
      if (l.find("class_state") == std::string::npos) decisions.push_back(l);
    }
  };
  classify();  // program
  classify();  // pending
  flow->dns.someProgrammed = true;
  classify();  // already programmed
  flow->dns.allProgrammed = true;
  classify();  // offload
  // The first call programs and notes the pending answers, so the second, with the same flags
  // otherwise, only reports waiting. The third finds the flow programmed already, and the fourth
  // offloads it. The string attribute appears once because the first entry took it along.
  EXPECT_THAT(decisions,
              ElementsAre("l7dpi: dns responses still pending for 240",
                          "l7dpi: flow [" + conn + "] programming : classified app  32",
                          "L7APPID:  setting DPI app : 32", "L7APPID:  setting  strattr 4 : x ",
                          "l7dpi: dns responses pending for 240",
                          "l7dpi: dns responses still pending for 240",
                          "L7DPILIB: flow [" + conn + "] already programmed app now 0",
                          "l7dpi: dns all responses recvd count 0",
                          "l7dpi: flow [" + conn + "] offloading : classified app  32",
                          "L7APPID:  setting DPI app : 32"));
}

TEST_F(ClassificationResultTest, AnFtpSessionEndingBeforeACommandThatDoesSomethingIsUnknown) {
  FlowRecord* flow = classifiedFlow(AppDetected | Classified, kAppClassFtp, 45);
  // Plays the end of the connection, which ends the wait for a command class.
  flow->forceClassify.store(1);
  EXPECT_EQ(table_->classificationResult(*flow, {1, 81, 205, 45}), -1);
  std::vector<DataPathUpdateEntry> out = drainDataPath(0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].appIds, std::vector<int64_t>{45});
  EXPECT_EQ(out[0].strAttributes, (std::map<uint32_t, std::string>{{6, "UNKNOWN"}}));
  // A session that named its class keeps it.
  FlowRecord* decided = classifiedFlow(AppDetected | Classified, kAppClassFtp, 45);
  // With a value already under key 6, UNKNOWN must not replace it.
  decided->strAttributes[6] = "GET";
  decided->strAttributes[9] = "ignored.example";  // not an attribute FTP waits for
  decided->forceClassify.store(1);
  table_->classificationResult(*decided, {1, 81, 205, 45});
  out = drainDataPath(0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].strAttributes.at(6), "GET");
}

TEST_F(ClassificationResultTest, AnFtpSessionWithoutAClassIsGivenUpAfterTheInspectionBound) {
  const std::vector<int> ftp = {1, 81, 205, 45};
  FlowRecord* flow = classifiedFlow(AppDetected | Classified, kAppClassFtp, 45);
  // Two short of the bound: the first call below brings the count to one short and still waits,
  // the second reaches the bound and gives up.
  flow->results = kInspectionBound - 2;
  EXPECT_EQ(table_->classificationResult(*flow, ftp), 0);
  EXPECT_TRUE(drainDataPath(0).empty());
  EXPECT_EQ(table_->classificationResult(*flow, ftp), -1);
  std::vector<DataPathUpdateEntry> out = drainDataPath(0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].appIds, std::vector<int64_t>{45});
  EXPECT_EQ(out[0].strAttributes.at(TARNFW_KEY_FTP_COMMAND), "UNKNOWN");
  EXPECT_TRUE(flow->state.load() & Offloaded);
  // The library bounds the wait of the other classes (it offloads the flow): a TLS handshake
  // in 1-byte segments takes far more results than that.
  const std::vector<int> tls = {1, 81, 205, 68, 199};
  FlowRecord* slow = classifiedFlow(AppDetected | Classified, kAppClassTls, 199);
  slow->strAttributes[TARNFW_KEY_TLS_SERVER_NAME] = "tls.alpha.test";
  // A high count does not end the wait here, although only one of the two TLS attributes is
  // present.
  slow->results = 1000;
  EXPECT_EQ(table_->classificationResult(*slow, tls), 0);
  EXPECT_TRUE(drainDataPath(0).empty());
}

TEST_F(ClassificationResultTest, DebugLinesOfMonitoredAndForcedFlows) {
  FlowRecord* monitored = classifiedFlow(Classified, kAppClassTls, 182);
  // Final without AppDetected: forcing such a flow ends it without programming anything, so no
  // line about an application follows.
  FlowRecord* forced = classifiedFlow(Final, 0, 5);
  forced->forceClassify.store(1);
  ScopedDebugLogging debug;
  LogCapture sink;
  table_->classificationResult(*monitored, {1, 81, 205, 182});
  table_->classificationResult(*forced, {1, 81, 205, 5});
  EXPECT_THAT(bodies(sink),
              ElementsAre("l7dpi: class_state 2, app_id 182, total apps 4, packet # [1], filter "
                          "hash [240]",
                          "l7dpi: Monitoring app 182",
                          "l7dpi: class_state 4, app_id 5, total apps 4, packet # [1], filter "
                          "hash [240]",
                          "l7dpi: force classified 240"));
}

TEST_F(FlowTableTest, DebugLinesOfTheAddPath) {
  ScopedDebugLogging debug;
  LogCapture sink;
  const FlowKey key{5, 321};
  FlowRecord* flow = newFlow(key);
  flow->state.store(Offloaded);
  table_->addPacket(key, fakePacket(1), 1, SLG_KIND_INPATH, 0);
  // The flow is still Offloaded at this point, so the next packet takes the DNS path and is
  // inspected again instead of going back.
  flow->attrClass.store(kAppClassDns);
  table_->addPacket(key, fakePacket(2), 1, SLG_KIND_INPATH, 0);
  EXPECT_THAT(bodies(sink), ElementsAre("l7dpi : flow 321 created", "l7dpi : flow 321 offloaded",
                                        "l7dpi : DNS flow 321 seen after offload"));
  drainDataPath(0);
}

TEST_F(FlowTableTest, WithoutDpiQueuesAPacketIsReleasedNotLost) {
  // The table is told of six queues but is given none, so the packet cannot reach a worker and
  // must be freed exactly once.
  auto table = std::make_shared<FlowTable>(6, dataPath_, stats_, std::chrono::hours(1));
  table->addPacket({1, 1}, fakePacket(4), 1, SLG_KIND_INPATH, 0);
  ASSERT_EQ(connector_->freed().size(), 1u);
  EXPECT_EQ(connector_->freed()[0].packet, fakePacket(4));
  EXPECT_EQ(connector_->freed()[0].reason, 2u);
  EXPECT_EQ(dpiBacklog(), 0u);
}

}  // namespace
}  // namespace distdpi
