#include <cstdio>
#include <string>

namespace tarnfw {

void requestRevalidation(const std::string& filter, uint64_t requestId, uint32_t generation) {
  fprintf(stderr, "tarnfw: revalidation %lu of filter %s to generation %u not requested\n",
          static_cast<unsigned long>(requestId), filter.c_str(), generation);
}

}  // namespace tarnfw
