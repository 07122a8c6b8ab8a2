// Profile and attribute identifiers: 16 raw bytes, as the configuration database delivers them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

namespace distdpi {

constexpr size_t kUuidSize = 16;
// The text form: 32 hexadecimal digits and 4 hyphens.
constexpr size_t kUuidTextLength = 36;

using Uuid = std::array<uint8_t, kUuidSize>;

// The exclusive-or of the 16 bytes: an 8-bit value. Sets of UUIDs are small (the profiles that
// share one expression), so the narrow hash costs little; equality still compares all 16 bytes.
struct UuidHash {
  size_t operator()(const Uuid& uuid) const noexcept {
    uint8_t h = 0;
    for (uint8_t b : uuid) h ^= b;
    return h;
  }
};

using UuidSet = std::unordered_set<Uuid, UuidHash>;

// Copies 16 bytes from `bytes`.
inline Uuid uuidFromBytes(const uint8_t* bytes) {
  Uuid uuid;
  std::memcpy(uuid.data(), bytes, kUuidSize);
  return uuid;
}

// The bytes in stored order as lower-case hexadecimal digits, with hyphens after the 4th, 6th,
// 8th and 10th byte.
inline std::string uuidToText(const uint8_t* b) {
  char text[kUuidTextLength + 1];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return std::string(text, kUuidTextLength);
}

inline std::string uuidToText(const Uuid& uuid) { return uuidToText(uuid.data()); }

}  // namespace distdpi
