/*
 * Checks how the statistics object calls the components registered with it and what it keeps of
 * their answers. Two recording components write each call into one shared journal, so the tests
 * can compare the order of calls across components as well as the counters and statuses that come
 * back. A second fixture joins the real pipeline parts with no thread running, which makes the
 * full list of counters and workers predictable: zero values and unanswered probes. Components are
 * registered by address and the log levels belong to the whole process, so member order and
 * TearDown() matter.
 */
#include "control/dudi_stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/logging.h"
#include "dpi/dpi_engine.h"
#include "packet/data_path_update.h"
#include "packet/flow_table.h"
#include "packet/packet_handler.h"
#include "support/fake_connector.h"
#include "support/log_capture.h"
#include "support/pipeline_counter_names.h"

namespace distdpi {
namespace {

using dudi_test::LogCapture;
using ::testing::ElementsAre;
using testing_support::ScopedFakeConnector;

// Records what the statistics object asks of it in one journal shared by all components.
class RecordingComponent : public DUDIStatsInterface {
 public:
  // Keeps a reference to the journal, which therefore has to outlive the component.
  RecordingComponent(std::string name, std::vector<std::string>& journal)
      : name_(std::move(name)), journal_(journal) {}
  void getStats(CounterTable& counters) override {
    journal_.push_back(name_ + ".getStats");
    counters[name_ + "_calls"] = ++calls_;
    // Reported on the first call only, which lets a test see whether a name that stops being
    // reported is kept.
    if (calls_ == 1) counters[name_ + "_once"] = 7;
  }
  void getThreadStatus(StatusTable& statuses) override {
    journal_.push_back(name_ + ".getThreadStatus");
    statuses[name_ + "_thread"] = "RUNNING";
  }
  void probeThreads() override { journal_.push_back(name_ + ".probeThreads"); }
  void debugEnable() override { journal_.push_back(name_ + ".debugEnable"); }
  void debugDisable() override { journal_.push_back(name_ + ".debugDisable"); }

 private:
  std::string name_;
  std::vector<std::string>& journal_;
  uint64_t calls_ = 0;
};

class DUDIStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stats_.addComponent(&a_);
    stats_.addComponent(&b_);
  }
  void TearDown() override {
    // The debug switch changes levels that the next test would otherwise inherit.
    _dudiLogLevel.store(qor::LOG_LEVEL_INFO);
    qor::Logger::logLevel.store(qor::LOG_LEVEL_INFO);
  }
  // The order of declaration counts: the journal is built before the components that refer to it,
  // and stats_, which holds their addresses, is destroyed first.
  std::vector<std::string> journal_;
  RecordingComponent a_{"a", journal_};
  RecordingComponent b_{"b", journal_};
  DUDIStats stats_{std::chrono::milliseconds(1)};
};

TEST_F(DUDIStatsTest, CollectStatsAsksEveryComponentInRegistrationOrderAndKeepsOldNames) {
  // After two rounds a_calls is 2, while a_once was set to 7 in the first round and not touched in
  // the second.
  stats_.collectStats();
  stats_.collectStats();
  EXPECT_THAT(journal_, ElementsAre("a.getStats", "b.getStats", "a.getStats", "b.getStats"));
  // A name reported once stays with its last value.
  EXPECT_EQ(stats_.counters().at("a_once"), 7u);
  EXPECT_EQ(stats_.counters().at("a_calls"), 2u);
  // The components' four and the three process-wide ones.
  EXPECT_EQ(stats_.counters().size(), 7u);
  EXPECT_EQ(stats_.counters().count("log_messages_dropped"), 1u);
  EXPECT_EQ(stats_.counters().count("fqdn_regex_failures"), 1u);
  EXPECT_EQ(stats_.counters().count("config_objects_invalid"), 1u);
}

TEST_F(DUDIStatsTest, TestThreadsProbesAllBeforeReadingAnyStatus) {
  stats_.testThreads();
  // ElementsAre compares the order, so probing and reading one component before going on to the
  // next would fail here.
  EXPECT_THAT(journal_, ElementsAre("a.probeThreads", "b.probeThreads", "a.getThreadStatus",
                                    "b.getThreadStatus"));
  EXPECT_EQ(stats_.threadStatuses().at("b_thread"), "RUNNING");
}

TEST_F(DUDIStatsTest, DebugSwitchSetsBothThresholdsWhateverTheyWere) {
  // Starting from ERROR shows that debugDisable() sets INFO (4) and does not bring back the
  // earlier level.
  _dudiLogLevel.store(qor::LOG_LEVEL_ERROR);
  qor::Logger::logLevel.store(qor::LOG_LEVEL_ERROR);
  stats_.debugEnable();
  EXPECT_EQ(_dudiLogLevel.load(), 5);
  EXPECT_EQ(qor::Logger::logLevel.load(), 5);
  stats_.debugDisable();
  EXPECT_EQ(_dudiLogLevel.load(), 4);
  EXPECT_EQ(qor::Logger::logLevel.load(), 4);
  EXPECT_THAT(journal_,
              ElementsAre("a.debugEnable", "b.debugEnable", "a.debugDisable", "b.debugDisable"));
}

TEST_F(DUDIStatsTest, RemovedComponentIsNoLongerAsked) {
  stats_.removeComponent(&a_);
  stats_.collectStats();
  EXPECT_THAT(journal_, ElementsAre("b.getStats"));
}

TEST_F(DUDIStatsTest, RunOnlyAnnouncesItselfAndTheSocketIsNeverOpen) {
  // Built before run() so that its line is caught. The whole list is compared, so shutdownSocket()
  // may not add a line.
  LogCapture sink;
  stats_.run();
  stats_.shutdownSocket();
  std::vector<std::string> lines;
  for (const std::string& d : sink.drain()) lines.push_back(LogCapture::body(d));
  EXPECT_THAT(lines, ElementsAre("Starting dudi stats server"));
  EXPECT_TRUE(journal_.empty());
}

// The components as the service creates them, before any of their threads runs.
class PipelineStatsTest : public ::testing::Test {
 protected:
  // Each part takes earlier ones as arguments. Members are initialised in the order they are
  // declared, whatever this list says, so the declarations below have to keep the same order.
  PipelineStatsTest()
      : stats_(std::make_shared<DUDIStats>(std::chrono::milliseconds(0))),
        dataPath_(std::make_shared<DataPathUpdate>(stats_)),
        table_(std::make_shared<FlowTable>(6, dataPath_, stats_)),
        engine_(std::make_shared<DPIEngine>(table_, 6, stats_)),
        handler_(std::make_unique<PacketHandler>(table_, stats_)) {}

  ScopedFakeConnector connector_;
  std::shared_ptr<DUDIStats> stats_;
  std::shared_ptr<DataPathUpdate> dataPath_;
  std::shared_ptr<FlowTable> table_;
  std::shared_ptr<DPIEngine> engine_;
  std::unique_ptr<PacketHandler> handler_;
};

TEST_F(PipelineStatsTest, FirstStatisticsRequestListsEveryCounterAtZero) {
  const std::set<std::string> expected = testing_support::pipelineCounterNames();

  // Counters have to be listed before they have counted anything, so the first request already
  // gives the full set.
  stats_->collectStats();
  std::set<std::string> names;
  for (const auto& [name, value] : stats_->counters()) {
    names.insert(name);
    EXPECT_EQ(value, 0u) << name;
  }
  EXPECT_EQ(names, expected);

  // The engine's report wakes each worker once.
  for (int q = 0; q < 6; ++q) {
    DPIQueueEntry e;
    // No worker is running to take the entry, so it is still in its queue. It must be a plain
    // wake, with no packet and neither exit nor mark set.
    ASSERT_TRUE(engine_->queue(q).tryPop(e));
    EXPECT_EQ(e.kind, SLG_KIND_WAKE);
    EXPECT_EQ(e.packet, nullptr);
    EXPECT_FALSE(e.exit || e.mark);
  }
  // A second request may refresh values but must not change the number of names.
  stats_->collectStats();
  EXPECT_EQ(stats_->counters().size(), expected.size());
}

TEST_F(PipelineStatsTest, ThreadReportNamesEveryWorkerOfEveryComponent) {
  stats_->testThreads();
  std::vector<std::string> names;
  for (const auto& [name, status] : stats_->threadStatuses()) {
    names.push_back(name);
    // Nothing runs yet, so nothing answered its probe.
    EXPECT_EQ(status, "BUSY/ABORTED") << name;
  }
  // Thirteen entries in sorted order: 3 update, 6 engine, 1 cleanup and 3 consumer workers. The 6
  // matches the number given to the table and the engine.
  EXPECT_THAT(names, ElementsAre("dp_update_thread_status_0", "dp_update_thread_status_1",
                                 "dp_update_thread_status_2", "dpi_engine_thread_status_0",
                                 "dpi_engine_thread_status_1", "dpi_engine_thread_status_2",
                                 "dpi_engine_thread_status_3", "dpi_engine_thread_status_4",
                                 "dpi_engine_thread_status_5", "flow_table_cleanup_thread_status",
                                 "pkt_consumer_thread_status_0", "pkt_consumer_thread_status_1",
                                 "pkt_consumer_thread_status_2"));
}

}  // namespace
}  // namespace distdpi
