// Test API of the packet channel, part of the `slipgate` library itself. Tests inject frames and
// revalidation requests without capture files, inject faults and read the channel's counters.
// The service never includes this header.
//
// reset() replaces the whole channel: call it only while no thread is inside a channel call
// (no InitSlipgateUser or dp_update_thread_connect running).
#pragma once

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

}  // namespace slipgate::testing
