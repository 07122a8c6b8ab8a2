// Network-order reads. Callers check bounds first.
#pragma once

#include <cstdint>

namespace qmdpi {

inline uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t rd24(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}
inline uint32_t rd32(const uint8_t* p) {
  // Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more shifted by
  // 24 would run into the sign bit.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
// Least significant byte first, unlike the reads above: bytes 34 12 give 0x1234.
inline uint16_t rd16le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace qmdpi
