/*
 * Takes the process-wide ConfigStore through its publishing cycle. Profile changes and generation
 * raises mark the store dirty, compile builds a matcher from the state at that moment, and commit
 * makes that matcher the one getMatcher returns. clearDirty comes last, so that a change made
 * after the compile can still be told apart from one already published. The tests check what is
 * visible after each step, then the lifetime of a matcher that a reader still holds. All of them
 * share the one singleton, which the fixture resets around every test.
 */
#include "config/config_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "matcher_test_support.h"
#include "support/log_capture.h"

namespace distdpi {
namespace {

using dudi_test::LogCapture;
using testing::makeUuid;
using testing::match;

constexpr uint32_t kFqdnKey = 7;

// The attribute UUID the dispatcher builds: the value's numeric id in bytes 8 to 11.
Uuid attributeUuid(uint32_t id) {
  // The low byte goes first: id 10 puts 0x0a in byte 8, and id 300 (0x12c) would put 0x2c in byte
  // 8 and 0x01 in byte 9. All other bytes stay zero.
  Uuid uuid{};
  for (int b = 0; b < 4; ++b) uuid[8 + b] = static_cast<uint8_t>(id >> (8 * b));
  return uuid;
}

// Each pair is a host pattern and a numeric id. The id becomes the attribute's UUID through
// attributeUuid, so a test can build the expected match result from the same number.
std::unique_ptr<ContextProfile> profileOf(
    uint8_t profile, const std::vector<std::pair<std::string, uint32_t>>& values) {
  auto p = std::make_unique<ContextProfile>(makeUuid(profile));
  for (const auto& [value, id] : values) {
    Uuid uuid = attributeUuid(id);
    p->addAttribute(TarnFirewall::CTarnFWL7Attribute(kFqdnKey, uuid.data(), value, 0));
  }
  return p;
}

class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store().resetForTesting(); }
  void TearDown() override { store().resetForTesting(); }
  static ConfigStore& store() { return ConfigStore::instance(); }
};

TEST_F(ConfigStoreTest, InstanceIsOneStoreWithNonNullMatchers) {
  EXPECT_EQ(&ConfigStore::instance(), &store());
  // A freshly reset store already has an empty matcher, so a reader can look up names before the
  // first commit.
  ASSERT_NE(store().getMatcher(), nullptr);
  EXPECT_TRUE(store().getMatcher()->empty());
  EXPECT_FALSE(store().dirty());
  EXPECT_EQ(store().generation(), 0u);
}

TEST_F(ConfigStoreTest, GenerationOnlyRisesAndAlwaysMarksDirty) {
  // The capture starts before the first update and at debug level, because the two refused updates
  // below are reported only at that level.
  LogCapture log(qor::LOG_LEVEL_DEBUG);
  store().updateGeneration(5);
  EXPECT_EQ(store().generation(), 5u);
  EXPECT_TRUE(store().dirty());
  ASSERT_TRUE(store().compile());
  store().commit();
  // With the mark cleared here, the dirty state seen further down can only come from the two
  // updates that follow.
  store().clearDirty();
  EXPECT_FALSE(store().dirty());

  // One value is lower and one equal. Neither changes the generation of 5, yet the store must be
  // dirty again afterwards.
  store().updateGeneration(3);
  store().updateGeneration(5);
  EXPECT_EQ(store().generation(), 5u);
  EXPECT_TRUE(store().dirty());
  EXPECT_TRUE(log.has("INFO", "Updated generation number from 0 to 5"));
  EXPECT_TRUE(log.has("DEBUG", "No generation update required from 5 to 3."));
  EXPECT_TRUE(log.has("DEBUG", "No generation update required from 5 to 5."));
}

TEST_F(ConfigStoreTest, ProfilesAreReplacedAndRemoved) {
  store().setProfile(makeUuid(1), profileOf(1, {{"a.example.com", 10}}));
  // The same profile UUID is used again, so the count stays at 1 and the first value is gone, not
  // merged with the second.
  store().setProfile(makeUuid(1), profileOf(1, {{"b.example.com", 11}}));
  EXPECT_EQ(store().profileCount(), 1u);
  ASSERT_NE(store().findProfile(makeUuid(1)), nullptr);
  EXPECT_EQ(store().findProfile(makeUuid(1))->attributes().begin()->getValue(), "b.example.com");
  EXPECT_TRUE(store().dirty());

  EXPECT_FALSE(store().removeProfile(makeUuid(2)));
  EXPECT_TRUE(store().removeProfile(makeUuid(1)));
  EXPECT_EQ(store().profileCount(), 0u);
}

TEST_F(ConfigStoreTest, CommitPublishesTheAttributeUuidsWithTheGeneration) {
  store().setProfile(makeUuid(1), profileOf(1, {{"www.example.com", 10}, {"*.example.org", 11}}));
  store().setProfile(makeUuid(2), profileOf(2, {{"www.example.com", 12}}));
  store().updateGeneration(7);
  // Holding this pointer keeps the old matcher alive, so its address cannot be reused and the
  // comparison after compile is reliable.
  MatcherPtr before = store().getMatcher();
  ASSERT_TRUE(store().compile());
  // Compiling alone publishes nothing.
  EXPECT_EQ(store().getMatcher(), before);
  store().commit();
  store().clearDirty();

  MatcherPtr active = store().getMatcher();
  EXPECT_EQ(active->generation(), 7u);
  // Both profiles map this host, so the result is the union of ids 10 and 12.
  EXPECT_TRUE(match(*active, "www.example.com") == (UuidSet{attributeUuid(10), attributeUuid(12)}));
  // The leading wildcard covers several labels, here "a.b", but needs at least one: the bare
  // "example.org" finds nothing.
  EXPECT_TRUE(match(*active, "a.b.example.org") == UuidSet{attributeUuid(11)});
  EXPECT_TRUE(match(*active, "example.org").empty());
  EXPECT_FALSE(store().dirty());
}

TEST_F(ConfigStoreTest, RemovedProfileIsGoneAfterTheNextCommit) {
  store().setProfile(makeUuid(1), profileOf(1, {{"a.example.com", 10}}));
  store().setProfile(makeUuid(2), profileOf(2, {{"b.example.com", 11}}));
  ASSERT_TRUE(store().compile());
  store().commit();
  store().removeProfile(makeUuid(1));
  ASSERT_TRUE(store().compile());
  store().commit();
  EXPECT_TRUE(match(*store().getMatcher(), "a.example.com").empty());
  EXPECT_TRUE(match(*store().getMatcher(), "b.example.com") == UuidSet{attributeUuid(11)});
}

// A mark that arrives while a compile runs (the database client's thread raising the generation)
// must survive the clear that follows that compile.
TEST_F(ConfigStoreTest, MarkDuringACompileKeepsTheStoreDirty) {
  store().setProfile(makeUuid(1), profileOf(1, {{"a.example.com", 10}}));
  ASSERT_TRUE(store().compile());
  // The raise falls between compile and commit, so the compiled matcher still carries generation 0
  // while the store is already at 9. If clearDirty dropped this mark, nothing would prompt the
  // compile that publishes 9.
  store().updateGeneration(9);
  store().commit();
  store().clearDirty();
  EXPECT_TRUE(store().dirty());
  EXPECT_EQ(store().getMatcher()->generation(), 0u);

  ASSERT_TRUE(store().compile());
  store().commit();
  store().clearDirty();
  EXPECT_FALSE(store().dirty());
  EXPECT_EQ(store().getMatcher()->generation(), 9u);
}

TEST_F(ConfigStoreTest, ReaderKeepsItsMatcherAcrossACommit) {
  store().setProfile(makeUuid(1), profileOf(1, {{"old.example.com", 10}}));
  ASSERT_TRUE(store().compile());
  store().commit();
  MatcherPtr held = store().getMatcher();
  // A weak pointer watches the old matcher without keeping it alive.
  std::weak_ptr<const TrieRegexInterface> watch = held;

  store().removeProfile(makeUuid(1));
  store().setProfile(makeUuid(2), profileOf(2, {{"new.example.com", 11}}));
  ASSERT_TRUE(store().compile());
  store().commit();

  EXPECT_TRUE(match(*held, "old.example.com") == UuidSet{attributeUuid(10)});
  EXPECT_TRUE(match(*held, "new.example.com").empty());
  EXPECT_TRUE(match(*store().getMatcher(), "new.example.com") == UuidSet{attributeUuid(11)});
  EXPECT_FALSE(watch.expired());
  // After the second commit the reader is the last owner, so the matcher must be destroyed as soon
  // as this reference goes.
  held.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(ConfigStoreTest, SetMatcherHandsBackThePreviousOne) {
  MatcherPtr original = store().getMatcher();
  auto loaded = std::make_shared<TrieRegexInterface>(0);
  ASSERT_TRUE(loaded->add("x\\.y", makeUuid(3)));
  // setMatcher writes the previous matcher back into its argument, so a separate variable is
  // passed and loaded stays available for the comparison.
  MatcherPtr swap = loaded;
  store().setMatcher(swap);
  EXPECT_EQ(swap, original);
  EXPECT_EQ(store().getMatcher(), loaded);

  // The next commit replaces the loaded matcher with the compiled profiles.
  store().setProfile(makeUuid(1), profileOf(1, {{"a.example.com", 10}}));
  ASSERT_TRUE(store().compile());
  store().commit();
  EXPECT_TRUE(match(*store().getMatcher(), "x.y").empty());
}

}  // namespace
}  // namespace distdpi
