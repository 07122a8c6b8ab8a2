// The flow table's decision after each classification result, as a pure function of what the
// flow shows: whether the flow is offloaded, programmed (the DNS case: programmed and still
// inspected) or left as it is, and why. FlowTable::classificationResult applies the decision;
// the rules live here alone, so that a new rule is one more case.
#pragma once

#include <cstddef>
#include <cstdint>

namespace distdpi {

struct FlowRecord;

struct ClassificationFacts {
  uint32_t state = 0;  // the flow's state bits
  int attrClass = 0;
  int appId = 0;
  bool forced = false;  // the packet channel marked the flow's last packet
  // The DNS flags of the flow (DNSContext), read for attribute class DNS only.
  bool dnsAllProgrammed = false;
  bool dnsSomeProgrammed = false;
  bool dnsPendingNoted = false;
  size_t pathLength = 0;
  size_t attributeCount = 0;  // string and integer attributes together
};

enum class ClassificationAction { kNothing, kOffload, kProgram };

// Why, for the flow table's trace lines.
enum class ClassificationRule {
  kAlreadyOffloaded,
  kNotClassified,
  kForced,
  kDnsAllProgrammed,
  kDnsPending,
  kDnsStillPending,
  kShortPath,
  kAttributesIncomplete,
  kAttributesDone,
};

struct ClassificationDecision {
  ClassificationAction action = ClassificationAction::kNothing;
  ClassificationRule rule = ClassificationRule::kNotClassified;
  // No further results are needed (classificationResult returns -1).
  bool inspectionDone = false;
  // An only monitored application: the state word becomes Offloaded alone before the rest of
  // the decision (a forced flow's too, with nothing else done).
  bool monitored = false;
  bool resetToOffloaded = false;
  // The flow table notes that a DNS result was seen (DNSContext::pendingNoted).
  bool notePending = false;
  // The rule chose to program a flow that is programmed already: nothing is done.
  bool alreadyProgrammed = false;
};

// The applications of a path start at this entry (after the link, network and transport).
inline constexpr size_t kFirstAppEntry = 3;
inline constexpr size_t kMinClassifiedPath = 4;

ClassificationDecision decideClassification(const ClassificationFacts& facts);

// The facts of `flow` as its DPI worker sees them, with a path of `pathLength` entries.
ClassificationFacts classificationFactsOf(const FlowRecord& flow, size_t pathLength);

// The attributes a flow of `attrClass` waits for are all there.
bool attributesComplete(int attrClass, size_t attributeCount);

}  // namespace distdpi
