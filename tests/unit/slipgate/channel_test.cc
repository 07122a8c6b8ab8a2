/*
 * Drives the slipgate packet channel through its public calls, with frames replayed from capture
 * files or injected by the test. A receive loop hands packet descriptors to a callback, and each
 * packet is given back with SendPkt or PktFree, on the receive thread or on another one. The
 * counters, the journal and the output capture are then compared with what went in. The channel is
 * shared by the whole process, so a test prepares its configuration, passes it to reset, and only
 * then starts traffic. Faults are planted with failNext just before the call that should meet
 * them.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal_context.h"
#include "journal/journal_format.h"
#include "slipgate/slipgate.h"
#include "slipgate/slipgate_testing.h"
#include "support/frames.h"

namespace {

namespace sg = slipgate;
namespace sgt = slipgate::testing;
using dudi_test::Bytes;
using dudi_test::kAck;
using dudi_test::kFin;
using dudi_test::kPsh;
using dudi_test::kRst;
using dudi_test::kSyn;
using dudi_test::tcpFrame;
using dudi_test::udpFrame;

std::string tempDir() {
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and not
  // a pointer to a literal. If no directory can be made, callers get the shared /tmp.
  char pattern[] = "/tmp/slipgate_test_XXXXXX";
  const char* dir = mkdtemp(pattern);
  return dir ? dir : "/tmp";
}

// A file that cannot be opened gives an empty vector, so a missing journal shows up as a failed
// expectation in the caller and not as an exception.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A little conversation: two TCP connections (one closed by FIN, one by RST), a UDP exchange,
// and frames of one, several and many segments.
std::vector<Bytes> conversation() {
  // The two clients differ only in their port, which is enough to make them two connections. The
  // addresses are plain integers, most significant byte first.
  dudi_test::Endpoint client{0x0A000001, 40000}, server{0x0A000002, 80};
  dudi_test::Endpoint client2{0x0A000001, 40001};
  dudi_test::Endpoint resolver{0x0A000003, 53}, stub{0x0A000001, 5353};
  // Tests rely on the positions: frames 0, 6 and 8 open the three connections, and frames 9, 10
  // and 11 carry RST or FIN. Adding or moving a frame means changing those indices, the literal 13
  // in the summary and statistics checks, and the size class counts.
  return {
      tcpFrame(client, server, kSyn),
      tcpFrame(server, client, kSyn | kAck),
      tcpFrame(client, server, kAck),
      tcpFrame(client, server, kPsh | kAck, 300, 1),
      tcpFrame(server, client, kPsh | kAck, 5000, 2),   // three segments
      tcpFrame(server, client, kPsh | kAck, 20000, 3),  // the largest class
      udpFrame(stub, resolver, 40, 4),
      udpFrame(resolver, stub, 120, 5),
      tcpFrame(client2, server, kSyn),
      tcpFrame(server, client2, kRst | kAck),
      tcpFrame(client, server, kFin | kAck),
      tcpFrame(server, client, kFin | kAck),
      tcpFrame(client, server, kAck),
  };
}

// A snapshot taken during the callback. Length and segment count are stored beside the descriptor
// because they are read through the packet handle, which no longer answers once the packet has
// been given back.
struct Delivered {
  PacketDescriptor descriptor;
  uint32_t length;
  uint32_t segments;
};

// The consumer: records each descriptor and hands it to `dispose` on the receive thread.
struct Consumer {
  std::function<void(PacketDescriptor*)> dispose;
  std::mutex mutex;
  std::vector<Delivered> seen;

  // The context is the Consumer passed as the last argument of InitSlipgateUser. Recording has to
  // come before dispose, since dispose may release the packet and GetPktLen then returns 0. The
  // lock ends before dispose runs, so a slow or locking dispose does not hold up anyone who needs
  // `seen`.
  static void callback(void* context, PacketDescriptor* descriptor) {
    auto* self = static_cast<Consumer*>(context);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->seen.push_back(
          {*descriptor, GetPktLen(descriptor->packet), GetSegCount(descriptor->packet)});
    }
    self->dispose(descriptor);
  }
};

std::vector<std::string> logged;
std::mutex logMutex;
void logCallback(int type, const char* text) {
  std::lock_guard<std::mutex> lock(logMutex);
  logged.push_back(std::to_string(type) + " " + text);
}

// Gives each test its own directory for the journal and the output capture and a channel reset to
// the test configuration. config_ is only the fixture's copy: changing a field does nothing until
// the copy is passed to reset, which tests do again after editing it.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tempDir();
    config_ = sgt::testConfig();
    config_.outputPath = dir_ + "/out.pcap";
    config_.journalPath = dir_ + "/journal.jsonl";
    sgt::reset(config_);
  }

  // Writes the frames to a capture and makes that capture the source. Because it resets with the
  // whole of config_, pool sizes and other settings changed before the call are applied too;
  // changes made after it need another reset.
  void replayConfig(const std::vector<Bytes>& frames) {
    std::string input = dir_ + "/in.pcap";
    dudi_test::writeCapture(input, frames);
    config_.source = sg::SourceKind::kPcap;
    config_.files = {input};
    sgt::reset(config_);
  }

  // Returns the first summary in the journal, or an empty string if there is none. Searching the
  // empty string for a field fails, so a missing summary fails the caller's check as well.
  std::string summaryLine() {
    for (const std::string& line : readLines(config_.journalPath))
      if (line.find("\"event\":\"replay_summary\"") != std::string::npos) return line;
    return "";
  }

  std::string dir_;
  sg::Config config_;
};

TEST_F(ChannelTest, ReplayReturnsEveryPacketOnceAndTheOutputEqualsTheInput) {
  std::vector<Bytes> frames = conversation();
  replayConfig(frames);
  Consumer consumer;
  // Each packet goes back inside the callback, one at a time, so frames leave in the order they
  // came. That is what allows the output capture to be compared with the input as a sequence
  // further down.
  consumer.dispose = [](PacketDescriptor* d) {
    EXPECT_EQ(SendPkt(d->filter_hash, d->kind, d->source, d->packet, 1), 0);
  };
  ASSERT_EQ(InitSlipgateUser(1, &Consumer::callback, logCallback, &consumer), 0);

  // The call above returns only when the replay has ended, so these counters are final and need no
  // waiting.
  sgt::Counters c = sgt::counters();
  EXPECT_EQ(c.delivered, frames.size());
  EXPECT_EQ(c.sent, frames.size());
  EXPECT_EQ(c.outstanding, 0u);
  EXPECT_EQ(GetPktOutCount(), frames.size());
  EXPECT_EQ(GetPktFreeCount(), 0u);
  EXPECT_EQ(sgt::misuse().doubleRelease, 0u);
  EXPECT_EQ(dudi_test::readCapture(config_.outputPath), frames);
  EXPECT_EQ(sgt::sentForFilter(sgt::filterHash(sg::kDefaultFilterName)), frames.size());

  std::string summary = summaryLine();
  EXPECT_NE(summary.find("\"ended\":\"source_exhausted\""), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"delivered\":13,\"sent\":13,\"send_failed\":0"), std::string::npos)
      << summary;
  EXPECT_NE(summary.find("\"double_releases\":0"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"outstanding\":0"), std::string::npos) << summary;

  // Connections: one id per connection for both directions, in the order they opened.
  ASSERT_EQ(consumer.seen.size(), frames.size());
  std::vector<uint64_t> ids;
  for (const Delivered& d : consumer.seen) ids.push_back(d.descriptor.connection_id);
  // Frame 0 opens the first TCP connection, frame 6 the UDP exchange and frame 8 the second TCP
  // connection. The remaining frames, in both directions, must repeat one of these three ids.
  uint64_t a = ids[0], udp = ids[6], b = ids[8];
  EXPECT_EQ(std::set<uint64_t>({a, udp, b}).size(), 3u);
  for (int i : {1, 2, 3, 4, 5, 10, 11, 12}) EXPECT_EQ(ids[i], a) << i;
  EXPECT_EQ(ids[7], udp);
  EXPECT_EQ(ids[9], b);
  std::vector<std::string> opened;
  for (const std::string& line : readLines(config_.journalPath))
    if (line.find("connection_opened") != std::string::npos) opened.push_back(line);
  ASSERT_EQ(opened.size(), 3u);
  // The fields of the first journal version stay, in their order, first_seen last.
  EXPECT_EQ(0u,
            opened[0].rfind("{\"event\":\"connection_opened\",\"filter\":\"default-filter\",", 0))
      << opened[0];
  // rfind yields the last place where the tail occurs. That equals the line length minus the tail
  // length only when the line ends with the tail.
  const std::string tail = ",\"first_seen\":1700000000.000000}";
  EXPECT_EQ(opened[0].size() - tail.size(), opened[0].rfind(tail)) << opened[0];
  auto first = journal::parseLine(opened[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["conn_id"], a);
  EXPECT_EQ((*first)["protocol"], "tcp");
  EXPECT_EQ((*first)["src"], "10.0.0.1");
  EXPECT_EQ((*first)["src_port"], 40000);
  EXPECT_EQ((*first)["dst"], "10.0.0.2");
  EXPECT_EQ((*first)["dst_port"], 80);
  // And those of the current one.
  EXPECT_EQ((*first)["journal_version"], journal::kFormatVersion);
  EXPECT_EQ((*first)["event_type"], "connection_opened");
  // The same instant as first_seen above, written as UTC text instead of seconds since the epoch.
  EXPECT_EQ((*first)["timestamp"], "2023-11-14T22:13:20.000000Z");
  EXPECT_EQ((*first)["src_ip"], "10.0.0.1");
  EXPECT_EQ((*first)["dest_ip"], "10.0.0.2");
  EXPECT_EQ((*first)["dest_port"], 80);
  EXPECT_EQ((*first)["proto"], "TCP");
  EXPECT_EQ((*first)["flow_id"], journal::flowId("default-filter", a));
  EXPECT_NE(opened[1].find("\"protocol\":\"udp\",\"src\":\"10.0.0.1\",\"src_port\":5353"),
            std::string::npos);

  // One flow event per connection at the end of the run, with every packet in one direction.
  std::map<uint64_t, nlohmann::json> flows;
  for (const std::string& line : readLines(config_.journalPath)) {
    auto parsed = journal::parseLine(line);
    ASSERT_TRUE(parsed) << line;
    if ((*parsed)["event"] == "flow") flows[(*parsed)["conn_id"].get<uint64_t>()] = *parsed;
  }
  ASSERT_EQ(3u, flows.size());
  uint64_t packets = 0;
  for (const auto& [id, flow] : flows) {
    const nlohmann::json& f = flow["flow"];
    // Each frame belongs to one direction of one flow, so the two directions summed over the three
    // flows must give the 13 frames of the conversation.
    packets += f["pkts_toserver"].get<uint64_t>() + f["pkts_toclient"].get<uint64_t>();
    EXPECT_EQ(flow["flow_id"], journal::flowId("default-filter", id));
    EXPECT_EQ(f["reason"], "shutdown");
    EXPECT_EQ(f["inspection"], "ended_before_decision");  // no firewall was told anything
    // Timestamps in one fixed-width format sort as text in the order of time, so comparing the
    // strings is enough.
    EXPECT_LE(f["start"].get<std::string>(), f["end"].get<std::string>());
  }
  EXPECT_EQ(frames.size(), packets);
  EXPECT_GT(flows[a]["flow"]["pkts_toclient"].get<uint64_t>(), 0u);
  EXPECT_GT(flows[a]["flow"]["bytes_toserver"].get<uint64_t>(), 0u);
  EXPECT_EQ(flows[a]["src_ip"], "10.0.0.1");

  // Descriptor contents.
  for (size_t i = 0; i < consumer.seen.size(); ++i) {
    const PacketDescriptor& d = consumer.seen[i].descriptor;
    // Frame 9 is the RST and frames 10 and 11 are the two FINs. The last ACK, frame 12, follows
    // the close but is an ordinary in-path packet again.
    bool closing = i == 9 || i == 10 || i == 11;
    EXPECT_EQ(d.kind, closing ? SLG_KIND_INPATH_LAST : SLG_KIND_INPATH) << i;
    EXPECT_EQ(d.source, SLG_SOURCE_DATAPATH);
    EXPECT_EQ(d.flags, 0);
    EXPECT_EQ(d.filter_hash, sgt::filterHash("default-filter"));
    EXPECT_GE(d.out_queue, 0);
    EXPECT_EQ(consumer.seen[i].length, frames[i].size());
    // Adding 2047 before dividing rounds up to whole 2 KiB segments: 2048 bytes give 4095 / 2048 =
    // 1, and 2049 bytes give 4096 / 2048 = 2.
    EXPECT_EQ(consumer.seen[i].segments, (frames[i].size() + 2047) / 2048);
  }
  EXPECT_EQ(consumer.seen[4].segments, 3u);
  // Frames 3 and 4 travel in opposite directions of one connection and must still be assigned the
  // same output queue.
  EXPECT_EQ(consumer.seen[3].descriptor.out_queue, consumer.seen[4].descriptor.out_queue);

  SlgUserStats stats{};
  ASSERT_EQ(GetSlipgateUserStats(&stats), 0);
  EXPECT_EQ(stats.counters[1], 13u);  // libslguser_in
  EXPECT_EQ(stats.counters[2], 13u);  // libslguser_out
  EXPECT_EQ(stats.counters[3], 13u);  // dudi_in
  EXPECT_EQ(stats.counters[4], 13u);  // dudi_out
  EXPECT_EQ(stats.counters[5], 0u);   // ids_in
  EXPECT_EQ(stats.counters[7], 0u);   // reject_out
  // The four size classes add up to 13. Eight TCP frames without payload and the 40 byte UDP query
  // fall in the first, the 300 and 120 byte payloads in the second, and the 5000 and 20000 byte
  // payloads in one class each.
  EXPECT_EQ(stats.counters[20], 9u);  // < 128 bytes
  EXPECT_EQ(stats.counters[21], 2u);  // < 2 KiB
  EXPECT_EQ(stats.counters[22], 1u);  // < 10 KiB
  EXPECT_EQ(stats.counters[23], 1u);  // < 64 KiB
}

TEST_F(ChannelTest, RecordedCapturesComeBackFrameForFrame) {
  std::string fixtures = std::string(DUDI_FIXTURES) + "/captures";
  std::vector<std::string> files;
  // A directory that cannot be opened leaves the list empty, which leads to a skipped test and not
  // to a failed one.
  if (DIR* dir = opendir(fixtures.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      // A name without a dot gets an empty extension and is passed over, which also covers entries
      // that are not captures.
      size_t dot = name.rfind('.');
      std::string extension = dot == std::string::npos ? "" : name.substr(dot);
      if (extension == ".pcap" || extension == ".pcapng") files.push_back(fixtures + "/" + name);
    }
    closedir(dir);
  }
  if (files.empty()) GTEST_SKIP() << "no recorded captures in " << fixtures;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    int linkType = 0;
    std::vector<Bytes> frames = dudi_test::readCapture(file, &linkType);
    config_.source = sg::SourceKind::kPcap;
    config_.files = {file};
    // The old output has to go before reset, because the channel opens its output capture when it
    // is made. Removing it afterwards would unlink the file in use, and leaving it could mix in
    // frames of the previous capture.
    std::remove(config_.outputPath.c_str());
    sgt::reset(config_);
    Consumer consumer;
    consumer.dispose = [](PacketDescriptor* d) {
      SendPkt(d->filter_hash, d->kind, d->source, d->packet, 1);
    };
    ASSERT_EQ(InitSlipgateUser(1, &Consumer::callback, logCallback, &consumer), 0);
    sgt::Counters c = sgt::counters();
    // Records the channel cannot carry are skipped and counted, so both counters together must
    // account for the whole file.
    EXPECT_EQ(c.delivered + c.skipped, frames.size());
    EXPECT_EQ(c.outstanding, 0u);
    // Only Ethernet captures come back byte for byte. A record of another link type is converted
    // or skipped, as the test of unsupported records shows, so its output may differ from the
    // input.
    if (linkType == DLT_EN10MB) {
      EXPECT_EQ(dudi_test::readCapture(config_.outputPath), frames);
    }
  }
}

TEST_F(ChannelTest, FreedPacketsAreCountedByReason) {
  std::vector<Bytes> frames;
  for (int i = 0; i < 40; ++i)
    frames.push_back(
        udpFrame({0x0A000001, static_cast<uint16_t>(1000 + i % 7)}, {0x0A000002, 53}, 10));
  replayConfig(frames);
  std::atomic<int> n{0};
  Consumer consumer;
  // Every fifth packet is sent; the rest are freed with reasons 0, 1, 2, 3 in turn.
  consumer.dispose = [&n](PacketDescriptor* d) {
    // With 40 packets each remainder of 5 occurs 8 times. Packet 4, 9, 14 and so on up to 39 is
    // sent, which makes 8 sends, and the other 32 are freed, 8 for each reason from 0 to 3.
    int i = n++;
    if (i % 5 == 4) {
      SendPkt(d->filter_hash, d->kind, d->source, d->packet, 1);
    } else {
      PktFree(d->packet, static_cast<uint32_t>(i % 5));
    }
  };
  ASSERT_EQ(InitSlipgateUser(1, &Consumer::callback, logCallback, &consumer), 0);
  // All 32 frees are in the total. The error count of 16 covers two of the four reasons and the
  // copy count of 8 covers one. The count of packets that left, 40, includes freed packets as well
  // as sent ones.
  EXPECT_EQ(GetPktFreeCount(), 32u);
  EXPECT_EQ(GetPktFreeCountError(), 16u);
  EXPECT_EQ(GetPktFreeCountCopy(), 8u);
  EXPECT_EQ(GetPktOutCount(), 40u);
  sgt::Counters c = sgt::counters();
  EXPECT_EQ(c.sent, 8u);
  for (int r = 0; r < 4; ++r) EXPECT_EQ(c.freedByReason[r], 8u) << r;
  EXPECT_EQ(c.outstanding, 0u);
  EXPECT_EQ(dudi_test::readCapture(config_.outputPath).size(), 8u);
  std::string summary = summaryLine();
  EXPECT_NE(summary.find("\"sent\":8,"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\"freed\":{\"0\":8,\"1\":8,\"2\":8,\"3\":8,\"other\":0}"),
            std::string::npos)
      << summary;
  SlgUserStats stats{};
  ASSERT_EQ(GetSlipgateUserStats(&stats), 0);
  // Every freed packet appears here whatever its reason, which is why this is 32 and not the 16
  // counted as errors.
  EXPECT_EQ(stats.counters[7], 32u);  // reject_out
  EXPECT_EQ(stats.counters[4], 8u);   // dudi_out
}

TEST_F(ChannelTest, SendFailureStillTakesThePacketBack) {
  std::vector<Bytes> frames(3, udpFrame({1, 1}, {2, 2}, 8));
  replayConfig(frames);
  // Makes the next single SendPkt return 5. The two calls after it behave normally, which gives
  // the results 5, 0, 0.
  sgt::failNext(sgt::Operation::kSendPkt, 1, 5);
  std::vector<int> results;
  Consumer consumer;
  consumer.dispose = [&results](PacketDescriptor* d) {
    results.push_back(SendPkt(d->filter_hash, d->kind, d->source, d->packet, 1));
  };
  ASSERT_EQ(InitSlipgateUser(1, &Consumer::callback, logCallback, &consumer), 0);
  EXPECT_EQ(results, std::vector<int>({5, 0, 0}));
  // A failed send still uses up the handle: nothing is outstanding and all three packets count as
  // out, though only two frames reach the capture. A caller must therefore not free or resend a
  // packet after SendPkt reports an error.
  EXPECT_EQ(sgt::counters().outstanding, 0u);
  EXPECT_EQ(GetPktOutCount(), 3u);
  EXPECT_EQ(dudi_test::readCapture(config_.outputPath).size(), 2u);
  SlgUserStats stats{};
  ASSERT_EQ(GetSlipgateUserStats(&stats), 0);
  EXPECT_EQ(stats.counters[19], 1u);  // libslgsend_error
}

TEST_F(ChannelTest, AReplayWaitsForBuffersInsteadOfDropping) {
  std::vector<Bytes> frames;
  for (int i = 0; i < 200; ++i)
    frames.push_back(tcpFrame({0x0A000001, static_cast<uint16_t>(2000 + i % 13)}, {0x0A000002, 443},
                              kAck, static_cast<size_t>(i % 90), static_cast<uint8_t>(i)));
  // Six buffers in all for 200 frames, so the replay has to run out of them and wait. The check
  // that poolWaits is above zero proves that the test really met that state.
  config_.pool2k = 4;
  config_.pool10k = 1;
  config_.pool64k = 1;
  replayConfig(frames);

  // Packets are returned later, from other threads, in any order.
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<PacketDescriptor> held;
  bool done = false;
  Consumer consumer;
  consumer.dispose = [&](PacketDescriptor* d) {
    std::lock_guard<std::mutex> lock(mutex);
    // The descriptor is copied, since the pointer belongs to the callback. The packet handle
    // inside the copy stays usable after the callback returns, until someone gives the packet
    // back.
    held.push_back(*d);
    cv.notify_one();
  };
  std::vector<std::thread> returners;
  for (int t = 0; t < 3; ++t) {
    returners.emplace_back([&] {
      // The lock is held while looking at the queue and dropped around the sleep and SendPkt.
      // Holding it there would make the three returners take turns and block the receive callback,
      // which needs the same mutex to queue a packet.
      std::unique_lock<std::mutex> lock(mutex);
      while (true) {
        cv.wait(lock, [&] { return done || !held.empty(); });
        // The wait ends with an empty queue only when `done` is set, so a returner leaves only
        // after the queued packets have been handed out.
        if (held.empty()) return;
        PacketDescriptor d = held.front();
        held.pop_front();
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        SendPkt(d.filter_hash, d.kind, d.source, d.packet, 1);
        lock.lock();
      }
    });
  }
  // The result is kept and asserted only after the threads are joined. A failing ASSERT returns
  // from the test at once, and destroying a std::thread that is still joinable ends the process.
  int rc = InitSlipgateUser(1, &Consumer::callback, logCallback, &consumer);
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  cv.notify_all();
  for (std::thread& t : returners) t.join();
  ASSERT_EQ(rc, 0);
  sgt::Counters c = sgt::counters();
  EXPECT_EQ(c.delivered, 200u);
  EXPECT_EQ(c.dropped, 0u);
  EXPECT_GT(c.poolWaits, 0u);
  EXPECT_EQ(c.outstanding, 0u);
  // Three threads return packets in no fixed order, so the frames are compared as multisets: order
  // is ignored, but a lost or duplicated frame still shows.
  std::multiset<Bytes> in(frames.begin(), frames.end());
  std::vector<Bytes> outFrames = dudi_test::readCapture(config_.outputPath);
  EXPECT_EQ(std::multiset<Bytes>(outFrames.begin(), outFrames.end()), in);
}

TEST_F(ChannelTest, ConcurrentReturnsAreCountedExactly) {
  config_.pool2k = 64;
  sgt::reset(config_);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Each thread holds one packet at a time and uses its own source port, so the threads compete
  // for the pool and the counters but work on separate connections.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Bytes frame = udpFrame({0x0A000001, static_cast<uint16_t>(t)}, {0x0A000002, 53}, 16);
      for (int i = 0; i < kPerThread; ++i) {
        PacketDescriptor d;
        // When no packet can be made, the decrement cancels the loop's increment, so the same
        // round is tried again. Each thread therefore completes exactly 2000 packets, and the
        // totals below can be compared for equality.
        if (!sgt::makePacket(frame.data(), frame.size(), &d)) {
          --i;
          std::this_thread::yield();
          continue;
        }
        if (i % 2) {
          if (SendPkt(d.filter_hash, d.kind, d.source, d.packet, 1) != 0) ++failures;
        } else {
          PktFree(d.packet, 0);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  sgt::Counters c = sgt::counters();
  EXPECT_EQ(failures.load(), 0);
  // Four threads with 2000 packets each give 8000 deliveries. Odd rounds send and even rounds
  // free, so 4000 of each are expected.
  EXPECT_EQ(c.delivered, uint64_t{kThreads} * kPerThread);
  EXPECT_EQ(c.sent, uint64_t{kThreads * kPerThread / 2});
  EXPECT_EQ(c.freed, uint64_t{kThreads * kPerThread / 2});
  EXPECT_EQ(c.outstanding, 0u);
  EXPECT_EQ(sgt::misuse().doubleRelease, 0u);
}

TEST_F(ChannelTest, APoolWithoutRoomDropsLiveFramesAndCountsThem) {
  config_.pool2k = 2;
  config_.pool10k = 1;
  config_.pool64k = 1;
  sgt::reset(config_);
  Bytes small = udpFrame({1, 1}, {2, 2}, 10);
  PacketDescriptor d[5];
  // Two 2 KiB buffers, then the larger classes lend theirs.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(sgt::makePacket(small.data(), small.size(), &d[i])) << i;
  EXPECT_FALSE(sgt::makePacket(small.data(), small.size(), &d[4]));
  SlgUserStats stats{};
  ASSERT_EQ(GetSlipgateUserStats(&stats), 0);
  EXPECT_EQ(stats.counters[16], 1u);  // err_bm_full_2k
  EXPECT_EQ(stats.counters[10], 1u);  // err_cpu_rx_over_drop
  EXPECT_GT(stats.counters[9], 0u);   // err_cpu_rx_very_high
  EXPECT_EQ(sgt::counters().dropped, 1u);
  // One returned buffer is enough for the next packet. d[4] is filled now, after its first attempt
  // failed.
  PktFree(d[0].packet, 0);
  EXPECT_TRUE(sgt::makePacket(small.data(), small.size(), &d[4]));
  // The planted failure is used after d[1] has been freed, so a buffer is available and the
  // refusal can only come from the fault. That makes the second drop.
  sgt::failNext(sgt::Operation::kBufferAlloc, 1);
  PktFree(d[1].packet, 0);
  EXPECT_FALSE(sgt::makePacket(small.data(), small.size(), &d[0]));
  EXPECT_EQ(sgt::counters().dropped, 2u);
  // d[0] and d[1] were freed above, and the last attempt to refill d[0] failed. Packets 2, 3 and 4
  // are the ones still held.
  for (int i : {2, 3, 4}) PktFree(d[i].packet, 0);
  EXPECT_EQ(sgt::counters().outstanding, 0u);
}

TEST_F(ChannelTest, MultiSegmentPacketsCopyIntoTheCallersBufferOnly) {
  // A length of 0 in the table means the whole frame. The buffer size is what GetPktBuf is told,
  // which may be smaller than the frame or even 0.
  struct Case {
    size_t payload;
    uint64_t bufferSize;
    uint32_t length;  // asked for
  };
  const Case cases[] = {
      {100, 1500, 0},     {2000, 1500, 0},       {2006, 64, 0},  // up to one segment: own storage
      {2007, 4096, 2049}, {5000, 1500, 5042},  // fallback buffer smaller than the packet
      {5000, 8192, 5042}, {20000, 20042, 20042}, {20000, 20042, 3000}, {3000, 0, 3042},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    SCOPED_TRACE(c.bufferSize);
    Bytes frame = tcpFrame({1, 1}, {2, 2}, kAck, c.payload, 7);
    PacketDescriptor d;
    ASSERT_TRUE(sgt::makePacket(frame.data(), frame.size(), &d));
    ASSERT_EQ(GetPktLen(d.packet), frame.size());
    uint32_t segments = GetSegCount(d.packet);
    EXPECT_EQ(segments, (frame.size() + 2047) / 2048);
    // Sixteen extra bytes stand behind the size that GetPktBuf is told. Filled with 0xEE like the
    // rest, they reveal a write past the end of the stated buffer.
    std::vector<uint8_t> buffer(c.bufferSize + 16, 0xEE);
    uint32_t length = c.length ? c.length : static_cast<uint32_t>(frame.size());
    uint8_t* bytes = GetPktBuf(d.packet, buffer.data(), c.bufferSize, length);
    // A packet of one segment is already contiguous, so the result points into the packet itself
    // and the caller's buffer must keep its fill pattern, even where it is smaller than the frame.
    if (segments <= 1) {
      ASSERT_NE(bytes, nullptr);
      EXPECT_NE(bytes, buffer.data());
      EXPECT_EQ(Bytes(bytes, bytes + frame.size()), frame);
      EXPECT_EQ(buffer, std::vector<uint8_t>(c.bufferSize + 16, 0xEE));
    } else if (c.bufferSize == 0) {
      // A packet of several segments has to be copied together, and without any room for that the
      // result is null.
      EXPECT_EQ(bytes, nullptr);
    } else {
      ASSERT_EQ(bytes, buffer.data());
      // The copy ends at the smallest of frame size, buffer size and requested length. With a 5000
      // byte payload and a 1500 byte buffer it is 1500 bytes; with a 20000 byte payload and a
      // request for 3000 it is 3000 bytes.
      size_t copied = std::min<size_t>({frame.size(), c.bufferSize, length});
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + copied),
                Bytes(frame.begin(), frame.begin() + copied));
      // Bytes behind the copied part must be untouched, including the unused rest of the buffer
      // and the extra sixteen. The index is printed so that a failure shows where the write went
      // too far.
      for (size_t i = copied; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << i;
    }
    PktFree(d.packet, 0);
  }
  Bytes frame = tcpFrame({1, 1}, {2, 2}, kAck, 10);
  PacketDescriptor d;
  ASSERT_TRUE(sgt::makePacket(frame.data(), frame.size(), &d));
  // The planted failure affects one call. The packet stays with the caller after a null result, so
  // asking again works and the packet still has to be freed at the end.
  sgt::failNext(sgt::Operation::kGetPktBuf, 1);
  uint8_t buffer[1500];
  EXPECT_EQ(GetPktBuf(d.packet, buffer, sizeof(buffer), GetPktLen(d.packet)), nullptr);
  EXPECT_NE(GetPktBuf(d.packet, buffer, sizeof(buffer), GetPktLen(d.packet)), nullptr);
  PktFree(d.packet, 0);
}

TEST_F(ChannelTest, MisuseIsDetectedAndCounted) {
  // The test configuration aborts on misuse, which the death test after this one relies on. Here
  // the process has to live on so that the counters can be read.
  sgt::setAbortOnMisuse(false);
  Bytes frame = udpFrame({1, 1}, {2, 2}, 10);
  PacketDescriptor first, second;
  ASSERT_TRUE(sgt::makePacket(frame.data(), frame.size(), &first));
  PktFree(first.packet, 0);
  PktFree(first.packet, 0);
  EXPECT_EQ(sgt::misuse().doubleRelease, 1u);
  // Sending a released packet is refused and counted as a double release, like freeing it twice,
  // because both calls would give the packet back.
  EXPECT_NE(SendPkt(first.filter_hash, 5, 1, first.packet, 1), 0);
  EXPECT_EQ(sgt::misuse().doubleRelease, 2u);
  // Reading through a released handle is counted separately: the length comes back as 0 and the
  // buffer as null, and each of the two calls adds one.
  EXPECT_EQ(GetPktLen(first.packet), 0u);
  EXPECT_EQ(GetPktBuf(first.packet, nullptr, 0, 0), nullptr);
  EXPECT_EQ(sgt::misuse().useAfterRelease, 2u);

  // The slot is given out again: the stale handle must not touch the new packet.
  config_.pool2k = 1;
  config_.pool10k = 1;
  config_.pool64k = 1;
  config_.abortOnMisuse = false;
  sgt::reset(config_);
  ASSERT_TRUE(sgt::makePacket(frame.data(), frame.size(), &first));
  PktFree(first.packet, 0);
  ASSERT_TRUE(sgt::makePacket(frame.data(), frame.size(), &second));
  PktFree(first.packet, 0);
  // The counters began again at reset, so the stale free is the first double release. The second
  // packet keeps its length and can still be sent, which shows that an old handle is told apart
  // from a new one in the same slot.
  EXPECT_EQ(sgt::misuse().doubleRelease, 1u);
  EXPECT_EQ(GetPktLen(second.packet), frame.size());
  EXPECT_EQ(SendPkt(second.filter_hash, 5, 1, second.packet, 1), 0);

  // Values that were never given out as handles, null among them, are counted as unknown and do
  // not touch the totals of freed and sent packets.
  for (uintptr_t bogus : {uintptr_t{0}, uintptr_t{0x12345678}, uintptr_t{0xFFFF00000001}}) {
    PktFree(reinterpret_cast<SlgPacket*>(bogus), 0);
  }
  EXPECT_EQ(sgt::misuse().unknownHandle, 3u);
  sgt::Counters c = sgt::counters();
  EXPECT_EQ(c.freed, 1u);
  EXPECT_EQ(c.sent, 1u);
  EXPECT_EQ(c.outstanding, 0u);
}

TEST_F(ChannelTest, MisuseAbortsWhenAskedTo) {
  // In this style the child process starts the test program afresh and runs up to the death
  // statement, which avoids forking a process that may already have threads. The misuse happens
  // only in the child, so the parent's counters do not change.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Bytes frame = udpFrame({1, 1}, {2, 2}, 10);
  EXPECT_DEATH(
      {
        PacketDescriptor d;
        sgt::makePacket(frame.data(), frame.size(), &d);
        PktFree(d.packet, 0);
        PktFree(d.packet, 0);
      },
      "PktFree: packet handle .* was already released");
}

TEST_F(ChannelTest, DescriptorsFollowTheFilterAndTheConnection) {
  // An IDS filter with its own value. addFilter returns 0 when it refuses a name, so the result is
  // checked before it is used as a hash.
  uint64_t ids = sgt::addFilter("ids-filter", true, 0x123456);
  ASSERT_NE(ids, 0u);
  dudi_test::Endpoint c{0x0A000001, 41000}, s{0x0A000002, 443};
  // One packet and the descriptor it should get. A filter of 0 selects the default filter, and
  // steps with the same letter must share a connection id.
  struct Step {
    Bytes frame;
    uint64_t filter;
    uint8_t kind;
    uint8_t source;
    const char* connection;  // same letter, same id
  };
  // The order matters, since each step depends on the connections left by those before it. The
  // same two endpoints give four ids: "a" in the default filter, "b" because another filter keeps
  // its own connections, "c" because a new SYN follows a FIN, and "d" because the protocol
  // differs. The plain ACK after the FIN still belongs to "a".
  const Step steps[] = {
      {tcpFrame(c, s, kSyn), 0, SLG_KIND_INPATH, SLG_SOURCE_DATAPATH, "a"},
      {tcpFrame(s, c, kSyn | kAck), 0, SLG_KIND_INPATH, SLG_SOURCE_DATAPATH, "a"},
      {tcpFrame(c, s, kSyn), ids, SLG_KIND_COPY, SLG_SOURCE_IDS, "b"},  // other filter
      {tcpFrame(s, c, kRst), ids, SLG_KIND_COPY, SLG_SOURCE_IDS, "b"},
      {tcpFrame(c, s, kFin | kAck), 0, SLG_KIND_INPATH_LAST, SLG_SOURCE_DATAPATH, "a"},
      {tcpFrame(s, c, kAck), 0, SLG_KIND_INPATH, SLG_SOURCE_DATAPATH, "a"},
      {tcpFrame(c, s, kSyn), 0, SLG_KIND_INPATH, SLG_SOURCE_DATAPATH, "c"},  // port reused
      {udpFrame(c, s), 0, SLG_KIND_INPATH, SLG_SOURCE_DATAPATH, "d"},
  };
  std::map<std::string, uint64_t> idFor;
  std::set<uint64_t> distinct;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Step& step = steps[i];
    PacketDescriptor d;
    sgt::InjectOptions options;
    options.filterHash = step.filter;
    ASSERT_TRUE(sgt::makePacket(step.frame.data(), step.frame.size(), &d, options));
    EXPECT_EQ(d.kind, step.kind);
    EXPECT_EQ(d.source, step.source);
    EXPECT_EQ(d.filter_hash, step.filter ? ids : sgt::filterHash("default-filter"));
    // The first packet of a letter stores its id, and that id must not have been seen under
    // another letter. For later packets emplace leaves the stored id alone, and the descriptor is
    // compared with it.
    auto [it, inserted] = idFor.emplace(step.connection, d.connection_id);
    if (inserted) {
      EXPECT_TRUE(distinct.insert(d.connection_id).second);
    }
    EXPECT_EQ(d.connection_id, it->second);
    // Copies made for the IDS filter go back with reason 3, in-path packets with reason 0.
    PktFree(d.packet, step.kind == SLG_KIND_COPY ? 3 : 0);
  }
  SlgIdsFilterStats stats{};
  ASSERT_EQ(GetSLGIdsFilterStats("ids-filter", &stats), 0);
  EXPECT_EQ(stats.pkts_ids_in, 2u);
  EXPECT_EQ(stats.pkts_ids_out, 2u);
  // The statistics exist only for IDS filters: a filter that is not one is refused like an unknown
  // name or a null name.
  EXPECT_NE(GetSLGIdsFilterStats("default-filter", &stats), 0);
  EXPECT_NE(GetSLGIdsFilterStats("no-such-filter", &stats), 0);
  EXPECT_NE(GetSLGIdsFilterStats(nullptr, &stats), 0);

  std::string path = dir_ + "/filter_stats.txt";
  ASSERT_EQ(DumpSLGIdsFilterStats(path.c_str()), 0);
  EXPECT_EQ(readFile(path),
            "filter_name: ids-filter\npkts_ids_in: 2\npkts_ids_out: 2\noversub_bypass: 0\n"
            "oversub_drop: 0\n\n");
  // A path whose directory does not exist gives an error. The planted failure after it returns
  // exactly the code passed to failNext, so a caller's handling of a given code can be tested.
  EXPECT_NE(DumpSLGIdsFilterStats((dir_ + "/missing/dir/stats.txt").c_str()), 0);
  sgt::failNext(sgt::Operation::kDumpSLGIdsFilterStats, 1, 9);
  EXPECT_EQ(DumpSLGIdsFilterStats(path.c_str()), 9);
}

TEST_F(ChannelTest, IdleConnectionsAreForgottenOnThePacketClock) {
  // A first packet, a pause on the packet clock and a packet in the other direction, which either
  // continues the connection or starts a new one.
  struct Case {
    const char* name;
    uint8_t firstFlags;
    int64_t gapSeconds;
    bool sameId;
  };
  // The cases only bracket the limits: an open connection is remembered after 100 s and forgotten
  // after 140 s, and one that has seen a FIN is remembered after 5 s and forgotten after 25 s.
  const Case cases[] = {
      {"open, 100 s idle", kAck, 100, true},
      {"open, 140 s idle", kAck, 140, false},
      {"closed, 5 s later", kFin | kAck, 5, true},
      {"closed, 25 s later", kFin | kAck, 25, false},
  };
  int64_t clock = 1700000000000000LL;
  uint16_t port = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client port for each case keeps a connection of one case from being found by the
    // next.
    dudi_test::Endpoint client{0x0A000001, port++}, server{0x0A000002, 80};
    Bytes first = tcpFrame(client, server, c.firstFlags);
    Bytes later = tcpFrame(server, client, kAck);
    sgt::InjectOptions options;
    options.timestampUs = clock;
    PacketDescriptor a, b;
    ASSERT_TRUE(sgt::makePacket(first.data(), first.size(), &a, options));
    // Timestamps are in microseconds, so a gap of 140 s adds 140000000. Connection age follows
    // these timestamps, which is why the test needs no sleeping.
    options.timestampUs = clock + c.gapSeconds * 1000000;
    ASSERT_TRUE(sgt::makePacket(later.data(), later.size(), &b, options));
    EXPECT_EQ(a.connection_id == b.connection_id, c.sameId);
    PktFree(a.packet, 0);
    PktFree(b.packet, 0);
    // Steps 1000 s ahead, more than the longest gap of 140 s, so the packet clock never runs
    // backwards between cases.
    clock += 1000LL * 1000000;
  }
}

TEST_F(ChannelTest, FilterLookupByHash) {
  // A name of 63 characters is the longest accepted; 64 characters make addFilter return 0.
  std::string longest(63, 'f');
  uint64_t hash = sgt::addFilter(longest, false, 0xABCDEF);
  ASSERT_EQ(hash, sgt::filterHash(longest));
  EXPECT_EQ(sgt::addFilter(std::string(64, 'g'), false, 1), 0u);
  EXPECT_EQ(sgt::filterHash(""), 0xcbf29ce484222325ull);  // FNV-1a offset basis

  unsigned char identity[100];
  // The fill value shows how far the name is written. With a limit of 63 the terminating zero
  // lands at index 63 and index 64 keeps 0x55.
  std::memset(identity, 0x55, sizeof(identity));
  uint32_t value = 0;
  ASSERT_TRUE(GetFilterInfoFromHash(hash, identity, 63, &value));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(identity)), longest);
  EXPECT_EQ(identity[63], 0);
  EXPECT_EQ(identity[64], 0x55);
  EXPECT_EQ(value, 0xABCDEFu);

  // The limit counts characters without the terminator, so a limit of n needs room for n + 1
  // bytes. A longer name is cut, here to five characters, and the call still succeeds.
  ASSERT_TRUE(GetFilterInfoFromHash(hash, identity, 5, &value));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(identity)), "fffff");

  uint64_t defaultHash = sgt::filterHash("default-filter");
  ASSERT_TRUE(GetFilterInfoFromHash(defaultHash, identity, 63, &value));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(identity)), "default-filter");
  // A filter without a value of its own gets the low 24 bits of its hash.
  EXPECT_EQ(value, defaultHash & 0xFFFFFF);

  EXPECT_FALSE(GetFilterInfoFromHash(12345, identity, 63, &value));
  sgt::failNext(sgt::Operation::kGetFilterInfoFromHash, 1);
  EXPECT_FALSE(GetFilterInfoFromHash(hash, identity, 63, &value));
}

// Runs InitSlipgateUser on its own thread over the test source.
class ReceiveLoop {
 public:
  explicit ReceiveLoop(Consumer& consumer)
      : thread_([this, &consumer] {
          result_ = InitSlipgateUser(1, &Consumer::callback, logCallback, &consumer);
        }) {}
  // Reading the result only after the join makes the receive thread's write visible here. It has
  // to be called before the object goes away, since destroying a running std::thread ends the
  // process.
  int join() {
    thread_.join();
    return result_;
  }

 private:
  // Declared before the thread because members are initialized in this order: the other way round,
  // the -100 could overwrite what the thread had already stored. No test expects -100, so it would
  // stand out.
  int result_ = -100;
  std::thread thread_;
};

// Polls once a millisecond and gives up when the limit has passed. The condition is tested before
// the clock, so one that already holds succeeds without any sleep.
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(ChannelTest, RevalidationRequestsArriveAsPseudoPackets) {
  Consumer consumer;
  consumer.dispose = [](PacketDescriptor* d) {
    SendPkt(d->filter_hash, d->kind, d->source, d->packet, 1);
  };
  uint64_t filter = sgt::filterHash("default-filter");
  ReceiveLoop loop(consumer);
  Bytes frame = udpFrame({1, 1}, {2, 2}, 10);
  ASSERT_TRUE(sgt::injectFrame(frame.data(), frame.size()));
  // Waiting for the delivery fixes the order of what the consumer sees: frame, request, frame.
  ASSERT_TRUE(waitFor([] { return sgt::counters().delivered == 1; }));
  ASSERT_EQ(SlgRequestRevalidation(filter, 777, 42), 0);
  // A filter hash that is not known is refused, so this request never reaches the consumer and the
  // total stays at three.
  EXPECT_NE(SlgRequestRevalidation(filter + 1, 778, 43), 0);
  ASSERT_TRUE(waitFor([] { return sgt::counters().revalidationsDelivered == 1; }));
  ASSERT_TRUE(sgt::injectFrame(frame.data(), frame.size()));
  sgt::endInjection();
  ASSERT_EQ(loop.join(), 0);

  ASSERT_EQ(consumer.seen.size(), 3u);
  EXPECT_EQ(consumer.seen[0].descriptor.map_generation, 0u);
  const PacketDescriptor& request = consumer.seen[1].descriptor;
  EXPECT_EQ(request.flags & SLG_FLAG_REVALIDATE, SLG_FLAG_REVALIDATE);
  EXPECT_EQ(request.connection_id, 777u);
  EXPECT_EQ(request.map_generation, 42u);
  EXPECT_EQ(request.filter_hash, filter);
  // A request carries no data and reports a length of 0, but it is a packet like the others in
  // that it must be given back.
  EXPECT_EQ(consumer.seen[1].length, 0u);
  // The generation named in the request is stamped on packets delivered after it. The first frame,
  // delivered before, still had 0.
  EXPECT_EQ(consumer.seen[2].descriptor.map_generation, 42u);
  EXPECT_EQ(consumer.seen[2].descriptor.flags, 0);
  sgt::Counters c = sgt::counters();
  // The request counts as sent when it is given back, yet it leaves no frame in the output: three
  // sends but two captured frames.
  EXPECT_EQ(c.sent, 3u);
  EXPECT_EQ(c.outstanding, 0u);
  EXPECT_EQ(dudi_test::readCapture(config_.outputPath), std::vector<Bytes>(2, frame));
}

TEST_F(ChannelTest, StopEndsTheReceiveLoopWithNonZero) {
  Consumer consumer;
  consumer.dispose = [](PacketDescriptor*) {};  // keeps everything
  ReceiveLoop loop(consumer);
  Bytes frame = udpFrame({1, 1}, {2, 2}, 10);
  ASSERT_TRUE(sgt::injectFrame(frame.data(), frame.size()));
  // Stopping earlier could end the loop before the packet is delivered, and the summary would then
  // not show it as outstanding.
  ASSERT_TRUE(waitFor([] { return sgt::counters().delivered == 1; }));
  stop_pell_service();
  EXPECT_EQ(loop.join(), 1);
  EXPECT_NE(summaryLine().find("\"ended\":\"stopped\""), std::string::npos);
  EXPECT_NE(summaryLine().find("\"outstanding\":1"), std::string::npos);
  // Stopped for good: no second loop.
  EXPECT_NE(InitSlipgateUser(1, &Consumer::callback, logCallback, &consumer), 0);
  // Packets kept by the consumer stay valid after the loop has ended and can still be released.
  PktFree(consumer.seen[0].descriptor.packet, 0);
}

TEST_F(ChannelTest, EndOfReplayWaitsBoundedForOutstandingPackets) {
  // At the end of the source the loop waits for packets that are still out. The consumer never
  // returns its packet, so this limit of 50 ms is what lets the call return, with 0 and one packet
  // reported as outstanding.
  config_.drainTimeoutMs = 50;
  sgt::reset(config_);
  Consumer consumer;
  consumer.dispose = [](PacketDescriptor*) {};
  Bytes frame = udpFrame({1, 1}, {2, 2}, 10);
  ASSERT_TRUE(sgt::injectFrame(frame.data(), frame.size()));
  sgt::endInjection();
  EXPECT_EQ(InitSlipgateUser(1, &Consumer::callback, logCallback, &consumer), 0);
  EXPECT_NE(summaryLine().find("\"outstanding\":1"), std::string::npos) << summaryLine();
  PktFree(consumer.seen.at(0).descriptor.packet, 0);
  // The replay is over: a second call has nothing to deliver.
  EXPECT_NE(InitSlipgateUser(1, &Consumer::callback, logCallback, &consumer), 0);
  EXPECT_EQ(sgt::counters().delivered, 1u);
}

TEST_F(ChannelTest, RealtimeReplayKeepsTheRecordedSpacing) {
  config_.replay = sg::ReplayMode::kRealtime;
  sgt::reset(config_);
  Consumer consumer;
  consumer.dispose = [](PacketDescriptor* d) {
    SendPkt(d->filter_hash, d->kind, d->source, d->packet, 1);
  };
  Bytes frame = udpFrame({1, 1}, {2, 2}, 10);
  // Three frames 40 ms apart, all injected before the loop starts, so any waiting comes from the
  // replay and not from the source.
  for (int64_t at : {0, 40000, 80000}) {
    sgt::InjectOptions options;
    options.timestampUs = 1700000000000000LL + at;
    sgt::injectFrame(frame.data(), frame.size(), options);
  }
  sgt::endInjection();
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(InitSlipgateUser(1, &Consumer::callback, logCallback, &consumer), 0);
  // From the first to the last timestamp is 80 ms. Only the lower bound is checked, since a busy
  // machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
  EXPECT_EQ(sgt::counters().sent, 3u);
}

TEST_F(ChannelTest, StepwiseReplayDeliversEachPacketOnceTheOnesBeforeItCameBack) {
  Bytes frame = udpFrame({1, 1}, {2, 2}, 10);
  for (sg::ReplayMode mode : {sg::ReplayMode::kStepwise, sg::ReplayMode::kFast}) {
    SCOPED_TRACE(mode == sg::ReplayMode::kStepwise ? "stepwise" : "fast");
    config_.replay = mode;
    sgt::reset(config_);
    // Each packet goes back from another thread, a while after it came.
    std::vector<std::thread> returns;
    std::vector<uint64_t> outstandingSeen;
    Consumer consumer;
    consumer.dispose = [&](PacketDescriptor* d) {
      sgt::Counters c = sgt::counters();
      // The current packet is already counted as delivered, so a value of 1 means that nothing
      // else is out.
      outstandingSeen.push_back(c.delivered - c.sent);
      PacketDescriptor copy = *d;
      returns.emplace_back([copy] {
        // The delay is meant to be much longer than delivering three packets takes. A fast replay
        // then has none back yet and sees 1, 2, 3, while a stepwise one waits for each return and
        // sees 1 every time.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SendPkt(copy.filter_hash, copy.kind, copy.source, copy.packet, 1);
      });
    };
    for (int i = 0; i < 3; ++i) sgt::injectFrame(frame.data(), frame.size());
    sgt::endInjection();
    ASSERT_EQ(InitSlipgateUser(1, &Consumer::callback, logCallback, &consumer), 0);
    for (std::thread& t : returns) t.join();
    EXPECT_EQ(sgt::counters().sent, 3u);
    if (mode == sg::ReplayMode::kStepwise) {
      EXPECT_EQ(outstandingSeen, (std::vector<uint64_t>{1, 1, 1}));
    } else {
      EXPECT_EQ(outstandingSeen, (std::vector<uint64_t>{1, 2, 3}));
    }
  }
}

TEST_F(ChannelTest, InitSlipgateUserFailsWithoutAChannel) {
  sg::Config none = config_;
  none.source = sg::SourceKind::kNone;
  sgt::reset(none);
  Consumer consumer;
  EXPECT_NE(InitSlipgateUser(1, &Consumer::callback, logCallback, &consumer), 0);

  sg::Config missing = config_;
  missing.source = sg::SourceKind::kPcap;
  missing.files = {dir_ + "/does-not-exist.pcap"};
  sgt::reset(missing);
  EXPECT_NE(InitSlipgateUser(1, &Consumer::callback, logCallback, &consumer), 0);

  sgt::reset(config_);
  // The channel itself is usable here. The planted failure alone makes the call return 7, which
  // shows that the code is passed on unchanged.
  sgt::failNext(sgt::Operation::kInitSlipgateUser, 1, 7);
  EXPECT_EQ(InitSlipgateUser(1, &Consumer::callback, logCallback, &consumer), 7);
}

// What InitSlipgateUser says tells the service whether to try again: a missing source may be
// configured later, a capture that cannot be read or a journal that cannot be opened will not
// heal.
TEST_F(ChannelTest, InitSlipgateUserSaysWhetherTryingAgainCanHelp) {
  struct Case {
    const char* name;
    std::function<void(sg::Config&)> change;
    int expected;
  };
  const std::string noFolder = dir_ + "/no-such-folder";
  const Case cases[] = {
      {"no source", [](sg::Config& c) { c.source = sg::SourceKind::kNone; }, SLG_INIT_UNAVAILABLE},
      {"missing capture",
       [&](sg::Config& c) {
         c.source = sg::SourceKind::kPcap;
         c.files = {dir_ + "/does-not-exist.pcap"};
       },
       SLG_INIT_CANNOT_START},
      {"journal that cannot be opened",
       [&](sg::Config& c) { c.journalPath = noFolder + "/journal.jsonl"; }, SLG_INIT_CANNOT_START},
      {"output that cannot be opened",
       [&](sg::Config& c) { c.outputPath = noFolder + "/out.pcap"; }, SLG_INIT_CANNOT_START},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy, so the settings of one case do not carry over to the next.
    sg::Config config = config_;
    c.change(config);
    sgt::reset(config);
    // Ends the injected source in advance: a configuration that starts when it should not then
    // returns a wrong result instead of waiting for frames for ever.
    sgt::endInjection();
    Consumer consumer;
    EXPECT_EQ(InitSlipgateUser(1, &Consumer::callback, logCallback, &consumer), c.expected);
  }
}

// The journal and the output capture are opened when the channel is made, before any traffic:
// a process that has run out of descriptors since still delivers, journals and captures.
TEST_F(ChannelTest, FilesAreOpenedBeforeTheDescriptorsRunOut) {
  sgt::reset(config_);
  Bytes frame = udpFrame({1, 1}, {2, 2}, 10);
  ASSERT_TRUE(sgt::injectFrame(frame.data(), frame.size()));
  sgt::endInjection();
  Consumer consumer;
  consumer.dispose = [](PacketDescriptor* d) {
    SendPkt(d->filter_hash, d->kind, d->source, d->packet, 1);
  };
  rlimit normal{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &normal), 0);
  // No descriptor left: the lowest free one is at the limit.
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit none = normal;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again afterwards.
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const int result = InitSlipgateUser(1, &Consumer::callback, logCallback, &consumer);
  // Both results are stored and the limit is restored before anything is checked, since reading
  // the journal and the capture needs descriptors. The probe has to fail, otherwise the loop did
  // not run under the condition the test is about.
  const int probe = ::dup(0);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &normal), 0);
  EXPECT_LT(probe, 0) << "the test left descriptors free";
  if (probe >= 0) ::close(probe);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(sgt::counters().sent, 1u);
  EXPECT_NE(summaryLine().find("\"ended\":\"source_exhausted\""), std::string::npos)
      << summaryLine();
  // A pcap file starts with a header of 24 bytes, so anything beyond that is at least part of a
  // record.
  EXPECT_GT(readFile(config_.outputPath).size(), 24u) << "no frame in the output capture";
}

TEST_F(ChannelTest, UnsupportedAndBrokenRecordsAreSkippedAndCounted) {
  Consumer consumer;
  consumer.dispose = [](PacketDescriptor* d) {
    SendPkt(d->filter_hash, d->kind, d->source, d->packet, 1);
  };
  Bytes frame = udpFrame({1, 1}, {2, 2}, 10);
  // Dropping the 14 byte Ethernet header leaves a bare IP packet, the form that the raw link type
  // announces.
  Bytes raw(frame.begin() + 14, frame.end());
  sgt::InjectOptions rawIp;
  rawIp.linkType = DLT_RAW;
  sgt::InjectOptions wifi;
  wifi.linkType = DLT_IEEE802_11;
  sgt::injectFrame(frame.data(), 5);                   // truncated Ethernet
  sgt::injectFrame(frame.data(), frame.size(), wifi);  // unsupported link type
  sgt::injectFrame(raw.data(), raw.size(), rawIp);     // converted
  Bytes huge(70000, 0);
  sgt::injectFrame(huge.data(), huge.size());  // larger than the largest class
  sgt::endInjection();
  ASSERT_EQ(InitSlipgateUser(1, &Consumer::callback, logCallback, &consumer), 0);
  sgt::Counters c = sgt::counters();
  EXPECT_EQ(c.delivered, 1u);
  EXPECT_EQ(c.skipped, 3u);
  std::vector<Bytes> out = dudi_test::readCapture(config_.outputPath);
  ASSERT_EQ(out.size(), 1u);
  // A raw IP packet comes out with an Ethernet header put in front: twelve zero bytes for the two
  // addresses, then type 0x0800 for IPv4, of which only the first byte has to be set.
  Bytes expected(14, 0);
  expected[12] = 0x08;
  expected.insert(expected.end(), raw.begin(), raw.end());
  EXPECT_EQ(out[0], expected);
  SlgUserStats stats{};
  ASSERT_EQ(GetSlipgateUserStats(&stats), 0);
  EXPECT_EQ(stats.counters[13], 3u);  // err_cpu_rx_bypass
}

TEST_F(ChannelTest, RecordHeadersAreNotTrusted) {
  // One record claims less on the wire than it holds, one was cut short by the snap length.
  Bytes frame = udpFrame({1, 1}, {2, 2}, 30);
  std::string input = dir_ + "/headers.pcap";
  // A handle without a device or file behind it, needed only to write records whose headers the
  // test chooses itself.
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 262144);
  pcap_dumper_t* dumper = pcap_dump_open(dead, input.c_str());
  // The same frame is written twice with its true captured length, once with a wire length of 10,
  // smaller than the frame, and once with 1500, larger than it.
  for (uint32_t wire : {10u, 1500u}) {
    pcap_pkthdr header{};
    header.caplen = static_cast<uint32_t>(frame.size());
    header.len = wire;
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame.data());
  }
  // Closing the dumper flushes the records to disk, which has to happen before the replay opens
  // the file.
  pcap_dump_close(dumper);
  pcap_close(dead);
  config_.source = sg::SourceKind::kPcap;
  config_.files = {input};
  sgt::reset(config_);
  Consumer consumer;
  consumer.dispose = [](PacketDescriptor* d) {
    SendPkt(d->filter_hash, d->kind, d->source, d->packet, 1);
  };
  ASSERT_EQ(InitSlipgateUser(1, &Consumer::callback, logCallback, &consumer), 0);
  ASSERT_EQ(consumer.seen.size(), 2u);
  for (const Delivered& d : consumer.seen) EXPECT_EQ(d.length, frame.size());
  std::vector<dudi_test::Record> out = dudi_test::readRecords(config_.outputPath);
  ASSERT_FALSE(out.empty()) << config_.outputPath << " cannot be read";
  std::vector<uint32_t> wire;
  for (const dudi_test::Record& r : out) {
    EXPECT_EQ(r.frame, frame);
    wire.push_back(r.wireLength);
  }
  // The delivered length follows the bytes that are present. On output the wire length of 10 is
  // raised to the frame size, because a record cannot hold more than was on the wire, while the
  // 1500 of the shortened record is kept.
  EXPECT_EQ(wire, std::vector<uint32_t>({static_cast<uint32_t>(frame.size()), 1500u}));
  SlgUserStats stats{};
  ASSERT_EQ(GetSlipgateUserStats(&stats), 0);
  EXPECT_EQ(stats.counters[14], 1u);  // err_net_rx_high: recorded shorter than on the wire
}

TEST_F(ChannelTest, UpdateThreadCyclesQueuesUntilStopped) {
  struct Recorder {
    std::mutex mutex;
    std::vector<int> queues;
    std::atomic<uint64_t> passes{0};
  } recorder;
  // A lambda without captures converts to the plain function pointer the call takes, so the
  // recorder travels through the context argument.
  auto callback = [](void* context, int queue) {
    auto* r = static_cast<Recorder*>(context);
    std::lock_guard<std::mutex> lock(r->mutex);
    // Only the first 30 calls are recorded, which is ten passes over three queues. Queue 2 is the
    // last of a pass, so passes are counted there.
    if (r->queues.size() < 30) r->queues.push_back(queue);
    if (queue == 2) ++r->passes;
  };
  std::thread updater([&] { dp_update_thread_connect(callback, &recorder); });
  ASSERT_TRUE(waitFor([&] { return recorder.passes.load() >= 10; }));
  // Idle: woken at least every millisecond, but not spinning.
  uint64_t before = recorder.passes.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uint64_t idlePasses = recorder.passes.load() - before;
  // A tick of 1 ms gives roughly 100 passes in this time. The bounds are wide enough for a loaded
  // machine and still tell a stalled loop from one that spins.
  EXPECT_GE(idlePasses, 5u);
  EXPECT_LE(idlePasses, 2000u);
  SlgUserStats stats{};
  ASSERT_EQ(GetSlipgateUserStats(&stats), 0);
  EXPECT_EQ(stats.counters[0] & 2u, 2u);  // bitmap_set: update thread connected
  stop_pell_service();
  // Joining first means that the callback no longer runs when the recorded queues are examined.
  updater.join();
  std::lock_guard<std::mutex> lock(recorder.mutex);
  ASSERT_EQ(recorder.queues.size(), 30u);
  for (size_t i = 0; i < recorder.queues.size(); ++i) EXPECT_EQ(recorder.queues[i], int(i % 3));
}

TEST_F(ChannelTest, UpdateThreadReturnsPacketsAsTheyArrive) {
  // The service's shape: the receive callback queues, the update thread sends.
  struct Service {
    std::mutex mutex;
    std::deque<PacketDescriptor> queues[3];
  } service;
  Consumer consumer;
  consumer.dispose = [&service](PacketDescriptor* d) {
    std::lock_guard<std::mutex> lock(service.mutex);
    service.queues[d->out_queue % 3].push_back(*d);
  };
  // Empties one queue for each call. The mutex covers taking a descriptor but not SendPkt, so the
  // receive callback can queue the next packet while this one is being sent.
  auto drain = [](void* context, int queue) {
    auto* s = static_cast<Service*>(context);
    while (true) {
      PacketDescriptor d;
      {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->queues[queue].empty()) return;
        d = s->queues[queue].front();
        s->queues[queue].pop_front();
      }
      SendPkt(d.filter_hash, 0, d.source, d.packet, 1);
    }
  };
  // With few small buffers for 300 frames, the replay depends on packets coming back while it
  // runs, so the update thread has to do its work alongside the receive loop.
  config_.pool2k = 8;
  sgt::reset(config_);
  std::thread updater([&] { dp_update_thread_connect(drain, &service); });
  for (int i = 0; i < 300; ++i) {
    Bytes frame = udpFrame({0x0A000001, static_cast<uint16_t>(i % 17)}, {0x0A000002, 53}, 20);
    sgt::injectFrame(frame.data(), frame.size());
  }
  sgt::endInjection();
  EXPECT_EQ(InitSlipgateUser(1, &Consumer::callback, logCallback, &consumer), 0);
  // Called only after the receive loop has returned, because it stops that loop as well and would
  // cut the replay short.
  stop_pell_service();
  updater.join();
  sgt::Counters c = sgt::counters();
  EXPECT_EQ(c.delivered, 300u);
  EXPECT_EQ(c.sent, 300u);
  EXPECT_EQ(c.outstanding, 0u);
}

// An update loop that counts its passes, beside a receive loop whose consumer keeps the one
// packet it is given.
struct HoldingService {
  std::atomic<uint64_t> passes{0};
  // Written on the receive thread and read by the test; it changes from null when the packet has
  // arrived, which is what start waits for.
  std::atomic<SlgPacket*> held{nullptr};
  Consumer consumer;
  std::thread updater, receiver;

  // `serviceWakes`: the service announces that it wakes the update loop itself.
  void start(bool serviceWakes) {
    consumer.dispose = [this](PacketDescriptor* d) { held.store(d->packet); };
    updater = std::thread([this] {
      dp_update_thread_connect(
          [](void* context, int queue) {
            if (queue == 2) static_cast<std::atomic<uint64_t>*>(context)->fetch_add(1);
          },
          &passes);
    });
    if (serviceWakes) dp_update_thread_wake();
    receiver =
        std::thread([this] { InitSlipgateUser(1, &Consumer::callback, logCallback, &consumer); });
    Bytes frame = udpFrame({0x0A000001, 4000}, {0x0A000002, 53}, 20);
    ASSERT_TRUE(sgt::injectFrame(frame.data(), frame.size()));
    ASSERT_TRUE(waitFor([&] { return held.load() != nullptr; }));
  }
  // Average passes over the given time: 5 passes in 100 ms give 0.05.
  double passesPerMs(int ms) {
    uint64_t start = passes.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return static_cast<double>(passes.load() - start) / ms;
  }
  // The order matters. Freeing the held packet first lets the receive loop finish without waiting
  // for it, and ending the injection makes that loop return. Only then is the service stopped,
  // which releases the update thread; stopping earlier would end the receive loop too.
  void finish() {
    if (SlgPacket* packet = held.load()) PktFree(packet, 0);
    sgt::endInjection();
    if (receiver.joinable()) receiver.join();
    stop_pell_service();
    if (updater.joinable()) updater.join();
    EXPECT_EQ(sgt::counters().outstanding, 0u);
  }
};

// The update loop rests 2 s between passes while it lives, then 1 ms again.
struct LongUpdateRest {
  LongUpdateRest() { sgt::setUpdateIdleWait(std::chrono::seconds(2)); }
  // Restoring the tick in the destructor covers a test that returns early from a failed assertion,
  // so the long rest does not reach later tests.
  ~LongUpdateRest() { sgt::setUpdateIdleWait(std::chrono::milliseconds(1)); }
};

TEST_F(ChannelTest, UpdateThreadPollsWhileThePacketsMoveAndRestsWhenTheyStall) {
  // A resting tick longer than the waits below, so that a run of passes can only be polling.
  LongUpdateRest rest;
  HoldingService service;
  service.start(false);

  // Just after a delivery the loop polls for what the service finishes.
  EXPECT_TRUE(waitFor([&] { return service.passes.load() >= 20; }, std::chrono::seconds(1)))
      << "polls while packets are held";
  // The service keeps its packet and nothing else arrives: the loop comes to rest.
  uint64_t settled = 0;
  EXPECT_TRUE(waitFor([&] {
    // The loop counts as settled once 100 ms go by without a pass. The last count is kept as the
    // base for the check that follows.
    const uint64_t before = service.passes.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    settled = service.passes.load();
    return settled == before;
  })) << "a stalled service is not polled for ever";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // One pass is allowed because a tick of 2 s may fall into the 300 ms, but two cannot.
  EXPECT_LE(service.passes.load() - settled, 1u) << "resting, it waits for its tick";
  // Resting on its usual tick, it still passes about every millisecond.
  sgt::setUpdateIdleWait(std::chrono::milliseconds(1));
  const uint64_t resting = service.passes.load();
  // The loop may still be in a 2 s rest when the shorter tick is set. The default limit of 10 s
  // leaves room for that rest to run out first.
  EXPECT_TRUE(waitFor([&] { return service.passes.load() >= resting + 5; }))
      << "still woken by its tick";
  service.finish();
}

// A burst consumer: records every call's size and its descriptors, and gives the packets back
// on the receive thread or keeps them for a returner thread.
struct BurstConsumer {
  std::mutex mutex;
  std::vector<uint32_t> bursts;
  std::vector<PacketDescriptor> seen;
  std::deque<PacketDescriptor> held;
  // Has to be set before the loop starts, since the tests write it without taking the mutex.
  bool keep = false;

  // The descriptors arrive as an array of `count` entries, and the size of each call is recorded
  // as well. The lock covers the whole burst, so a returner thread sees either none or all of its
  // held packets.
  static void callback(void* context, PacketDescriptor* descriptors, uint32_t count) {
    auto* self = static_cast<BurstConsumer*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->bursts.push_back(count);
    for (uint32_t i = 0; i < count; ++i) {
      self->seen.push_back(descriptors[i]);
      if (self->keep) {
        self->held.push_back(descriptors[i]);
      } else {
        SendPkt(descriptors[i].filter_hash, 0, descriptors[i].source, descriptors[i].packet, 1);
      }
    }
  }
};

TEST_F(ChannelTest, AFastReplayArrivesInBurstsWithEveryPacketAccountedForInOrder) {
  std::vector<Bytes> frames;
  for (int i = 0; i < 300; ++i)
    frames.push_back(udpFrame({0x0A000001, static_cast<uint16_t>(3000 + i % 7)}, {0x0A000002, 53},
                              static_cast<size_t>(20 + i % 50), static_cast<uint8_t>(i)));
  config_.pool2k = 40;  // fewer buffers than bursts need now and then: the burst goes out early
  replayConfig(frames);
  BurstConsumer consumer;
  consumer.keep = true;
  std::atomic<bool> done{false};
  std::thread returner([&] {
    while (true) {
      PacketDescriptor d;
      {
        std::lock_guard<std::mutex> lock(consumer.mutex);
        if (consumer.held.empty()) {
          // The end is considered only when nothing is held, and `done` is set after the receive
          // call has returned, so no packet is left behind.
          if (done.load()) return;
          // A null packet marks an empty queue, so that the short sleep takes place after the lock
          // is released and the callback is not kept waiting.
          d.packet = nullptr;
        } else {
          d = consumer.held.front();
          consumer.held.pop_front();
        }
      }
      if (d.packet == nullptr) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      SendPkt(d.filter_hash, 0, d.source, d.packet, 1);
    }
  });
  EXPECT_EQ(InitSlipgateUserBurst(1, &BurstConsumer::callback, 32, logCallback, &consumer), 0);
  done.store(true);
  returner.join();

  sgt::Counters c = sgt::counters();
  EXPECT_EQ(c.delivered, frames.size());
  EXPECT_EQ(c.sent, frames.size());
  EXPECT_EQ(c.outstanding, 0u);
  EXPECT_EQ(c.dropped, 0u);
  uint64_t total = 0;
  uint32_t largest = 0;
  for (uint32_t n : consumer.bursts) {
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 32u);
    total += n;
    largest = std::max(largest, n);
  }
  // No burst may be empty or exceed the 32 asked for, and together they must cover the 300 frames.
  EXPECT_EQ(total, frames.size());
  // The first burst meets a full pool and a file that never waits; later ones depend on how
  // fast the returner gives buffers back, which a loaded machine decides.
  ASSERT_FALSE(consumer.bursts.empty());
  EXPECT_EQ(consumer.bursts.front(), 32u) << "a replay that never waits fills its bursts";
  EXPECT_EQ(largest, 32u);
  // Delivered in capture order: one returner, first in first out, sends them in that order.
  ASSERT_EQ(consumer.seen.size(), frames.size());
  EXPECT_EQ(dudi_test::readCapture(config_.outputPath), frames);
  std::string summary = summaryLine();
  EXPECT_NE(summary.find("\"delivered\":300,\"sent\":300"), std::string::npos) << summary;
}

TEST_F(ChannelTest, BurstsNeverWaitForRecordsThatAreNotThereYet) {
  // The test source hands records over one by one as they are injected: each goes out at once,
  // and a revalidation request keeps its place between them.
  BurstConsumer consumer;
  int rc = -100;
  std::thread loop(
      [&] { rc = InitSlipgateUserBurst(1, &BurstConsumer::callback, 64, logCallback, &consumer); });
  const uint64_t filter = sgt::filterHash("default-filter");
  Bytes frame = udpFrame({1, 1}, {2, 2}, 10);
  ASSERT_TRUE(sgt::injectFrame(frame.data(), frame.size()));
  // A burst may hold 64 packets here, but only one record exists. It must be delivered and sent
  // back before the test injects more.
  ASSERT_TRUE(waitFor([] { return sgt::counters().sent == 1; })) << "not held for a fuller burst";
  ASSERT_EQ(SlgRequestRevalidation(filter, 9, 5), 0);
  ASSERT_TRUE(waitFor([] { return sgt::counters().revalidationsDelivered == 1; }));
  ASSERT_TRUE(sgt::injectFrame(frame.data(), frame.size()));
  sgt::endInjection();
  loop.join();
  EXPECT_EQ(rc, 0);
  std::lock_guard<std::mutex> lock(consumer.mutex);
  ASSERT_EQ(consumer.seen.size(), 3u);
  EXPECT_EQ(consumer.seen[1].flags & SLG_FLAG_REVALIDATE, SLG_FLAG_REVALIDATE);
  EXPECT_EQ(consumer.seen[2].map_generation, 5u);
  // Two frames and one request, each available alone, make three calls with one descriptor each.
  for (uint32_t n : consumer.bursts) EXPECT_EQ(n, 1u);
  EXPECT_EQ(sgt::counters().outstanding, 0u);
}

TEST_F(ChannelTest, InitSlipgateUserBurstRefusesAMissingCallback) {
  EXPECT_NE(InitSlipgateUserBurst(1, nullptr, 8, logCallback, nullptr), 0);
}

TEST_F(ChannelTest, AServiceThatWakesTheUpdateThreadIsNotPolled) {
  // A resting tick far longer than any wait below, so that a pass soon after a wake can only
  // come from the wake.
  LongUpdateRest rest;
  HoldingService service;
  service.start(false);
  // Before the service's first wake the loop polls while the packet is out, then rests on its
  // tick: the first wake reaches it there too.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 5; ++i) {
    // The count is read before the wake, so a pass that runs at once is noticed too.
    const uint64_t start = service.passes.load();
    dp_update_thread_wake();
    EXPECT_TRUE(
        waitFor([&] { return service.passes.load() != start; }, std::chrono::milliseconds(500)))
        << "wake " << i << " did not run a pass";
    // The loop rests again; the next wake comes long before its tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // From the first wake on, the service holding a packet does not make the loop poll.
  EXPECT_LE(service.passesPerMs(100), 0.05) << "no polling while the service holds packets";
  service.finish();
}

TEST(SlipgateConfigTest, ReadsTheEnvironment) {
  // One character over the 63 allowed for a filter name. The table keeps a pointer into this
  // string, so the string has to live as long as the table.
  const std::string tooLong(64, 'x');
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    sg::SourceKind source;
    size_t files;
    size_t errors;
  };
  // Bad values are collected as errors and the reading goes on: a pool size of "0" and one of
  // "12x" give two errors in one case. "pcap:" still selects the capture source but names no file,
  // and 16777216 is 2 to the power of 24, one more than fits in 24 bits.
  const Case cases[] = {
      {{}, sg::SourceKind::kNone, 0, 0},
      {{{"SLIPGATE_SOURCE", "pcap:a.pcap,b.pcapng"}}, sg::SourceKind::kPcap, 2, 0},
      {{{"SLIPGATE_SOURCE", "live:eth0"}, {"SLIPGATE_REPLAY", "realtime"}},
       sg::SourceKind::kLive,
       0,
       0},
      {{{"SLIPGATE_SOURCE", "pcap:"}}, sg::SourceKind::kPcap, 0, 1},
      {{{"SLIPGATE_SOURCE", "tap:x"}}, sg::SourceKind::kNone, 0, 1},
      {{{"SLIPGATE_REPLAY", "slow"}}, sg::SourceKind::kNone, 0, 1},
      {{{"SLIPGATE_REPLAY", "stepwise"}}, sg::SourceKind::kNone, 0, 0},
      {{{"SLIPGATE_POOL_2K", "0"}, {"SLIPGATE_POOL_10K", "12x"}}, sg::SourceKind::kNone, 0, 2},
      {{{"SLIPGATE_FILTER", tooLong.c_str()}}, sg::SourceKind::kNone, 0, 1},
      {{{"SLIPGATE_FILTER_VALUE", "16777216"}}, sg::SourceKind::kNone, 0, 1},
  };
  const char* names[] = {"SLIPGATE_SOURCE",   "SLIPGATE_REPLAY", "SLIPGATE_POOL_2K",
                         "SLIPGATE_POOL_10K", "SLIPGATE_FILTER", "SLIPGATE_FILTER_VALUE"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Each case starts without any of these variables, so neither an earlier case nor the
    // surrounding environment leaks in. A variable used by a new case has to be added to `names`.
    for (const char* name : names) unsetenv(name);
    for (auto& [name, value] : cases[i].env) setenv(name, value, 1);
    sg::Config config = sg::configFromEnvironment();
    EXPECT_EQ(config.source, cases[i].source);
    EXPECT_EQ(config.files.size(), cases[i].files);
    EXPECT_EQ(config.errors.size(), cases[i].errors);
  }
  for (const char* name : names) unsetenv(name);
  setenv("SLIPGATE_POOL_2K", "128", 1);
  setenv("SLIPGATE_IDS", "1", 1);
  setenv("SLIPGATE_FILTER", "edge", 1);
  sg::Config config = sg::configFromEnvironment();
  EXPECT_EQ(config.pool2k, 128u);
  EXPECT_TRUE(config.ids);
  EXPECT_EQ(config.filterName, "edge");
  // Not set in this environment, so this checks the default replay mode.
  EXPECT_EQ(config.replay, sg::ReplayMode::kFast);
  // The environment belongs to the process, so the variables are removed again before other tests
  // read it.
  for (const char* name : {"SLIPGATE_POOL_2K", "SLIPGATE_IDS", "SLIPGATE_FILTER"}) unsetenv(name);
}

}  // namespace

TEST(ChannelLatencyTest, EveryFrameIsLoggedOnceWithTheTimeItWasOut) {
  std::string dir = tempDir();
  std::vector<Bytes> frames = conversation();
  std::string input = dir + "/in.pcap";
  dudi_test::writeCapture(input, frames);
  // This test is outside the fixture, so it builds the whole configuration itself and turns on the
  // latency file by naming its path.
  sg::Config config = sgt::testConfig();
  config.source = sg::SourceKind::kPcap;
  config.files = {input};
  config.latencyPath = dir + "/latency.txt";
  sgt::reset(config);

  Consumer consumer;
  size_t count = 0;
  consumer.dispose = [&count](PacketDescriptor* d) {
    size_t i = count++;
    // Holding packet 3 for 20 ms gives it a known minimum latency. Packet 7 is freed instead of
    // sent so that both ways of returning a packet appear in the file.
    if (i == 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (i == 7) {
      PktFree(d->packet, 0);
    } else {
      SendPkt(d->filter_hash, d->kind, d->source, d->packet, 0);
    }
  };
  ASSERT_EQ(InitSlipgateUser(1, &Consumer::callback, logCallback, &consumer), 0);

  std::vector<std::string> lines = readLines(config.latencyPath);
  // One header line and one line for each of the 13 frames.
  ASSERT_EQ(lines.size(), frames.size() + 1);
  unsigned long long span = 0, returned = 0, kept = 0;
  ASSERT_EQ(std::sscanf(lines[0].c_str(), "# span_ns %llu returned %llu kept %llu", &span,
                        &returned, &kept),
            3)
      << lines[0];
  EXPECT_EQ(returned, frames.size());
  EXPECT_EQ(kept, frames.size());
  // The times are in nanoseconds, so the pause of 20 ms is 20000000, and the span of the whole run
  // cannot be shorter than that.
  EXPECT_GE(span, 20000000u);
  std::map<unsigned long long, std::pair<unsigned long long, char>> byRecord;
  for (size_t i = 1; i < lines.size(); ++i) {
    unsigned long long record = 0, latency = 0;
    char how = 0;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "%llu %llu %c", &record, &latency, &how), 3);
    // emplace reports false for a record number that is already present, so a frame logged twice
    // is caught here.
    EXPECT_TRUE(byRecord.emplace(record, std::make_pair(latency, how)).second) << record;
  }
  ASSERT_EQ(byRecord.size(), frames.size());
  // Thirteen different numbers of which the largest is 12 can only be 0 to 12, so no frame is
  // missing.
  EXPECT_EQ(byRecord.rbegin()->first, frames.size() - 1);
  EXPECT_GE(byRecord[3].first, 20000000u);
  // The pause belongs to packet 3 alone: the time of the next one starts when it is handed out
  // itself, not while it waits behind packet 3.
  EXPECT_LT(byRecord[4].first, 20000000u);
  for (const auto& [record, entry] : byRecord) EXPECT_EQ(entry.second, record == 7 ? 'f' : 's');
}
