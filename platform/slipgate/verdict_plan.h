// Which netlink messages carry a netfilter queue's finished verdicts: the leading run of
// finished packets (every packet before them answered) in batch verdicts, one per run of equal
// verdicts; every other finished packet alone. A batch verdict answers every packet up to the
// id it names, so it may only cover packets that are all finished. Pure; the queue source
// calls it under its queue's lock.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace slipgate {

struct PendingVerdict {
  uint32_t id = 0;  // the kernel's packet id
  bool done = false;
  bool ct = false;       // the packet carried conntrack data: its verdict can write mark and labels
  uint32_t verdict = 0;  // NF_ACCEPT or NF_DROP
  uint32_t mark = 0;
  bool hasMark = false;
  uint8_t labels[16] = {};
  uint8_t mask[16] = {};
  bool hasLabels = false;
};

struct PlannedMessage {
  bool batch = false;          // a batch verdict: every packet up to verdict.id
  bool withConntrack = false;  // mark and labels for the packet's conntrack entry
  PendingVerdict verdict;      // the packet the message names (the last one of a batch)
  std::vector<uint64_t> seqs;  // the packets it answers, by delivery number
};

// `outstanding`: the queue's packets not yet answered, by delivery number (kernel order).
std::vector<PlannedMessage> planVerdicts(const std::map<uint64_t, PendingVerdict>& outstanding);

}  // namespace slipgate
