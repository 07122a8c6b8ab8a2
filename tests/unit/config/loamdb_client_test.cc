// The service's database client, driven through the handlers the library calls.
#include "config/loamdb_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "config/cfg_msg_dispatcher.h"
#include "config/config_store.h"
#include "qor/asio_qor_provider.h"
#include "support/config_messages.h"

namespace distdpi {
namespace {

using testing::barrierMsg;
using testing::lcpMsg;
using testing::profileMsg;
using testing::toggleMsg;
using testing::uuidMsg;
namespace pb = ::orvane::qor::loamdb;

// The operation number is wrapped in a ContextProfileOpMsg whatever the object type, and travels
// as serialized bytes. An absent body leaves its field unset, which is not the same as setting an
// empty one.
pb::MonitorUpdateMsg notification(int type, int op, const std::optional<std::string>& body,
                                  const std::optional<std::string>& old = std::nullopt) {
  pb::MonitorUpdateMsg u;
  u.set_object_type(type);
  pb::ContextProfileOpMsg opMsg;
  opMsg.mutable_op()->set_op(op);
  u.set_operation(opMsg.SerializeAsString());
  if (body) u.set_object_body(*body);
  if (old) u.set_old_object_body(*old);
  return u;
}

class LoamdbClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("LOAMDB_ENDPOINT");
    // The store outlives each test, and the generation tests below count on starting from 0 with
    // no dirty mark.
    ConfigStore::instance().resetForTesting();
  }
  void TearDown() override { clearConfigQueue(*queue_); }

  // The entry of one transaction end.
  std::unique_ptr<ConfigQueueEntry> endTransaction() {
    // The entry is pushed before onTransactionEnd returns, so it can be popped without waiting.
    // There must be exactly one, even for a transaction without updates, and the caller takes
    // ownership of it.
    client_.onTransactionEnd();
    ConfigQueueEntry* e = nullptr;
    EXPECT_TRUE(queue_->tryPop(e));
    EXPECT_EQ(queue_->size(), 0u);
    return std::unique_ptr<ConfigQueueEntry>(e);
  }

  // The order of these members matters: the client is built from the provider and the queue, and
  // as the last member it is destroyed before them.
  qor::AsioQorProvider provider_{qor::AsioQorProvider::Options{}, "test"};
  std::shared_ptr<ConfigQueue> queue_ = std::make_shared<ConfigQueue>();
  LoamdbClient client_{provider_, queue_, "tcp://127.0.0.1:1"};
};

TEST_F(LoamdbClientTest, FirstSyncOnlyOnTheFirstTransactionEndAfterChannelUp) {
  EXPECT_FALSE(endTransaction()->firstSync);  // disconnected
  client_.onChannelStatus(true);
  // The channel coming up arms the mark and the first transaction end uses it up, so the second
  // one no longer carries it. A reconnect further down arms it again.
  EXPECT_TRUE(endTransaction()->firstSync);
  EXPECT_FALSE(endTransaction()->firstSync);
  client_.onChannelStatus(false);
  EXPECT_FALSE(endTransaction()->firstSync);
  client_.onChannelStatus(true);
  std::unique_ptr<ConfigQueueEntry> again = endTransaction();
  EXPECT_TRUE(again->firstSync);
  EXPECT_EQ(again->command, ConfigQueueEntry::kUpdate);
  EXPECT_TRUE(again->updates.empty());
}

// One row of the decoding table. The body and old flags say which of the two bodies the
// notification carries, and expectOldBody says which of them the update must hand on.
struct DecodeCase {
  const char* name;
  int type;
  int op;
  bool body;
  bool old;
  std::optional<int> expectedOp;  // absent: no update
  bool expectOldBody;
};

// For profiles and toggles, operation 7 gives a set with the new body, while 8 gives a clear and
// needs the old body. Barriers and LCP_L7 objects become a set whatever the operation. Rows that
// lack the object body, or have an invalid or unknown type, give no update.
TEST_F(LoamdbClientTest, NotificationsBecomeUpdatesByTypeAndOperation) {
  // Both messages have the same UUID but different hosts, so the key check holds for either one
  // while the body check can tell them apart. The same pair serves every object type in the table.
  const pb::ContextProfileMsg current = profileMsg(uuidMsg(1, 2), {{1, "new.example.com"}}, 2);
  const pb::ContextProfileMsg before = profileMsg(uuidMsg(1, 2), {{1, "old.example.com"}}, 1);
  const DecodeCase cases[] = {
      {"profile SET", kObjectTypeContextProfile, 7, true, false, ConfigUpdate::kSet, false},
      {"profile CLEAR with old body", kObjectTypeContextProfile, 8, true, true,
       ConfigUpdate::kClear, true},
      {"profile CLEAR without old body", kObjectTypeContextProfile, 8, true, false, std::nullopt,
       false},
      {"profile without body", kObjectTypeContextProfile, 8, false, true, std::nullopt, false},
      {"profile other op", kObjectTypeContextProfile, 3, true, false, std::nullopt, false},
      {"toggle SET", kObjectTypeSecurityFeatureToggle, 7, true, false, ConfigUpdate::kSet, false},
      {"toggle CLEAR with old body", kObjectTypeSecurityFeatureToggle, 8, true, true,
       ConfigUpdate::kClear, true},
      {"toggle CLEAR without old body", kObjectTypeSecurityFeatureToggle, 8, true, false,
       std::nullopt, false},
      {"barrier CLEAR", kObjectTypeBarrier, 8, true, false, ConfigUpdate::kSet, false},
      {"LCP_L7 odd op", kObjectTypeLcpL7, 42, true, false, ConfigUpdate::kSet, false},
      {"LCP_L7 without body", kObjectTypeLcpL7, 7, false, false, std::nullopt, false},
      {"invalid type", kObjectTypeInvalid, 7, true, false, std::nullopt, false},
      {"unknown type", 77, 7, true, false, std::nullopt, false},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    client_.onUpdate(notification(
        c.type, c.op,
        c.body ? std::optional<std::string>(current.SerializeAsString()) : std::nullopt,
        c.old ? std::optional<std::string>(before.SerializeAsString()) : std::nullopt));
    // Ending the transaction after each row also empties the client's pending list, so an update
    // from one row cannot show up in the next.
    std::unique_ptr<ConfigQueueEntry> e = endTransaction();
    if (!c.expectedOp) {
      // A dropped notification still leaves an entry behind, just one without updates.
      EXPECT_TRUE(e->updates.empty());
      continue;
    }
    ASSERT_EQ(e->updates.size(), 1u);
    const ConfigUpdate& u = e->updates[0];
    EXPECT_EQ(u.type, c.type);
    EXPECT_EQ(u.op, *c.expectedOp);
    EXPECT_EQ(u.key, uuidMsg(1, 2).SerializeAsString());
    // A clear carries the object as it was before: for "profile CLEAR with old body" that is the
    // message with "old.example.com".
    EXPECT_EQ(u.body, c.expectOldBody ? before.SerializeAsString() : current.SerializeAsString());
  }
}

TEST_F(LoamdbClientTest, OneEntryCarriesTheTransactionInOrder) {
  client_.onChannelStatus(true);
  client_.onUpdate(
      notification(kObjectTypeBarrier, 7, barrierMsg(uuidMsg(0, 0), 3).SerializeAsString()));
  client_.onUpdate(notification(kObjectTypeSecurityFeatureToggle, 7,
                                toggleMsg(uuidMsg(5, 6), true).SerializeAsString()));
  // Updates wait in the client until the transaction ends, then leave together in the order they
  // arrived. The next transaction must start empty, as the last check shows.
  std::unique_ptr<ConfigQueueEntry> e = endTransaction();
  ASSERT_EQ(e->updates.size(), 2u);
  EXPECT_EQ(e->updates[0].type, kObjectTypeBarrier);
  EXPECT_EQ(e->updates[1].type, kObjectTypeSecurityFeatureToggle);
  EXPECT_TRUE(endTransaction()->updates.empty());
}

TEST_F(LoamdbClientTest, StartAndStopEmptyTheQueue) {
  queue_->push(new ConfigQueueEntry(ConfigQueueEntry::kUpdate, {}, false));
  client_.start();
  EXPECT_EQ(queue_->size(), 0u);
  // Two entries are queued this time, so removing a single one would not be enough for stop to
  // pass.
  queue_->push(new ConfigQueueEntry(ConfigQueueEntry::kUpdate, {}, false));
  queue_->push(new ConfigQueueEntry(ConfigQueueEntry::kUpdate, {}, false));
  client_.stop();
  EXPECT_EQ(queue_->size(), 0u);
}

TEST_F(LoamdbClientTest, OnlyOneGoodLcpL7AnswerMovesTheGeneration) {
  ConfigStore& store = ConfigStore::instance();
  auto answer = [](std::vector<std::optional<uint64_t>> generations) {
    std::vector<pb::TypedObjectMsg> objects;
    for (const auto& g : generations) {
      pb::TypedObjectMsg o;
      o.set_object_body(lcpMsg(uuidMsg(0, 0), g).SerializeAsString());
      objects.push_back(o);
    }
    return objects;
  };
  // Four answers that must be refused: a failed status despite a usable object, no object, two
  // objects, and one object without a generation.
  client_.onLcpL7Generation(answer({9}), qor::rpc::Status(14, "unavailable"));
  client_.onLcpL7Generation(answer({}), qor::rpc::Status());
  client_.onLcpL7Generation(answer({9, 10}), qor::rpc::Status());
  client_.onLcpL7Generation(answer({std::nullopt}), qor::rpc::Status());
  EXPECT_EQ(store.generation(), 0u);
  // updateGeneration marks the store dirty even when the number does not rise, so a clean store
  // shows that none of the refused answers got as far as that call.
  EXPECT_FALSE(store.dirty());
  client_.onLcpL7Generation(answer({9}), qor::rpc::Status());
  EXPECT_EQ(store.generation(), 9u);
  EXPECT_TRUE(store.dirty());
}

// The first-sync answer arrives on the I/O thread while the dispatcher commits: neither the
// generation nor the dirty mark may be lost.
TEST_F(LoamdbClientTest, GenerationAnswerRacingTheDispatcherIsNotLost) {
  auto dispatcher = std::make_shared<CfgMsgDispatcher>(queue_, nullptr);
  // The thread holds its own shared pointer to the dispatcher, which keeps it alive for as long as
  // run is executing.
  std::thread worker([dispatcher] { dispatcher->run(); });
  // Every round raises the generation by two routes at once: the worker takes g from the queue,
  // while this thread, standing in for the I/O thread, delivers 1000 + g. In round 200 these are
  // 200 and 1200, so the final value must be 1200 however the threads interleave.
  for (uint64_t g = 1; g <= 200; ++g) {
    queue_->push(new ConfigQueueEntry(
        ConfigQueueEntry::kUpdate, {testing::updateOf(kObjectTypeLcpL7, lcpMsg(uuidMsg(0, 0), g))},
        false));
    pb::TypedObjectMsg answer;
    answer.set_object_body(lcpMsg(uuidMsg(0, 0), 1000 + g).SerializeAsString());
    client_.onLcpL7Generation({answer}, qor::rpc::Status());
  }
  // The worker is stopped and joined first, so the checks below run without a second thread.
  // Entries it did not reach could offer at most generation 200 and would change nothing.
  dispatcher->stop();
  worker.join();
  ConfigStore& store = ConfigStore::instance();
  EXPECT_EQ(store.generation(), 1200u);
  // The last answer may have come after the worker's final compile. One more pass with an empty
  // entry publishes whatever is pending, and only then can the matcher be expected to show 1200
  // and the store to be clean.
  ASSERT_TRUE(
      dispatcher->processConfigUpdate(ConfigQueueEntry(ConfigQueueEntry::kUpdate, {}, false)));
  EXPECT_EQ(store.getMatcher()->generation(), 1200u);
  EXPECT_FALSE(store.dirty());
}

TEST(LoamdbClientNames, ObjectTypeNames) {
  EXPECT_EQ(LoamdbClient::ObjTypeToString(0), "OBJECT_TYPE_INVALID");
  EXPECT_EQ(LoamdbClient::ObjTypeToString(110), "BARRIER");
  EXPECT_EQ(LoamdbClient::ObjTypeToString(129), "CONTEXT_PROFILE");
  EXPECT_EQ(LoamdbClient::ObjTypeToString(195), "SECURITY_FEATURE_TOGGLE");
  EXPECT_EQ(LoamdbClient::ObjTypeToString(251), "LCP_L7");
  // A number without a name gives this fixed text, which does not include the number.
  EXPECT_EQ(LoamdbClient::ObjTypeToString(5), "UNKNOWN (ObjTypeToString)");
}

TEST(LoamdbClientUuid, IdentifierBytesAndText) {
  // Each 64-bit half is laid out low byte first: 0x0807060504030201 becomes bytes 01 to 08, and
  // the second half continues with 09 to 10 in hexadecimal.
  const Uuid u = uuidFromMsg(uuidMsg(0x0807060504030201ull, 0x100f0e0d0c0b0a09ull));
  EXPECT_EQ(uuidToText(u), "01020304-0506-0708-090a-0b0c0d0e0f10");
}

// Without a database the query still answers once, on the provider's thread, with a failure.
TEST(LoamDbLibraryTest, QueryWithoutDatabaseFailsOnTheProviderThread) {
  // The provider is declared outside the inner block so that it outlives the client, which is
  // destroyed at the end of that block.
  qor::AsioQorProvider provider(qor::AsioQorProvider::Options{}, "test");
  std::thread::id answeredOn;
  int answers = 0;
  qor::rpc::Status status;
  std::thread io;
  {
    qor::loamdb::LoamDbClient client("test", qor::net::Endpoint("tcp://127.0.0.1:1"), provider,
                                     nullptr, true, true, false);
    std::vector<pb::ObjectRequestMsg> requests(1);
    requests[0].set_object_type(kObjectTypeLcpL7);
    // The request is made before any thread runs the provider, so the callback has to wait for the
    // thread started below.
    client.getObjects(
        requests,
        [&](const std::vector<pb::TypedObjectMsg>& objects, const qor::rpc::Status& s) {
          answeredOn = std::this_thread::get_id();
          ++answers;
          status = s;
          EXPECT_TRUE(objects.empty());
          // Stopping the provider from the callback lets Run return, which the join below waits
          // for.
          provider.Stop();
        },
        300);
    io = std::thread([&] { provider.Run(1); });
    // Joining here makes the plain variables written by the callback safe to read, and ends the
    // callback's thread before the client goes away.
    io.join();
  }
  EXPECT_EQ(answers, 1);
  EXPECT_NE(status.code, 0);
  // A thread id that was never assigned would differ from this thread's too, so this check has
  // meaning only together with the count of one answer.
  EXPECT_NE(answeredOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace distdpi
