/*
 * Keeps filters in a fixed array that grows under a mutex and is scanned without one. add() fills
 * the next slot first and raises the count last, and the lookups scan only below the count they
 * loaded.
 */
#include "slipgate/filter_table.h"

#include <cstring>

#include "base/fnv1a.h"

namespace slipgate {

uint64_t hashFilterName(const std::string& name) { return base::fnv1a64(name); }

Filter* FilterTable::find(uint64_t hash, uint16_t* index) {
  uint32_t n = count();
  for (uint32_t i = 0; i < n; ++i) {
    if (filters_[i].hash == hash) {
      if (index) *index = static_cast<uint16_t>(i);
      return &filters_[i];
    }
  }
  return nullptr;
}

Filter* FilterTable::byName(const std::string& name, uint16_t* index) {
  uint32_t n = count();
  for (uint32_t i = 0; i < n; ++i) {
    if (name == filters_[i].name) {
      if (index) *index = static_cast<uint16_t>(i);
      return &filters_[i];
    }
  }
  return nullptr;
}

uint64_t FilterTable::add(const std::string& name, bool ids, uint32_t value) {
  if (name.size() > kMaxFilterNameLength || name.find('\0') != std::string::npos) return 0;
  std::lock_guard<std::mutex> lock(addMutex_);
  if (Filter* existing = byName(name)) return existing->hash;
  uint64_t hash = hashFilterName(name);
  uint32_t n = count_.load();
  // A new name whose hash is already taken is refused too, since find() would return only the
  // first of the two.
  if (n >= filters_.size() || find(hash)) return 0;
  Filter& filter = filters_[n];
  // No terminator is copied: the slot's name starts zeroed and has one byte more than the longest
  // name.
  std::memcpy(filter.name, name.data(), name.size());
  filter.hash = hash;
  filter.value = value & 0xFFFFFF;
  filter.ids = ids;
  count_.store(n + 1, std::memory_order_release);
  return hash;
}

}  // namespace slipgate
