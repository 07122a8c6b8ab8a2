// nDPI inside a worker, for the flows that the library's own dissectors leave unknown: a detection
// module of the worker's own, a pool of nDPI flow states reserved when the worker is made, and
// the worker's nDPI heap. A flow takes a state at its first payload packet that the own
// dissectors do not decide, and gives it back the moment it is decided, either way.
#pragma once

#include <cstdint>
#include <vector>

#include "qmdpi/ndpi_heap.h"

struct ndpi_detection_module_struct;
struct ndpi_flow_struct;

namespace qmdpi {

// Owned and used by one worker's thread.
class NdpiFallback {
 public:
  // `states`: flow states to reserve. Returns false when nDPI cannot make its module.
  bool init(uint32_t states);
  void release();  // also run by the destructor; a second call does nothing
  NdpiFallback() = default;
  ~NdpiFallback() { release(); }
  NdpiFallback(const NdpiFallback&) = delete;
  NdpiFallback& operator=(const NdpiFallback&) = delete;

  // The parts of a TCP handshake seen before nDPI's first packet of a flow.
  enum Handshake : uint8_t { kSawSyn = 1, kSawSynAck = 2, kSawAck = 4 };

  // One packet (from its IP header to the end of its payload, the last `payloadLen` bytes; TCP
  // or UDP) of the flow whose state is *state (-1 until it has one; taken here, and told
  // `handshake`). Returns the bundle ID of the protocol nDPI names, 0 while it names none (or
  // when no state is free).
  uint16_t inspect(int32_t* state, const uint8_t* ip, uint32_t ipLen, uint32_t payloadLen, bool tcp,
                   int64_t timeUs, uint8_t handshake);
  // nDPI's last word on a flow that ends undecided, without its port-based guesses; the state
  // is given back, and later packets of the flow are not read (until drop). 0 when it names
  // nothing.
  uint16_t giveUp(int32_t* state);
  // Gives the flow's state back (no-op for -1) and makes *state -1.
  void drop(int32_t* state);

  uint32_t statesInUse() const { return inUse_; }
  uint32_t stateCapacity() const { return capacity_; }
  // Flows that found no free state (inspected by the own dissectors alone).
  uint64_t statesMissed() const { return missed_; }
  const NdpiHeap& heap() const { return heap_; }
  // The detection module, the state pool and the heap.
  uint64_t reservedBytes() const;
  uint64_t usedBytes() const;

 private:
  ndpi_flow_struct* stateAt(int32_t i);
  uint16_t bundleId(uint16_t master, uint16_t app) const;

  ndpi_detection_module_struct* module_ = nullptr;
  int64_t moduleBytes_ = 0;
  uint32_t stateSize_ = 0;
  std::vector<uint64_t> states_;  // stateSize_-byte slots, 8-byte aligned
  std::vector<int32_t> freeStates_;
  uint32_t capacity_ = 0;
  uint32_t inUse_ = 0;
  uint64_t missed_ = 0;
  NdpiHeap heap_;
  std::vector<uint16_t> ids_;     // nDPI protocol number -> bundle ID (0: not in the bundle)
  std::vector<uint8_t> service_;  // nDPI protocol number -> named by its carrier
};

}  // namespace qmdpi
