// The channel's filters: at most 64, added (never removed) by the configuration and the test
// API, found by hash, by name or by index (a packet's slot keeps its filter's index).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "slipgate/config.h"
#include "slipgate/sharded_counter.h"

namespace slipgate {

// 64-bit FNV-1a of the name's bytes.
uint64_t hashFilterName(const std::string& name);

struct Filter {
  char name[kMaxFilterNameLength + 1] = {};
  uint64_t hash = 0;
  uint32_t value = 0;
  bool ids = false;
  std::atomic<uint32_t> mapGeneration{0};
  ShardedCounter sent;
  // IDS filters only.
  std::atomic<uint64_t> idsIn{0};
  ShardedCounter idsOut;
  std::atomic<uint64_t> oversubBypass{0};
  std::atomic<uint64_t> oversubDrop{0};
};

class FilterTable {
 public:
  static constexpr size_t kCapacity = 64;

  // The filter's hash (also when it exists already); 0 when the name is too long or holds a
  // NUL, or the table is full. Any thread.
  uint64_t add(const std::string& name, bool ids, uint32_t value);
  // Lock-free readers, any thread: a filter is complete before the count admits it.
  Filter* find(uint64_t hash, uint16_t* index = nullptr);
  Filter* byName(const std::string& name, uint16_t* index = nullptr);
  Filter& at(uint16_t index) { return filters_[index]; }
  uint32_t count() const { return count_.load(std::memory_order_acquire); }

 private:
  std::mutex addMutex_;  // one writer at a time; readers go by count_
  std::array<Filter, kCapacity> filters_;
  std::atomic<uint32_t> count_{0};
};

}  // namespace slipgate
