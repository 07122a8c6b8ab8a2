/*
 * Publishes a rule generation while a receiver thread runs InitSlipgateUser, and checks that
 * onPacket gets a descriptor whose flag, connection ID and map generation match the publication.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "slipgate/slipgate_testing.h"
#include "tarnfw_test_support.h"

namespace {

namespace sg = slipgate::testing;
namespace tt = tarnfw::testing;

struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PacketDescriptor> descriptors;
};

void onPacket(void* context, PacketDescriptor* d) {
  auto* r = static_cast<Received*>(context);
  {
    std::lock_guard<std::mutex> g(r->mu);
    // Stores a copy, so the test can read the fields after the callback has returned.
    r->descriptors.push_back(*d);
  }
  r->cv.notify_all();
  SendPkt(d->filter_hash, d->kind, d->source, d->packet, 1);
}

void onLog(int, const char*) {}

TEST(RevalidationOverThePacketChannel, APublicationIsDeliveredAsARequestPseudoPacket) {
  tt::reset();
  sg::reset(sg::testConfig());
  uint64_t hash = sg::addFilter("web-filter", false, 0x42);
  ASSERT_NE(hash, 0u);

  Received received;
  std::thread receiver([&] { EXPECT_EQ(InitSlipgateUser(1, onPacket, onLog, &received), 0); });
  uint64_t requestId = tt::publishRules("web-filter", 7);
  ASSERT_NE(requestId, 0u);
  {
    std::unique_lock<std::mutex> lock(received.mu);
    // The predicate is tested before sleeping, so a packet that arrived earlier is not missed.
    ASSERT_TRUE(received.cv.wait_for(lock, std::chrono::seconds(5),
                                     [&] { return !received.descriptors.empty(); }));
    const PacketDescriptor& d = received.descriptors.front();
    EXPECT_EQ(d.filter_hash, hash);
    EXPECT_TRUE(d.flags & SLG_FLAG_REVALIDATE);
    EXPECT_EQ(d.connection_id, requestId);
    EXPECT_EQ(d.map_generation, 7u);
  }
  // Injection has to end before the join, which waits for InitSlipgateUser to return on the
  // receiver thread.
  sg::endInjection();
  receiver.join();
  EXPECT_EQ(sg::counters().revalidationsDelivered, 1u);
  tt::reset();
}

}  // namespace
