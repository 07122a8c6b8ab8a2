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

// In log lines the two numbers appear as 64-bit halves with the lowest byte first, so uuidMsg(1,
// 2) reads 01000000-0000-0000-0200-000000000000.
const pb::UuidMsg kA = uuidMsg(1, 2);
const pb::UuidMsg kB = uuidMsg(3, 4);

// Drives a dispatcher against the process-wide ConfigStore, which is reset before each test
// because it outlives the fixture. Most results are read back from the store's active matcher or
// from the captured log, so a changed log text breaks tests here.
class CfgMsgDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { ConfigStore::instance().resetForTesting(); }
  // Some tests leave entries queued behind the one that ended the thread; they are cleared out
  // here.
  void TearDown() override { clearConfigQueue(*queue_); }

  // Handles one transaction on the calling thread, without the queue or run(). The result is false
  // when the compile at its end fails, as the compile failure tests show.
  bool apply(std::vector<ConfigUpdate> updates) {
    return dispatcher_.processConfigUpdate(
        ConfigQueueEntry(ConfigQueueEntry::kUpdate, std::move(updates), false));
  }

  // Asks the store for its matcher at each call, so the answer comes from whatever the last
  // successful compile published and not from a matcher held since earlier.
  static UuidSet match(const std::string& fqdn) {
    UuidSet set;
    ConfigStore::instance().getMatcher()->get(fqdn, set);
    return set;
  }

  static ConfigUpdate profile(const pb::ContextProfileMsg& m, int32_t op = ConfigUpdate::kSet) {
    return updateOf(kObjectTypeContextProfile, m, op);
  }

  // Counts bodies that equal the text in full. Tests use it where the number of compiles or
  // realized barriers matters, not just that one happened.
  size_t count(const std::string& level, const std::string& body) {
    std::vector<std::string> b = log_.bodies(level);
    return static_cast<size_t>(std::count(b.begin(), b.end(), body));
  }

  // Members are built in the order they are declared: the capture comes first, so it is in place
  // when the dispatcher is constructed, and the queue must come before the dispatcher that is
  // given it.
  dudi_test::LogCapture log_{qor::LOG_LEVEL_DEBUG};
  std::shared_ptr<ConfigQueue> queue_ = std::make_shared<ConfigQueue>();
  CfgMsgDispatcher dispatcher_{queue_, nullptr};
};

TEST_F(CfgMsgDispatcherTest, ProfileSetPublishesItsValuesAndClearRemovesThem) {
  // Each pair is an attribute value's id and its FQDN text, and the last number is the generation.
  // A match returns the UUID made from the id, so a hit on the wildcard of value 7 gives
  // attributeUuid(7).
  const pb::ContextProfileMsg a = profileMsg(kA, {{7, "*.example.com"}, {8, "api.example.org"}}, 3);
  ASSERT_TRUE(apply({profile(a)}));
  EXPECT_EQ(match("www.example.com"), UuidSet{attributeUuid(7)});
  EXPECT_EQ(match("api.example.org"), UuidSet{attributeUuid(8)});
  EXPECT_EQ(ConfigStore::instance().getMatcher()->generation(), 3u);
  // A successful compile leaves the store clean; dirty() stays true only while changes wait to be
  // compiled.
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
  // Both updates carry the UUID kA, so the later one wins as a whole: the value of id 1 disappears
  // instead of being joined with that of id 2. The compile runs once, after the whole batch.
  ASSERT_TRUE(apply({profile(profileMsg(kA, {{1, "first.example.com"}}, 1)),
                     profile(profileMsg(kA, {{2, "second.example.com"}}, 2))}));
  EXPECT_TRUE(match("first.example.com").empty());
  EXPECT_EQ(match("second.example.com"), UuidSet{attributeUuid(2)});
  EXPECT_EQ(count("DEBUG", "config cache is dirty, compile new config"), 1u);
}

TEST_F(CfgMsgDispatcherTest, IdsProfilesAreNeverStoredNorCleared) {
  pb::ContextProfileMsg ids = profileMsg(kA, {{7, "ids.example.com"}}, 2);
  // One attribute with the key IDS is enough to exclude the entire profile. Its FQDN value would
  // otherwise have been stored, and since nothing changed in the store, no compile follows.
  ids.add_attributes()->set_key("IDS");
  ASSERT_TRUE(apply({profile(ids)}));
  EXPECT_EQ(ConfigStore::instance().profileCount(), 0u);
  EXPECT_TRUE(log_.has("DEBUG", "no config change"));

  ASSERT_TRUE(apply({profile(profileMsg(kB, {{9, "b.example.com"}}, 2))}));
  // Same UUID as the profile just stored, but the body of the deletion is marked IDS. The CLEAR is
  // therefore ignored, and the ordinary profile kB must keep matching.
  pb::ContextProfileMsg idsClear = profileMsg(kB, {{9, "b.example.com"}}, 2);
  idsClear.add_attributes()->set_key("IDS");
  ASSERT_TRUE(apply({profile(idsClear, ConfigUpdate::kClear)}));
  EXPECT_EQ(match("b.example.com"), UuidSet{attributeUuid(9)});
}

TEST_F(CfgMsgDispatcherTest, ProfileWithoutFqdnValuesLeavesTheEarlierVersionInForce) {
  ASSERT_TRUE(apply({profile(profileMsg(kA, {{7, "old.example.com"}}, 1))}));
  // The fourth argument of profileMsg replaces the attribute key. Both new versions of kA carry
  // generation 2 but bring no FQDN value, one through another key and one through a key the
  // dispatcher does not know.
  pb::ContextProfileMsg noFqdn = profileMsg(kA, {{7, "GET"}}, 2, "HTTP_METHOD");
  noFqdn.add_attributes();  // no key
  pb::ContextProfileMsg unknownKey = profileMsg(kA, {{7, "new.example.com"}}, 2, "NO_SUCH_KEY");
  ASSERT_TRUE(apply({profile(noFqdn), profile(unknownKey)}));
  EXPECT_EQ(match("old.example.com"), UuidSet{attributeUuid(7)});
  EXPECT_TRUE(match("new.example.com").empty());
  EXPECT_TRUE(log_.has("WARNING", "ignoring attribute with empty key"));
  // The generation stays at 1, which shows that a profile that is not stored does not raise it
  // either.
  EXPECT_EQ(ConfigStore::instance().generation(), 1u);
}

TEST_F(CfgMsgDispatcherTest, BadValuesAreSkippedAndTheRestStored) {
  // One good value and three bad ones: id 8 has a '*' inside a label, the next has text but no id,
  // and the last has the id 11 but no text.
  pb::ContextProfileMsg m = profileMsg(kA, {{7, "good.example.com"}, {8, "bad*.example.com"}}, 1);
  m.mutable_attributes(0)->add_values()->set_value("no-id.example.com");
  m.mutable_attributes(0)->add_values()->set_id(11);
  ASSERT_TRUE(apply({profile(m)}));
  EXPECT_EQ(match("good.example.com"), UuidSet{attributeUuid(7)});
  EXPECT_TRUE(match("no-id.example.com").empty());
  std::vector<std::string> errors = log_.bodies("ERROR");
  // Compares only the start of each line, because what follows differs from value to value.
  // Exactly two of the errors begin this way, and both name the profile by the text form of kA.
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [](const std::string& e) {
                            return e.rfind(
                                       "container 01000000-0000-0000-0200-000000000000 has "
                                       "invalid attribute value for FQDN",
                                       0) == 0;
                          }),
            2);
  // The refused wildcard is looked for anywhere in the errors, so this check does not depend on
  // the wording around it.
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& e) {
    return e.find("bad*.example.com") != std::string::npos;
  }));
}

TEST_F(CfgMsgDispatcherTest, ToggleSetsAndClearsIdsByItsUuid) {
  // One toggle update and the state expected after it. The steps share one dispatcher, so each
  // starts from the state the previous one left, and their order must be kept. In ids, nullopt
  // stands for a message without the IDS feature, which a SET treats as off.
  struct Step {
    const char* name;
    pb::UuidMsg uuid;
    int32_t op;
    std::optional<bool> ids;
    bool enabled;
    const char* storedUuid;
  };
  const char* a = "01000000-0000-0000-0200-000000000000";
  // A CLEAR takes effect only if its UUID is that of the toggle last SET: kB's CLEAR leaves IDS on
  // and kA's UUID stored, then kA's CLEAR switches it off and empties the UUID. The value inside a
  // CLEAR does not count, since both carry true. The last step shows that a SET stores its UUID
  // even when the mode stays the same.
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
    // The global flag has to follow the dispatcher's own state at every step, including those that
    // change nothing.
    EXPECT_EQ(_dudiIdsEnabled, s.enabled ? 1 : 0);
    EXPECT_EQ(dispatcher_.idsToggleUuid(), s.storedUuid);
  }
  EXPECT_TRUE(log_.has("INFO", "IDS mode remains unchanged with newly parsed SecFeatureToggleMsg"));
  EXPECT_TRUE(log_.has(
      "INFO", std::string("Dudi: Ids enable update detected, new config = enabled, UUID: ") + a));
}

TEST_F(CfgMsgDispatcherTest, LargestBarrierOfAnEntryIsRealizedOnce) {
  // Barriers 5 and 3 arrive in one entry, with the larger one first, so taking the last one
  // instead of the largest would realize 3 and fail.
  ASSERT_TRUE(apply({updateOf(kObjectTypeBarrier, barrierMsg(kA, 5)),
                     updateOf(kObjectTypeBarrier, barrierMsg(kB, 3))}));
  // An empty entry after it must not realize barrier 5 a second time; the count of 1 below covers
  // both entries.
  ASSERT_TRUE(apply({}));
  std::vector<std::string> debug = log_.bodies("DEBUG");
  EXPECT_EQ(
      std::count_if(debug.begin(), debug.end(),
                    [](const std::string& l) { return l.rfind("Realized dudi config", 0) == 0; }),
      1);
  EXPECT_EQ(count("DEBUG", "Realized dudi config of barrier 5"), 1u);
}

TEST_F(CfgMsgDispatcherTest, GenerationNotRaisedStillCompilesANewMatcher) {
  // The generation is the highest number seen: 10 first, then 5, which leaves it at 10. The second
  // message still marks the store dirty, so a second matcher with the same generation is compiled.
  ASSERT_TRUE(apply({updateOf(kObjectTypeLcpL7, lcpMsg(kA, 10))}));
  MatcherPtr first = ConfigStore::instance().getMatcher();
  EXPECT_EQ(first->generation(), 10u);
  ASSERT_TRUE(apply({updateOf(kObjectTypeLcpL7, lcpMsg(kA, 5))}));
  MatcherPtr second = ConfigStore::instance().getMatcher();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->generation(), 10u);
  EXPECT_EQ(count("DEBUG", "config cache is dirty, compile new config"), 2u);

  // Without a generation number the message is dropped with a warning and nothing becomes dirty,
  // so the store must still hold the very same matcher object.
  ASSERT_TRUE(apply({updateOf(kObjectTypeLcpL7, lcpMsg(kA, std::nullopt))}));
  EXPECT_EQ(ConfigStore::instance().getMatcher(), second);
  EXPECT_TRUE(log_.has("WARNING", "LcpL7Msg has no generation number"));
}

// One object whose body does not parse costs only itself: it is logged and counted, the
// updates before and after it in the same transaction apply, and its mended version applies
// when it comes.
TEST_F(CfgMsgDispatcherTest, AnUnparsableObjectIsSkippedAndTheRestApplies) {
  // Every byte has the continuation bit of a protobuf varint set, so the first field tag never
  // ends and the parse fails. The explicit length gives the 3 bytes that the log line reports.
  const std::string junk("\xff\xff\xff", 3);
  // The counter is static and is not reset between tests, so only the difference from this value
  // can be checked.
  const uint64_t before = CfgMsgDispatcher::invalidObjects();
  ASSERT_TRUE(apply({profile(profileMsg(kB, {{9, "kept.example.com"}}, 1))}));
  ASSERT_TRUE(apply({updateOf(kObjectTypeSecurityFeatureToggle, toggleMsg(kA, true))}));
  // IDS has to be on beforehand; otherwise the later check that a bad toggle leaves it alone would
  // prove nothing.
  ASSERT_TRUE(dispatcher_.idsEnabled());

  ASSERT_TRUE(apply({
      profile(profileMsg(kA, {{1, "before.example.com"}}, 2)),
      ConfigUpdate{kObjectTypeBarrier, kA.SerializeAsString(), junk, ConfigUpdate::kSet},
      ConfigUpdate{kObjectTypeContextProfile, kB.SerializeAsString(), junk, ConfigUpdate::kSet},
      ConfigUpdate{kObjectTypeSecurityFeatureToggle, kA.SerializeAsString(), junk,
                   ConfigUpdate::kSet},
      ConfigUpdate{kObjectTypeLcpL7, kA.SerializeAsString(), junk, ConfigUpdate::kSet},
      profile(profileMsg(uuidMsg(5, 6), {{2, "after.example.com"}}, 3)),
      updateOf(kObjectTypeBarrier, barrierMsg(kB, 7)),
  }));
  // One each for the bad barrier, profile, toggle and LCP message. The objects around them have
  // generations 2 and 3, which is why the matcher below ends at 3.
  EXPECT_EQ(CfgMsgDispatcher::invalidObjects(), before + 4);
  EXPECT_TRUE(log_.has("ERROR", "Unable to parse the loamdb barrier"));
  EXPECT_TRUE(log_.has("ERROR",
                       "skipping CONTEXT_PROFILE 03000000-0000-0000-0400-000000000000: its body "
                       "does not parse (3 bytes); the rest of the update applies"));
  EXPECT_EQ(match("before.example.com"), UuidSet{attributeUuid(1)});
  EXPECT_EQ(match("after.example.com"), UuidSet{attributeUuid(2)});
  EXPECT_EQ(match("kept.example.com"), UuidSet{attributeUuid(9)}) << "the earlier version stays";
  EXPECT_TRUE(dispatcher_.idsEnabled()) << "a bad toggle does not switch IDS off";
  EXPECT_EQ(ConfigStore::instance().getMatcher()->generation(), 3u);
  EXPECT_EQ(count("DEBUG", "Realized dudi config of barrier 7"), 1u);

  // The mended barrier, and a deletion whose last body is bad: the key names the profile.
  ASSERT_TRUE(apply({updateOf(kObjectTypeBarrier, barrierMsg(kA, 8)),
                     ConfigUpdate{kObjectTypeContextProfile, kB.SerializeAsString(), junk,
                                  ConfigUpdate::kClear}}));
  EXPECT_EQ(count("DEBUG", "Realized dudi config of barrier 8"), 1u);
  // A CLEAR needs no more than the key to remove the profile, so kB goes although its body is
  // junk.
  EXPECT_TRUE(match("kept.example.com").empty());
  // The bad body of the deletion is still counted, which takes the total from 4 to 5.
  EXPECT_EQ(CfgMsgDispatcher::invalidObjects(), before + 5);
}

TEST_F(CfgMsgDispatcherTest, CompileFailureKeepsTheOldMatcherUntilABarrierClearsIt) {
  ConfigStore& store = ConfigStore::instance();
  ASSERT_TRUE(apply({profile(profileMsg(kA, {{1, "kept.example.com"}}, 1))}));
  MatcherPtr good = store.getMatcher();

  // Only the next compile fails; the one after it works again without any further call.
  store.failNextCompileForTesting();
  EXPECT_FALSE(apply({profile(profileMsg(kB, {{2, "new.example.com"}}, 2)),
                      updateOf(kObjectTypeBarrier, barrierMsg(kA, 4))}));
  // The failed compile publishes nothing: readers keep the old matcher, the store stays dirty with
  // kB in it, and barrier 4 is not realized even though it arrived in good order. Realizing it
  // would claim a configuration that is not active.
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
  // This entry brought only a barrier. The match on kB's value shows that the profile from the
  // failed entry was kept in the store and compiled now, because the store was still dirty.
  EXPECT_EQ(match("new.example.com"), UuidSet{attributeUuid(2)});
  EXPECT_FALSE(dispatcher_.runtimeStatusReported());
  EXPECT_TRUE(log_.has("INFO", "Cleared dudi runtime status"));
  EXPECT_TRUE(log_.has("INFO", "Update runtime status to loamdb (error, meta info): 0, "));
}

TEST_F(CfgMsgDispatcherTest, ClearedStatusWaitsForARealizedBarrier) {
  ASSERT_TRUE(apply({profile(profileMsg(kA, {{1, "a.example.com"}}, 1))}));
  // The failure is set up only after the first profile has compiled, so it hits the entry with kB.
  ConfigStore::instance().failNextCompileForTesting();
  EXPECT_FALSE(apply({profile(profileMsg(kB, {{2, "b.example.com"}}, 2))}));
  // Compiles fine, but without a barrier nothing is realized yet.
  ASSERT_TRUE(apply({}));
  EXPECT_TRUE(dispatcher_.runtimeStatusReported());
  EXPECT_FALSE(log_.has("INFO", "Cleared dudi runtime status"));
  // Nothing is left to compile here, because the empty entry before already did it. The barrier
  // alone is what clears the status, even without a configuration change.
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
  // The stop is itself an entry in the queue, so it can be placed before run() starts. What was
  // pushed earlier is handled first, and run() then returns on its own, which lets the join below
  // end.
  dispatcher_.stop();
  queue_->push(new ConfigQueueEntry(
      ConfigQueueEntry::kUpdate, {profile(profileMsg(kB, {{2, "late.example.com"}}, 1))}, false));
  std::thread t([this] { dispatcher_.run(); });
  t.join();
  // The SET and the CLEAR of kA were handled in the order they were pushed; the other way round
  // the profile would still match.
  EXPECT_TRUE(match("a.example.com").empty());
  EXPECT_TRUE(log_.has("INFO", "exiting config dispatcher"));
  EXPECT_EQ(queue_->size(), 1u);  // behind the stop entry
}

TEST_F(CfgMsgDispatcherTest, UnknownCommandEndsTheThread) {
  // 7 is not a command the dispatcher knows. run() ends at this entry, so the update pushed after
  // it is still in the queue at the end.
  queue_->push(new ConfigQueueEntry(7, {}, false));
  queue_->push(new ConfigQueueEntry(ConfigQueueEntry::kUpdate, {}, false));
  std::thread t([this] { dispatcher_.run(); });
  t.join();
  EXPECT_TRUE(log_.has("ERROR", "unknown config command"));
  EXPECT_EQ(queue_->size(), 1u);
}

// What the dispatcher ends with: the active matcher's expressions and generation, the IDS mode,
// the profiles stored, and every barrier it realized, in order.
struct Outcome {
  ExpressionTable expressions;
  uint64_t generation = 0;
  bool ids = false;
  std::string idsToggle;
  size_t profiles = 0;
  std::vector<std::string> realized;
  // Compares realized as a sequence, so the same barriers in another order count as a different
  // outcome.
  bool operator==(const Outcome& o) const {
    return expressions == o.expressions && generation == o.generation && ids == o.ids &&
           idsToggle == o.idsToggle && profiles == o.profiles && realized == o.realized;
  }
};

// Plays one fixed list of transactions through the dispatcher in different ways and compares
// compiles and outcomes. The numbers expected in its tests are derived from that list, so a
// changed transaction changes them too.
class MergedUpdatesTest : public CfgMsgDispatcherTest {
 protected:
  // Transactions as the database client hands them over, of every kind of change.
  static std::vector<std::vector<ConfigUpdate>> transactions() {
    const pb::UuidMsg c = uuidMsg(7, 8);
    const pb::UuidMsg d = uuidMsg(9, 10);
    // The deleted object carries generation 7, above the 3 it was set with and the 5 of the
    // profile set beside it, so the third transaction raises the generation through its CLEAR.
    pb::ContextProfileMsg aRemoved = profileMsg(kA, {{1, "a.example.com"}}, 7);
    return {
        {profile(profileMsg(kA, {{1, "a.example.com"}, {2, "*.a.example.org"}}, 3)),
         profile(profileMsg(kB, {{3, "b.example.com"}}, 4)),
         updateOf(kObjectTypeBarrier, barrierMsg(kA, 1))},
        {updateOf(kObjectTypeSecurityFeatureToggle, toggleMsg(kA, true)),
         updateOf(kObjectTypeLcpL7, lcpMsg(kA, 6))},
        {profile(aRemoved, ConfigUpdate::kClear), profile(profileMsg(c, {{4, "c.example.com"}}, 5)),
         updateOf(kObjectTypeBarrier, barrierMsg(kA, 2))},
        {ConfigUpdate{kObjectTypeBarrier, kB.SerializeAsString(), "\xff", ConfigUpdate::kSet},
         profile(profileMsg(kB, {{5, "*.b.example.net"}}, 8)),
         updateOf(kObjectTypeBarrier, barrierMsg(kB, 3))},
        {},
        {updateOf(kObjectTypeSecurityFeatureToggle, toggleMsg(kB, false), ConfigUpdate::kClear),
         profile(profileMsg(d, {{6, "GET"}}, 9, "HTTP_METHOD"))},
        {profile(profileMsg(c, {{4, "c.example.com"}}, 5), ConfigUpdate::kClear),
         profile(profileMsg(d, {{7, "d.example.com"}}, 10))},
    };
  }

  Outcome outcome(const CfgMsgDispatcher& dispatcher) {
    Outcome o;
    // Expressions and generation are both read through this one pointer, so they belong to the
    // same matcher.
    MatcherPtr m = ConfigStore::instance().getMatcher();
    m->dumpExpressionUUIDTable(o.expressions);
    o.generation = m->generation();
    o.ids = dispatcher.idsEnabled();
    o.idsToggle = dispatcher.idsToggleUuid();
    o.profiles = ConfigStore::instance().profileCount();
    // Realized barriers are recovered from the log, so the log must hold the lines of a single run
    // when this is called.
    for (const std::string& line : log_.bodies("DEBUG")) {
      if (line.rfind("Realized dudi config of barrier", 0) == 0) o.realized.push_back(line);
    }
    return o;
  }

  size_t compiles() { return count("DEBUG", "config cache is dirty, compile new config"); }
};

// Queued transactions are applied in one compile, with the result of applying them one by one.
TEST_F(MergedUpdatesTest, QueuedTransactionsCompileOnceWithTheSameResult) {
  for (const std::vector<ConfigUpdate>& updates : transactions()) ASSERT_TRUE(apply(updates));
  const Outcome oneByOne = outcome(dispatcher_);
  // Seven transactions give five compiles: the fifth is empty, and the sixth has a CLEAR by a
  // toggle that is not the stored one and a profile without FQDN values. The generation goes 4, 6,
  // 7, 8 and finally 10, as the 9 belongs to the profile that is not stored. Barriers 1, 2 and 3
  // are realized, and the unparsable one is skipped.
  EXPECT_EQ(compiles(), 5u);
  EXPECT_EQ(oneByOne.generation, 10u);
  EXPECT_EQ(oneByOne.realized.size(), 3u);

  // Store and log are both emptied, since profiles, compile count and realized barriers would
  // otherwise carry over from the first run.
  ConfigStore::instance().resetForTesting();
  log_.clear();
  // A new dispatcher is needed as well, because dispatcher_ still holds the IDS mode and toggle
  // UUID of the first run.
  CfgMsgDispatcher merged(queue_, nullptr);
  for (const std::vector<ConfigUpdate>& updates : transactions()) {
    queue_->pushAndNotify(new ConfigQueueEntry(ConfigQueueEntry::kUpdate, updates, false));
  }
  // All seven entries and the stop are queued before the thread starts, so the batch cannot depend
  // on timing.
  merged.stop();
  std::thread t([&] { merged.run(); });
  t.join();
  EXPECT_EQ(compiles(), 1u);
  // The empty transaction counts as an entry, the stop does not.
  EXPECT_TRUE(log_.has("DEBUG", "merged 7 queued configuration entries into one compile"));
  EXPECT_TRUE(outcome(merged) == oneByOne);
  // The comparison above prints just true or false when it fails; these two show the differing
  // values. Three lines in realized also mean that merging keeps one barrier for each entry
  // instead of only the largest of the batch.
  EXPECT_EQ(outcome(merged).realized, oneByOne.realized);
  EXPECT_EQ(outcome(merged).generation, oneByOne.generation);
}

// A stop entry ends the batch in front of it; what is queued behind the stop stays there.
TEST_F(MergedUpdatesTest, AStopEndsTheBatchAndWaitsForIt) {
  queue_->pushAndNotify(new ConfigQueueEntry(
      ConfigQueueEntry::kUpdate, {profile(profileMsg(kA, {{1, "a.example.com"}}, 1))}, false));
  queue_->pushAndNotify(new ConfigQueueEntry(
      ConfigQueueEntry::kUpdate, {profile(profileMsg(kB, {{2, "b.example.com"}}, 2))}, false));
  dispatcher_.stop();
  queue_->pushAndNotify(new ConfigQueueEntry(
      ConfigQueueEntry::kUpdate, {profile(profileMsg(kB, {{3, "late.example.com"}}, 3))}, false));
  std::thread t([this] { dispatcher_.run(); });
  t.join();
  // The two profiles in front of the stop share one compile. The update behind it would give kB
  // the value with id 3, so the match on id 2 below proves that it was not drawn into the batch.
  EXPECT_EQ(compiles(), 1u);
  EXPECT_EQ(match("b.example.com"), UuidSet{attributeUuid(2)});
  EXPECT_TRUE(match("late.example.com").empty());
  EXPECT_EQ(queue_->size(), 1u);
}

// Without merging, as the benchmark's baseline runs, every entry compiles on its own.
TEST_F(MergedUpdatesTest, WithoutMergingEveryEntryCompiles) {
  // Must be set before run() starts. The count is 5 and not 7, because two of the transactions
  // change nothing that needs compiling.
  dispatcher_.setMergeQueued(false);
  for (const std::vector<ConfigUpdate>& updates : transactions()) {
    queue_->pushAndNotify(new ConfigQueueEntry(ConfigQueueEntry::kUpdate, updates, false));
  }
  dispatcher_.stop();
  std::thread t([this] { dispatcher_.run(); });
  t.join();
  EXPECT_EQ(compiles(), 5u);
}

}  // namespace
}  // namespace distdpi
