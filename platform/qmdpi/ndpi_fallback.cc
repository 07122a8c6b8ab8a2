#include "qmdpi/ndpi_fallback.h"

#include <ndpi/ndpi_api.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "qmdpi/bundle_table.h"

namespace qmdpi {
namespace {

// Heap per worker: a base for the module's own late needs (it makes its caches of 8 KiB on first
// use; a cache that finds no room is left out, which nDPI tolerates) plus a share per flow state;
// one flow state holds at most kStateHeapMax (a TLS record being gathered, a few strings).
constexpr size_t kHeapBase = size_t{128} * 1024;
constexpr size_t kHeapPerState = 512;
constexpr uint32_t kStateHeapMax = 16 * 1024;
constexpr int32_t kStateMissed = -2;
constexpr int32_t kStateConcluded = -3;  // nDPI gave its last word on the flow

// nDPI's dissectors of protocols that the own dissectors name from the same first packets, so
// that nDPI is not asked about such a flow: they are left out of the module, which shortens the
// list of dissectors nDPI runs on every packet it reads (HTTP, RTSP and FTP were among the
// costliest on random payload). TLS and SSH stay: they cost little there, and nDPI takes SSH
// versions that the own signature does not.
constexpr uint16_t kOwnProtocols[] = {
    NDPI_PROTOCOL_DNS,         NDPI_PROTOCOL_HTTP,     NDPI_PROTOCOL_SNMP,
    NDPI_PROTOCOL_FTP_CONTROL, NDPI_PROTOCOL_SMBV1,    NDPI_PROTOCOL_SMBV23,
    NDPI_PROTOCOL_MAIL_IMAP,   NDPI_PROTOCOL_MAIL_POP, NDPI_PROTOCOL_MAIL_SMTP,
    NDPI_PROTOCOL_QUIC,        NDPI_PROTOCOL_NTP,      NDPI_PROTOCOL_DHCP,
    NDPI_PROTOCOL_DHCPV6,      NDPI_PROTOCOL_RTSP,     NDPI_PROTOCOL_SIP,
    NDPI_PROTOCOL_JABBER,
};

// On TCP these dissectors parse the lines of every segment for HTTP headers (User-Agent, Server),
// which only HTTP flows carry and the own dissectors name before nDPI is asked; their other TCP
// signatures are openings of at most kShortOpening bytes (Steam's of 1, 4 or 5, TVUplayer's of
// 24 or 36) and Icecast's SOURCE request. Parsing long binary segments into lines was the
// costliest thing nDPI did on them, so they are hidden from a segment that none of those can be.
constexpr uint16_t kLineReaders[] = {NDPI_PROTOCOL_STEAM, NDPI_PROTOCOL_TVUPLAYER,
                                     NDPI_PROTOCOL_ICECAST};
constexpr uint32_t kShortOpening = 36;

bool hidesLineReaders(const ndpi_flow_struct* f, const uint8_t* payload, uint32_t len) {
  if (len <= kShortOpening || f->l4.tcp.icecast_stage) return false;
  return std::memcmp(payload, "SOURCE ", 7) != 0;
}

// nDPI's module set-up is not documented as safe to run on several threads at once.
std::mutex& moduleMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

bool NdpiFallback::init(uint32_t states) {
  installNdpiAllocator();
  {
    std::lock_guard<std::mutex> lock(moduleMutex());
    NdpiSystemBytesScope count(&moduleBytes_);
    module_ = ndpi_init_detection_module(ndpi_no_prefs);
    if (module_ == nullptr) return false;
    NDPI_PROTOCOL_BITMASK all;
    NDPI_BITMASK_SET_ALL(all);
    for (uint16_t p : kOwnProtocols) NDPI_BITMASK_DEL(all, p);
    ndpi_set_protocol_detection_bitmask2(module_, &all);
    ndpi_finalize_initialization(module_);
  }
  stateSize_ = (ndpi_detection_get_sizeof_ndpi_flow_struct() + 15u) & ~15u;
  states_.assign(static_cast<size_t>(states) * stateSize_ / sizeof(uint64_t), 0);
  capacity_ = states;
  freeStates_.reserve(states);
  for (int32_t i = static_cast<int32_t>(states) - 1; i >= 0; --i) freeStates_.push_back(i);
  heap_.init(kHeapBase + states * kHeapPerState, states, kStateHeapMax);

  ndpi_proto_defaults_t* defaults = ndpi_get_proto_defaults(module_);
  uint32_t count = ndpi_get_num_supported_protocols(module_);
  ids_.assign(count, 0);
  service_.assign(count, 0);
  for (uint32_t i = 0; i < count; ++i) {
    const char* name = defaults[i].protoName;
    if (name == nullptr) continue;
    const NdpiName* n = findNdpiName(name);
    if (n == nullptr) {
      std::fprintf(stderr, "qmdpi: nDPI protocol %s is not in the bundle; not reported\n", name);
      continue;
    }
    ids_[i] = n->id;
    service_[i] = n->service ? 1 : 0;
  }
  return true;
}

void NdpiFallback::release() {
  if (module_ != nullptr) {
    std::lock_guard<std::mutex> lock(moduleMutex());
    // The module's late blocks live in the heap: it goes first.
    NdpiHeapScope scope(&heap_, -1);
    ndpi_exit_detection_module(module_);
    module_ = nullptr;
  }
  heap_.release();
  std::vector<uint64_t>().swap(states_);
  std::vector<int32_t>().swap(freeStates_);
  std::vector<uint16_t>().swap(ids_);
  std::vector<uint8_t>().swap(service_);
  inUse_ = 0;
  capacity_ = 0;
}

ndpi_flow_struct* NdpiFallback::stateAt(int32_t i) {
  return reinterpret_cast<ndpi_flow_struct*>(reinterpret_cast<uint8_t*>(states_.data()) +
                                             static_cast<size_t>(i) * stateSize_);
}

uint16_t NdpiFallback::bundleId(uint16_t master, uint16_t app) const {
  uint16_t p = app;
  if (p == NDPI_PROTOCOL_UNKNOWN ||
      (master != NDPI_PROTOCOL_UNKNOWN && p < service_.size() && service_[p])) {
    p = master;
  }
  if (p == NDPI_PROTOCOL_UNKNOWN || p >= ids_.size()) return 0;
  return ids_[p];
}

uint16_t NdpiFallback::inspect(int32_t* state, const uint8_t* ip, uint32_t ipLen,
                               uint32_t payloadLen, bool tcp, int64_t timeUs, uint8_t handshake) {
  if (module_ == nullptr || *state == kStateMissed || *state == kStateConcluded) return 0;
  if (*state < 0) {
    if (freeStates_.empty()) {
      ++missed_;
      *state = kStateMissed;
      return 0;
    }
    *state = freeStates_.back();
    freeStates_.pop_back();
    ++inUse_;
    ndpi_flow_struct* fresh = stateAt(*state);
    std::memset(fresh, 0, stateSize_);
    // nDPI sees a TCP flow from its first payload on; the handshake it would have seen before
    // is what some of its dissectors ask about (FTP data needs the SYN, against false
    // positives). Its sequence tracking starts from any packet with ACK.
    // As nDPI sets them: each step only after the one before it.
    if (handshake & kSawSyn) {
      fresh->l4.tcp.seen_syn = 1;
      fresh->l4.tcp.seen_syn_ack = (handshake & kSawSynAck) != 0;
      fresh->l4.tcp.seen_ack = (handshake & (kSawSynAck | kSawAck)) == (kSawSynAck | kSawAck);
    }
    heap_.resetOwner(*state);
  }
  NdpiHeapScope scope(&heap_, *state);
  ndpi_flow_struct* f = stateAt(*state);
  // Hidden for this segment only: excluded for the flow, as nDPI would mark them, then let be.
  uint32_t hidden = 0;
  if (tcp && payloadLen <= ipLen && hidesLineReaders(f, ip + (ipLen - payloadLen), payloadLen)) {
    for (size_t i = 0; i < sizeof kLineReaders / sizeof kLineReaders[0]; ++i) {
      if (NDPI_COMPARE_PROTOCOL_TO_BITMASK(f->excluded_protocol_bitmask, kLineReaders[i])) continue;
      NDPI_ADD_PROTOCOL_TO_BITMASK(f->excluded_protocol_bitmask, kLineReaders[i]);
      hidden |= 1u << i;
    }
  }
  ndpi_protocol p = ndpi_detection_process_packet(
      module_, f, ip, static_cast<unsigned short>(ipLen > 65535 ? 65535 : ipLen),
      static_cast<uint64_t>(timeUs / 1000));
  for (size_t i = 0; i < sizeof kLineReaders / sizeof kLineReaders[0]; ++i) {
    if (hidden & (1u << i))
      NDPI_DEL_PROTOCOL_FROM_BITMASK(f->excluded_protocol_bitmask, kLineReaders[i]);
  }
  // Only what nDPI read from payloads (or from its caches of earlier flows), never an address
  // or port alone.
  if (f->confidence != NDPI_CONFIDENCE_DPI && f->confidence != NDPI_CONFIDENCE_DPI_CACHE) return 0;
  return bundleId(p.master_protocol, p.app_protocol);
}

uint16_t NdpiFallback::giveUp(int32_t* state) {
  if (module_ == nullptr || *state < 0) return 0;
  ndpi_flow_struct* f = stateAt(*state);
  const uint16_t portGuess = f->guessed_protocol_id;
  uint8_t guessed = 0;
  ndpi_protocol p;
  {
    NdpiHeapScope scope(&heap_, *state);
    p = ndpi_detection_giveup(module_, f, 0, &guessed);
  }
  const ndpi_confidence_t confidence = f->confidence;
  drop(state);
  *state = kStateConcluded;
  uint16_t app = p.app_protocol != NDPI_PROTOCOL_UNKNOWN ? p.app_protocol : p.master_protocol;
  if (confidence != NDPI_CONFIDENCE_DPI && confidence != NDPI_CONFIDENCE_DPI_CACHE) return 0;
  // Even without guessing, nDPI's last word names what the port alone suggested for a few
  // protocols (STUN on 3478, some calls): a port is not a signature. TLS it names only from a
  // ClientHello it read.
  if (app == portGuess && app != NDPI_PROTOCOL_TLS) return 0;
  (void)guessed;  // set for every answer of the give-up, guessed or not
  return bundleId(p.master_protocol, p.app_protocol);
}

void NdpiFallback::drop(int32_t* state) {
  if (*state >= 0) {
    NdpiHeapScope scope(&heap_, *state);
    ndpi_free_flow_data(stateAt(*state));
    freeStates_.push_back(*state);  // capacity reserved at init
    --inUse_;
  }
  *state = -1;
}

uint64_t NdpiFallback::reservedBytes() const {
  return static_cast<uint64_t>(moduleBytes_ > 0 ? moduleBytes_ : 0) +
         states_.size() * sizeof(uint64_t) + freeStates_.capacity() * sizeof(int32_t) +
         heap_.reservedBytes();
}

uint64_t NdpiFallback::usedBytes() const {
  return static_cast<uint64_t>(moduleBytes_ > 0 ? moduleBytes_ : 0) +
         static_cast<uint64_t>(inUse_) * stateSize_ + heap_.usedBytes();
}

}  // namespace qmdpi

// nDPI 4.2 tests two 64-byte protocol bitmasks through this exported function, passed by value,
// twice for each of its dissectors on every packet it reads; its own loop over 16 words was a
// fifth of nDPI's instructions on random payload. Defined here, it takes the place of nDPI's
// (the dynamic linker binds nDPI's calls to the program's definition); same result: whether the
// masks share a bit.
extern "C" int NDPI_BITMASK_COMPARE(NDPI_PROTOCOL_BITMASK a, NDPI_PROTOCOL_BITMASK b) {
  constexpr size_t kBytes = sizeof a.fds_bits;
  constexpr size_t kWords = kBytes / sizeof(uint64_t);
  static_assert(kWords == 8, "nDPI's bitmask is 512 bits");
  uint64_t x[kWords];
  uint64_t y[kWords];
  std::memcpy(x, a.fds_bits, sizeof x);
  std::memcpy(y, b.fds_bits, sizeof y);
  uint64_t shared = 0;
  for (size_t i = 0; i < kWords; ++i) shared |= x[i] & y[i];
  return shared != 0 ? 1 : 0;
}
