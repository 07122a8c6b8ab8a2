// The 100-byte record that names a firewall filter in every firewall call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace distdpi {

struct FilterIdentity {
  char name[64];     // NUL-terminated, at most 63 characters
  char agent[32];    // "orvane-sfw", NUL-padded
  uint8_t value[4];  // little-endian: bits 0-23 the filter value, bits 24-31 the tag 7
};
static_assert(sizeof(FilterIdentity) == 100, "wire record");

}  // namespace distdpi
