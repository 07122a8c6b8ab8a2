// One item of a DPI queue: a packet of a flow under inspection, or one of the control entries
// (exit, mark, wake). Copied by value into and out of the queues.
#pragma once

#include <cstdint>

#include "slipgate/slipgate.h"

namespace distdpi {

struct FlowKey;
struct FlowRecord;

struct DPIQueueEntry {
  // Both point into the flow table's map node; the flow's busy flag and in-flight count keep
  // the node alive until the worker is done with the packet.
  const FlowKey* key = nullptr;
  FlowRecord* flow = nullptr;
  uint32_t packetNumber = 0;
  uint32_t source = 0;
  bool exit = false;
  bool mark = false;
  SlgPacket* packet = nullptr;
  uint64_t filterHash = 0;
  uint8_t kind = 0;

  static DPIQueueEntry exitEntry() {
    DPIQueueEntry e;
    e.exit = true;
    return e;
  }
  static DPIQueueEntry markEntry() {
    DPIQueueEntry e;
    e.mark = true;
    return e;
  }
  // Makes an idle worker run one loop iteration; it releases nothing.
  static DPIQueueEntry wakeEntry() {
    DPIQueueEntry e;
    e.kind = SLG_KIND_WAKE;
    return e;
  }
};

}  // namespace distdpi
