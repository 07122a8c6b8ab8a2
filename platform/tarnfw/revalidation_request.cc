// The model's one call out: asking the packet channel to deliver a revalidation request.
#include <cstdio>
#include <string>

#ifdef TARNFW_WITH_SLIPGATE
#include "slipgate/slipgate.h"
#endif

namespace tarnfw {

// The packet channel names filters by the FNV-1a hash of their name.
uint64_t filterHash(const std::string& name) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

void requestRevalidation(const std::string& filter, uint64_t requestId, uint32_t generation) {
#ifdef TARNFW_WITH_SLIPGATE
  int rc = SlgRequestRevalidation(filterHash(filter), requestId, generation);
  if (rc == 0) return;
  fprintf(stderr, "tarnfw: packet channel refused revalidation %lu of filter %s (rc %d)\n",
          static_cast<unsigned long>(requestId), filter.c_str(), rc);
#else
  fprintf(stderr,
          "tarnfw: built without the packet channel: revalidation %lu of filter %s to "
          "generation %u not delivered\n",
          static_cast<unsigned long>(requestId), filter.c_str(), generation);
#endif
}

}  // namespace tarnfw
