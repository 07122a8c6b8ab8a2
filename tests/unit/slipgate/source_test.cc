// The contract between the channel and a source, shown with a source shaped like an in-path one
// (several reader threads, a tag per packet, a verdict per packet, dropping when no buffer is
// free): deliveries from several threads reach the service one at a time, and every delivered
// packet comes back to its source exactly once, with how it came back.
#include "slipgate/source.h"

#include <gtest/gtest.h>
#include <pcap/dlt.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "slipgate/buffer_pool.h"
#include "slipgate/channel.h"
#include "slipgate/slipgate_testing.h"
#include "support/frames.h"

namespace {

namespace sg = slipgate;
using dudi_test::Bytes;
using dudi_test::udpFrame;

// Four readers with 500 records apiece make the 2000 attempts the first test accounts for. Record
// numbers run to 499, so they need two bytes in the frame.
constexpr int kReaders = 4;
constexpr int kPerReader = 500;
// The sum skips the Ethernet header, an IPv4 header without options and the UDP header, which
// gives 42. run() writes the number there and Service::held() reads it back, so both must use this
// offset.
constexpr size_t kSequenceOffset = 14 + 20 + 8;  // the first payload bytes: the record's number

// The reader goes in the upper half and the record number in the lower, so no two records share a
// tag. Reader 0 with record 5 gives 0x100000005; adding 1 to the reader keeps every tag nonzero.
uint64_t tagOf(int reader, int i) { return (static_cast<uint64_t>(reader + 1) << 32) | i; }

// Keeps its own books of what it delivered, what was dropped and what came back, so that the test
// can compare them with the channel's counters. The test reads them once initUser() has returned.
class InPathSource : public sg::Source {
 public:
  // Starts the readers and joins them before returning, because they use the sink and this object
  // by reference. The end is kStopped if the sink was stopped, and kExhausted if the readers ran
  // through their records.
  sg::RunEnd run(sg::SourceSink& sink) override {
    runThread = std::this_thread::get_id();
    sink.sourceOpened();
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
      // The reader number is captured by value, since the loop changes r while earlier threads are
      // already running.
      readers.emplace_back([this, &sink, r] {
        // The source port tells the readers apart: reader 3 sends from 1003, the port Service
        // holds back. The frame is local to the thread, so rewriting its number below races with
        // no one.
        Bytes frame = udpFrame({0x0A000001, static_cast<uint16_t>(1000 + r)}, {0x0A000002, 53}, 20);
        for (int i = 0; i < kPerReader && !sink.stopped(); ++i) {
          // Waiting revalidation requests are passed on by the reader threads themselves, ahead of
          // their next packet. A false result ends this reader.
          if (!sink.deliverRevalidations()) return;
          // High byte first, as held() expects: record 300 is written as 0x01, 0x2C.
          frame[kSequenceOffset] = static_cast<uint8_t>(i >> 8);
          frame[kSequenceOffset + 1] = static_cast<uint8_t>(i);
          sg::Record record;
          record.linkType = DLT_EN10MB;
          record.data = frame.data();
          record.capturedLength = frame.size();
          record.wireLength = frame.size();
          record.timestampUs = 1700000000000000LL + i;
          record.sourceTag = tagOf(r, i);
          // The mutex is taken only after deliver() is back. returned() takes the same mutex and
          // may run for this very packet before its tag is in the delivered list, so the test
          // compares the two records only at the end.
          sg::Delivery result = sink.deliver(record);
          std::lock_guard<std::mutex> lock(mutex);
          if (result == sg::Delivery::kDelivered) {
            delivered.push_back(record.sourceTag);
          } else if (result == sg::Delivery::kDropped) {
            ++dropped;  // an in-path source gives its own verdict here
          }
        }
      });
    }
    for (std::thread& reader : readers) reader.join();
    // Runs after the last delivery attempt but before run() returns, so the held packets are
    // released while the source is still running.
    if (readersDone) readersDone();
    return sink.stopped() ? sg::RunEnd::kStopped : sg::RunEnd::kExhausted;
  }
  // Counting is enough here, because the readers never sleep and look at stopped() before each
  // record.
  void wake() override { ++wakes; }
  // Asks for a drop instead of a wait when the pool is empty, which is what makes kDropped
  // reachable in run().
  bool waitsForBuffers() const override { return false; }
  // Called on whichever thread gives the packet back. Verdicts are appended per tag, so a packet
  // returned twice leaves two entries instead of overwriting the first.
  void returned(const sg::PacketSlot& slot, sg::Return how) override {
    std::lock_guard<std::mutex> lock(mutex);
    verdicts[slot.sourceTag].push_back(how);
    if (slot.length == 0) ++pseudoVerdicts;
  }

  std::mutex mutex;  // guards the records below
  std::vector<uint64_t> delivered;
  uint64_t dropped = 0;
  std::map<uint64_t, std::vector<sg::Return>> verdicts;
  int pseudoVerdicts = 0;
  std::atomic<int> wakes{0};
  std::thread::id runThread;
  std::function<void()> readersDone;
};

// The service's shape: the callback queues, other threads return (sent, failed, or freed).
// The second half of the last reader's packets is held until every reader is done, so that the
// pool runs empty and the source sees drops.
struct Service {
  static constexpr uint16_t kHeldPort = 1000 + kReaders - 1;
  sg::Channel* channel = nullptr;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> revalidations{0};
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<PacketDescriptor> queue;
  std::vector<PacketDescriptor> holding;
  bool releasing = false;
  bool done = false;

  static void callback(void* context, PacketDescriptor* d) {
    auto* self = static_cast<Service*>(context);
    // fetch_add gives the count before this call, so anything but 0 means another callback was
    // still inside.
    if (self->inside.fetch_add(1) != 0) ++self->overlaps;
    std::this_thread::yield();  // widens the window a second delivery would use
    if (d->flags & SLG_FLAG_REVALIDATE) ++self->revalidations;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      // The descriptor is copied, so the return threads don't depend on the caller's object after
      // the callback ends.
      self->queue.push_back(*d);
    }
    self->cv.notify_one();
    self->inside.fetch_sub(1);
  }

  // Run by two threads at once. Each takes one descriptor under the mutex, then lets go of it for
  // the call into the channel, so the callback can keep queueing.
  void returnLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      cv.wait(lock, [&] { return done || !queue.empty(); });
      // The wait ends with an empty queue only when done is set, so whatever is still queued is
      // returned before the thread leaves.
      if (queue.empty()) return;
      PacketDescriptor d = queue.front();
      queue.pop_front();
      // The releasing flag is checked and the packet stored under one lock. Otherwise a packet
      // could enter the holding list after releaseHeld() had emptied it and never be freed.
      // Revalidations are ruled out before held() reads packet bytes.
      if (!releasing && !(d.flags & SLG_FLAG_REVALIDATE) && held(d)) {
        holding.push_back(d);
        continue;
      }
      lock.unlock();
      // Revalidations are always sent, while real packets are sent or freed by the lowest bit of
      // their connection ID, so both ways back are used.
      if ((d.flags & SLG_FLAG_REVALIDATE) || (d.connection_id & 1)) {
        channel->sendPkt(d.filter_hash, d.packet);
      } else {
        channel->pktFree(d.packet, 0);
      }
      lock.lock();
    }
  }

  // Picks records 250 and up of the last reader. Bytes 34 and 35 are the UDP source port, after 14
  // bytes of Ethernet and 20 of IPv4. A packet whose bytes can't be had isn't held.
  bool held(const PacketDescriptor& d) {
    uint8_t copy[64];
    const uint8_t* bytes = channel->getPktBuf(d.packet, copy, sizeof(copy), 64);
    if (!bytes) return false;
    auto port = static_cast<uint16_t>(bytes[34] << 8 | bytes[35]);
    auto sequence = static_cast<uint16_t>(bytes[kSequenceOffset] << 8 | bytes[kSequenceOffset + 1]);
    return port == kHeldPort && sequence >= kPerReader / 2;
  }

  // Sets the flag and takes the list in one step, so each held packet is either in this list or
  // returned by returnLoop(). The frees happen outside the mutex.
  void releaseHeld() {
    std::vector<PacketDescriptor> release;
    {
      std::lock_guard<std::mutex> lock(mutex);
      releasing = true;
      release.swap(holding);
    }
    for (const PacketDescriptor& d : release) channel->pktFree(d.packet, 0);
  }
};

TEST(SourceContract, EveryPacketComesBackToItsSourceOnceAndDeliveriesNeverOverlap) {
  sg::Config config = sg::testing::testConfig();
  // Six small buffers against 2000 records: the 250 records that may be held are far more than the
  // pool has.
  config.pool2k = 6;
  config.pool10k = 1;
  config.pool64k = 1;
  auto owned = std::make_unique<InPathSource>();
  // The channel takes ownership below, so this plain pointer is valid only as long as the channel
  // lives.
  InPathSource* source = owned.get();
  sg::Channel channel(config, std::move(owned));
  Service service;
  service.channel = &channel;
  source->readersDone = [&service] { service.releaseHeld(); };
  channel.failNext(sg::testing::Operation::kSendPkt, 5, -1);

  std::vector<std::thread> returners;
  for (int t = 0; t < 2; ++t) returners.emplace_back([&] { service.returnLoop(); });
  std::atomic<bool> requesting{true};
  // Starts before initUser(), so a request may come before the source runs and must be accepted
  // then too.
  std::thread requester([&] {
    for (uint64_t id = 1; id <= 20 && requesting.load(); ++id) {
      EXPECT_EQ(channel.requestRevalidation(sg::testing::filterHash("default-filter"), id, 7), 0);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int rc = channel.initUser(1, &Service::callback, nullptr, 1, nullptr, &service);
  requesting.store(false);
  requester.join();
  {
    // Set under the mutex, so that a returner between its check and its wait can't miss the
    // notification.
    std::lock_guard<std::mutex> lock(service.mutex);
    service.done = true;
  }
  service.cv.notify_all();
  for (std::thread& t : returners) t.join();
  EXPECT_EQ(rc, 0);
  EXPECT_NE(source->runThread, std::thread::id());

  EXPECT_EQ(service.overlaps.load(), 0) << "the service's callback ran twice at once";
  sg::testing::Counters c = channel.counters();
  std::lock_guard<std::mutex> lock(source->mutex);
  EXPECT_EQ(source->delivered.size() + source->dropped, uint64_t{kReaders} * kPerReader);
  EXPECT_GT(source->dropped, 0u);
  EXPECT_EQ(c.dropped, source->dropped);
  // The channel counts revalidations as delivered, but the source never handed them in, so they
  // are added to its side.
  EXPECT_EQ(c.delivered, source->delivered.size() + service.revalidations.load());
  EXPECT_EQ(c.outstanding, 0u);
  // Exactly one verdict per delivered packet, none for a revalidation request.
  EXPECT_EQ(source->verdicts.size(), source->delivered.size());
  EXPECT_EQ(source->pseudoVerdicts, 0);
  uint64_t sent = 0, failed = 0, freed = 0;
  // With the sizes equal, finding every delivered tag with a single verdict also rules out
  // verdicts for tags that weren't delivered.
  for (uint64_t tag : source->delivered) {
    auto it = source->verdicts.find(tag);
    ASSERT_NE(it, source->verdicts.end()) << tag;
    ASSERT_EQ(it->second.size(), 1u) << tag;
    sent += it->second[0] == sg::Return::kSent;
    failed += it->second[0] == sg::Return::kSendFailed;
    freed += it->second[0] == sg::Return::kFreed;
  }
  EXPECT_EQ(freed, c.freed);
  // Revalidations went through sendPkt(), so they appear in the channel's send counters but in
  // none of the source's verdicts.
  EXPECT_EQ(sent + failed + service.revalidations.load(), c.sent + c.sendFailed);
  EXPECT_GE(source->wakes.load(), service.revalidations.load()) << "woken at each request";
}

// Packets built by makePacket() go back once by pktFree() and once by sendPkt(), and neither may
// reach returned().
TEST(SourceContract, PacketsNotDeliveredByTheSourceAreNotReturnedToIt) {
  sg::Config config = sg::testing::testConfig();
  auto owned = std::make_unique<InPathSource>();
  InPathSource* source = owned.get();
  sg::Channel channel(config, std::move(owned));
  Bytes frame = udpFrame({1, 1}, {2, 2}, 10);
  PacketDescriptor d;
  ASSERT_TRUE(channel.makePacket(frame.data(), frame.size(), &d, {}));
  channel.pktFree(d.packet, 0);
  ASSERT_TRUE(channel.makePacket(frame.data(), frame.size(), &d, {}));
  EXPECT_EQ(channel.sendPkt(d.filter_hash, d.packet), 0);
  EXPECT_EQ(channel.counters().outstanding, 0u);
  int before = source->wakes.load();
  channel.stop();
  EXPECT_EQ(source->wakes.load(), before + 1) << "stop wakes the source";
  std::lock_guard<std::mutex> lock(source->mutex);
  EXPECT_TRUE(source->verdicts.empty());
}

TEST(SourceContract, MakeSourceFollowsTheConfiguration) {
  sg::Config config;
  EXPECT_EQ(sg::makeSource(config), nullptr);
  config.source = sg::SourceKind::kPcap;
  // The file is only named: the test asks the source for its waiting policy and never runs it.
  config.files = {"a.pcap"};
  auto replay = sg::makeSource(config);
  ASSERT_NE(replay, nullptr);
  EXPECT_TRUE(replay->waitsForBuffers()) << "a replay loses nothing";
  config.source = sg::SourceKind::kLive;
  config.interface = "lo";
  auto live = sg::makeSource(config);
  ASSERT_NE(live, nullptr);
  EXPECT_FALSE(live->waitsForBuffers()) << "a live interface cannot be held up";
  config.source = sg::SourceKind::kTest;
  auto test = sg::makeSource(config);
  ASSERT_NE(test, nullptr);
  EXPECT_TRUE(test->waitsForBuffers());
}

}  // namespace
