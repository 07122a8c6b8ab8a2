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
  // Hands an inspected packet of `flow` back to the data path: at once when nothing of the
  // flow waits in update queue `dataPathQueue`, behind it otherwise (always behind without a
  // flow).
  virtual void forwardPacket(uint32_t source, SlgPacket* packet, uint64_t filterHash,
                             int dataPathQueue, FlowRecord* flow) = 0;
  // The worker of `queue` died; new flows go elsewhere.
  virtual void dropDpiQueue(int queue) = 0;
};

}  // namespace distdpi
