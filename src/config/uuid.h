// Profile and attribute identifiers: 16 raw bytes, as the configuration database delivers them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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
Uuid uuidFromBytes(const uint8_t* bytes);

// The bytes in stored order as lower-case hexadecimal digits, with hyphens after the 4th, 6th,
// 8th and 10th byte.
std::string uuidToText(const Uuid& uuid);
std::string uuidToText(const uint8_t* bytes);

}  // namespace distdpi
