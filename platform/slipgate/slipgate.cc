/*
 * Forwards the C interface and the test API to the one object that channel() returns, where the
 * state and the locking live. Little is decided here: which callback form to use, which arguments
 * to ignore, and how internal counters map to the public struct. Each function asks for the
 * channel anew instead of keeping a reference, which matters because reset replaces it. Service
 * calls and test calls therefore act on the same packets, filters and counters.
 */
#include "slipgate/slipgate.h"

#include "slipgate/channel.h"
#include "slipgate/slipgate_testing.h"

using slipgate::channel;

extern "C" {

int InitSlipgateUser(int mode, SlgPacketCallback packet_cb, SlgLogCallback log_cb, void* context) {
  // Single delivery passes a null burst callback and a burst size of 1; the burst form below
  // passes a null packet callback instead, so initUser gets one form or the other.
  return channel().initUser(mode, packet_cb, nullptr, 1, log_cb, context);
}

int InitSlipgateUserBurst(int mode, SlgBurstCallback burst_cb, uint32_t max_burst,
                          SlgLogCallback log_cb, void* context) {
  // Rejected before the channel is touched, since initUser would otherwise get no callback of
  // either form.
  if (!burst_cb) return SLG_INIT_UNAVAILABLE;
  return channel().initUser(mode, nullptr, burst_cb, max_burst, log_cb, context);
}

void stop_pell_service(void) { channel().stop(); }

int SlipGateRegisterDropIDSFlow(SlgIdsDropCallback callback) {
  // Registration reports no failure: the result is 0 whatever callback is passed.
  channel().registerIdsDrop(callback);
  return 0;
}

int SlipGateRegisterBypassIDSFlow(SlgIdsBypassCallback callback) {
  channel().registerIdsBypass(callback);
  return 0;
}

// The kind, source and flag arguments are unnamed and have no effect; the hash and the packet
// handle alone decide what happens.
int SendPkt(uint64_t filter_hash, uint32_t, uint32_t, SlgPacket* packet, uint8_t) {
  return channel().sendPkt(filter_hash, packet);
}

uint8_t* GetPktBuf(SlgPacket* packet, uint8_t* buffer, uint64_t buffer_size, uint32_t length) {
  return channel().getPktBuf(packet, buffer, buffer_size, length);
}

uint32_t GetPktLen(SlgPacket* packet) { return channel().getPktLen(packet); }

uint32_t GetSegCount(SlgPacket* packet) { return channel().getSegCount(packet); }

void PktFree(SlgPacket* packet, uint32_t reason) { channel().pktFree(packet, reason); }

uint64_t GetPktFreeCount(void) { return channel().freedCount(); }

uint64_t GetPktFreeCountError(void) { return channel().freedErrorCount(); }

uint64_t GetPktFreeCountCopy(void) { return channel().freedCopyCount(); }

uint64_t GetPktOutCount(void) { return channel().outCount(); }

void dp_update_thread_connect(SlgDpUpdateCallback callback, void* context) {
  // Runs the loop on the caller's thread and returns only once the loop ends, so the caller needs
  // a thread to spare.
  channel().updateLoop(callback, context);
}

void dp_update_thread_wake(void) { channel().wakeUpdateLoop(); }

bool GetFilterInfoFromHash(uint64_t filter_hash, void* identity, uint32_t max_name_length,
                           uint32_t* value) {
  return channel().filterInfo(filter_hash, identity, max_name_length, value);
}

int GetSlipgateUserStats(SlgUserStats* stats) { return channel().userStats(stats); }

int GetSlipgateChannelStats(SlgChannelStats* stats) {
  if (stats == nullptr) return -1;
  // Counters and misuse counts are fetched by two calls, so while other threads work the two
  // groups may not describe the same instant. Counters::out has no field in the public struct;
  // GetPktOutCount gives that figure.
  const slipgate::testing::Counters c = channel().counters();
  const slipgate::testing::MisuseCounters misuse = channel().misuse();
  // Built in a local and copied at the end, so the caller's struct is written in one assignment
  // after all values are gathered.
  SlgChannelStats out{};
  out.delivered = c.delivered;
  out.sent = c.sent;
  out.send_failed = c.sendFailed;
  out.freed = c.freed;
  // The bound must match both arrays, which hold four entries; a release with reason 3 shows up in
  // the last one, and other reasons go to freed_other_reason.
  for (int r = 0; r < 4; ++r) out.freed_by_reason[r] = c.freedByReason[r];
  out.freed_other_reason = c.freedOtherReason;
  out.outstanding = c.outstanding;
  out.skipped = c.skipped;
  out.dropped = c.dropped;
  out.pool_waits = c.poolWaits;
  out.output_frames = c.outputFrames;
  out.revalidations_delivered = c.revalidationsDelivered;
  out.double_releases = misuse.doubleRelease;
  out.uses_after_release = misuse.useAfterRelease;
  out.unknown_releases = misuse.unknownHandle;
  *stats = out;
  return 0;
}

int GetSLGIdsFilterStats(const char* filter_name, SlgIdsFilterStats* stats) {
  return channel().idsFilterStats(filter_name, stats);
}

int DumpSLGIdsFilterStats(const char* path) { return channel().dumpIdsFilterStats(path); }

int SlgRequestRevalidation(uint64_t filter_hash, uint64_t request_id, uint32_t map_generation) {
  // Success means the request was accepted, not delivered: the pseudo-packet follows later on the
  // receive thread.
  return channel().requestRevalidation(filter_hash, request_id, map_generation);
}

int SlgGetConnectionTuple(uint64_t filter_hash, uint64_t connection_id, SlgConnectionTuple* tuple) {
  // The endpoints are ordered by address and port, so src is not necessarily the side that began
  // the connection.
  return channel().connectionTuple(filter_hash, connection_id, tuple);
}

int SlgSetConnectionVerdict(uint64_t filter_hash, uint64_t connection_id, uint32_t mark,
                            const uint8_t* labels, const uint8_t* mask) {
  // The result is a bit set: 3 means both mark and labels are carried, 1 the mark alone, 0
  // neither. Check for -1 first, because as a bit set it would have both bits on.
  return channel().setConnectionVerdict(filter_hash, connection_id, mark, labels, mask);
}

}  // extern "C"

namespace slipgate::testing {

// Returns a plain value that a test may adjust before handing it to reset; nothing changes until
// then.
Config testConfig() {
  Config config;
  config.source = SourceKind::kTest;
  config.pool2k = 256;
  config.pool10k = 32;
  config.pool64k = 8;
  config.drainTimeoutMs = 2000;
  // Tests that provoke misuse in order to count it must turn this off, here or through
  // setAbortOnMisuse.
  config.abortOnMisuse = true;
  return config;
}

void reset(const Config& config) { resetChannel(config); }

uint64_t addFilter(const std::string& name, bool ids, uint32_t value) {
  return channel().addFilter(name, ids, value);
}

// Computed from the name alone without asking the channel, so it works before reset or addFilter.
uint64_t filterHash(const std::string& name) { return hashFilterName(name); }

bool injectFrame(const uint8_t* data, size_t length, const InjectOptions& options) {
  // The frame waits for the receive loop, so a test needs InitSlipgateUser running to see it;
  // makePacket below needs no loop.
  return channel().inject(data, length, options);
}

void endInjection() { channel().endInjection(); }

bool makePacket(const uint8_t* data, size_t length, PacketDescriptor* descriptor,
                const InjectOptions& options) {
  return channel().makePacket(data, length, descriptor, options);
}

int requestRevalidation(uint64_t filterHash, uint64_t requestId, uint32_t mapGeneration) {
  // Takes the same path as SlgRequestRevalidation, so tests exercise the service's own route.
  return channel().requestRevalidation(filterHash, requestId, mapGeneration);
}

void failNext(Operation operation, uint32_t count, int code) {
  channel().failNext(operation, count, code);
}

Counters counters() { return channel().counters(); }

QueueCounters queueCounters() { return channel().queueCounters(); }

MisuseCounters misuse() { return channel().misuse(); }

void setAbortOnMisuse(bool abort) { channel().setAbortOnMisuse(abort); }

uint64_t sentForFilter(uint64_t filterHash) { return channel().sentForFilter(filterHash); }

size_t connectionCount() { return channel().connectionCount(); }

int invokeIdsDrop(void* flow, uint64_t stateId) { return channel().invokeIdsDrop(flow, stateId); }

int invokeIdsBypass(void* flow, uint64_t argument, uint8_t value) {
  return channel().invokeIdsBypass(flow, argument, value);
}

}  // namespace slipgate::testing
