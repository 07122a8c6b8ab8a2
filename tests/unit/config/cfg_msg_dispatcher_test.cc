// The configuration dispatcher's update rules, applied to the real configuration store.
#include "config/cfg_msg_dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "config/config_store.h"
#include "support/config_messages.h"
#include "support/log_capture.h"

namespace distdpi {
namespace {

using testing::attributeUuid;
using testing::barrierMsg;
using testing::lcpMsg;
using testing::profileMsg;
using testing::toggleMsg;
using testing::updateOf;
using testing::uuidMsg;
namespace pb = ::orvane::qor::loamdb;

const pb::UuidMsg kA = uuidMsg(1, 2);
const pb::UuidMsg kB = uuidMsg(3, 4);

class CfgMsgDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { ConfigStore::instance().resetForTesting(); }
  void TearDown() override { clearConfigQueue(*queue_); }

  bool apply(std::vector<ConfigUpdate> updates) {
    return dispatcher_.processConfigUpdate(
        ConfigQueueEntry(ConfigQueueEntry::kUpdate, std::move(updates), false));
  }

  static UuidSet match(const std::string& fqdn) {
    UuidSet set;
    ConfigStore::instance().getMatcher()->get(fqdn, set);
    return set;
  }

  static ConfigUpdate profile(const pb::ContextProfileMsg& m, int32_t op = ConfigUpdate::kSet) {
    return updateOf(kObjectTypeContextProfile, m, op);
  }

  size_t count(const std::string& level, const std::string& body) {
    std::vector<std::string> b = log_.bodies(level);
    return static_cast<size_t>(std::count(b.begin(), b.end(), body));
  }

  dudi_test::LogCapture log_{qor::LOG_LEVEL_DEBUG};
  std::shared_ptr<ConfigQueue> queue_ = std::make_shared<ConfigQueue>();
  CfgMsgDispatcher dispatcher_{queue_, nullptr};
};

TEST_F(CfgMsgDispatcherTest, ProfileSetPublishesItsValuesAndClearRemovesThem) {
  const pb::ContextProfileMsg a = profileMsg(kA, {{7, "*.example.com"}, {8, "api.example.org"}}, 3);
  ASSERT_TRUE(apply({profile(a)}));
  EXPECT_EQ(match("www.example.com"), UuidSet{attributeUuid(7)});
  EXPECT_EQ(match("api.example.org"), UuidSet{attributeUuid(8)});
  EXPECT_EQ(ConfigStore::instance().getMatcher()->generation(), 3u);
  EXPECT_FALSE(ConfigStore::instance().dirty());

  // The deleted object as the database last held it, with a newer generation than the SET's:
  // the CLEAR raises the generation of the matcher it publishes.
  pb::ContextProfileMsg removed = a;
  removed.set_generation_number(4);
  ASSERT_TRUE(apply({profile(removed, ConfigUpdate::kClear)}));
  EXPECT_TRUE(match("www.example.com").empty());
  EXPECT_EQ(ConfigStore::instance().profileCount(), 0u);
  EXPECT_EQ(ConfigStore::instance().getMatcher()->generation(), 4u);
  EXPECT_TRUE(log_.has("INFO", "Updated generation number from 3 to 4"));
}

TEST_F(CfgMsgDispatcherTest, SecondSetOfAProfileInOneBatchReplacesTheFirst) {
  ASSERT_TRUE(apply({profile(profileMsg(kA, {{1, "first.example.com"}}, 1)),
                     profile(profileMsg(kA, {{2, "second.example.com"}}, 2))}));
  EXPECT_TRUE(match("first.example.com").empty());
  EXPECT_EQ(match("second.example.com"), UuidSet{attributeUuid(2)});
  EXPECT_EQ(count("DEBUG", "config cache is dirty, compile new config"), 1u);
}

TEST_F(CfgMsgDispatcherTest, IdsProfilesAreNeverStoredNorCleared) {
  pb::ContextProfileMsg ids = profileMsg(kA, {{7, "ids.example.com"}}, 2);
  ids.add_attributes()->set_key("IDS");
  ASSERT_TRUE(apply({profile(ids)}));
  EXPECT_EQ(ConfigStore::instance().profileCount(), 0u);
  EXPECT_TRUE(log_.has("DEBUG", "no config change"));

  ASSERT_TRUE(apply({profile(profileMsg(kB, {{9, "b.example.com"}}, 2))}));
  pb::ContextProfileMsg idsClear = profileMsg(kB, {{9, "b.example.com"}}, 2);
  idsClear.add_attributes()->set_key("IDS");
  ASSERT_TRUE(apply({profile(idsClear, ConfigUpdate::kClear)}));
  EXPECT_EQ(match("b.example.com"), UuidSet{attributeUuid(9)});
}

TEST_F(CfgMsgDispatcherTest, ProfileWithoutFqdnValuesLeavesTheEarlierVersionInForce) {
  ASSERT_TRUE(apply({profile(profileMsg(kA, {{7, "old.example.com"}}, 1))}));
  pb::ContextProfileMsg noFqdn = profileMsg(kA, {{7, "GET"}}, 2, "HTTP_METHOD");
  noFqdn.add_attributes();  // no key
  pb::ContextProfileMsg unknownKey = profileMsg(kA, {{7, "new.example.com"}}, 2, "NO_SUCH_KEY");
  ASSERT_TRUE(apply({profile(noFqdn), profile(unknownKey)}));
  EXPECT_EQ(match("old.example.com"), UuidSet{attributeUuid(7)});
  EXPECT_TRUE(match("new.example.com").empty());
  EXPECT_TRUE(log_.has("WARNING", "ignoring attribute with empty key"));
  EXPECT_EQ(ConfigStore::instance().generation(), 1u);
}

TEST_F(CfgMsgDispatcherTest, BadValuesAreSkippedAndTheRestStored) {
  pb::ContextProfileMsg m = profileMsg(kA, {{7, "good.example.com"}, {8, "bad*.example.com"}}, 1);
  m.mutable_attributes(0)->add_values()->set_value("no-id.example.com");
  m.mutable_attributes(0)->add_values()->set_id(11);
  ASSERT_TRUE(apply({profile(m)}));
  EXPECT_EQ(match("good.example.com"), UuidSet{attributeUuid(7)});
  EXPECT_TRUE(match("no-id.example.com").empty());
  std::vector<std::string> errors = log_.bodies("ERROR");
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [](const std::string& e) {
                            return e.rfind(
                                       "container 01000000-0000-0000-0200-000000000000 has "
                                       "invalid attribute value for FQDN",
                                       0) == 0;
                          }),
            2);
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& e) {
    return e.find("bad*.example.com") != std::string::npos;
  }));
}

TEST_F(CfgMsgDispatcherTest, ToggleSetsAndClearsIdsByItsUuid) {
  struct Step {
    const char* name;
    pb::UuidMsg uuid;
    int32_t op;
    std::optional<bool> ids;
    bool enabled;
    const char* storedUuid;
  };
  const char* a = "01000000-0000-0000-0200-000000000000";
  const Step steps[] = {
      {"enable", kA, ConfigUpdate::kSet, true, true, a},
      {"no IDS feature disables", kA, ConfigUpdate::kSet, std::nullopt, false, a},
      {"enable again", kA, ConfigUpdate::kSet, true, true, a},
      {"clear by another toggle", kB, ConfigUpdate::kClear, true, true, a},
      {"clear by the stored toggle", kA, ConfigUpdate::kClear, true, false, ""},
      {"disable while disabled", kB, ConfigUpdate::kSet, false, false,
       "03000000-0000-0000-0400-000000000000"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(
        apply({updateOf(kObjectTypeSecurityFeatureToggle, toggleMsg(s.uuid, s.ids), s.op)}));
    EXPECT_EQ(dispatcher_.idsEnabled(), s.enabled);
    EXPECT_EQ(_dudiIdsEnabled, s.enabled ? 1 : 0);
    EXPECT_EQ(dispatcher_.idsToggleUuid(), s.storedUuid);
  }
  EXPECT_TRUE(log_.has("INFO", "IDS mode remains unchanged with newly parsed SecFeatureToggleMsg"));
  EXPECT_TRUE(log_.has(
      "INFO", std::string("Dudi: Ids enable update detected, new config = enabled, UUID: ") + a));
}

TEST_F(CfgMsgDispatcherTest, LargestBarrierOfAnEntryIsRealizedOnce) {
  ASSERT_TRUE(apply({updateOf(kObjectTypeBarrier, barrierMsg(kA, 5)),
                     updateOf(kObjectTypeBarrier, barrierMsg(kB, 3))}));
  ASSERT_TRUE(apply({}));
  std::vector<std::string> debug = log_.bodies("DEBUG");
  EXPECT_EQ(
      std::count_if(debug.begin(), debug.end(),
                    [](const std::string& l) { return l.rfind("Realized dudi config", 0) == 0; }),
      1);
  EXPECT_EQ(count("DEBUG", "Realized dudi config of barrier 5"), 1u);
}

TEST_F(CfgMsgDispatcherTest, GenerationNotRaisedStillCompilesANewMatcher) {
  ASSERT_TRUE(apply({updateOf(kObjectTypeLcpL7, lcpMsg(kA, 10))}));
  MatcherPtr first = ConfigStore::instance().getMatcher();
  EXPECT_EQ(first->generation(), 10u);
  ASSERT_TRUE(apply({updateOf(kObjectTypeLcpL7, lcpMsg(kA, 5))}));
  MatcherPtr second = ConfigStore::instance().getMatcher();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->generation(), 10u);
  EXPECT_EQ(count("DEBUG", "config cache is dirty, compile new config"), 2u);

  ASSERT_TRUE(apply({updateOf(kObjectTypeLcpL7, lcpMsg(kA, std::nullopt))}));
  EXPECT_EQ(ConfigStore::instance().getMatcher(), second);
  EXPECT_TRUE(log_.has("WARNING", "LcpL7Msg has no generation number"));
}

TEST_F(CfgMsgDispatcherTest, UnparsableBarrierEndsItsEntryButCommits) {
  ConfigUpdate broken{kObjectTypeBarrier, kA.SerializeAsString(), std::string("\xff\xff\xff", 3),
                      ConfigUpdate::kSet};
  ASSERT_TRUE(apply({profile(profileMsg(kA, {{1, "before.example.com"}}, 1)), broken,
                     profile(profileMsg(kB, {{2, "after.example.com"}}, 1))}));
  EXPECT_TRUE(log_.has("ERROR", "Unable to parse the loamdb barrier"));
  EXPECT_EQ(match("before.example.com"), UuidSet{attributeUuid(1)});
  EXPECT_TRUE(match("after.example.com").empty());
  EXPECT_FALSE(ConfigStore::instance().dirty());
}

TEST_F(CfgMsgDispatcherTest, CompileFailureKeepsTheOldMatcherUntilABarrierClearsIt) {
  ConfigStore& store = ConfigStore::instance();
  ASSERT_TRUE(apply({profile(profileMsg(kA, {{1, "kept.example.com"}}, 1))}));
  MatcherPtr good = store.getMatcher();

  store.failNextCompileForTesting();
  EXPECT_FALSE(apply({profile(profileMsg(kB, {{2, "new.example.com"}}, 2)),
                      updateOf(kObjectTypeBarrier, barrierMsg(kA, 4))}));
  EXPECT_EQ(store.getMatcher(), good);
  EXPECT_TRUE(store.dirty());
  EXPECT_TRUE(dispatcher_.runtimeStatusReported());
  EXPECT_TRUE(log_.has("ERROR", "failed to compile config"));
  EXPECT_TRUE(log_.has("INFO",
                       "Update runtime status to loamdb (error, meta info): 4000, failed to "
                       "compile context profile config"));
  EXPECT_EQ(count("DEBUG", "Realized dudi config of barrier 4"), 0u);

  // The next entry compiles again; its barrier reports the failure as cleared.
  ASSERT_TRUE(apply({updateOf(kObjectTypeBarrier, barrierMsg(kA, 5))}));
  EXPECT_EQ(match("new.example.com"), UuidSet{attributeUuid(2)});
  EXPECT_FALSE(dispatcher_.runtimeStatusReported());
  EXPECT_TRUE(log_.has("INFO", "Cleared dudi runtime status"));
  EXPECT_TRUE(log_.has("INFO", "Update runtime status to loamdb (error, meta info): 0, "));
}

TEST_F(CfgMsgDispatcherTest, ClearedStatusWaitsForARealizedBarrier) {
  ASSERT_TRUE(apply({profile(profileMsg(kA, {{1, "a.example.com"}}, 1))}));
  ConfigStore::instance().failNextCompileForTesting();
  EXPECT_FALSE(apply({profile(profileMsg(kB, {{2, "b.example.com"}}, 2))}));
  // Compiles fine, but without a barrier nothing is realized yet.
  ASSERT_TRUE(apply({}));
  EXPECT_TRUE(dispatcher_.runtimeStatusReported());
  EXPECT_FALSE(log_.has("INFO", "Cleared dudi runtime status"));
  ASSERT_TRUE(apply({updateOf(kObjectTypeBarrier, barrierMsg(kA, 6))}));
  EXPECT_TRUE(log_.has("DEBUG", "no config change"));
  EXPECT_TRUE(log_.has("INFO", "Cleared dudi runtime status"));
  EXPECT_FALSE(dispatcher_.runtimeStatusReported());
}

TEST_F(CfgMsgDispatcherTest, RunHandlesQueuedEntriesInOrderBeforeStopping) {
  queue_->push(new ConfigQueueEntry(ConfigQueueEntry::kUpdate,
                                    {profile(profileMsg(kA, {{1, "a.example.com"}}, 1))}, false));
  queue_->push(new ConfigQueueEntry(
      ConfigQueueEntry::kUpdate,
      {profile(profileMsg(kA, {{1, "a.example.com"}}, 1), ConfigUpdate::kClear)}, false));
  dispatcher_.stop();
  queue_->push(new ConfigQueueEntry(
      ConfigQueueEntry::kUpdate, {profile(profileMsg(kB, {{2, "late.example.com"}}, 1))}, false));
  std::thread t([this] { dispatcher_.run(); });
  t.join();
  EXPECT_TRUE(match("a.example.com").empty());
  EXPECT_TRUE(log_.has("INFO", "exiting config dispatcher"));
  EXPECT_EQ(queue_->size(), 1u);  // behind the stop entry
}

TEST_F(CfgMsgDispatcherTest, UnknownCommandEndsTheThread) {
  queue_->push(new ConfigQueueEntry(7, {}, false));
  queue_->push(new ConfigQueueEntry(ConfigQueueEntry::kUpdate, {}, false));
  std::thread t([this] { dispatcher_.run(); });
  t.join();
  EXPECT_TRUE(log_.has("ERROR", "unknown config command"));
  EXPECT_EQ(queue_->size(), 1u);
}

}  // namespace
}  // namespace distdpi
