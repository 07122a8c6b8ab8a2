// The model's one call out: asking the packet channel to deliver a revalidation request.
#include <cstdio>
#include <string>

#include "base/fnv1a.h"

#ifdef TARNFW_WITH_SLIPGATE
#include "slipgate/slipgate.h"
#endif

namespace tarnfw {

// The packet channel's name of a filter.
uint64_t filterHash(const std::string& name) { return base::fnv1a64(name); }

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
