// FQDN matcher: lookups against 10, 1 000 and 100 000 expressions, and the time to build a
// matcher of 100 000 expressions. The baseline is the same algorithm comparing the key with
// every child of a node, on the same input.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "common/logging.h"
#include "config/config_store.h"
#include "config/trie_regex_interface.h"
#include "matcher_test_support.h"

namespace distdpi {
namespace {

// Entry i of values is the wildcard form of entry i of expressions. Expressions has one more
// entry, the popular suffix added last, which has no counterpart in values.
struct Workload {
  std::vector<std::pair<std::string, Uuid>> expressions;
  // The same patterns as profile values, for the store's compile.
  std::vector<std::string> values;
  std::vector<std::string> queries;
};

// Picked by i % 4, and 4 divides 20, so each pattern kind sees fixed endings: inner wildcards (i %
// 20 == 19) are all under io.
const char* const kTlds[] = {"com", "net", "org", "io"};

// Writes i low byte first into bytes 8 to 15 and leaves the first eight zero, so distinct indexes
// give distinct ids. For i = 258, byte 8 is 2 and byte 9 is 1.
Uuid uuidOf(size_t i) {
  Uuid uuid{};
  for (size_t b = 0; b < 8; ++b) uuid[8 + b] = static_cast<uint8_t>(i >> (8 * b));
  return uuid;
}

// Of 20 expressions, 16 are exact names (half of them below one popular suffix that also has a
// leading wildcard), 3 have a leading wildcard and 1 an inner one. Three quarters of the
// queries are names that match; the rest miss below an existing domain.
Workload makeWorkload(size_t count) {
  // The count must be at least 1: with none, matching stays empty and the modulo that picks
  // queries divides by zero.
  Workload w;
  const size_t domains = count / 100 + 1;
  // A fixed seed keeps the queries the same from run to run, so timings compare.
  std::mt19937 rng(7);
  std::vector<std::string> matching;
  for (size_t i = 0; i < count; ++i) {
    const std::string tld = kTlds[i % 4];
    const std::string n = std::to_string(i);
    switch (i % 20) {
      case 16:
      case 17:
      case 18:
        // For i = 17 this is .+?\.w17\.net, queried as a.b.w17.net: the wildcard spans several
        // labels here, while the inner one below stops at a dot.
        w.expressions.emplace_back(".+?\\.w" + n + "\\." + tld, uuidOf(i));
        w.values.push_back("*.w" + n + "." + tld);
        matching.push_back((i % 2 ? "a.b.w" : "api.w") + n + "." + tld);
        break;
      case 19:
        w.expressions.emplace_back("www\\.[^.]+\\.i" + n + "\\." + tld, uuidOf(i));
        w.values.push_back("www.*.i" + n + "." + tld);
        matching.push_back("www.cdn.i" + n + "." + tld);
        break;
      default:
        if (i % 2 == 0) {
          w.expressions.emplace_back("h" + n + "\\.example\\.com", uuidOf(i));
          w.values.push_back("h" + n + ".example.com");
          matching.push_back("h" + n + ".example.com");
        } else {
          // With count 1000 there are 11 domains, so i = 25 gives h25.d3.net.
          const std::string domain = "d" + std::to_string(i % domains);
          w.expressions.emplace_back("h" + n + "\\." + domain + "\\." + tld, uuidOf(i));
          w.values.push_back("h" + n + "." + domain + "." + tld);
          matching.push_back("h" + n + "." + domain + "." + tld);
        }
    }
  }
  // Every even exact name, such as h0.example.com, also matches this suffix, so looking it up has
  // two expressions to find.
  w.expressions.emplace_back(".+?\\.example\\.com", uuidOf(count));
  for (size_t q = 0; q < 4096; ++q) {
    if (q % 4 == 3) {
      w.queries.push_back("miss" + std::to_string(rng() % 100000) + ".d" +
                          std::to_string(rng() % domains) + ".net");
    } else {
      w.queries.push_back(matching[rng() % matching.size()]);
    }
  }
  return w;
}

template <class Matcher>
void fill(Matcher& matcher, const Workload& w) {
  for (const auto& [expression, uuid] : w.expressions) {
    // Aborts because a refused expression would leave a smaller matcher and a misleading time.
    if (!matcher.add(expression, uuid)) std::abort();
  }
}

void BM_Get(benchmark::State& state) {
  Workload w = makeWorkload(static_cast<size_t>(state.range(0)));
  TrieRegexInterface matcher(0);
  fill(matcher, w);
  size_t i = 0;
  size_t matched = 0;
  UuidSet set;
  for (auto _ : state) {
    // The set is reused across lookups; without the clear, an earlier match would make a miss
    // count as matched.
    set.clear();
    // The mask wraps the index only because there are 4096 queries, a power of two; change both
    // together.
    matcher.get(w.queries[i++ & 4095], set);
    matched += !set.empty();
    benchmark::DoNotOptimize(set);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // Should come out near 0.75, since each group of four queries holds three matches and one miss.
  state.counters["matched"] =
      static_cast<double>(matched) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Get)->Arg(10)->Arg(1000)->Arg(100000);

void BM_GetEveryChildBaseline(benchmark::State& state) {
  Workload w = makeWorkload(static_cast<size_t>(state.range(0)));
  testing::ReferenceMatcher matcher;
  fill(matcher, w);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(matcher.get(w.queries[i++ & 4095]));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_GetEveryChildBaseline)->Arg(10)->Arg(1000)->Arg(100000);

void BM_Build(benchmark::State& state) {
  Workload w = makeWorkload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto matcher = std::make_unique<TrieRegexInterface>(0);
    fill(*matcher, w);
    state.PauseTiming();
    // Freed while the clock is stopped; left to the end of the scope, the teardown would count as
    // build time.
    matcher.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Build)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Destroy(benchmark::State& state) {
  Workload w = makeWorkload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    // The reverse of BM_Build: filling is untimed and only the reset is measured.
    auto matcher = std::make_unique<TrieRegexInterface>(0);
    fill(*matcher, w);
    state.ResumeTiming();
    matcher.reset();
  }
}
BENCHMARK(BM_Destroy)->Arg(100000)->Unit(benchmark::kMillisecond);

// The dispatcher's compile step: one profile per pattern, each with one domain attribute.
void BM_StoreCompile(benchmark::State& state) {
  Workload w = makeWorkload(static_cast<size_t>(state.range(0)));
  ConfigStore& store = ConfigStore::instance();
  // The store is a process-wide singleton, so it is emptied before and after to keep profiles from
  // carrying over between runs.
  store.resetForTesting();
  for (size_t i = 0; i < w.values.size(); ++i) {
    Uuid id = uuidOf(i);
    auto profile = std::make_unique<ContextProfile>(id);
    profile->addAttribute(TarnFirewall::CTarnFWL7Attribute(7, id.data(), w.values[i], 0));
    store.setProfile(id, std::move(profile));
  }
  for (auto _ : state) {
    if (!store.compile()) std::abort();
    // Commit and clearDirty run off the clock, leaving compile alone in the measured time.
    state.PauseTiming();
    store.commit();
    store.clearDirty();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  store.resetForTesting();
}
BENCHMARK(BM_StoreCompile)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace distdpi

// Defines main, so it has to stay outside the namespaces.
BENCHMARK_MAIN();
