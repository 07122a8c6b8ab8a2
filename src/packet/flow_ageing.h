// What the flow table's cleanup pass does with one flow: remove it, offload it (a flow under
// inspection that went quiet) or leave it. Pure; FlowTable::cleanup applies it under the
// partition lock.
#pragma once

#include <cstdint>
#include <ctime>

namespace distdpi {

struct AgeingVerdict {
  bool remove = false;
  bool offload = false;
  // An application was detected but its attributes never came: counted per class.
  bool detectionTimedOut = false;
  // ... and it was never programmed: it is, with the attributes known.
  bool program = false;
};

// `age` is seconds since `lastSeen`; `idle` says no packet of the flow is in a worker's hands
// (only an idle flow is removed or timed out).
AgeingVerdict ageFlow(uint32_t state, time_t age, time_t lastSeen, bool idle);

}  // namespace distdpi
