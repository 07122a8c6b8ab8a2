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
  // The attributes the flow's class waits for (string and integer together); the server name
  // attributes are not among them.
  size_t attributeCount = 0;
  uint32_t results = 0;  // the flow's classification results so far, this one included
};

enum class ClassificationAction { kNothing, kOffload, kProgram };

// Why, for the flow table's trace lines.
enum class ClassificationRule {
  kAlreadyOffloaded,
  kNotClassified,
  kForced,
  // The connection ended (the channel marked its last packet) with its application known and
  // never programmed: it is programmed with the attributes known.
  kEndedWithApplication,
  kDnsAllProgrammed,
  kDnsPending,
  kDnsStillPending,
  kShortPath,
  kAttributesIncomplete,
  kAttributesDone,
  // An FTP session named no class within kInspectionBound results: it is programmed with the
  // class UNKNOWN.
  kInspectionBound,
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
  // Inspection ends without the attributes the class waits for: what is known is programmed,
  // with the class's default for what never came (completeWithDefaults).
  bool endOfInspection = false;
};

// The applications of a path start at this entry (after the link, network and transport).
inline constexpr size_t kFirstAppEntry = 3;
inline constexpr size_t kMinClassifiedPath = 4;
// An FTP session is inspected for at most this many results (about as many packets) for a
// command that names its class. The DPI library bounds the other protocols' wait for their
// attributes itself (it knows which packets carry something: a handshake cut into 1-byte
// segments takes a thousand of them), and offloads the flow, which programs it.
inline constexpr uint32_t kInspectionBound = 64;

ClassificationDecision decideClassification(const ClassificationFacts& facts);

// The facts of `flow` as its DPI worker sees them, with a path of `pathLength` entries.
ClassificationFacts classificationFactsOf(const FlowRecord& flow, size_t pathLength);

// The attributes a flow of `attrClass` waits for are all there.
bool attributesComplete(int attrClass, size_t attributeCount);

// Attribute keys that are delivered when known but that no class waits for.
bool isInformationalAttribute(uint32_t key);

// Before a flow's inspection ends without all its attributes: the values that stand for what
// never came (an FTP session without a command that does something is "UNKNOWN").
void completeWithDefaults(FlowRecord& flow);

}  // namespace distdpi
