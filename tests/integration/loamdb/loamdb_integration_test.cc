// The configuration database client against a real etcd.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/cfg_msg_dispatcher.h"
#include "config/config_store.h"
#include "config/loamdb_client.h"
#include "loamdb/loamdb_client.h"
#include "loamdb/loamdb_testing.h"
#include "loamdb/loamdb_writer.h"
#include "qor/asio_qor_provider.h"
#include "support/config_messages.h"
#include "support/etcd_process.h"
#include "support/log_capture.h"

namespace distdpi {
namespace {

using namespace std::chrono_literals;
using qor::loamdb::LoamDbWriter;
namespace pb = ::orvane::qor::loamdb;
using testing::barrierMsg;
using testing::lcpMsg;
using testing::profileMsg;
using testing::toggleMsg;
using testing::uuidMsg;

// Gives each test its own etcd, a writer that changes it and a client that turns the changes into
// queue entries. The client is built but not started, so a test can first store objects or stop
// the database and then choose when synchronisation begins. Callbacks run on ioThread_, while the
// test thread pops the queue.
class LoamdbIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("LOAMDB_ENDPOINT");
    // Short reconnect delays let the outage tests finish within their waits of a few seconds.
    qor::loamdb::testing::setReconnectBackoff(50ms, 300ms);
    // The store is a singleton and would otherwise carry a generation over from an earlier test in
    // this process.
    ConfigStore::instance().resetForTesting();
    etcd_ = std::make_unique<dudi_test::EtcdProcess>();
    writer_ = std::make_unique<LoamDbWriter>(qor::net::Endpoint(etcd_->endpoint()));
    provider_ = std::make_unique<qor::AsioQorProvider>(qor::AsioQorProvider::Options{}, "test");
    ioThread_ = std::thread([this] { provider_->Run(1); });
    client_ = std::make_shared<LoamdbClient>(*provider_, queue_, etcd_->endpoint());
  }

  // The order matters: the client stops while the provider still runs, then Stop() lets Run()
  // return so that the join can end. The queue is cleared last, when the I/O thread can no longer
  // add to it.
  void TearDown() override {
    if (client_) client_->stop();
    client_.reset();
    provider_->Stop();
    ioThread_.join();
    clearConfigQueue(*queue_);
  }

  // One call is one commit, which the client should deliver as one entry. A failed ASSERT here
  // leaves only this helper; the calling test goes on.
  void write(const std::vector<LoamDbWriter::Change>& changes) {
    ASSERT_TRUE(writer_->commit(changes).status.ok());
  }

  // The next queue entry, or null after `timeout`.
  std::unique_ptr<ConfigQueueEntry> nextEntry(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    ConfigQueueEntry* entry = nullptr;
    // The queue is tried before the clock is read, so an entry already waiting is returned even
    // with a tiny timeout.
    while (!queue_->tryPop(entry)) {
      if (std::chrono::steady_clock::now() > deadline) return nullptr;
      std::this_thread::sleep_for(5ms);
    }
    // The queue hands out raw pointers; from here the caller owns the entry.
    return std::unique_ptr<ConfigQueueEntry>(entry);
  }

  std::unique_ptr<dudi_test::EtcdProcess> etcd_;
  std::unique_ptr<LoamDbWriter> writer_;
  std::shared_ptr<ConfigQueue> queue_ = std::make_shared<ConfigQueue>();
  std::unique_ptr<qor::AsioQorProvider> provider_;
  std::thread ioThread_;
  std::shared_ptr<LoamdbClient> client_;
};

const pb::UuidMsg kProfileA = uuidMsg(1, 2);
const pb::UuidMsg kProfileB = uuidMsg(3, 4);
const pb::UuidMsg kToggle = uuidMsg(5, 6);
const pb::UuidMsg kSingleton = uuidMsg(0, 0);

TEST_F(LoamdbIntegrationTest, InitialSyncDeliversStoredObjectsThenOneTransactionEnd) {
  const pb::ContextProfileMsg profile = profileMsg(kProfileA, {{7, "*.example.com"}}, 3);
  const pb::SecurityFeatureToggleMsg toggle = toggleMsg(kToggle, true);
  // The objects are written in a different order from the one expected back, and type 77 is not
  // monitored, so four stored objects give three updates.
  write({LoamDbWriter::set(kObjectTypeContextProfile, profile),
         LoamDbWriter::set(kObjectTypeSecurityFeatureToggle, toggle),
         LoamDbWriter::set(kObjectTypeBarrier, barrierMsg(kSingleton, 9)),
         LoamDbWriter::set(77, profileMsg(kProfileB, {{1, "a.b"}}, 1))});

  client_->start();
  std::unique_ptr<ConfigQueueEntry> entry = nextEntry();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->command, ConfigQueueEntry::kUpdate);
  EXPECT_TRUE(entry->firstSync);
  ASSERT_EQ(entry->updates.size(), 3u);
  // Key order: type 110, then 129, then 195.
  EXPECT_EQ(entry->updates[0].type, kObjectTypeBarrier);
  EXPECT_EQ(entry->updates[1].type, kObjectTypeContextProfile);
  EXPECT_EQ(entry->updates[1].key, kProfileA.SerializeAsString());
  EXPECT_EQ(entry->updates[1].body, profile.SerializeAsString());
  EXPECT_EQ(entry->updates[1].op, ConfigUpdate::kSet);
  EXPECT_EQ(entry->updates[2].type, kObjectTypeSecurityFeatureToggle);
  EXPECT_EQ(entry->updates[2].body, toggle.SerializeAsString());
  // A quiet 300 ms shows that the synchronisation ended with a single entry and not one per object
  // or type.
  EXPECT_EQ(nextEntry(300ms), nullptr);
}

TEST_F(LoamdbIntegrationTest, TransactionIsOneEntryAndDeletionCarriesOldBody) {
  const pb::ContextProfileMsg a = profileMsg(kProfileA, {{7, "www.example.com"}}, 3);
  write({LoamDbWriter::set(kObjectTypeContextProfile, a)});
  client_->start();
  // The initial synchronisation must be taken off the queue first, or it would be mistaken for the
  // transaction below.
  std::unique_ptr<ConfigQueueEntry> sync = nextEntry();
  ASSERT_NE(sync, nullptr);
  EXPECT_TRUE(sync->firstSync);

  const pb::ContextProfileMsg b = profileMsg(kProfileB, {{8, "*.example.org"}}, 4);
  write({LoamDbWriter::set(kObjectTypeContextProfile, b),
         LoamDbWriter::set(kObjectTypeSecurityFeatureToggle, toggleMsg(kToggle, false)),
         LoamDbWriter::set(kObjectTypeLcpL7, lcpMsg(kSingleton, 4))});
  std::unique_ptr<ConfigQueueEntry> txn = nextEntry();
  ASSERT_NE(txn, nullptr);
  EXPECT_FALSE(txn->firstSync);
  ASSERT_EQ(txn->updates.size(), 3u);
  EXPECT_EQ(txn->updates[0].type, kObjectTypeContextProfile);
  EXPECT_EQ(txn->updates[0].body, b.SerializeAsString());
  EXPECT_EQ(txn->updates[1].type, kObjectTypeSecurityFeatureToggle);
  EXPECT_EQ(txn->updates[2].type, kObjectTypeLcpL7);

  LoamDbWriter::CommitResult cleared =
      writer_->commit({LoamDbWriter::clear(kObjectTypeContextProfile, kProfileA)});
  ASSERT_TRUE(cleared.status.ok());
  // Results line up with the changes of the commit: index 0 is the single clear.
  EXPECT_TRUE(cleared.existed.at(0));
  std::unique_ptr<ConfigQueueEntry> del = nextEntry();
  ASSERT_NE(del, nullptr);
  ASSERT_EQ(del->updates.size(), 1u);
  EXPECT_EQ(del->updates[0].op, ConfigUpdate::kClear);
  EXPECT_EQ(del->updates[0].key, kProfileA.SerializeAsString());
  // The deletion brings the profile as it was last stored, not an empty body, so a consumer can
  // tell what to remove.
  EXPECT_EQ(del->updates[0].body, a.SerializeAsString());

  // A barrier deletion has no body to apply (its statement asks for no old body).
  write({LoamDbWriter::set(kObjectTypeBarrier, barrierMsg(kSingleton, 1))});
  // Takes the entry for the barrier being set, so that the next one can only come from its
  // deletion.
  ASSERT_NE(nextEntry(), nullptr);
  write({LoamDbWriter::clear(kObjectTypeBarrier, kSingleton)});
  std::unique_ptr<ConfigQueueEntry> barrierGone = nextEntry();
  ASSERT_NE(barrierGone, nullptr);
  // The transaction still produces an entry; it just holds no updates.
  EXPECT_TRUE(barrierGone->updates.empty());
}

TEST_F(LoamdbIntegrationTest, ChannelStatusFollowsTheDatabase) {
  // Stored before the client starts but not covered by its first statement, so it must stay
  // undelivered until the toggle statement is added.
  write({LoamDbWriter::set(kObjectTypeSecurityFeatureToggle, toggleMsg(kToggle, true))});
  // Guards the three records below, which the handlers fill while the test thread reads them. They
  // are declared before the client, so they outlive it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> statuses;
  std::vector<int> types;
  int syncs = 0;
  qor::loamdb::LoamDbClient raw("test", qor::net::Endpoint(etcd_->endpoint()), *provider_, nullptr,
                                true, true, false);
  raw.setChannelStatusHandler([&](bool up) {
    std::lock_guard<std::mutex> g(mu);
    statuses.push_back(up);
    cv.notify_all();
  });
  raw.registerMonitor(
      0,
      [&](const pb::MonitorUpdateMsg& u) {
        std::lock_guard<std::mutex> g(mu);
        types.push_back(u.object_type());
      },
      [&] {
        std::lock_guard<std::mutex> g(mu);
        ++syncs;
        cv.notify_all();
      },
      true);
  pb::MonitorStatementMsg statement;
  statement.mutable_object()->set_object_type(kObjectTypeContextProfile);
  ASSERT_TRUE(raw.configureMonitor({statement}, {}, 0, true));
  raw.StartAsync();
  // Waits for at least n status changes and s finished synchronisations in total. Both counts are
  // cumulative, so each call must name the totals expected so far.
  auto waitFor = [&](size_t n, int s) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, 15s, [&] { return statuses.size() >= n && syncs >= s; });
  };
  ASSERT_TRUE(waitFor(1, 1));
  // A statement that names no object type is refused, and so is one for id 1, as the only monitor
  // was registered under 0.
  EXPECT_FALSE(raw.configureMonitor({pb::MonitorStatementMsg()}, {}, 0, true));
  EXPECT_FALSE(raw.configureMonitor({statement}, {}, 1, true));
  // A type added later is delivered at once by a new synchronisation.
  pb::MonitorStatementMsg toggles;
  toggles.mutable_object()->set_object_type(kObjectTypeSecurityFeatureToggle);
  ASSERT_TRUE(raw.configureMonitor({toggles}, {}, 0, true));
  ASSERT_TRUE(waitFor(1, 2));
  {
    std::lock_guard<std::mutex> g(mu);
    // No profile is stored, so the first synchronisation added nothing, and the second brought the
    // toggle exactly once.
    EXPECT_EQ(types, std::vector<int>{kObjectTypeSecurityFeatureToggle});
    // Sets a known base for the restart: the wait for 2 statuses then depends on the drop alone,
    // and the wait for 3 statuses and 2 synchronisations needs one new synchronisation.
    syncs = 1;
  }
  etcd_->stop();
  ASSERT_TRUE(waitFor(2, 1));
  etcd_->start();
  ASSERT_TRUE(waitFor(3, 2));
  std::lock_guard<std::mutex> g(mu);
  // Exact equality also rules out repeated reports: failed retries during the outage must not add
  // another false.
  EXPECT_EQ(statuses, (std::vector<bool>{true, false, true}));
}

TEST_F(LoamdbIntegrationTest, ReconnectionSynchronisesAgainWithFirstSync) {
  const pb::ContextProfileMsg a = profileMsg(kProfileA, {{7, "a.example.com"}}, 1);
  const pb::ContextProfileMsg b = profileMsg(kProfileB, {{8, "b.example.com"}}, 1);
  write({LoamDbWriter::set(kObjectTypeContextProfile, a),
         LoamDbWriter::set(kObjectTypeContextProfile, b)});
  client_->start();
  std::unique_ptr<ConfigQueueEntry> first = nextEntry();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->firstSync);

  // While the client cannot reach it, the database loses profile A.
  etcd_->stop();
  // The same database comes up on another port, so the client, still trying the old end point,
  // cannot see the deletion as it happens.
  etcd_->startOnPort(dudi_test::freeLoopbackPort());
  LoamDbWriter elsewhere(qor::net::Endpoint(etcd_->servingEndpoint()));
  ASSERT_TRUE(
      elsewhere.commit({LoamDbWriter::clear(kObjectTypeContextProfile, kProfileA)}).status.ok());
  etcd_->stop();
  // Back at the end point the client knows, now without profile A.
  etcd_->start();

  std::unique_ptr<ConfigQueueEntry> again = nextEntry(15s);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->firstSync);
  // One update for what is stored and one for what vanished: B is set again, and A, known from the
  // first synchronisation but now absent, is reported as cleared with its old body.
  ASSERT_EQ(again->updates.size(), 2u);
  EXPECT_EQ(again->updates[0].op, ConfigUpdate::kSet);
  EXPECT_EQ(again->updates[0].body, b.SerializeAsString());
  EXPECT_EQ(again->updates[1].op, ConfigUpdate::kClear);
  EXPECT_EQ(again->updates[1].body, a.SerializeAsString());

  // Back in sync: later changes are deltas again.
  write({LoamDbWriter::set(kObjectTypeContextProfile, a)});
  std::unique_ptr<ConfigQueueEntry> delta = nextEntry();
  ASSERT_NE(delta, nullptr);
  EXPECT_FALSE(delta->firstSync);
}

TEST_F(LoamdbIntegrationTest, ConnectsWhenTheDatabaseComesUp) {
  write({LoamDbWriter::set(kObjectTypeBarrier, barrierMsg(kSingleton, 2))});
  etcd_->stop();
  client_->start();
  // With the database down there must be no entry at all, not even an empty first synchronisation
  // that would look like an empty configuration.
  EXPECT_EQ(nextEntry(500ms), nullptr);
  etcd_->start();
  std::unique_ptr<ConfigQueueEntry> entry = nextEntry(15s);
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->firstSync);
  ASSERT_EQ(entry->updates.size(), 1u);
  EXPECT_EQ(entry->updates[0].type, kObjectTypeBarrier);
}

TEST_F(LoamdbIntegrationTest, FirstSyncQueriesTheLcpL7Generation) {
  write({LoamDbWriter::set(kObjectTypeLcpL7, lcpMsg(kSingleton, 42))});
  // The dispatcher is driven directly here and client_ is never started, so the generation can
  // only come from the query the dispatcher makes.
  CfgMsgDispatcher dispatcher(queue_, client_);
  ConfigStore& store = ConfigStore::instance();

  ASSERT_TRUE(
      dispatcher.processConfigUpdate(ConfigQueueEntry(ConfigQueueEntry::kUpdate, {}, false)));
  // The query's answer arrives asynchronously, so its absence can only be shown by giving it time
  // to come.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(store.generation(), 0u);

  ASSERT_TRUE(
      dispatcher.processConfigUpdate(ConfigQueueEntry(ConfigQueueEntry::kUpdate, {}, true)));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Polls for the same reason: processConfigUpdate returns before the answer has to be there.
  while (store.generation() != 42 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(store.generation(), 42u);
  // The generation is recorded but not yet published; the matcher carries it only after the
  // following update.
  EXPECT_TRUE(store.dirty());
  // The next commit step publishes it.
  ASSERT_TRUE(
      dispatcher.processConfigUpdate(ConfigQueueEntry(ConfigQueueEntry::kUpdate, {}, false)));
  EXPECT_EQ(store.getMatcher()->generation(), 42u);
}

// A profile of about `bytes` bytes: one FQDN value and a large attribute the service ignores.
pb::ContextProfileMsg largeProfile(uint64_t n, size_t bytes) {
  // The number n makes each profile distinct: n = 7 gives uuid (100, 7) and the value "p7.test".
  pb::ContextProfileMsg m = profileMsg(
      uuidMsg(100, n), {{static_cast<uint32_t>(n), "p" + std::to_string(n) + ".test"}}, 1);
  pb::AttributeMsg* padding = m.add_attributes();
  padding->set_key("PADDING");
  padding->add_values()->set_value(std::string(bytes, 'x'));
  return m;
}

// More than the client's 64 MiB receive limit under the prefix, of a monitored type and of one
// that nobody watches: the synchronisation reads in pages and delivers every profile.
TEST_F(LoamdbIntegrationTest, ADatabaseBeyondOneResponseSynchronisesInPages) {
  // 70 profiles of 1 MiB exceed 64 MiB with the monitored type alone; with type 77 the prefix
  // holds about 140 MiB.
  constexpr int kProfiles = 70;
  for (int n = 1; n <= kProfiles; ++n) {
    // Each profile gets its own commit, since two of 1 MiB would pass etcd's default request limit
    // of 1.5 MiB.
    write({LoamDbWriter::set(kObjectTypeContextProfile, largeProfile(n, 1 << 20))});
    write({LoamDbWriter::set(77, largeProfile(n, 1 << 20))});
  }
  client_->start();
  std::unique_ptr<ConfigQueueEntry> entry = nextEntry(60s);
  ASSERT_NE(entry, nullptr) << "no synchronisation";
  EXPECT_TRUE(entry->firstSync);
  ASSERT_EQ(entry->updates.size(), static_cast<size_t>(kProfiles));
  for (const ConfigUpdate& u : entry->updates) EXPECT_EQ(u.type, kObjectTypeContextProfile);
}

// Small pages: every object once, in key order, and a deletion missed while away still found.
TEST_F(LoamdbIntegrationTest, PagedSynchronisationDeliversEveryObjectOnce) {
  // With 7 keys a page, 60 profiles need nine reads: eight full pages and one of 4. Objects at
  // page borders are the ones at risk of being lost or repeated.
  qor::loamdb::testing::setRangePageKeys(7);
  std::vector<LoamDbWriter::Change> changes;
  for (uint64_t n = 1; n <= 60; ++n) {
    changes.push_back(LoamDbWriter::set(kObjectTypeContextProfile,
                                        profileMsg(uuidMsg(n, 0), {{1, "a.example.com"}}, n)));
  }
  write(changes);
  client_->start();
  std::unique_ptr<ConfigQueueEntry> first = nextEntry();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->updates.size(), 60u);
  for (size_t i = 1; i < first->updates.size(); ++i) {
    // Strictly increasing keys prove the order and the absence of duplicates at once.
    EXPECT_LT(first->updates[i - 1].key, first->updates[i].key);
  }
  // As in the reconnection test, the deletion is made on a port the client does not know, so only
  // the next synchronisation can reveal it.
  etcd_->stop();
  etcd_->startOnPort(dudi_test::freeLoopbackPort());
  LoamDbWriter elsewhere(qor::net::Endpoint(etcd_->servingEndpoint()));
  ASSERT_TRUE(elsewhere.commit({LoamDbWriter::clear(kObjectTypeContextProfile, uuidMsg(30, 0))})
                  .status.ok());
  etcd_->stop();
  etcd_->start();
  std::unique_ptr<ConfigQueueEntry> again = nextEntry(15s);
  // The page size is shared by the whole process, so it goes back to 1000 for later tests once the
  // second synchronisation has been waited for.
  qor::loamdb::testing::setRangePageKeys(1000);
  ASSERT_NE(again, nullptr);
  // 59 profiles set again plus one cleared. The clear comes last although its key, 30, would sort
  // into the middle.
  ASSERT_EQ(again->updates.size(), 60u);
  EXPECT_EQ(again->updates.back().op, ConfigUpdate::kClear);
  EXPECT_EQ(again->updates.back().key, uuidMsg(30, 0).SerializeAsString());
}

// Searching backwards from position 0 can match only at the start of the line, so a prefix found
// further in does not count.
size_t countStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// A database that cannot be reached is said once per outage, with its end point and the error,
// however often the client retries.
TEST_F(LoamdbIntegrationTest, AnUnreachableDatabaseIsReportedOncePerOutage) {
  dudi_test::LogCapture log;
  const std::string unreachable = "configuration database " + etcd_->endpoint() + " unreachable: ";
  etcd_->stop();
  client_->start();
  std::this_thread::sleep_for(2s);  // some 10 retries
  std::vector<std::string> errors = log.bodies("ERROR");
  ASSERT_EQ(countStartingWith(errors, unreachable), 1u) << ::testing::PrintToString(errors);
  EXPECT_NE(errors[0].find("retrying"), std::string::npos) << errors[0];

  etcd_->start();
  // An entry proves that the client connected again, which ends the first outage; the next stop
  // begins a second one.
  ASSERT_NE(nextEntry(15s), nullptr);
  etcd_->stop();
  // The captured log is cumulative, so the second outage shows as a count of 2.
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       countStartingWith(log.bodies("ERROR"), unreachable) < 2 &&
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
  }
  // Leaves time for several more retries, any of which would raise the count to 3 if it were
  // reported again.
  std::this_thread::sleep_for(1s);
  errors = log.bodies("ERROR");
  EXPECT_EQ(countStartingWith(errors, unreachable), 2u) << ::testing::PrintToString(errors);
  EXPECT_TRUE(log.has("ERROR", "loamdb channel status turns to DOWN"));
}

// A malformed LOAMDB_ENDPOINT is refused: no fallback to the end point the client was given.
TEST_F(LoamdbIntegrationTest, AMalformedEndpointIsRefused) {
  dudi_test::LogCapture log;
  ::setenv("LOAMDB_ENDPOINT", "127.0.0.1 port 2480", 1);
  // The variable is set only around this construction, so the refusal rests on the value present
  // when the client is built. The end point passed in is that of the running etcd, which a
  // fallback would reach.
  auto refused = std::make_shared<LoamdbClient>(*provider_, queue_, etcd_->endpoint());
  ::unsetenv("LOAMDB_ENDPOINT");
  // Starting a refused client must be harmless: it connects to nothing and queues nothing.
  refused->start();
  EXPECT_EQ(nextEntry(2s), nullptr) << "connected to the fallback";
  EXPECT_TRUE(log.has("ERROR",
                      "configuration database end point refused: LOAMDB_ENDPOINT \"127.0.0.1 port "
                      "2480\" is not an end point of the form tcp://host:port; running without "
                      "configuration"));
  // Stopped here because TearDown stops only client_, and it must happen before the provider goes
  // down.
  refused->stop();
}

}  // namespace
}  // namespace distdpi
