// Readers match on the active matcher while the dispatcher compiles and commits and the database
// client's thread raises the generation; run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.h"
#include "config/config_file.h"
#include "config/config_store.h"
#include "matcher_test_support.h"

namespace distdpi {
namespace {

using testing::makeUuid;

Uuid roundUuid(uint32_t round) {
  Uuid uuid{};
  for (int b = 0; b < 4; ++b) uuid[8 + b] = static_cast<uint8_t>(round >> (8 * b));
  return uuid;
}

uint32_t roundOf(const Uuid& uuid) {
  uint32_t round = 0;
  for (int b = 0; b < 4; ++b) round |= static_cast<uint32_t>(uuid[8 + b]) << (8 * b);
  return round;
}

TEST(ConfigStoreConcurrencyTest, ReadersSeeWholeMatchersWhileAWriterCommits) {
  ConfigStore& store = ConfigStore::instance();
  store.resetForTesting();
  // The generation thread would otherwise log a line per update.
  int32_t level = _dudiLogLevel.exchange(qor::LOG_LEVEL_WARNING);
  constexpr uint32_t kRounds = 200;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> lookups{0};
  std::atomic<int> inconsistent{0};

  // Round r's only profile maps "r<r>.example.com" and "*.all.example.com" to round r's UUID. A
  // reader must find both in every matcher it takes, and never go back to an older round or a
  // lower generation.
  auto reader = [&] {
    uint32_t lastRound = 0;
    uint64_t lastGeneration = 0;
    while (!done.load()) {
      MatcherPtr m = store.getMatcher();
      bool ok = m->generation() >= lastGeneration;
      lastGeneration = m->generation();
      UuidSet wild;
      m->get("host.all.example.com", wild);
      if (wild.empty()) {
        ok = ok && lastRound == 0;
      } else {
        uint32_t round = roundOf(*wild.begin());
        UuidSet own;
        m->get("r" + std::to_string(round) + ".example.com", own);
        ok = ok && wild.size() == 1 && round >= lastRound && own == wild;
        lastRound = round;
        ok = ok && !matchFqdn("host.all.example.com").empty();
      }
      if (!ok) inconsistent.fetch_add(1);
      lookups.fetch_add(1);
    }
  };
  auto client = [&] {
    for (uint64_t g = 1; !done.load(); ++g) {
      store.updateGeneration(g);
      store.setDirty();
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back(reader);
  threads.emplace_back(client);
  // Enough rounds for the readers to have taken many matchers, and the last compile after a
  // generation raise by the client thread.
  for (uint32_t r = 1;
       r <= kRounds || lookups.load() < 1000 || store.getMatcher()->generation() == 0; ++r) {
    ASSERT_LT(r, 1000000u);
    auto profile = std::make_unique<ContextProfile>(makeUuid(1));
    Uuid uuid = roundUuid(r);
    profile->addAttribute(TarnFirewall::CTarnFWL7Attribute(
        7, uuid.data(), "r" + std::to_string(r) + ".example.com", 0));
    profile->addAttribute(TarnFirewall::CTarnFWL7Attribute(7, uuid.data(), "*.all.example.com", 0));
    store.setProfile(makeUuid(1), std::move(profile));
    ASSERT_TRUE(store.compile());
    store.commit();
    store.clearDirty();
  }
  done.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(inconsistent.load(), 0);
  EXPECT_GT(lookups.load(), 0u);
  EXPECT_GT(store.getMatcher()->generation(), 0u);
  _dudiLogLevel.store(level);
  store.resetForTesting();
}

}  // namespace
}  // namespace distdpi
