// One item of a data path update queue: a classification result to program into the firewall,
// an inspected packet to hand back to the data path, or a control entry (exit, mark, drain).
// Move-only: the attribute maps and application list travel from the flow table to the update
// thread without being copied, and their storage goes back to the DPI worker that lent it when
// the entry is let go.
#pragma once

#include <cstdint>
#include <string>

#include "distdpi/lent_lists.h"
#include "slipgate/slipgate.h"

namespace distdpi {

struct FlowRecord;

enum DataPathAction : int32_t {
  kActionReturnPacket = 0,
  kActionOffload = 2,
  kActionProgram = 3,
};

struct DataPathUpdateEntry {
  int32_t source = 0;
  bool exit = false;
  bool mark = false;
  // Counted by the update thread when it takes it: everything queued before it is done.
  bool drain = false;
  int32_t action = kActionReturnPacket;
  uint64_t filterHash = 0;
  uint64_t connectionId = 0;
  LentVector<int64_t> appIds;
  AttributeMap<std::string> strAttributes;
  AttributeMap<int32_t> intAttributes;
  SlgPacket* packet = nullptr;
  // The flow whose pending count the entry holds (FlowRecord::updatePending); null for control
  // entries and for entries pushed without one.
  FlowRecord* flow = nullptr;

  DataPathUpdateEntry() = default;
  DataPathUpdateEntry(DataPathUpdateEntry&&) = default;
  DataPathUpdateEntry& operator=(DataPathUpdateEntry&&) = default;
  DataPathUpdateEntry(const DataPathUpdateEntry&) = delete;
  DataPathUpdateEntry& operator=(const DataPathUpdateEntry&) = delete;

  static DataPathUpdateEntry returnedPacket(uint32_t source, uint64_t filterHash, SlgPacket* packet,
                                            FlowRecord* flow = nullptr) {
    DataPathUpdateEntry e;
    e.source = static_cast<int32_t>(source);
    e.filterHash = filterHash;
    e.packet = packet;
    e.flow = flow;
    return e;
  }
  static DataPathUpdateEntry exitEntry() {
    DataPathUpdateEntry e;
    e.exit = true;
    return e;
  }
  static DataPathUpdateEntry markEntry() {
    DataPathUpdateEntry e;
    e.mark = true;
    return e;
  }
  static DataPathUpdateEntry drainEntry() {
    DataPathUpdateEntry e;
    e.drain = true;
    return e;
  }
};

}  // namespace distdpi
