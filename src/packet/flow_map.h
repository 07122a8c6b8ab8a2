// The flows of one flow table partition: a chained hash map whose node holds the link, the cached
// hash, the key and the record together. It starts with one bucket and doubles them whenever
// the flows outnumber them. A lookup reads the bucket head and then one node per flow it passes;
// up to kInlineBuckets heads live in the map object itself, so a small partition (the usual
// case: the table has 32771 of them) needs no bucket array of its own.
// std::unordered_map costs two more cache misses per lookup: its bucket array, and the node
// before the bucket's first one.
//
// Nodes never move: pointers to a node's key and record stay valid until it is erased. Not
// thread-safe; the partition's lock guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "distdpi/flow.h"

namespace distdpi {

class FlowMap {
 public:
  struct Node {
    Node(const FlowKey& flowKey, uint64_t flowHash)
        : hash(flowHash), key(flowKey), record(flowKey) {}

    Node* next = nullptr;
    uint64_t hash;
    FlowKey key;
    FlowRecord record;
  };

  FlowMap() = default;
  ~FlowMap() { clear(); }
  FlowMap(const FlowMap&) = delete;
  FlowMap& operator=(const FlowMap&) = delete;

  // `hash` is flowKeyHash(key).
  Node* find(const FlowKey& key, uint64_t hash) const {
    for (Node* node = bucketHeads()[bucketOf(hash)]; node != nullptr; node = node->next) {
      if (node->hash == hash && node->key == key) return node;
    }
    return nullptr;
  }

  // For a key not in the map. An allocation failure throws std::bad_alloc with the map
  // unchanged; a failure to grow the buckets only leaves the chains longer.
  Node* insert(const FlowKey& key, uint64_t hash) {
    Node* node = new Node(key, hash);
    if (size_ >= capacity_) grow();
    Node*& head = bucketHeads()[bucketOf(hash)];
    node->next = head;
    head = node;
    ++size_;
    return node;
  }

  // Calls `shouldErase(Node&)` for every node and deletes those it returns true for.
  template <typename Predicate>
  void eraseIf(Predicate&& shouldErase) {
    Node** heads = bucketHeads();
    for (uint32_t b = 0; b < capacity_; ++b) {
      for (Node** link = &heads[b]; *link != nullptr;) {
        Node* node = *link;
        if (shouldErase(*node)) {
          *link = node->next;
          delete node;
          --size_;
        } else {
          link = &node->next;
        }
      }
    }
  }

  void clear() {
    eraseIf([](Node&) { return true; });
  }

  uint32_t size() const { return size_; }
  uint32_t bucketCount() const { return capacity_; }

 private:
  static constexpr uint32_t kInlineBuckets = 8;

  Node** bucketHeads() { return heap_ ? heap_.get() : inline_; }
  Node* const* bucketHeads() const { return heap_ ? heap_.get() : inline_; }
  // The low bits chose the partition; the high ones spread its flows.
  uint32_t bucketOf(uint64_t hash) const {
    return static_cast<uint32_t>(hash >> 32) & (capacity_ - 1);
  }

  void grow() {
    const uint32_t capacity = capacity_ * 2;
    std::unique_ptr<Node*[]> heads;
    if (capacity > kInlineBuckets) {
      heads.reset(new (std::nothrow) Node*[capacity]());
      if (!heads) return;
    }
    // Unhook every node, then hang each into its new bucket.
    Node* all = nullptr;
    Node** old = bucketHeads();
    for (uint32_t b = 0; b < capacity_; ++b) {
      for (Node* node = old[b]; node != nullptr;) {
        Node* next = node->next;
        node->next = all;
        all = node;
        node = next;
      }
      old[b] = nullptr;
    }
    if (heads) heap_ = std::move(heads);
    capacity_ = capacity;
    Node** fresh = bucketHeads();
    while (all != nullptr) {
      Node* next = all->next;
      Node*& head = fresh[bucketOf(all->hash)];
      all->next = head;
      head = all;
      all = next;
    }
  }

  Node* inline_[kInlineBuckets] = {};
  std::unique_ptr<Node*[]> heap_;
  uint32_t capacity_ = 1;  // a power of two; the heads are inline_ up to kInlineBuckets
  uint32_t size_ = 0;
};

}  // namespace distdpi
