// 64-bit FNV-1a (offset basis 0xcbf29ce484222325, prime 0x100000001b3): how the packet channel
// names a filter by its name's bytes, computed the same by every component that meets filters.
#pragma once

#include <cstdint>
#include <string>

namespace base {

inline uint64_t fnv1a64(const std::string& bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

}  // namespace base
