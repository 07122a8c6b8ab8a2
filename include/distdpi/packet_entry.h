// One item of a packet queue: a diverted packet as the packet channel described it, or one of
// the two control entries (stop, probe). Copied by value into and out of the queues.
#pragma once

#include <cstdint>

#include "slipgate/slipgate.h"

namespace distdpi {

struct PacketEntry {
  uint8_t source = 0;
  uint8_t stop = 0;
  uint64_t filterHash = 0;
  uint8_t kind = 0;
  uint64_t connectionId = 0;
  SlgPacket* packet = nullptr;
  uint8_t probe = 0;
  int32_t outQueue = 0;
  uint8_t flags = 0;
  uint32_t mapGeneration = 0;

  static PacketEntry fromDescriptor(const PacketDescriptor& d) {
    PacketEntry e;
    e.source = d.source;
    e.filterHash = d.filter_hash;
    e.kind = d.kind;
    e.connectionId = d.connection_id;
    e.packet = d.packet;
    e.outQueue = d.out_queue;
    e.flags = d.flags;
    e.mapGeneration = d.map_generation;
    return e;
  }
  static PacketEntry stopEntry() {
    PacketEntry e;
    e.stop = 1;
    return e;
  }
  static PacketEntry probeEntry() {
    PacketEntry e;
    e.probe = 1;
    return e;
  }

  bool isRevalidation() const { return (flags & SLG_FLAG_REVALIDATE) != 0; }
};
static_assert(sizeof(PacketEntry) == 56, "packet entries are small and copied by value");

}  // namespace distdpi
