// The packet channel: delivers the packets that the firewall diverts to the service and takes
// them back, sent on (SendPkt) or released (PktFree). Every call may come from any thread.
#pragma once

// A C interface: C headers and typedefs on purpose.
// NOLINTBEGIN(modernize-deprecated-headers, modernize-use-using)
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One delivered packet; opaque to the service. Alive from delivery until it is given back once.
typedef struct SlgPacket SlgPacket;

enum {
  SLG_KIND_WAKE = 1,          // never delivered by the channel; the service's own wake entries
  SLG_KIND_INPATH = 5,        // in-path packet that must be returned
  SLG_KIND_COPY = 10,         // copy whose original already went on
  SLG_KIND_INPATH_LAST = 12,  // in-path packet that ends its connection (TCP FIN or RST)
};

enum {
  SLG_SOURCE_DATAPATH = 1,
  SLG_SOURCE_IDS = 2,
};

// Flags bit marking a domain revalidation request (a pseudo-packet, not a frame).
#define SLG_FLAG_REVALIDATE 8u

// Filled by the channel for each delivered packet (56 bytes; the offsets are part of the
// contract).
typedef struct PacketDescriptor {
  uint64_t filter_hash;     // 0
  uint8_t source;           // 8
  uint8_t kind;             // 9
  uint8_t reserved0[6];     // 10
  SlgPacket* packet;        // 16
  uint64_t connection_id;   // 24: same for both directions of a connection within a filter
  uint8_t reserved1[12];    // 32
  int32_t out_queue;        // 44
  uint8_t flags;            // 48
  uint8_t reserved2[3];     // 49
  uint32_t map_generation;  // 52
} PacketDescriptor;

typedef void (*SlgPacketCallback)(void* context, PacketDescriptor* descriptor);
// `count` descriptors (1 to the burst size asked for), valid for the call only.
typedef void (*SlgBurstCallback)(void* context, PacketDescriptor* descriptors, uint32_t count);
// type 1 informational, 2 error, 3 debug.
typedef void (*SlgLogCallback)(int type, const char* text);
typedef int (*SlgIdsDropCallback)(void* flow, uint64_t state_id);
typedef int (*SlgIdsBypassCallback)(void* flow, uint64_t argument, uint8_t value);
typedef void (*SlgDpUpdateCallback)(void* context, int queue);

// What InitSlipgateUser returns besides 0 (the source is exhausted: the end of a replay, every
// delivered packet back).
enum {
  SLG_INIT_STOPPED = 1,  // stop_pell_service ended the receive loop
  // Not available now, and possibly later: no source is configured, a live interface is
  // missing or its capture failed. Worth calling again.
  SLG_INIT_UNAVAILABLE = -1,
  // Will not become available: the configuration is wrong, a replay's capture cannot be read,
  // or a file the channel writes (journal, output capture) cannot be opened. The message came
  // through the log callback.
  SLG_INIT_CANNOT_START = -2,
};

// Blocks while packets are delivered through `packet_cb` (on the channel's own thread).
// Non-zero: the channel is not available (the codes above). Zero: the source is exhausted (end
// of a replay) and every delivered packet came back.
int InitSlipgateUser(int mode, SlgPacketCallback packet_cb, SlgLogCallback log_cb, void* context);
// The same with packets delivered in bursts of up to `max_burst` (at most 256): a burst is handed
// over as soon as the source has no further record at hand, never held to fill it.
int InitSlipgateUserBurst(int mode, SlgBurstCallback burst_cb, uint32_t max_burst,
                          SlgLogCallback log_cb, void* context);
// Ends the receive loop of InitSlipgateUser and the update loop of dp_update_thread_connect.
void stop_pell_service(void);

int SlipGateRegisterDropIDSFlow(SlgIdsDropCallback callback);
int SlipGateRegisterBypassIDSFlow(SlgIdsBypassCallback callback);

// 0 when the packet was passed on. The handle is dead afterwards either way.
int SendPkt(uint64_t filter_hash, uint32_t kind, uint32_t source, SlgPacket* packet, uint8_t flag);
// The packet's contiguous bytes: the channel's own storage for a one-segment packet, otherwise
// copied into `buffer` (never more than `buffer_size` bytes). Null when the bytes cannot be had.
uint8_t* GetPktBuf(SlgPacket* packet, uint8_t* buffer, uint64_t buffer_size, uint32_t length);
uint32_t GetPktLen(SlgPacket* packet);
uint32_t GetSegCount(SlgPacket* packet);
// Reasons: 0 handled, 1 and 2 error, 3 copy mode.
void PktFree(SlgPacket* packet, uint32_t reason);

uint64_t GetPktFreeCount(void);
uint64_t GetPktFreeCountError(void);
uint64_t GetPktFreeCountCopy(void);
uint64_t GetPktOutCount(void);

// Calls `callback(context, q)` for q = 0, 1, 2 in turn on the calling thread until the channel
// stops; woken when packets are delivered, and at least every millisecond.
void dp_update_thread_connect(SlgDpUpdateCallback callback, void* context);
// Any thread: work was queued for the update loop; its next pass runs now. Once a service calls
// it, the loop relies on it: it no longer polls while the service holds packets, nor wakes on
// deliveries, and rests (1 ms ticks) until woken.
void dp_update_thread_wake(void);

// Writes the filter's name, NUL-terminated and at most `max_name_length` characters, at the start
// of `identity`, and its 24-bit value into `*value`. False when no filter has that hash.
bool GetFilterInfoFromHash(uint64_t filter_hash, void* identity, uint32_t max_name_length,
                           uint32_t* value);

#define SLG_USER_STATS_COUNT 24
typedef struct SlgUserStats {
  uint64_t counters[SLG_USER_STATS_COUNT];
} SlgUserStats;

typedef struct SlgIdsFilterStats {
  uint64_t pkts_ids_in;
  uint64_t pkts_ids_out;
  uint64_t oversub_bypass;
  uint64_t oversub_drop;
} SlgIdsFilterStats;

int GetSlipgateUserStats(SlgUserStats* stats);

// The channel's own accounting (what its journal's summary reports), for monitoring.
typedef struct SlgChannelStats {
  uint64_t delivered;  // packets delivered, revalidation requests included
  uint64_t sent;       // passed on by SendPkt
  uint64_t send_failed;
  uint64_t freed;               // released by PktFree, any reason
  uint64_t freed_by_reason[4];  // reasons 0 handled, 1 and 2 error, 3 copy mode
  uint64_t freed_other_reason;
  uint64_t outstanding;  // delivered and not back yet
  uint64_t skipped;      // records not delivered (link type, truncated, too large)
  uint64_t dropped;      // live frames dropped for want of buffers
  uint64_t pool_waits;   // times a replay waited for a buffer
  uint64_t output_frames;
  uint64_t revalidations_delivered;
  uint64_t double_releases;
  uint64_t uses_after_release;
  uint64_t unknown_releases;
} SlgChannelStats;
// Any thread; takes no lock. Non-zero for a null pointer.
int GetSlipgateChannelStats(SlgChannelStats* stats);
// Non-zero when no IDS filter has that name.
int GetSLGIdsFilterStats(const char* filter_name, SlgIdsFilterStats* stats);
// Where the host keeps the IDS filter statistics; the only path whose folder the dump creates.
#define SLG_IDS_FILTER_STATS_PATH "/var/log/qor-idps/filter_stats.txt"
int DumpSLGIdsFilterStats(const char* path);

// Asks for a revalidation of the filter's domain maps: a pseudo-packet (flags bit 8, the request
// id as connection id, `map_generation`) is delivered on the receive thread, and the filter's
// later packets carry that generation. Any thread. Non-zero when no filter has that hash.
int SlgRequestRevalidation(uint64_t filter_hash, uint64_t request_id, uint32_t map_generation);

// A live connection as the channel saw it, for the firewall to find its conntrack entry: the
// protocol, and the lower endpoint (by address, then port) as source.
typedef struct SlgConnectionTuple {
  uint8_t family;  // 4 or 6
  uint8_t protocol;
  uint16_t src_port;  // host order; 0 for protocols without ports
  uint16_t dst_port;
  uint8_t src[16];  // network order; IPv4 in the first 4 bytes
  uint8_t dst[16];
} SlgConnectionTuple;

// Any thread. Non-zero when the filter is unknown or the connection is not alive (or not IP).
int SlgGetConnectionTuple(uint64_t filter_hash, uint64_t connection_id, SlgConnectionTuple* tuple);

#define SLG_VERDICT_CARRIES_MARK 1
#define SLG_VERDICT_CARRIES_LABELS 2
// The firewall's verdict for a connection: an in-path source accepts the connection's later
// packets with `mark` as packet mark (0: none), and where queued packets carry conntrack data,
// writes `labels` under `mask` (16 bytes each, bit n in byte n / 8; null: none) into their
// conntrack entry. Any thread. Returns which of the two the source's verdicts carry (0 for a
// source that gives no verdicts), or -1 for an unknown filter.
int SlgSetConnectionVerdict(uint64_t filter_hash, uint64_t connection_id, uint32_t mark,
                            const uint8_t* labels, const uint8_t* mask);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(PacketDescriptor) == 56, "descriptor layout");
static_assert(offsetof(PacketDescriptor, connection_id) == 24, "descriptor layout");
static_assert(offsetof(PacketDescriptor, out_queue) == 44, "descriptor layout");
static_assert(offsetof(PacketDescriptor, flags) == 48, "descriptor layout");
static_assert(offsetof(PacketDescriptor, map_generation) == 52, "descriptor layout");
#endif
// NOLINTEND(modernize-deprecated-headers, modernize-use-using)
