// Test-only controls of the DPI library, part of the `qmdpi` library itself: inject failures into
// the next calls of an operation and read the library's state. The service never uses this.
#pragma once

#include <cstdint>

#include "qmdpi/qmdpi.h"

namespace qmdpi::testing {

enum class Operation : int {
  kEngineCreate,
  kBundleCreate,
  kSignatureEnableAll,
  kBundleActivate,
  kAttrRegister,
  kTuneSet,
  kWorkerCreate,
  kPduSet,
  kProcess,
};

// The next `count` calls of `op` fail with `code` (negative; others become -1). Creation calls
// return null and leave `code` as the thread's error.
void failNext(Operation op, int count, int code = -1);
void clearFaults();

// Handles released twice, used after release, or released out of order (an engine before its
// workers and bundles). Misuse aborts the process when QMDPI_ABORT_ON_MISUSE=1 or after
// setAbortOnMisuse(true).
uint64_t misuseCount();
void setAbortOnMisuse(bool abort);

struct LiveHandles {
  int engines;
  int bundles;
  int workers;
};
LiveHandles liveHandles();

// Flows the worker holds now, and the most it may hold (its share of nb_flows).
int flowCount(qmdpi_worker* worker);
int flowCapacity(qmdpi_worker* worker);

// The worker's nDPI side (worker's thread only): flow states in use and reserved (-1 for a bad
// handle), flows that found none free, bytes its nDPI heap lends now, requests it refused.
struct NdpiFigures {
  int states;
  int capacity;
  uint64_t missed;
  uint64_t heapBytes;
  uint64_t heapRefused;
};
NdpiFigures ndpiFigures(qmdpi_worker* worker);

}  // namespace qmdpi::testing
