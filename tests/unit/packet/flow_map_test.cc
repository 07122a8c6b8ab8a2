/*
 * Checks that FlowMap finds flows by key and hash while it grows, keeps its nodes at fixed
 * addresses, and erases by predicate. The caller passes the hash to find and insert, so a key must
 * come with the same hash each time.
 */
#include "packet/flow_map.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace distdpi {
namespace {

// Spreads the ids over seven filter hashes: 1 and 8 both get 0xF00D0001.
FlowKey keyOf(uint64_t i) { return FlowKey{i, 0xF00D0000u + i % 7}; }

TEST(FlowMapTest, FindsEveryFlowAcrossGrowthAndNodesNeverMove) {
  FlowMap map;
  EXPECT_EQ(map.bucketCount(), 1u);
  std::map<uint64_t, FlowMap::Node*> inserted;
  for (uint64_t i = 1; i <= 5000; ++i) {
    const FlowKey key = keyOf(i);
    ASSERT_EQ(map.find(key, flowKeyHash(key)), nullptr);
    FlowMap::Node* node = map.insert(key, flowKeyHash(key));
    node->record.appId = static_cast<int32_t>(i);
    inserted[i] = node;
    EXPECT_LE(map.size(), map.bucketCount()) << "at most one flow per bucket on average";
  }
  EXPECT_EQ(map.size(), 5000u);
  EXPECT_GE(map.bucketCount(), 4096u) << "the buckets grow with the flows";
  for (const auto& [i, node] : inserted) {
    const FlowKey key = keyOf(i);
    FlowMap::Node* found = map.find(key, flowKeyHash(key));
    ASSERT_EQ(found, node) << "flow " << i;
    EXPECT_EQ(found->key, key);
    EXPECT_EQ(found->record.appId, static_cast<int32_t>(i));
    // The test sets only appId; insert has filled in the connection id from the key.
    EXPECT_EQ(found->record.connectionId, i);
  }
  // Id 1 was inserted with the filter ending in 1, so this key differs in the filter alone.
  const FlowKey otherFilter{1, 0xF00D0000u + 2};
  EXPECT_EQ(map.find(otherFilter, flowKeyHash(otherFilter)), nullptr)
      << "the same connection id under another filter is another flow";
}

TEST(FlowMapTest, EqualHashesAreToldApartByTheKey) {
  FlowMap map;
  // One hash handed in for different keys forces the collision.
  const uint64_t hash = 0x1234567800000000ull;
  FlowMap::Node* a = map.insert(FlowKey{1, 1}, hash);
  FlowMap::Node* b = map.insert(FlowKey{2, 1}, hash);
  EXPECT_EQ(map.find(FlowKey{1, 1}, hash), a);
  EXPECT_EQ(map.find(FlowKey{2, 1}, hash), b);
  EXPECT_EQ(map.find(FlowKey{3, 1}, hash), nullptr);
}

TEST(FlowMapTest, EraseIfRemovesExactlyTheChosenFlows) {
  FlowMap map;
  for (uint64_t i = 1; i <= 300; ++i) map.insert(keyOf(i), flowKeyHash(keyOf(i)));
  std::vector<uint64_t> visited;
  // Returning true erases the node: of 300 flows the 100 multiples of 3 go and 200 stay.
  map.eraseIf([&](FlowMap::Node& node) {
    visited.push_back(node.key.connectionId);
    return node.key.connectionId % 3 == 0;
  });
  EXPECT_EQ(visited.size(), 300u) << "every flow is offered once";
  EXPECT_EQ(map.size(), 200u);
  for (uint64_t i = 1; i <= 300; ++i) {
    const bool present = map.find(keyOf(i), flowKeyHash(keyOf(i))) != nullptr;
    EXPECT_EQ(present, i % 3 != 0) << "flow " << i;
  }
  map.clear();
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.find(keyOf(1), flowKeyHash(keyOf(1))), nullptr);
  // Still usable after emptying.
  EXPECT_NE(map.insert(keyOf(1), flowKeyHash(keyOf(1))), nullptr);
  EXPECT_EQ(map.size(), 1u);
}

}  // namespace
}  // namespace distdpi
