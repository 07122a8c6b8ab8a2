/*
 * Decides what to do next with a flow from a snapshot of its record. classificationFactsOf copies
 * the record into plain facts, and decideClassification works on that copy alone, returning the
 * action, the rule that chose it and flags for the caller to apply. Its checks run in priority
 * order: already offloaded, nothing detected yet, forced, then DNS progress or attribute counts.
 */
#include "packet/classification_decision.h"

#include "distdpi/app_class.h"
#include "distdpi/flow.h"
#include "tarnfw/tarnfw.h"

namespace distdpi {
namespace {

constexpr uint32_t kClassifyBits = AppDetected | Classified | Final;

// A partly programmed flow asks for programming again even when pending was noted; with pending
// noted and nothing programmed, only the rule is set and the action keeps its default.
void decideDns(const ClassificationFacts& facts, ClassificationDecision& d) {
  if (facts.dnsAllProgrammed) {
    d.action = ClassificationAction::kOffload;
    d.rule = ClassificationRule::kDnsAllProgrammed;
  } else if (facts.dnsPendingNoted && !facts.dnsSomeProgrammed) {
    d.rule = ClassificationRule::kDnsPending;
  } else {
    d.action = ClassificationAction::kProgram;
    d.rule = ClassificationRule::kDnsStillPending;
    d.notePending = true;
  }
}

void decideByAttributes(const ClassificationFacts& facts, ClassificationDecision& d) {
  if (facts.pathLength < kMinClassifiedPath) {
    d.rule = ClassificationRule::kShortPath;
  } else if (!attributesComplete(facts.attrClass, facts.attributeCount)) {
    d.rule = ClassificationRule::kAttributesIncomplete;
    // Ends the wait for an FTP attribute that never comes: once results reach the bound, the flow
    // is offloaded anyway. Other classes have no such limit here.
    if ((facts.state & AppDetected) && facts.attrClass == kAppClassFtp &&
        facts.results >= kInspectionBound) {
      d.action = ClassificationAction::kOffload;
      d.rule = ClassificationRule::kInspectionBound;
      d.inspectionDone = true;
      d.endOfInspection = true;
    }
  } else {
    d.action = ClassificationAction::kOffload;
    d.rule = ClassificationRule::kAttributesDone;
    d.inspectionDone = true;
  }
}

}  // namespace

// The count must match exactly: TLS is complete with 2, not with 1 or 3. A class without a case
// never completes.
bool attributesComplete(int attrClass, size_t attributeCount) {
  switch (attrClass) {
    case kAppClassNone:
      return true;
    case kAppClassHttp:
    case kAppClassFtp:
    case kAppClassSmb:
      return attributeCount == 1;
    case kAppClassTls:
      return attributeCount == 2;
    default:
      return false;
  }
}

bool isInformationalAttribute(uint32_t key) {
  return key == TARNFW_KEY_TLS_SERVER_NAME || key == TARNFW_KEY_HTTP_HOST;
}

void completeWithDefaults(FlowRecord& flow) {
  if (flow.attrClass.load(std::memory_order_relaxed) == kAppClassFtp) {
    // This key is not informational, so the default counts: an FTP flow without attributes goes
    // from 0 to the 1 that attributesComplete wants.
    flow.strAttributes.emplace(TARNFW_KEY_FTP_COMMAND, "UNKNOWN");
  }
}

// Apart from the atomics, the fields are read without a lock, so the caller must keep the record
// from changing meanwhile.
ClassificationFacts classificationFactsOf(const FlowRecord& flow, size_t pathLength) {
  ClassificationFacts facts;
  facts.state = flow.state.load();
  facts.attrClass = flow.attrClass.load(std::memory_order_relaxed);
  facts.appId = flow.appId;
  facts.forced = flow.forceClassify.load() != 0;
  facts.dnsAllProgrammed = flow.dns.allProgrammed;
  facts.dnsSomeProgrammed = flow.dns.someProgrammed;
  facts.dnsPendingNoted = flow.dns.pendingNoted;
  facts.pathLength = pathLength;
  facts.attributeCount = flow.intAttributes.size();
  for (const auto& [key, text] : flow.strAttributes) {
    // Two integer attributes plus a TLS server name give 2, not 3.
    if (!isInformationalAttribute(key)) ++facts.attributeCount;
  }
  facts.results = flow.results;
  return facts;
}

ClassificationDecision decideClassification(const ClassificationFacts& facts) {
  ClassificationDecision d;
  if (facts.state & Offloaded) {
    // Whatever else the flow shows: the library or the ageing offloaded it.
    d.action = ClassificationAction::kOffload;
    d.rule = ClassificationRule::kAlreadyOffloaded;
    d.inspectionDone = true;
    return d;
  }
  if ((facts.state & kClassifyBits) == 0) return d;
  if (facts.forced) {
    d.rule = ClassificationRule::kForced;
    d.resetToOffloaded = true;
    if ((facts.state & AppDetected) && !(facts.state & Programmed)) {
      d.action = ClassificationAction::kOffload;
      d.rule = ClassificationRule::kEndedWithApplication;
      d.inspectionDone = true;
      d.endOfInspection = true;
    }
    return d;
  }
  d.monitored = isMonitoredApp(facts.appId);
  d.resetToOffloaded = d.monitored;
  if (facts.attrClass == kAppClassDns) {
    decideDns(facts, d);
  } else {
    decideByAttributes(facts, d);
  }
  // Programming is done once; a reset state word no longer says so.
  const uint32_t stateNow = d.resetToOffloaded ? uint32_t{Offloaded} : facts.state;
  // Only decideDns asks for kProgram. With Programmed set, an unmonitored flow drops to kNothing,
  // while a monitored one is judged by the reset word and is programmed again.
  if (d.action == ClassificationAction::kProgram && (stateNow & Programmed)) {
    d.action = ClassificationAction::kNothing;
    d.alreadyProgrammed = true;
  }
  return d;
}

}  // namespace distdpi
