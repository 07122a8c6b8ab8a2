/*
 * Copies identifiers out of raw memory and formats them as text; pointer arguments must reference
 * at least 16 readable bytes.
 */
#include "config/uuid.h"

#include <cstdio>
#include <cstring>

namespace distdpi {

Uuid uuidFromBytes(const uint8_t* bytes) {
  Uuid uuid;
  std::memcpy(uuid.data(), bytes, kUuidSize);
  return uuid;
}

std::string uuidToText(const uint8_t* b) {
  // The extra byte holds the terminating null that snprintf writes; the returned string leaves it
  // out.
  char text[kUuidTextLength + 1];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return std::string(text, kUuidTextLength);
}

std::string uuidToText(const Uuid& uuid) { return uuidToText(uuid.data()); }

}  // namespace distdpi
