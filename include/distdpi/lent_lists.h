// The lists a classification result carries from a DPI worker to the data path update thread
// (application IDs, string and integer attributes), in storage that is lent and given back
// rather than allocated and freed per result.
//
// A list's storage is one block taken on the first write from the writing DPI worker's pool (its
// data path lane names it) and given back, by whichever thread lets go of the list (the update
// thread once it has programmed the entry, the cleanup thread with a removed flow), onto the
// worker's return stack: a lock-free stack that any thread pushes onto and the worker empties in
// one exchange (push-only and take-all, so no ABA). A block keeps what it grew to (its vector's
// capacity, each text's buffer), so once the pools hold the working set of results a result costs
// no allocation. Threads without a lane (tests, the cleanup thread) get blocks that are freed
// when let go.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/lane_queue.h"

namespace distdpi {

template <typename Payload>
class LentPool {
 public:
  struct Block {
    Payload payload;
    Block* next = nullptr;
    // The lending worker's return stack; null: freed when given back.
    std::atomic<Block*>* home = nullptr;
  };

  // A cleared block for the calling thread.
  static Block* take() {
    const int lane = boundLane(LaneFamily::kDataPath);
    if (lane < 0 || lane >= kHomes) return new Block;
    Local& local = local_;
    if (local.free == nullptr)
      local.free = homes_[lane].exchange(nullptr, std::memory_order_acquire);
    if (local.free == nullptr) {
      created_.fetch_add(1, std::memory_order_relaxed);
      auto* block = new Block;
      block->home = &homes_[lane];
      return block;
    }
    Block* block = local.free;
    local.free = block->next;
    block->next = nullptr;
    return block;
  }

  // Any thread; the block's contents are cleared (capacity kept) before it goes back.
  static void giveBack(Block* block) {
    if (block == nullptr) return;
    if (block->home == nullptr) {
      delete block;
      return;
    }
    block->payload.reset();
    std::atomic<Block*>& home = *block->home;
    block->next = home.load(std::memory_order_relaxed);
    while (!home.compare_exchange_weak(block->next, block, std::memory_order_release,
                                       std::memory_order_relaxed)) {
    }
  }

  // Blocks the workers' pools have allocated in all (they grow to the working set, then stay).
  static uint64_t created() { return created_.load(std::memory_order_relaxed); }

 private:
  static constexpr int kHomes = LaneQueue<int>::kMaxLanes;
  // What a thread took from its home's stack and has not lent yet; freed with the thread.
  struct Local {
    Block* free = nullptr;
    ~Local() {
      while (free != nullptr) {
        Block* next = free->next;
        delete free;
        free = next;
      }
    }
  };
  // Static storage that is never torn down: a block given back after its worker ended waits
  // there for the next worker of that lane.
  static inline std::atomic<Block*> homes_[kHomes] = {};
  static inline thread_local Local local_;
  static inline std::atomic<uint64_t> created_{0};
};

// A vector in lent storage.
template <typename T>
class LentVector {
 public:
  struct Items {
    std::vector<T> values;
    void reset() { values.clear(); }
  };
  using Pool = LentPool<Items>;
  using iterator = T*;
  using const_iterator = const T*;

  LentVector() = default;
  LentVector(std::initializer_list<T> values) { assign(values.begin(), values.end()); }
  LentVector(const LentVector& other) { assign(other.begin(), other.end()); }
  LentVector(LentVector&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  LentVector& operator=(const LentVector& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  LentVector& operator=(LentVector&& other) noexcept {
    if (this != &other) {
      Pool::giveBack(block_);
      block_ = other.block_;
      other.block_ = nullptr;
    }
    return *this;
  }
  LentVector& operator=(std::initializer_list<T> values) {
    assign(values.begin(), values.end());
    return *this;
  }
  ~LentVector() { Pool::giveBack(block_); }

  template <typename It>
  void assign(It first, It last) {
    if (first == last && block_ == nullptr) return;
    items().assign(first, last);
  }
  void push_back(const T& value) { items().push_back(value); }
  void clear() {
    if (block_) block_->payload.values.clear();
  }
  bool empty() const { return size() == 0; }
  size_t size() const { return block_ ? block_->payload.values.size() : 0; }
  const T& back() const { return block_->payload.values.back(); }
  const T& operator[](size_t i) const { return block_->payload.values[i]; }
  const_iterator begin() const { return block_ ? block_->payload.values.data() : nullptr; }
  const_iterator end() const { return begin() + size(); }

  friend bool operator==(const LentVector& a, const LentVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const LentVector& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const std::vector<T>& a, const LentVector& b) { return b == a; }
  friend bool operator!=(const LentVector& a, const LentVector& b) { return !(a == b); }

 private:
  std::vector<T>& items() {
    if (block_ == nullptr) block_ = Pool::take();
    return block_->payload.values;
  }

  typename Pool::Block* block_ = nullptr;
};

// An ordered map from attribute key to value in lent storage: a sorted array (a result has a
// few attributes), whose dead slots keep their texts' buffers for the next keys.
template <typename V>
class AttributeMap {
 public:
  using value_type = std::pair<uint32_t, V>;
  using iterator = value_type*;
  using const_iterator = const value_type*;
  struct Items {
    std::vector<value_type> slots;
    size_t live = 0;
    void reset() { live = 0; }
  };
  using Pool = LentPool<Items>;

  AttributeMap() = default;
  AttributeMap(std::initializer_list<value_type> values) {
    for (const value_type& v : values) (*this)[v.first] = v.second;
  }
  explicit AttributeMap(const std::map<uint32_t, V>& values) { *this = values; }
  AttributeMap(const AttributeMap& other) { *this = other; }
  AttributeMap(AttributeMap&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  AttributeMap& operator=(const AttributeMap& other) {
    if (this == &other) return *this;
    clear();
    for (const value_type& v : other) (*this)[v.first] = v.second;
    return *this;
  }
  AttributeMap& operator=(const std::map<uint32_t, V>& values) {
    clear();
    for (const auto& [key, value] : values) (*this)[key] = value;
    return *this;
  }
  AttributeMap& operator=(std::initializer_list<value_type> values) {
    clear();
    for (const value_type& v : values) (*this)[v.first] = v.second;
    return *this;
  }
  AttributeMap& operator=(AttributeMap&& other) noexcept {
    if (this != &other) {
      Pool::giveBack(block_);
      block_ = other.block_;
      other.block_ = nullptr;
    }
    return *this;
  }
  ~AttributeMap() { Pool::giveBack(block_); }

  // Written by assignment: a later value of a key replaces the earlier one.
  V& operator[](uint32_t key) { return insertAt(key).first->second; }
  // As std::map::emplace: an existing key keeps its value.
  template <typename U>
  std::pair<iterator, bool> emplace(uint32_t key, U&& value) {
    auto [it, inserted] = insertAt(key);
    if (inserted) it->second = std::forward<U>(value);
    return {it, inserted};
  }
  const V& at(uint32_t key) const {
    const_iterator it = find(key);
    if (it == end()) throw std::out_of_range("AttributeMap::at");
    return it->second;
  }
  iterator find(uint32_t key) {
    iterator it = lowerBound(key);
    return it != end() && it->first == key ? it : end();
  }
  const_iterator find(uint32_t key) const { return const_cast<AttributeMap*>(this)->find(key); }
  size_t count(uint32_t key) const { return find(key) != end() ? 1 : 0; }
  size_t size() const { return block_ ? block_->payload.live : 0; }
  bool empty() const { return size() == 0; }
  void clear() {
    if (block_) block_->payload.live = 0;
  }
  iterator begin() { return block_ ? block_->payload.slots.data() : nullptr; }
  iterator end() { return begin() + size(); }
  const_iterator begin() const { return block_ ? block_->payload.slots.data() : nullptr; }
  const_iterator end() const { return begin() + size(); }

  friend bool operator==(const AttributeMap& a, const AttributeMap& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const AttributeMap& a, const std::map<uint32_t, V>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](auto& x, auto& y) {
             return x.first == y.first && x.second == y.second;
           });
  }
  friend bool operator==(const std::map<uint32_t, V>& a, const AttributeMap& b) { return b == a; }
  friend bool operator!=(const AttributeMap& a, const AttributeMap& b) { return !(a == b); }

 private:
  iterator lowerBound(uint32_t key) {
    return std::lower_bound(begin(), end(), key,
                            [](const value_type& v, uint32_t k) { return v.first < k; });
  }

  std::pair<iterator, bool> insertAt(uint32_t key) {
    iterator it = lowerBound(key);
    if (it != end() && it->first == key) return {it, false};
    // Taken before the block: a block from the pool has slots where an empty map had none.
    const size_t position = static_cast<size_t>(it - begin());
    if (block_ == nullptr) block_ = Pool::take();
    Items& items = block_->payload;
    if (items.live == items.slots.size()) items.slots.emplace_back();
    // The first dead slot (with whatever buffer it kept) moves to its place in the order.
    std::rotate(items.slots.begin() + static_cast<std::ptrdiff_t>(position),
                items.slots.begin() + static_cast<std::ptrdiff_t>(items.live),
                items.slots.begin() + static_cast<std::ptrdiff_t>(items.live) + 1);
    ++items.live;
    value_type& slot = items.slots[position];
    slot.first = key;
    if constexpr (std::is_same_v<V, std::string>) {
      slot.second.clear();
    } else {
      slot.second = V{};
    }
    return {&slot, true};
  }

  typename Pool::Block* block_ = nullptr;
};

}  // namespace distdpi
