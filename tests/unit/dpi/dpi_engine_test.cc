// The DPI engine with the real DPI library and the real packet channel: set-up and its failures,
// the workers' handling of every kind of entry, the failure of one worker, and stop.
#include "dpi/dpi_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "distdpi/flow.h"
#include "dpi_test_support.h"
#include "packet/data_path_update.h"
#include "packet/flow_table.h"
#include "qmdpi/qmdpi_testing.h"
#include "support/log_capture.h"
#include "support/pipeline_counter_names.h"

namespace distdpi {
namespace {

using dpi_test::waitFor;
using dudi_test::LogCapture;

// Passed to both the flow table and the engine, which runs one worker per queue. The tests name
// queues 0 to 5 directly, so a smaller value would put some of their indices out of range.
constexpr int kQueues = 6;

// Puts every datagram through LogCapture::body and keeps the order, so tests can address log lines
// by index.
std::vector<std::string> bodies(const std::vector<std::string>& datagrams) {
  std::vector<std::string> out;
  for (const std::string& d : datagrams) out.push_back(LogCapture::body(d));
  return out;
}

// regex_match must cover the whole line, so a pattern that is only a prefix counts nothing. In
// this regex dialect "." does not match a line feed, hence the "\n?" at the end of patterns for
// messages that may carry one.
size_t countMatching(const std::vector<std::string>& lines, const std::string& pattern) {
  const std::regex re(pattern);
  size_t n = 0;
  for (const std::string& l : lines) n += std::regex_match(l, re) ? 1 : 0;
  return n;
}

// Given to the engine as its backing allocator: null for every size makes each heap buffer request
// fail.
void* failingAllocator(size_t) { return nullptr; }

// Reads the service's lines while the test runs: set-up writes more lines than the socket queues.
class Lines {
 public:
  // Every line since the previous call.
  std::vector<std::string> take() {
    std::vector<std::string> all = bodies(sink_.drain());
    return all;
  }
  // Lines from now on until `count` of them match, or the time-out; all lines read meanwhile.
  std::vector<std::string> until(const std::string& pattern, size_t count) {
    std::vector<std::string> all;
    // Each poll drains the sink, so the lines are gathered in `all` across polls. The result of
    // the wait is ignored: after a time-out the caller gets what did arrive, and its own count
    // check fails.
    dpi_test::waitFor([&] {
      for (std::string& l : take()) all.push_back(std::move(l));
      return countMatching(all, pattern) >= count;
    });
    return all;
  }

 private:
  // Every test that reads log lines creates its Lines before run(), so that the lines of set-up
  // are caught too.
  LogCapture sink_;
};

// Builds an engine that is not yet running, joined to a flow table, a data path and a test
// connector. Each test calls run() itself, which lets it inject faults or queue entries first. The
// fixture also plays the update thread: handBack() empties the update queues. Packets that the
// workers neither sent nor released must be accounted for by TearDown().
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dpi_test::resetChannel();
    qmdpi::testing::clearFaults();
    qmdpi::testing::setAbortOnMisuse(true);
    // The connector is installed through a static setter, so it is shared by all code in the
    // process; TearDown() takes it out again.
    connector_ = std::make_shared<dpi_test::TestConnector>();
    FilterConnectorAL::setConnector(connector_);
    dataPath_ = std::make_shared<DataPathUpdate>(nullptr);
    table_ = std::make_shared<FlowTable>(kQueues, dataPath_, nullptr, std::chrono::hours(1));
    engine_ = std::make_shared<DPIEngine>(table_, kQueues, nullptr);
    // The two objects need each other: the engine is built with the table, and only then can the
    // table be started with the engine's queues.
    table_->start(engine_->queues());
    http_ = dpi_test::readCapture("http_nginx.pcap");
    // Tests index frames up to http_[5]. A fatal failure here keeps the test body from running on
    // a short capture.
    ASSERT_GE(http_.size(), 10u);
  }

  // The order matters: the workers must have ended before the queues are emptied, and every packet
  // must be sent or freed before the outstanding count is read. This also runs when a test body
  // ended early at an ASSERT.
  void TearDown() override {
    qmdpi::testing::clearFaults();
    table_->stop();
    engine_->stop();
    // Entries that no worker took (queued behind an exit entry) still hold their packets.
    for (int q = 0; q < kQueues; ++q) {
      DPIQueueEntry e;
      // After stop() no worker competes for these entries. Control entries, such as the wake
      // entries that getStats() pushes, can be among them and carry no packet, hence the null
      // check.
      while (engine_->queue(q).tryPop(e)) {
        if (e.packet != nullptr) connector_->PktFree(e.packet, 0);
      }
    }
    handBack();
    EXPECT_EQ(0u, slipgate::testing::counters().outstanding) << "every packet came back";
    const qmdpi::testing::LiveHandles live = qmdpi::testing::liveHandles();
    EXPECT_EQ(0, live.engines + live.bundles + live.workers) << "library objects released";
    EXPECT_EQ(0u, qmdpi::testing::misuseCount());
    FilterConnectorAL::setConnector(nullptr);
  }

  // Keys are made from the number of flows so far, so no two flows of a test share one: the first
  // gets {1, 0}, the third {3, 0}. The reference stays valid when further flows are added.
  FlowRecord& newFlow(int dataPathQueue = 0) {
    flows_.emplace_back(FlowKey{flows_.size() + 1, 0});
    flows_.back().dataPathQueue = dataPathQueue;
    return flows_.back();
  }

  // As the flow table queues a packet: the flow is marked busy and in flight.
  SlgPacket* push(int queue, FlowRecord& flow, const std::vector<uint8_t>& frame,
                  uint8_t kind = SLG_KIND_INPATH) {
    const PacketDescriptor d = dpi_test::makePacket(frame);
    engine_->queue(queue).push(dpi_test::queuedEntry(flow, d, kind));
    return d.packet;
  }

  // The workers run on their own threads, so a test must wait for this before it reads counters,
  // logs or flow fields that the packet changes. It returns false on a time-out; callers wrap it
  // in ASSERT_TRUE.
  static bool settled(FlowRecord& flow) {
    return waitFor([&] { return flow.inFlight.load() == 0 && flow.busy.load() == 0; });
  }

  // Sends every packet the workers queued for the update thread; returns the queued packets by
  // update queue, and last (index kQueueCount) the packets the workers handed back themselves.
  std::vector<std::vector<SlgPacket*>> handBack() {
    // One list for each update queue plus one more for the workers' own sends.
    std::vector<std::vector<SlgPacket*>> forwarded(DataPathUpdate::kQueueCount + 1);
    for (int q = 0; q < DataPathUpdate::kQueueCount; ++q) {
      DataPathUpdateEntry e;
      while (dataPath_->queue(q).tryPop(e)) {
        // An entry without a packet is either a classification result, kept in programs_ in the
        // order it was popped, or a plain return action, which is dropped here. Neither has
        // anything to send.
        if (e.packet == nullptr) {
          if (e.action != kActionReturnPacket) programs_.push_back(std::move(e));
          continue;
        }
        forwarded[q].push_back(e.packet);
        connector_->SendPkt(e.filterHash, SLG_KIND_INPATH, 1, e.packet, 0);
      }
    }
    forwarded[DataPathUpdate::kQueueCount] = connector_->takeWorkerSends();
    return forwarded;
  }
  // Packets handed back so far, by the workers or through the update queues.
  size_t handedBack() {
    // Calling this empties the update queues, so a second call does not count those packets again.
    // It is also what fills programs_, so it must run before a test looks there.
    size_t n = 0;
    for (const std::vector<SlgPacket*>& packets : handBack()) n += packets.size();
    return n;
  }

  // Reads one statistic through a full report. Each call also pushes a wake entry into every
  // queue, which matters to tests that look at queue sizes.
  uint64_t counter(const std::string& name) {
    CounterTable counters;
    engine_->getStats(counters);
    // Checked before the lookup because operator[] would add a missing name with value 0, and a
    // test expecting 0 would then pass on a misspelt name.
    EXPECT_EQ(1u, counters.count(name)) << name;
    return counters[name];
  }

  std::shared_ptr<dpi_test::TestConnector> connector_;
  std::shared_ptr<DataPathUpdate> dataPath_;
  std::shared_ptr<FlowTable> table_;
  std::shared_ptr<DPIEngine> engine_;
  // Frames of the recorded HTTP connection in capture order. Frame 3 holds the request, so a test
  // that needs a classified flow pushes frames 0 to 3 on one flow, in that order.
  std::vector<std::vector<uint8_t>> http_;
  // A deque, not a vector: appending leaves existing elements where they are, and queued entries
  // and tests hold references to these records.
  std::deque<FlowRecord> flows_;
  // Classification results the flow table handed to the data path, in order.
  std::vector<DataPathUpdateEntry> programs_;
};

TEST_F(EngineTest, SetUpLogsEveryStep) {
  Lines sink;
  engine_->run();
  std::vector<std::string> lines;
  for (const std::string& l : sink.take()) {
    // Lines from other parts of the program are left out, so that the fixed indices below hold.
    if (l.rfind("L7APPID", 0) == 0) lines.push_back(l);
  }
  ASSERT_GE(lines.size(), 20u);
  std::smatch engine;
  // The handle is captured here so that the signatures line can be checked against this very
  // engine. The assertion must be fatal: engine[1] has no use without a match.
  ASSERT_TRUE(
      std::regex_match(lines[0], engine, std::regex("L7APPID Engine created : (0x[0-9a-f]+)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("L7APPID bundle created : 0x[0-9a-f]+")));
  EXPECT_EQ("L7APPID signatures enabled : " + engine[1].str(), lines[2]) << "the engine handle";
  EXPECT_EQ("L7APPID bundle activated", lines[3]);
  const char* const registered[] = {"dns:query",
                                    "dns:dns_query",
                                    "dns:header_raw",
                                    "dns:section_answer_raw",
                                    "dns:ttl",
                                    "dns:host_type",
                                    "dns:host",
                                    "http:method",
                                    "ftp:method",
                                    "ssl:common_name",
                                    "ssl:protocol_version",
                                    "ssl:cipher_suite_list",
                                    "ssl:cipher_suite_id",
                                    "smb:version",
                                    "snmp:version",
                                    "http:host"};
  for (size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(std::string("L7APPID attribute ") + registered[i] + " registered", lines[4 + i]);
  }
  EXPECT_EQ("L7APPID protocol attributes registered", lines[20]);
  EXPECT_EQ(21u, lines.size()) << "tunes that succeed say nothing";

  EXPECT_EQ("qmdpi", engine_->getVendorName());
  EXPECT_FALSE(engine_->getEngineVersion().empty());
  EXPECT_FALSE(engine_->getBundleVersion().empty());
  EXPECT_GT(counter("dpi_engine_mem_tot_size"), 0u);
  // The library workers may appear after run() has returned, so their number is waited for, not
  // read once.
  EXPECT_TRUE(waitFor([] { return qmdpi::testing::liveHandles().workers == kQueues; }))
      << "one library worker per queue";

  engine_->stop();
  // The getters stay usable after stop(): with the library objects released they report empty
  // versions and no memory.
  EXPECT_EQ("", engine_->getEngineVersion());
  EXPECT_EQ("", engine_->getBundleVersion());
  EXPECT_EQ(0u, counter("dpi_engine_mem_tot_size"));
  const qmdpi::testing::LiveHandles live = qmdpi::testing::liveHandles();
  EXPECT_EQ(0, live.engines + live.bundles + live.workers);
  EXPECT_EQ(1u, countMatching(sink.take(), "L7APPID Engines stopped"));
}

// One set-up step to break: the library operation that fails and the start of the message expected
// for it, to which the test adds a colon and the reason.
struct SetUpFailure {
  const char* name;
  qmdpi::testing::Operation operation;
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const SetUpFailure& c, std::ostream* os) { *os << c.name; }

class SetUpFailureTest : public EngineTest, public ::testing::WithParamInterface<SetUpFailure> {};

// Set-up ends at the failing step, releases what it made, and the workers still dispose of
// every packet.
TEST_P(SetUpFailureTest, WorkersStillDisposeOfEveryPacket) {
  const SetUpFailure& c = GetParam();
  Lines sink;
  // Must come before run(), which carries out the set-up steps on the calling thread's behalf and
  // consumes the fault.
  qmdpi::testing::failNext(c.operation, 1);
  engine_->run();
  qmdpi::testing::clearFaults();

  std::vector<FlowRecord*> flows;
  // One packet for each queue, each on a flow of its own, so that all six workers have to show
  // that they still dispose of packets.
  for (int q = 0; q < kQueues; ++q) {
    FlowRecord& flow = newFlow();
    push(q, flow, http_[q]);
    flows.push_back(&flow);
  }
  for (FlowRecord* flow : flows) ASSERT_TRUE(settled(*flow));
  EXPECT_EQ(size_t{kQueues}, handedBack());
  EXPECT_EQ(uint64_t{kQueues}, counter("dpi_engine_L7_classify_failed"));
  EXPECT_EQ(0u, counter("dpi_engine_mem_tot_size"));
  EXPECT_EQ("", engine_->getEngineVersion());

  const std::vector<std::string> lines =
      sink.until("cannot create worker instance: .+\n?", kQueues);
  EXPECT_EQ(1u, countMatching(lines, std::string(c.message) + ": .+\n?")) << c.message;
  // Attributes are registered after activation, the last of the steps tested here, so whichever
  // step fails none of them may be logged.
  EXPECT_EQ(0u, countMatching(lines, "L7APPID attribute .*"));
  EXPECT_EQ(size_t{kQueues}, countMatching(lines, "cannot create worker instance: .+\n?"));
  const qmdpi::testing::LiveHandles live = qmdpi::testing::liveHandles();
  EXPECT_EQ(0, live.engines + live.bundles);
}

// The rows follow the order of the set-up steps. The last argument turns each row's name into the
// test name's suffix, so names must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Steps, SetUpFailureTest,
    ::testing::Values(SetUpFailure{"Engine", qmdpi::testing::Operation::kEngineCreate,
                                   "cannot create DPI engine instance"},
                      SetUpFailure{"Bundle", qmdpi::testing::Operation::kBundleCreate,
                                   "cannot create bundle instance"},
                      SetUpFailure{"Signatures", qmdpi::testing::Operation::kSignatureEnableAll,
                                   "error enabling all protocols"},
                      SetUpFailure{"Activation", qmdpi::testing::Operation::kBundleActivate,
                                   "cannot activate bundle"}),
    [](const ::testing::TestParamInfo<SetUpFailure>& info) {
      return std::string(info.param.name);
    });

TEST_F(EngineTest, RegistrationAndTuningFailuresAreLoggedAndSetUpGoesOn) {
  Lines sink;
  // The generic attribute comes first; its failure is ignored without a word.
  qmdpi::testing::failNext(qmdpi::testing::Operation::kAttrRegister, 2, -3);
  // Three tunes fail in a row, and each is expected to log its own line with the injected code,
  // -3.
  qmdpi::testing::failNext(qmdpi::testing::Operation::kTuneSet, 3, -3);
  engine_->run();
  qmdpi::testing::clearFaults();
  const std::vector<std::string> lines = sink.take();
  EXPECT_EQ(1u, countMatching(lines, "L7APPID attribute dns:query registration failed"));
  EXPECT_EQ(0u, countMatching(lines, ".*classification_method.*"));
  // Two registrations fail: the generic one, outside the list of 16, and dns:query, the first in
  // it. That leaves 16 - 1 = 15. The pattern must match to the end of the line, so "registration
  // failed" is not counted.
  EXPECT_EQ(15u, countMatching(lines, "L7APPID attribute [a-z]+:[a-z_]+ registered"));
  EXPECT_EQ(1u, countMatching(lines, "L7APPID protocol attributes registered"));
  EXPECT_EQ(1u, countMatching(lines, "L7APPID http max buffer prototune set failed -3"));
  EXPECT_EQ(1u, countMatching(lines, "L7APPID http max header prototune set failed -3"));
  EXPECT_EQ(1u, countMatching(lines, "L7APPID http disable fast case prototune set failed -3"));
  // A bundle version shows that set-up got through despite the five failures.
  EXPECT_FALSE(engine_->getBundleVersion().empty());
}

TEST_F(EngineTest, WorkersWithoutLibraryWorkerStillDisposeOfPackets) {
  Lines sink;
  // One failure for each worker, so that none of the six gets a library worker.
  qmdpi::testing::failNext(qmdpi::testing::Operation::kWorkerCreate, kQueues);
  engine_->run();
  // This wait must come before clearFaults(): a worker that had not yet tried would otherwise
  // succeed, and the test would depend on timing.
  EXPECT_EQ(size_t{kQueues},
            countMatching(sink.until("cannot create worker instance: .+\n?", kQueues),
                          "cannot create worker instance: .+\n?"));
  qmdpi::testing::clearFaults();
  FlowRecord& flow = newFlow(1);
  push(4, flow, http_[0]);
  ASSERT_TRUE(settled(flow));
  EXPECT_EQ(1u, handedBack());
  EXPECT_EQ(1u, counter("dpi_engine_L7_classify_failed"));
  // The queue counter includes packets that went unclassified.
  EXPECT_EQ(1u, counter("dpi_engine_queue[4]"));
}

// One packet to dispose of and its expected end. A packet is either handed back or released, so in
// each row one of forwardedTo and freeReason is -1.
struct Disposal {
  const char* name;
  uint8_t kind;
  int dataPathQueue;
  // The test looks only at whether this is negative; the number itself documents the data path
  // queue meant.
  int forwardedTo;  // -1: released
  // Index into the channel's per-reason release counts, or -1 when nothing may be released.
  int freeReason;
};

void PrintTo(const Disposal& c, std::ostream* os) { *os << c.name; }

class DisposalTest : public EngineTest, public ::testing::WithParamInterface<Disposal> {};

TEST_P(DisposalTest, PacketIsDisposedOfByKind) {
  const Disposal& c = GetParam();
  Lines sink;
  engine_->run();
  // Discards the set-up lines, so the check at the end sees only what the packet caused.
  sink.take();
  FlowRecord& flow = newFlow(c.dataPathQueue);
  push(2, flow, http_[0], c.kind);
  ASSERT_TRUE(settled(flow));
  const std::vector<std::vector<SlgPacket*>> forwarded = handBack();
  const slipgate::testing::Counters counters = slipgate::testing::counters();
  // Nothing else of the flow waits for the update thread: the worker hands the packet back.
  for (int q = 0; q < DataPathUpdate::kQueueCount; ++q) {
    EXPECT_EQ(0u, forwarded[q].size()) << "update queue " << q;
  }
  EXPECT_EQ(c.forwardedTo >= 0 ? 1u : 0u, forwarded[DataPathUpdate::kQueueCount].size());
  // Looks at every reason, not just the expected one, so a release under a wrong reason fails as
  // well. With freeReason -1 all four must be zero.
  for (int reason = 0; reason < 4; ++reason) {
    EXPECT_EQ(reason == c.freeReason ? 1u : 0u, counters.freedByReason[reason])
        << "reason " << reason;
  }
  EXPECT_EQ(1u, counter("dpi_engine_queue[2]"));
  // Data path queues 0 to 2 are accepted. A row with 3 must log the number and release the packet
  // instead of handing it back.
  const bool wrongQueue = c.dataPathQueue > 2;
  EXPECT_EQ(wrongQueue ? 1u : 0u, countMatching(sink.take(), "l7dpi: Incorrect out_queues 3"));
}

// Queue 2 is the highest accepted and 3 the first refused, tried with both in-path kinds. Copies
// are released under reason 3, while an unknown kind or a wrong queue gives reason 0.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DisposalTest,
    ::testing::Values(Disposal{"InPath", SLG_KIND_INPATH, 0, 0, -1},
                      Disposal{"InPathOtherQueue", SLG_KIND_INPATH, 2, 2, -1},
                      Disposal{"InPathLast", SLG_KIND_INPATH_LAST, 1, 1, -1},
                      Disposal{"Copy", SLG_KIND_COPY, 0, -1, 3}, Disposal{"OtherKind", 7, 0, -1, 0},
                      Disposal{"InPathWrongQueue", SLG_KIND_INPATH, 3, -1, 0},
                      Disposal{"InPathLastWrongQueue", SLG_KIND_INPATH_LAST, 3, -1, 0}),
    [](const ::testing::TestParamInfo<Disposal>& info) { return std::string(info.param.name); });

TEST_F(EngineTest, ExitEndsTheWorkerAfterTheEntriesBeforeIt) {
  FlowRecord& flow = newFlow();
  // Everything is queued before run(), so the worker meets a fixed order: three packets, the exit
  // entry, then the late packet.
  for (int i = 0; i < 3; ++i) push(1, flow, http_[i]);
  engine_->queue(1).push(DPIQueueEntry::exitEntry());
  FlowRecord& late = newFlow();
  push(1, late, http_[3]);
  engine_->run();
  ASSERT_TRUE(settled(flow));
  // The worker is gone: what came after its exit entry stays queued.
  ASSERT_TRUE(waitFor([&] { return engine_->queue(1).size() == 1; }));
  // The size is also 1 for a moment if a worker goes on past the exit entry and is about to take
  // the late packet. The pause gives such a worker time to take it, so that the next check would
  // fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(1u, engine_->queue(1).size());
  EXPECT_EQ(1, late.inFlight.load());
  EXPECT_EQ(3u, handedBack());
  // Only the three packets ahead of the exit entry count; the exit entry itself does not. The late
  // packet is released in TearDown().
  EXPECT_EQ(3u, counter("dpi_engine_queue[1]"));
}

TEST_F(EngineTest, MarkAndWakeChangeNothingButTheHeartbeat) {
  engine_->run();
  StatusTable statuses;
  // A first report before any control entry is queued, so that the second one reflects what
  // happens in between.
  engine_->getThreadStatus(statuses);
  DPIQueueEntry wake = DPIQueueEntry::wakeEntry();
  engine_->queue(0).push(wake);
  engine_->queue(3).push(DPIQueueEntry::markEntry());
  // A packet behind each shows when the control entry was taken.
  FlowRecord& a = newFlow();
  FlowRecord& b = newFlow();
  push(0, a, http_[0]);
  push(3, b, http_[1]);
  ASSERT_TRUE(settled(a));
  ASSERT_TRUE(settled(b));
  engine_->getThreadStatus(statuses);
  for (int q = 0; q < kQueues; ++q) {
    // Only queue 3 was given a mark entry, so it alone reads RUNNING. The wake entry and the
    // packets on the other queues do not count as a heartbeat.
    EXPECT_EQ(q == 3 ? "RUNNING" : "BUSY/ABORTED",
              statuses["dpi_engine_thread_status_" + std::to_string(q)])
        << q;
  }
  EXPECT_EQ(2u, handedBack());
  const slipgate::testing::Counters counters = slipgate::testing::counters();
  EXPECT_EQ(0u, counters.freed) << "the wake entry released nothing";
  // One each, for the packet: wake and mark entries are not counted.
  EXPECT_EQ(1u, counter("dpi_engine_queue[0]"));
  EXPECT_EQ(1u, counter("dpi_engine_queue[3]"));
}

TEST_F(EngineTest, LastPacketForcesClassificationUnlessOnlyOffloaded) {
  engine_->run();
  // On a last packet, Offloaded as the only state bit is the one case that forces nothing; with
  // Programmed or AppDetected beside it, classification is forced again. The final row shows that
  // an ordinary in-path packet forces nothing even on a fresh flow.
  const struct {
    uint32_t state;
    uint8_t kind;
    bool forced;
  } cases[] = {{0, SLG_KIND_INPATH_LAST, true},
               {Offloaded, SLG_KIND_INPATH_LAST, false},
               {Offloaded | Programmed, SLG_KIND_INPATH_LAST, true},
               {AppDetected | Offloaded, SLG_KIND_INPATH_LAST, true},
               {0, SLG_KIND_INPATH, false}};
  for (const auto& c : cases) {
    // A new flow for each case, so that a force flag set by one case cannot leak into the next.
    FlowRecord& flow = newFlow();
    // Stored before the push, because a worker may take the entry at once.
    flow.state.store(c.state);
    push(5, flow, http_[0], c.kind);
    ASSERT_TRUE(settled(flow));
    EXPECT_EQ(c.forced ? 1 : 0, flow.forceClassify.load()) << "state " << c.state;
  }
  EXPECT_EQ(5u, handedBack());
}

TEST_F(EngineTest, BytesThatCannotBeHadDropThePacket) {
  Lines sink;
  dpi_test::ScopedLogLevel debug(qor::LOG_LEVEL_DEBUG);
  engine_->run();
  // Armed for a single call, so only the first packet fails to get its bytes and the second one
  // goes through.
  slipgate::testing::failNext(slipgate::testing::Operation::kGetPktBuf, 1);
  FlowRecord& flow = newFlow();
  push(0, flow, http_[0]);
  ASSERT_TRUE(settled(flow));
  EXPECT_EQ(1u, slipgate::testing::counters().freedByReason[1]);
  // A packet whose bytes could not be read is released under reason 1 and does not reach the
  // queue's counter.
  EXPECT_EQ(0u, counter("dpi_engine_queue[0]"));
  EXPECT_EQ(0u, flow.packetCount.load()) << "not classified";
  EXPECT_EQ(1u, countMatching(sink.take(), "l7dpi: drop packet - could not get buffer"));

  // The flow is kept: its next packet goes on as usual.
  push(0, flow, http_[1]);
  ASSERT_TRUE(settled(flow));
  // Only the second packet comes back; the first was released.
  EXPECT_EQ(1u, handedBack());
}

// A frame larger than one segment of the packet channel, made from the recorded request by
// padding it behind its IP datagram (the padding is never read as payload).
std::vector<uint8_t> multiSegmentFrame(const std::vector<uint8_t>& frame) {
  std::vector<uint8_t> big = frame;
  // Only lengthens: a frame of more than 4000 bytes would be cut here.
  big.resize(4000, 0);
  return big;
}

TEST_F(EngineTest, MultiSegmentPacketIsReadIntoAHeapBufferOfItsLength) {
  engine_->run();
  FlowRecord& flow = newFlow();
  // The first three frames lead up to the request on the same flow, so that the library can
  // classify it when the padded frame 3 arrives.
  for (int i = 0; i < 3; ++i) push(0, flow, http_[i]);
  push(0, flow, multiSegmentFrame(http_[3]));
  ASSERT_TRUE(settled(flow));
  EXPECT_EQ(4u, handedBack());
  // The last buffer asked for belongs to the last packet pushed, and its size is the whole padded
  // frame.
  EXPECT_EQ(4000u, connector_->bufferSizes().back());
  // No heap buffer is still held once the packet has been dealt with.
  EXPECT_EQ(0u, counter("dpi_engine_backing_buf_pending"));
  EXPECT_EQ(0u, counter("dpi_engine_backing_buf_failed"));
  // The whole request reached the library: the flow was offloaded with its method and host.
  ASSERT_EQ(1u, programs_.size());
  EXPECT_EQ((std::map<uint32_t, std::string>{{4, "GET"}, {10, "www.alpha.test"}}),
            programs_[0].strAttributes);
  EXPECT_EQ(std::vector<int64_t>{67}, programs_[0].appIds);
}

TEST_F(EngineTest, MultiSegmentPacketWithoutHeapGetsTheLocalBuffer) {
  // Set before run(), so no worker can be using the allocator while it is replaced.
  engine_->setBackingAllocatorForTesting(&failingAllocator);
  engine_->run();
  FlowRecord& flow = newFlow();
  for (int i = 0; i < 3; ++i) push(0, flow, http_[i]);
  push(0, flow, multiSegmentFrame(http_[3]));
  ASSERT_TRUE(settled(flow));
  EXPECT_EQ(4u, handedBack());
  // With no heap buffer the engine asks for kLocalBufferSize bytes instead of 4000. The packet is
  // still counted and handed back, so only the failure counter tells the difference.
  EXPECT_EQ(uint64_t{DPIEngine::kLocalBufferSize}, connector_->bufferSizes().back());
  EXPECT_EQ(1u, counter("dpi_engine_backing_buf_failed"));
  EXPECT_EQ(0u, counter("dpi_engine_backing_buf_pending"));
  EXPECT_EQ(4u, counter("dpi_engine_queue[0]"));
}

TEST_F(EngineTest, ThrowingWorkerEndsAloneAndStillDisposesOfPackets) {
  Lines sink;
  engine_->run();
  FlowRecord& flow = newFlow();
  connector_->throwOn.store(push(2, flow, http_[0]));
  ASSERT_TRUE(settled(flow));
  EXPECT_EQ(1u, countMatching(sink.until("DPIEngine thread failed  for queue 2 : .*", 1),
                              "DPIEngine thread failed  for queue 2 : injected fault"));
  // The flow table learns of the lost worker: its count of DPI queues falls from 6 to 5.
  ASSERT_TRUE(waitFor([&] { return table_->dpiQueueCount() == kQueues - 1; }));
  EXPECT_EQ(kQueues - 1, table_->dpiQueueCount());

  // Packets that still reach the queue come back unclassified; its heartbeat stays silent.
  StatusTable statuses;
  engine_->getThreadStatus(statuses);
  // The same pair, a mark and then a packet, goes to the failed queue 2 and to the healthy queue
  // 1. Once both packets settle, both marks have been taken, so the difference in status comes
  // from the workers alone.
  engine_->queue(2).push(DPIQueueEntry::markEntry());
  engine_->queue(1).push(DPIQueueEntry::markEntry());
  FlowRecord& later = newFlow();
  FlowRecord& other = newFlow();
  push(2, later, http_[1]);
  push(1, other, http_[1]);
  ASSERT_TRUE(settled(later));
  ASSERT_TRUE(settled(other));
  engine_->getThreadStatus(statuses);
  EXPECT_EQ("BUSY/ABORTED", statuses["dpi_engine_thread_status_2"]);
  EXPECT_EQ("RUNNING", statuses["dpi_engine_thread_status_1"]);
  // The packet that raised the fault, plus one from each of the two queues.
  EXPECT_EQ(3u, handedBack());
  EXPECT_EQ(0u, later.packetCount.load()) << "not classified";
  EXPECT_TRUE(waitFor([] { return qmdpi::testing::liveHandles().workers == kQueues - 1; }))
      << "its library worker is gone, the others live";
}

TEST_F(EngineTest, StopWithoutExitEntriesStillEndsTheWorkers) {
  engine_->run();
  // Waits until every library worker exists, so that stop() has all six to release.
  ASSERT_TRUE(waitFor([] { return qmdpi::testing::liveHandles().workers == kQueues; }));
  engine_->stop();
  const qmdpi::testing::LiveHandles live = qmdpi::testing::liveHandles();
  EXPECT_EQ(0, live.engines + live.bundles + live.workers);
  // A stopped engine cannot be started again: this run() must create nothing.
  engine_->run();
  EXPECT_EQ(0, qmdpi::testing::liveHandles().engines) << "no set-up after stop";
}

// The control socket reads statistics and versions while set-up publishes the handles and the
// workers take the wake entries that each report pushes.
TEST_F(EngineTest, StatisticsAndVersionsWhileSettingUp) {
  std::atomic<bool> done{false};
  std::atomic<int> reports{0};
  // Sum of the lengths of all version strings read. It stays 0 as long as both getters return
  // empty strings, so a positive value proves that the reader saw published versions.
  std::atomic<size_t> versions{0};
  std::thread reader([&] {
    while (!done.load()) {
      CounterTable counters;
      engine_->getStats(counters);
      versions.fetch_add(engine_->getEngineVersion().size() + engine_->getBundleVersion().size());
      reports.fetch_add(1);
    }
  });
  engine_->run();
  FlowRecord& flow = newFlow();
  push(0, flow, http_[0]);
  ASSERT_TRUE(settled(flow));
  const int afterSetUp = reports.load();
  // Asks for two more reports, not one: if 5 were counted, the sixth may have begun before the
  // count was read, but the seventh started after it and so ran wholly on the finished engine.
  ASSERT_TRUE(waitFor([&] { return reports.load() > afterSetUp + 1; }));
  done.store(true);
  reader.join();
  EXPECT_GT(versions.load(), 0u) << "the versions appeared once set up";
  EXPECT_EQ(1u, handedBack());
}

// The library's own counters, for the metrics: every one it names, with its value.
TEST_F(EngineTest, LibraryCountersAreEveryOneTheLibraryNames) {
  EXPECT_TRUE(engine_->libraryCounters().empty()) << "no library yet";
  engine_->run();
  std::set<std::string> names;
  // The library ends its list of names with a null pointer, so the test follows the library when
  // counters are added or removed.
  for (int i = 0; qmdpi_engine_counter_name(i) != nullptr; ++i) {
    names.insert(qmdpi_engine_counter_name(i));
  }
  ASSERT_FALSE(names.empty());
  // The first fragment of a datagram whose second never comes: counted, kept, no flow.
  const dudi_test::Endpoints ep;
  // An IPv4 frame (0x0800) carrying UDP (17). The value 0x2000 sets the more-fragments flag at
  // offset 0, which marks a first fragment.
  const std::vector<uint8_t> fragment = dudi_test::cat(
      dudi_test::ethernet(0x0800),
      dudi_test::ipv4(ep, 17, dudi_test::cat(dudi_test::udpHeader(ep, 24), dudi_test::counting(16)),
                      {}, 0x2000));
  FlowRecord& flow = newFlow();
  push(0, flow, fragment);
  ASSERT_TRUE(settled(flow));
  const CounterTable counters = engine_->libraryCounters();
  std::set<std::string> reported;
  for (const auto& [name, value] : counters) reported.insert(name);
  // Equal sets check both directions: no counter is left out and none is invented.
  EXPECT_EQ(names, reported);
  EXPECT_EQ(1u, counters.at("ip_fragments"));
  EXPECT_EQ(0u, counters.at("ip_datagrams_reassembled"));
  EXPECT_EQ(1u, handedBack());
}

// The engine is deliberately not run: with no workers to take them, the wake entries pushed by the
// one report stay in the queues and can be counted.
TEST_F(EngineTest, EveryCounterIsReported) {
  CounterTable counters;
  engine_->getStats(counters);
  std::set<std::string> names;
  for (const auto& [name, value] : counters) names.insert(name);
  EXPECT_EQ(testing_support::dpiEngineCounterNames(kQueues), names);
  // One counter for each queue and 12 others, 18 with six queues.
  EXPECT_EQ(12u + kQueues, counters.size());
  // A wake entry went into every queue.
  for (int q = 0; q < kQueues; ++q) EXPECT_EQ(1u, engine_->queue(q).size());
}

}  // namespace
}  // namespace distdpi
