#pragma once

#include <cstdint>

namespace qmdpi {

// Receives the attributes a parser finds. The value is copied before emit returns.
class AttrSink {
 public:
  virtual ~AttrSink() = default;
  virtual bool wants(uint16_t protoId, uint16_t attrId) const = 0;
  virtual void emit(uint16_t protoId, uint16_t attrId, const void* value, uint32_t length) = 0;
};

}  // namespace qmdpi
