// The flow key and the per-flow record of the flow table.
//
// A record is shared by the packet consumer that owns its connection (addPacket), the DPI
// worker of its DPI queue (classification and everything it writes), and the cleanup thread
// (ageing). Fields that more than one of them touch are atomics; the rest belong to the DPI
// worker alone. The partition lock guards only the map's structure.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "distdpi/dns_context.h"
#include "distdpi/lent_lists.h"

namespace distdpi {

enum FlowState : uint32_t {
  AppDetected = 0x1,
  Classified = 0x2,
  Final = 0x4,
  Offloaded = 0x8,
  Programmed = 0x10,
};

struct FlowKey {
  uint64_t connectionId = 0;
  uint64_t filterHash = 0;

  bool operator==(const FlowKey& other) const {
    return connectionId == other.connectionId && filterHash == other.filterHash;
  }
  bool operator!=(const FlowKey& other) const { return !(*this == other); }
};
static_assert(sizeof(FlowKey) == 16, "key layout");

// Boost's 64-bit hash_combine (MurmurHash2 mixing) over both words, starting from 0. The same
// value picks the partition, the bucket inside it and the DPI queue.
constexpr uint64_t flowKeyHash(const FlowKey& key) {
  constexpr uint64_t m = 0xC6A4A7935BD1E995ull;
  uint64_t h = 0;
  for (uint64_t k : {key.connectionId, key.filterHash}) {
    k *= m;
    k ^= k >> 47;
    k *= m;
    h ^= k;
    h *= m;
    h += 0xE6546B64ull;
  }
  return h;
}

struct FlowKeyHash {
  // Deliberately not noexcept: libstdc++ then caches the hash in each map node, so rehashing
  // and bucket scans never recompute it.
  size_t operator()(const FlowKey& key) const { return flowKeyHash(key); }
};

struct FlowRecord {
  explicit FlowRecord(const FlowKey& key)
      : connectionId(key.connectionId), filterHash(key.filterHash) {}
  FlowRecord(const FlowRecord&) = delete;
  FlowRecord& operator=(const FlowRecord&) = delete;

  // What a packet consumer touches for every packet comes first: one cache line.
  // packetCount is bumped by the packet consumer and by the DPI worker, hence atomic.
  std::atomic<uint32_t> packetCount{0};
  std::atomic<uint32_t> state{0};
  std::atomic<time_t> lastSeen{0};
  // Packets handed to the DPI engine and not finished with; with `busy`, what keeps the
  // cleanup from removing the record under a worker.
  std::atomic<int32_t> inFlight{0};
  std::atomic<uint32_t> busy{0};
  // Entries of the flow (results, packets) queued for the data path update thread and not yet
  // handled by it: while there are any, a packet of the flow queues behind them; with none it
  // goes back from the thread that holds it. Raised before the push, lowered by the update
  // thread as the last thing it does with the entry; the cleanup keeps the record meanwhile.
  std::atomic<int32_t> updatePending{0};
  // Those entries go through the update queue's urgent lanes (a DNS flow's); set by the push
  // that finds none pending. The flow's pushes never overlap (one thread holds the flow).
  std::atomic<bool> updateUrgent{false};
  // Written by the DPI worker, read by the consumer (offloaded DNS flows) and the cleanup.
  std::atomic<int32_t> attrClass{0};
  int32_t dpiQueue = 0;
  int32_t dataPathQueue = 0;
  std::atomic<uint8_t> forceClassify{0};
  uint64_t connectionId;
  uint64_t filterHash;
  // Stays 0; the classification trace lines print it.
  uint64_t traceTag = 0;
  int32_t appId = 0;
  int32_t programmedApp = -1;
  time_t classificationTime = 0;
  LentVector<int64_t> appsToProgram;
  // The applications of the latest result of a flow that waits for its attributes: what the
  // ageing programs when the flow falls quiet first. A fixed array: the DPI worker notes them
  // on every such result, without allocating.
  std::array<int32_t, 4> knownApps{};
  uint8_t knownAppCount = 0;
  // Classification results of the flow; its DPI worker alone counts them (packetCount, which
  // the consumers bump too, runs ahead of the worker by however far they are ahead).
  uint32_t results = 0;
  // Empty (no storage) until attributes are extracted; their storage goes with them whenever
  // they are handed over.
  AttributeMap<std::string> strAttributes;
  AttributeMap<int32_t> intAttributes;
  DNSContext dns;
};

}  // namespace distdpi
