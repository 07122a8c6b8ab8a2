// The reason codes the service passes to the packet channel's PktFree.
#pragma once

#include <cstdint>

namespace distdpi {

// Unscoped, so that a reason passes as the 32-bit value the channel's call takes.
enum PacketReleaseReason : uint32_t {
  // Fully handled and not sent on: inspected, of an offloaded flow, or with no valid queue.
  kReleaseHandled = 0,
  // Not taken in: the flow could not be added, or the packet's bytes could not be had.
  kReleaseNotTaken = 1,
  // Memory ran out while the packet was being queued.
  kReleaseNoMemory = 2,
  // A copy (kind 10) after inspection.
  kReleaseCopy = 3,
};

}  // namespace distdpi
