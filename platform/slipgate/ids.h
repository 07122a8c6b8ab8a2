// IDS: the drop and bypass callbacks the service registers, and the per-filter IDS statistics
// (kept in the filter table) read one filter at a time or written out as text. Any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "slipgate/filter_table.h"
#include "slipgate/slipgate.h"

namespace slipgate {

class Ids {
 public:
  void registerDrop(SlgIdsDropCallback callback) { drop_.store(callback); }
  void registerBypass(SlgIdsBypassCallback callback) { bypass_.store(callback); }
  // -1 when none is registered.
  int invokeDrop(void* flow, uint64_t stateId);
  int invokeBypass(void* flow, uint64_t argument, uint8_t value);

  // Non-zero when no IDS filter has that name.
  static int filterStats(FilterTable& filters, const char* filterName, SlgIdsFilterStats* stats);
  // Writes one block per IDS filter to `path` (README.md shows it). Only the default path
  // (SLG_IDS_FILTER_STATS_PATH) gets its folder made. Non-zero when the file cannot be written.
  static int dump(FilterTable& filters, const char* path);

 private:
  std::atomic<SlgIdsDropCallback> drop_{nullptr};
  std::atomic<SlgIdsBypassCallback> bypass_{nullptr};
};

}  // namespace slipgate
