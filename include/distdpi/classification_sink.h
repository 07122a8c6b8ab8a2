// Where the DPI workers hand their results and their packets: implemented by the flow table,
// called by the DPI engine's workers. A flow's calls always come from the worker of its DPI
// queue.
#pragma once

#include <cstdint>
#include <vector>

#include "slipgate/slipgate.h"

namespace distdpi {

struct FlowRecord;

class ClassificationSink {
 public:
  virtual ~ClassificationSink() = default;
  // After each library result, with the flow's application path: decides whether the flow is
  // programmed or offloaded. -1 when the flow needs no further results, 0 otherwise.
  virtual int classificationResult(FlowRecord& flow, const std::vector<int>& path) = 0;
  // Hands an inspected packet back to the data path through update queue `dataPathQueue`.
  virtual void forwardPacket(uint32_t source, SlgPacket* packet, uint64_t filterHash,
                             int dataPathQueue) = 0;
  // The worker of `queue` died; new flows go elsewhere.
  virtual void dropDpiQueue(int queue) = 0;
};

}  // namespace distdpi
