// What the two journals of a process share about a connection: its flow id and its decision.
#include "journal/journal_context.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "journal/journal_format.h"

namespace {

using journal::ConnectionContext;

// The low 32 bits carry the connection number, so the filter has to make the difference in the
// bits above: "a" and "b" with the same number still give two ids. A positive id also means that
// the sign bit stays clear.
TEST(JournalContext, FlowIdsAreStablePositiveAndDistinct) {
  std::set<int64_t> ids;
  for (const char* filter : {"a", "b"}) {
    for (uint64_t conn : {1ull, 2ull, 0xffffffffull}) {
      const int64_t id = journal::flowId(filter, conn);
      EXPECT_GT(id, 0);
      EXPECT_EQ(id, journal::flowId(filter, conn));
      EXPECT_EQ(static_cast<uint64_t>(id) & 0xffffffffull, conn);
      ids.insert(id);
    }
  }
  EXPECT_EQ(6u, ids.size());
}

TEST(JournalContext, TheDecisionTravelsFromTheFirewallToTheFlowEvent) {
  ConnectionContext& c = ConnectionContext::instance();
  // The context is one object for the whole process, so entries of earlier tests must go first.
  c.resetForTesting();
  c.opened("f", 1, {"TCP", "10.0.0.1", 40000, "10.0.0.2", 443});
  c.opened("f", 2, {"UDP", "10.0.0.1", 5353, "10.0.0.2", 53});
  ASSERT_TRUE(c.tuple("f", 1));
  EXPECT_EQ(443, c.tuple("f", 1)->destPort);
  EXPECT_FALSE(c.tuple("g", 1));
  c.programmed("f", 1, false);
  c.programmed("f", 1, true);  // a later known application wins
  c.programmed("f", 3, false);
  EXPECT_EQ(journal::kInspectionClassified, c.ended("f", 1).value_or(""));
  EXPECT_FALSE(c.ended("f", 2));  // never programmed
  // Connection 3 was programmed without ever being opened, and still has a decision.
  EXPECT_EQ(journal::kInspectionGivenUp, c.ended("f", 3).value_or(""));
  EXPECT_FALSE(c.ended("f", 1));  // dropped by its end
  // The end drops the tuple too, even where there was no decision to return.
  EXPECT_FALSE(c.tuple("f", 2));
}

TEST(JournalContext, EntriesAreBounded) {
  ConnectionContext& c = ConnectionContext::instance();
  c.resetForTesting();
  const uint64_t n = ConnectionContext::kMaxEntries + 10;
  for (uint64_t i = 1; i <= n; ++i) c.programmed("f", i, true);
  EXPECT_FALSE(c.ended("f", 1));  // the oldest went first
  EXPECT_TRUE(c.ended("f", n));
  c.resetForTesting();
}

TEST(JournalTime, IsoTextWithMicroseconds) {
  EXPECT_EQ("2023-11-14T22:13:20.000001Z", journal::isoTime(1700000000000001));
  // Time before the epoch rounds down to the earlier second; truncating towards zero would leave a
  // negative fraction.
  EXPECT_EQ("1969-12-31T23:59:59.999999Z", journal::isoTime(-1));
}

}  // namespace
