// The fault plans of the platform components' test APIs: what a plan makes fail, and the text
// form whole-binary runs pass through the environment.
#include "base/fault_plan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// A name's position is the operation number expected in parsed entries: Open is 0, Send 1,
// SendMany 2. Send is also the beginning of SendMany, so a lookup by prefix could confuse them.
const std::vector<std::string> kNames = {"Open", "Send", "SendMany"};

// Which of the next `calls` calls fail, as a string of '.' and the failing code's last digit.
std::string outcome(base::FaultPlan& plan, int calls) {
  std::string text;
  for (int i = 0; i < calls; ++i) {
    int code = 0;
    // The sign is dropped, so -4 shows as '4'. Codes that share a last digit look the same, which
    // is why the plans here use single digits.
    text += plan.due(&code) ? static_cast<char>('0' + (code < 0 ? -code : code) % 10) : '.';
  }
  return text;
}

TEST(FaultPlan, NextCallsThenThePeriod) {
  base::FaultPlan plan;
  EXPECT_EQ(outcome(plan, 4), "....");
  plan.failNext(2, 7);
  EXPECT_EQ(outcome(plan, 4), "77..");
  plan.failEvery(3, 5);  // counted from now
  EXPECT_EQ(outcome(plan, 7), "..5..5.");
  // A pending failNext comes first and does not shift the period.
  plan.failNext(2, -4);
  // These are calls 8 to 12 since failEvery. The period would fail the 9th, but failNext has taken
  // it already; the 12th fails on schedule.
  EXPECT_EQ(outcome(plan, 5), "44..5");
  // The count covers the 7 + 5 calls since failEvery and not the 8 made before it.
  EXPECT_EQ(plan.calls(), 12u);
  // Two from the first failNext, two from the second, and three from the period, at calls 3, 6 and
  // 12.
  EXPECT_EQ(plan.injected(), 2u + 2u + 3u);
  plan.clear();
  EXPECT_EQ(outcome(plan, 6), "......");
  EXPECT_EQ(plan.injected(), 7u) << "clear keeps the counts";
  plan.reset();
  EXPECT_EQ(plan.calls(), 0u);
  EXPECT_EQ(plan.injected(), 0u);
  int code = 0;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(plan.dueCounted(&code));
  EXPECT_EQ(plan.calls(), 3u) << "dueCounted() counts every call";
}

// The threads make 20000 calls for 1000 requested failures, so the request is used up while they
// compete. A failure handed out twice or lost would change the total.
TEST(FaultPlan, EachRequestedFailureHappensOnceAcrossThreads) {
  base::FaultPlan plan;
  constexpr int kThreads = 4;
  constexpr int kCalls = 5000;
  plan.failNext(1000, -1);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        int code = 0;
        // Odd threads use one method and even threads the other, so both must draw on the same
        // remaining number.
        if (t % 2 ? plan.due(&code) : plan.dueCounted(&code)) {
          EXPECT_EQ(code, -1);
          ++failed;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 1000);
  EXPECT_EQ(plan.injected(), 1000u);
}

TEST(FaultPlanText, AcceptedPlans) {
  // The expected entries are operation, period and code. The cases take in the largest 32-bit
  // period, both ends of a code range, a code of zero where the range allows it, and a leading
  // zero read as decimal (05 is 5).
  const struct {
    const char* text;
    int minCode, maxCode;
    std::vector<base::FaultPlanEntry> entries;
  } cases[] = {
      {"Send:3:22", 1, 255, {{1, 3, 22}}},
      {"Open:1:1,SendMany:4294967295:255", 1, 255, {{0, 1, 1}, {2, 4294967295u, 255}}},
      {"Send:2:9,Send:5:8", 1, 255, {{1, 2, 9}, {1, 5, 8}}},  // the later entry wins when applied
      {"Send:1:-13", -13, -1, {{1, 1, -13}}},
      {"Open:7:0", -5, 5, {{0, 7, 0}}},
      {"Open:7:-5,Send:1:05", -5, 5, {{0, 7, -5}, {1, 1, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<base::FaultPlanEntry> entries;
    std::string error;
    ASSERT_TRUE(base::parseFaultPlan(c.text, kNames, c.minCode, c.maxCode, &entries, &error))
        << error;
    // This must stop the test on a mismatch, because the loop indexes both vectors by the parsed
    // size.
    ASSERT_EQ(entries.size(), c.entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].operation, c.entries[i].operation) << i;
      EXPECT_EQ(entries[i].period, c.entries[i].period) << i;
      EXPECT_EQ(entries[i].code, c.entries[i].code) << i;
    }
  }
}

TEST(FaultPlanText, RefusedPlansNameTheirFault) {
  // Commas separate entries, so a trailing or doubled one yields an empty entry, which is refused.
  // Only the first two colons split an entry: Send:3:22:1 has the code "22:1". The period
  // 4294967296 would wrap to 0 in 32 bits, but 99999999999 would wrap to 1215752191, which a check
  // for at least 1 alone would let through.
  const struct {
    const char* text;
    int minCode, maxCode;
    const char* error;  // the whole message
  } cases[] = {
      {"", 1, 255, "entry \"\" is not <call>:<every_k>:<code>"},
      {"Send", 1, 255, "entry \"Send\" is not <call>:<every_k>:<code>"},
      {"Send:3", 1, 255, "entry \"Send:3\" is not <call>:<every_k>:<code>"},
      {"Send:3:22,", 1, 255, "entry \"\" is not <call>:<every_k>:<code>"},
      {"Send:3:22,,Open:1:1", 1, 255, "entry \"\" is not <call>:<every_k>:<code>"},
      {"send:3:22", 1, 255, "unknown call \"send\""},
      {"Sen:3:22", 1, 255, "unknown call \"Sen\""},
      {":3:22", 1, 255, "unknown call \"\""},
      {"Send:0:22", 1, 255, "every_k \"0\" of Send is not a whole number of at least 1"},
      {"Send:-1:22", 1, 255, "every_k \"-1\" of Send is not a whole number of at least 1"},
      {"Send:+1:22", 1, 255, "every_k \"+1\" of Send is not a whole number of at least 1"},
      {"Send::22", 1, 255, "every_k \"\" of Send is not a whole number of at least 1"},
      {"Send:4294967296:22", 1, 255,
       "every_k \"4294967296\" of Send is not a whole number of at least 1"},
      {"Send:99999999999:22", 1, 255,
       "every_k \"99999999999\" of Send is not a whole number of at least 1"},
      {"Send:3:0", 1, 255, "code \"0\" of Send is not between 1 and 255"},
      {"Send:3:256", 1, 255, "code \"256\" of Send is not between 1 and 255"},
      {"Send:3:-1", 1, 255, "code \"-1\" of Send is not between 1 and 255"},
      {"Send:3:x", 1, 255, "code \"x\" of Send is not between 1 and 255"},
      {"Send:3:", 1, 255, "code \"\" of Send is not between 1 and 255"},
      {"Send:3:-", -13, -1, "code \"-\" of Send is not between -13 and -1"},
      {"Send:3:1", -13, -1, "code \"1\" of Send is not between -13 and -1"},
      {"Send:3:-14", -13, -1, "code \"-14\" of Send is not between -13 and -1"},
      {"Send:3:22:1", 1, 255, "code \"22:1\" of Send is not between 1 and 255"},
      {"Open:1:1,Send:0:1", 1, 255, "every_k \"0\" of Send is not a whole number of at least 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The vector starts with an entry in it; what it holds after a refusal is not checked, only
    // the result and the message.
    std::vector<base::FaultPlanEntry> entries{{0, 1, 1}};
    std::string error;
    EXPECT_FALSE(base::parseFaultPlan(c.text, kNames, c.minCode, c.maxCode, &entries, &error));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
