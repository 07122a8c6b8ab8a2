// The messages that carry a netfilter queue's finished verdicts: batch verdicts only over a
// leading run of finished packets with equal verdicts, everything else alone.
#include "slipgate/verdict_plan.h"

#include <gtest/gtest.h>
#include <linux/netfilter.h>

#include <vector>

namespace {

using slipgate::PendingVerdict;
using slipgate::PlannedMessage;
using slipgate::planVerdicts;

// A mark of 0 stands for no mark at all, so this helper can't build a verdict that sets the mark
// to 0 explicitly.
PendingVerdict finished(uint32_t id, uint32_t verdict = NF_ACCEPT, uint32_t mark = 0) {
  PendingVerdict v;
  v.id = id;
  v.done = true;
  v.verdict = verdict;
  v.mark = mark;
  v.hasMark = mark != 0;
  return v;
}

// Leaves done at its default, which stands for a packet still waiting for its verdict.
PendingVerdict open(uint32_t id) {
  PendingVerdict v;
  v.id = id;
  return v;
}

// Each message as "B<last id>:<seqs>" for a batch, "V<id>" alone, "C<id>" with conntrack data.
std::vector<std::string> shape(const std::vector<PlannedMessage>& plan) {
  std::vector<std::string> out;
  for (const PlannedMessage& m : plan) {
    std::string s = (m.batch ? "B" : m.withConntrack ? "C" : "V") + std::to_string(m.verdict.id);
    if (m.batch) s += ":" + std::to_string(m.seqs.size());
    out.push_back(s);
  }
  return out;
}

TEST(VerdictPlan, LeadingRunsOfEqualVerdictsBecomeBatches) {
  // The map's keys give the queue order. Packets 11 and 12 are equal and go as one batch, 13
  // differs in verdict, and 14 and 15 share verdict and mark. A netfilter batch verdict covers
  // every queued packet up to its ID, so batching 17 and 18 would also decide 16, which is open.
  std::map<uint64_t, PendingVerdict> q = {
      {1, finished(11)},
      {2, finished(12)},
      {3, finished(13, NF_DROP)},
      {4, finished(14, NF_ACCEPT, 0x80010043)},
      {5, finished(15, NF_ACCEPT, 0x80010043)},
      {6, open(16)},
      {7, finished(17)},
      {8, finished(18)},
  };
  EXPECT_EQ(shape(planVerdicts(q)),
            (std::vector<std::string>{"B12:2", "V13", "B15:2", "V17", "V18"}))
      << "nothing behind the open packet is batched";
}

TEST(VerdictPlan, NothingLeadsWhileTheOldestIsOpen) {
  // Packets 6 and 7 are equal, but a batch ending at 7 would take the open 5 with it.
  std::map<uint64_t, PendingVerdict> q = {{1, open(5)}, {2, finished(6)}, {3, finished(7)}};
  EXPECT_EQ(shape(planVerdicts(q)), (std::vector<std::string>{"V6", "V7"}));
  EXPECT_TRUE(planVerdicts({{1, open(5)}}).empty());
  EXPECT_TRUE(planVerdicts({}).empty());
}

TEST(VerdictPlan, ConntrackDataGoesAloneAndSplitsARun) {
  // Packets 3 and 4 have the same verdict and mark, yet 3 goes alone because of its conntrack
  // data. Labels without ct don't count as such data, so 4 is a plain verdict.
  PendingVerdict labelled = finished(3, NF_ACCEPT, 0x80020000);
  labelled.ct = true;
  labelled.hasLabels = true;
  PendingVerdict labelsWithoutCt = finished(4, NF_ACCEPT, 0x80020000);
  labelsWithoutCt.hasLabels = true;
  std::map<uint64_t, PendingVerdict> q = {
      {1, finished(1)}, {2, finished(2)}, {3, labelled}, {4, labelsWithoutCt}, {5, finished(5)}};
  std::vector<PlannedMessage> plan = planVerdicts(q);
  EXPECT_EQ(shape(plan), (std::vector<std::string>{"B2:2", "C3", "V4", "V5"}));
  // Messages sent alone must list their sequence number too, or the joined list would have gaps.
  std::vector<uint64_t> all;
  for (const PlannedMessage& m : plan) all.insert(all.end(), m.seqs.begin(), m.seqs.end());
  EXPECT_EQ(all, (std::vector<uint64_t>{1, 2, 3, 4, 5})) << "every finished packet exactly once";
}

}  // namespace
