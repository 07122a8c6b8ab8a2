// Test API of the packet channel, part of the `slipgate` library itself. Tests inject frames and
// revalidation requests without capture files, inject faults and read the channel's counters.
// The service never includes this header.
//
// reset() replaces the whole channel: call it only while no thread is inside a channel call
// (no InitSlipgateUser or dp_update_thread_connect running).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "slipgate/config.h"
#include "slipgate/slipgate.h"

namespace slipgate::testing {

// A test source (frames come from injectFrame), the default filter, small pools, misuse aborts.
Config testConfig();

// A fresh channel with that configuration; the environment is not read again.
void reset(const Config& config);

// Registers another filter (or returns the one of that name). Returns its hash, 0 when the name
// is longer than 63 bytes or the filter table is full.
uint64_t addFilter(const std::string& name, bool ids, uint32_t value);
uint64_t filterHash(const std::string& name);  // the documented hash, registered or not

struct InjectOptions {
  uint64_t filterHash = 0;   // 0: the source's filter
  int linkType = 1;          // DLT_EN10MB
  int64_t timestampUs = -1;  // -1: now
};

// Queues one captured record for the receive loop of a test source. False when the filter is
// unknown or the channel's source is not the test source.
bool injectFrame(const uint8_t* data, size_t length, const InjectOptions& options = {});
// The test source is exhausted: the receive loop drains and InitSlipgateUser returns 0.
void endInjection();

// Delivers one record at once on the calling thread, without a receive loop: `descriptor`
// receives what the callback would have been given. False when the record was skipped or the
// pool has no room (nothing to release then).
bool makePacket(const uint8_t* data, size_t length, PacketDescriptor* descriptor,
                const InjectOptions& options = {});

// Same as SlgRequestRevalidation.
int requestRevalidation(uint64_t filterHash, uint64_t requestId, uint32_t mapGeneration);

enum class Operation {
  kInitSlipgateUser,
  kSendPkt,
  kGetPktBuf,
  kGetFilterInfoFromHash,
  kGetSlipgateUserStats,
  kGetSLGIdsFilterStats,
  kDumpSLGIdsFilterStats,
  kBufferAlloc,  // the pool looks empty to the source (a live source drops, a replay waits)
  kCount,
};
// The next `count` calls of `operation` fail: int results return `code`, GetPktBuf returns null,
// GetFilterInfoFromHash returns false. A failed SendPkt still takes the packet back.
void failNext(Operation operation, uint32_t count, int code = -1);

struct Counters {
  uint64_t delivered = 0;
  uint64_t sent = 0;
  uint64_t sendFailed = 0;
  uint64_t freed = 0;
  uint64_t freedByReason[4] = {};
  uint64_t freedOtherReason = 0;
  uint64_t out = 0;
  uint64_t outstanding = 0;
  uint64_t skipped = 0;       // records not delivered (link type, truncated, too large)
  uint64_t dropped = 0;       // live frames dropped for want of buffers
  uint64_t poolWaits = 0;     // times a replay waited for a buffer
  uint64_t outputFrames = 0;  // frames written to the output capture
  uint64_t revalidationsDelivered = 0;
};
Counters counters();

// A netfilter queue source's counters (zero for other sources). Every queued packet gets one
// verdict: received = accepted + dropped + pending.
struct QueueCounters {
  uint64_t received = 0;        // packets read from the queues
  uint64_t accepted = 0;        // NF_ACCEPT verdicts, failedOpen included
  uint64_t acceptedMarked = 0;  // ... carrying a connection's decision mark
  uint64_t dropped = 0;         // NF_DROP verdicts: packets the service freed
  uint64_t failedOpen = 0;      // accepted without the service: no buffer, not deliverable, stop
  uint64_t pending = 0;         // with the service, or verdicts not sent yet
  uint64_t late = 0;            // returned after the stop had accepted them
  uint64_t batchVerdicts = 0;   // batch verdict messages (each covering one or more packets)
  uint64_t sends = 0;           // send calls that carried verdicts
  uint64_t enobufs = 0;         // socket overruns: the kernel could not pass packets on to us
  uint64_t netlinkErrors = 0;   // errors the kernel reported, failed sends and reads
  uint64_t queueFull = 0;       // times a queue filled up: packets beyond passed unqueued
  // Summed over the queues from /proc/net/netfilter/nfnetlink_queue: packets the kernel dropped
  // (queue full without fail-open) and could not send to the socket, and ids it gave out.
  uint64_t kernelQueueDropped = 0;
  uint64_t kernelUserDropped = 0;
  uint64_t kernelIdSequence = 0;
  bool conntrackInPackets = false;  // queued packets carry conntrack data (NFQA_CT)
};
QueueCounters queueCounters();

struct MisuseCounters {
  uint64_t doubleRelease = 0;    // released again (also: released after its slot was reused)
  uint64_t useAfterRelease = 0;  // read through a released handle
  uint64_t unknownHandle = 0;    // a handle the channel never gave out
};
MisuseCounters misuse();

// Misuse aborts the process when on (testConfig() turns it on); off lets a test count it.
void setAbortOnMisuse(bool abort);

// Per-filter count of packets passed on by SendPkt.
uint64_t sentForFilter(uint64_t filterHash);
// Connections the channel tracks now.
size_t connectionCount();

// Calls the registered IDS callbacks; -1 when none is registered.
int invokeIdsDrop(void* flow, uint64_t stateId);
int invokeIdsBypass(void* flow, uint64_t argument, uint8_t value);

// The update loop's resting tick (1 ms), for every channel until set again: a test that tells a
// wake from the tick lengthens it.
void setUpdateIdleWait(std::chrono::microseconds wait);

}  // namespace slipgate::testing
