/*
 * Walks the unanswered packets in delivery order and sorts the finished ones into messages. With 1
 * and 2 accepted, 3 dropped, 4 open and 5 accepted, all without marks or labels, the plan is a
 * batch for 1 and 2, then 3 and 5 singly.
 */
#include "slipgate/verdict_plan.h"

namespace slipgate {
namespace {

bool sameVerdict(const PendingVerdict& a, const PendingVerdict& b) {
  return a.verdict == b.verdict && a.hasMark == b.hasMark && (!a.hasMark || a.mark == b.mark);
}

}  // namespace

std::vector<PlannedMessage> planVerdicts(const std::map<uint64_t, PendingVerdict>& outstanding) {
  std::vector<PlannedMessage> plan;
  PlannedMessage group;
  auto closeGroup = [&] {
    if (group.seqs.empty()) return;
    group.batch = group.seqs.size() > 1;
    plan.push_back(std::move(group));
    // A moved-from group has no dependable content, so the next one starts again from defaults.
    group = PlannedMessage();
  };
  bool leading = true;
  for (const auto& [seq, entry] : outstanding) {
    if (!entry.done) {
      closeGroup();
      leading = false;
      continue;
    }
    const bool withConntrack = entry.ct && entry.hasLabels;
    if (!leading || withConntrack) {
      // A batch verdict carries no conntrack data, and may not reach past an open packet.
      closeGroup();
      PlannedMessage alone;
      alone.withConntrack = withConntrack;
      alone.verdict = entry;
      alone.seqs.push_back(seq);
      plan.push_back(std::move(alone));
      continue;
    }
    if (!group.seqs.empty() && !sameVerdict(group.verdict, entry)) closeGroup();
    // The latest entry replaces the group's verdict, so a batch names its last packet's id.
    group.verdict = entry;
    group.seqs.push_back(seq);
  }
  closeGroup();
  return plan;
}

}  // namespace slipgate
