// A counter written from many threads: each thread adds to its own cache line.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace slipgate {

class ShardedCounter {
 public:
  void add(uint64_t n = 1) { shards_[shardIndex()].value.fetch_add(n, std::memory_order_relaxed); }
  uint64_t load() const {
    uint64_t sum = 0;
    for (const Shard& shard : shards_) sum += shard.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr unsigned kShards = 16;
  struct alignas(64) Shard {
    std::atomic<uint64_t> value{0};
  };
  static unsigned shardIndex();
  std::array<Shard, kShards> shards_;
};

}  // namespace slipgate
