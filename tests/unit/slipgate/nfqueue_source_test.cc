// The netfilter queue source against the kernel, inside a network namespace of the test's own
// (unshare at the first test): UDP datagrams sent over loopback are queued by an NFQUEUE rule,
// delivered through the channel to a callback that plays the service, and reach their receiver
// only when accepted. Every queued packet must get exactly one verdict, whatever the service
// does with it, and the source must never leave a packet waiting because it cannot take it.
// Skipped without root or where network namespaces, nf_tables or nfnetlink_queue are missing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "slipgate/slipgate.h"
#include "slipgate/slipgate_testing.h"

namespace {

namespace sg = slipgate;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = 9901;
constexpr uint16_t kReplyPort = 9902;

int sh(const std::string& command) {
  int status = std::system(("{ " + command + "; } >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// The service's side: keeps every delivered packet until the test returns it.
struct Service {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<PacketDescriptor> held;
  std::atomic<int> callbackDelayMs{0};
  std::vector<uint32_t> burstSizes;

  static void onPacket(void* context, PacketDescriptor* d) {
    auto* s = static_cast<Service*>(context);
    if (int delay = s->callbackDelayMs.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::lock_guard<std::mutex> lock(s->mu);
    s->held.push_back(*d);
    s->cv.notify_all();
  }
  static void onBurst(void* context, PacketDescriptor* d, uint32_t count) {
    auto* s = static_cast<Service*>(context);
    {
      std::lock_guard<std::mutex> lock(s->mu);
      s->burstSizes.push_back(count);
    }
    for (uint32_t i = 0; i < count; ++i) onPacket(context, &d[i]);
  }
  static void onLog(int, const char*) {}

  bool take(size_t n, std::vector<PacketDescriptor>* out) {
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return held.size() >= n; }))
      return false;
    for (size_t i = 0; i < n; ++i) {
      out->push_back(held.front());
      held.pop_front();
    }
    return true;
  }
  size_t heldCount() {
    std::lock_guard<std::mutex> lock(mu);
    return held.size();
  }
};

class UdpSocket {
 public:
  explicit UdpSocket(uint16_t port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    int size = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    // A queued datagram still counts against its sender until its verdict: a test holding
    // packets must never find its own send blocked.
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~UdpSocket() { close(fd_); }
  bool bound() const { return bound_; }
  void send(uint16_t port, const std::string& payload) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Payloads that arrive within `wait`.
  std::set<std::string> receive(std::chrono::milliseconds wait) {
    std::set<std::string> got;
    const auto deadline = Clock::now() + wait;
    char buf[65536];
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n >= 0) got.insert(std::string(buf, static_cast<size_t>(n)));
    }
    return got;
  }

 private:
  int fd_;
  bool bound_ = false;
};

class NfqueueSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int state = 0;
    if (state == 0) {
      state = 2;
      if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && sh("ip link set lo up") == 0 &&
          sh("command -v nft") == 0 && sh("command -v iptables") == 0)
        state = 1;
    }
    usable_ = state == 1;
  }

  void SetUp() override {
    if (!usable_) GTEST_SKIP() << "needs root, a network namespace of its own and nft";
    config_ = sg::testing::testConfig();
    config_.source = sg::SourceKind::kNfqueue;
    config_.abortOnMisuse = true;
  }

  void TearDown() override {
    if (loop_.joinable()) {
      stop_pell_service();
      loop_.join();
    }
    sh("nft delete table inet qd_nfq_test");
  }

  // Queues the datagrams to kPort and kReplyPort (both directions of one flow) on queues
  // first..last, then starts the receive loop (with bursts of up to maxBurst when given); true
  // once the source is open.
  bool start(uint16_t first = 0, uint16_t last = 0, uint32_t maxBurst = 0) {
    sh("nft delete table inet qd_nfq_test");
    // iptables-nft writes the xt NFQUEUE target where the kernel has no nft queue statement.
    std::string queue =
        last == first ? "--queue-num " + std::to_string(first)
                      : "--queue-balance " + std::to_string(first) + ":" + std::to_string(last);
    if (sh("iptables -w -F OUTPUT") != 0 ||
        sh("iptables -w -A OUTPUT -o lo -p udp -m multiport --dports " + std::to_string(kPort) +
           "," + std::to_string(kReplyPort) + " -j NFQUEUE " + queue) != 0)
      return false;
    // Counts what arrives with the mark the firewall gave the connection.
    if (sh("nft 'add table inet qd_nfq_test; add chain inet qd_nfq_test in { type filter hook "
           "input priority 0; }; add rule inet qd_nfq_test in meta mark 0x80010043 counter'") != 0)
      return false;
    config_.firstQueue = first;
    config_.lastQueue = last;
    sg::testing::reset(config_);
    loop_ = std::thread([this, maxBurst] {
      result_ = maxBurst == 0 ? InitSlipgateUser(1, &Service::onPacket, &Service::onLog, &service_)
                              : InitSlipgateUserBurst(1, &Service::onBurst, maxBurst,
                                                      &Service::onLog, &service_);
    });
    return eventually([] {
      SlgUserStats stats{};
      return GetSlipgateUserStats(&stats) == 0 && (stats.counters[0] & 1) != 0;
    });
  }

  void stopLoop() {
    stop_pell_service();
    loop_.join();
  }

  uint64_t markedCount() {
    FILE* p = popen("nft list chain inet qd_nfq_test in", "r");
    std::string text;
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) text += buf;
    if (p) pclose(p);
    size_t at = text.find("packets ");
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + 8));
  }

  static bool usable_;
  sg::Config config_;
  Service service_;
  std::thread loop_;
  int result_ = -1;
};

bool NfqueueSourceTest::usable_ = false;

TEST_F(NfqueueSourceTest, SentPacketsPassFreedOnesDoNot) {
  UdpSocket receiver(kPort);
  UdpSocket sender(kReplyPort);
  ASSERT_TRUE(receiver.bound() && sender.bound());
  ASSERT_TRUE(start()) << "the queue source did not open";
  for (int i = 0; i < 6; ++i) sender.send(kPort, "p" + std::to_string(i));
  std::vector<PacketDescriptor> got;
  ASSERT_TRUE(service_.take(6, &got));
  std::set<uint64_t> connections;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].kind, SLG_KIND_INPATH);
    EXPECT_EQ(got[i].source, SLG_SOURCE_DATAPATH);
    connections.insert(got[i].connection_id);
    if (i % 2 == 0) {
      EXPECT_EQ(SendPkt(got[i].filter_hash, got[i].kind, got[i].source, got[i].packet, 1), 0);
    } else {
      PktFree(got[i].packet, 1);
    }
  }
  EXPECT_EQ(connections.size(), 1u) << "one flow, one connection id";
  EXPECT_EQ(receiver.receive(std::chrono::milliseconds(500)),
            (std::set<std::string>{"p0", "p2", "p4"}));
  // The reply direction is the same connection.
  receiver.send(kReplyPort, "reply");
  std::vector<PacketDescriptor> reply;
  ASSERT_TRUE(service_.take(1, &reply));
  EXPECT_EQ(reply[0].connection_id, got[0].connection_id);
  SendPkt(reply[0].filter_hash, reply[0].kind, reply[0].source, reply[0].packet, 1);
  EXPECT_EQ(sender.receive(std::chrono::milliseconds(300)), (std::set<std::string>{"reply"}));

  SlgConnectionTuple tuple{};
  ASSERT_EQ(SlgGetConnectionTuple(got[0].filter_hash, got[0].connection_id, &tuple), 0);
  EXPECT_EQ(tuple.family, 4);
  EXPECT_EQ(tuple.protocol, IPPROTO_UDP);
  EXPECT_EQ(std::set<uint16_t>({tuple.src_port, tuple.dst_port}),
            std::set<uint16_t>({kPort, kReplyPort}));
  EXPECT_NE(SlgGetConnectionTuple(got[0].filter_hash, got[0].connection_id + 100, &tuple), 0);

  ASSERT_TRUE(eventually([] { return sg::testing::queueCounters().pending == 0; }));
  sg::testing::QueueCounters q = sg::testing::queueCounters();
  EXPECT_EQ(q.received, 7u);
  EXPECT_EQ(q.accepted, 4u);
  EXPECT_EQ(q.dropped, 3u);
  EXPECT_EQ(q.failedOpen, 0u);
  EXPECT_EQ(q.netlinkErrors, 0u);
  stopLoop();
  EXPECT_EQ(result_, 1) << "a stopped queue source is a failure to the service, not an end";
  q = sg::testing::queueCounters();
  EXPECT_EQ(q.kernelIdSequence, q.received) << "every id the kernel gave out was read";
}

TEST_F(NfqueueSourceTest, TheConnectionsMarkRidesOnItsLaterVerdicts) {
  UdpSocket receiver(kPort);
  UdpSocket sender(kReplyPort);
  ASSERT_TRUE(start());
  sender.send(kPort, "before");
  std::vector<PacketDescriptor> got;
  ASSERT_TRUE(service_.take(1, &got));
  const uint32_t mark = 0x80010043;
  int carried =
      SlgSetConnectionVerdict(got[0].filter_hash, got[0].connection_id, mark, nullptr, nullptr);
  EXPECT_TRUE(carried & SLG_VERDICT_CARRIES_MARK);
  EXPECT_EQ(SlgSetConnectionVerdict(12345, got[0].connection_id, mark, nullptr, nullptr), -1);
  // The packet held while the verdict was set leaves with the mark too.
  SendPkt(got[0].filter_hash, got[0].kind, got[0].source, got[0].packet, 1);
  sender.send(kPort, "after");
  ASSERT_TRUE(service_.take(1, &got));
  SendPkt(got[1].filter_hash, got[1].kind, got[1].source, got[1].packet, 1);
  EXPECT_EQ(receiver.receive(std::chrono::milliseconds(300)),
            (std::set<std::string>{"before", "after"}));
  EXPECT_EQ(markedCount(), 2u);
  EXPECT_EQ(sg::testing::queueCounters().acceptedMarked, 2u);
}

TEST_F(NfqueueSourceTest, ReturnsInAnyOrderGetOneVerdictEach) {
  UdpSocket receiver(kPort);
  UdpSocket sender(kReplyPort);
  ASSERT_TRUE(start());
  constexpr int kCount = 200;
  for (int i = 0; i < kCount; ++i) sender.send(kPort, "b" + std::to_string(i));
  std::vector<PacketDescriptor> got;
  ASSERT_TRUE(service_.take(kCount, &got));
  // The second half in order (batch verdicts where they lead), then the first half backwards
  // (the oldest packet last, so that nothing leads until it is back).
  for (int i = kCount / 2; i < kCount; ++i)
    SendPkt(got[i].filter_hash, got[i].kind, got[i].source, got[i].packet, 1);
  for (int i = kCount / 2 - 1; i >= 0; --i)
    SendPkt(got[i].filter_hash, got[i].kind, got[i].source, got[i].packet, 1);
  EXPECT_EQ(receiver.receive(std::chrono::milliseconds(500)).size(), static_cast<size_t>(kCount));
  ASSERT_TRUE(eventually([] { return sg::testing::queueCounters().pending == 0; }));
  // A batch verdict reaching a packet still held would answer it early, and its own verdict
  // would then be refused.
  EXPECT_EQ(sg::testing::queueCounters().netlinkErrors, 0u);
  EXPECT_EQ(sg::testing::queueCounters().accepted, static_cast<uint64_t>(kCount));
}

TEST_F(NfqueueSourceTest, APacketTheServiceCannotTakeIsAcceptedAtOnce) {
  config_.pool2k = 4;
  config_.pool10k = 1;
  config_.pool64k = 1;
  UdpSocket receiver(kPort);
  UdpSocket sender(kReplyPort);
  ASSERT_TRUE(start());
  for (int i = 0; i < 10; ++i) sender.send(kPort, "x" + std::to_string(i));
  // Six buffers are held by the service; the others pass without it.
  ASSERT_TRUE(eventually([] { return sg::testing::queueCounters().received == 10; }));
  std::set<std::string> passed = receiver.receive(std::chrono::milliseconds(300));
  EXPECT_EQ(passed.size(), 4u);
  EXPECT_EQ(service_.heldCount(), 6u);
  sg::testing::QueueCounters q = sg::testing::queueCounters();
  EXPECT_EQ(q.failedOpen, 4u);
  EXPECT_EQ(q.pending, 6u);
  EXPECT_EQ(sg::testing::counters().dropped, 4u);
}

TEST_F(NfqueueSourceTest, TheStopAcceptsWhatTheServiceStillHolds) {
  UdpSocket receiver(kPort);
  UdpSocket sender(kReplyPort);
  ASSERT_TRUE(start());
  for (int i = 0; i < 5; ++i) sender.send(kPort, "s" + std::to_string(i));
  std::vector<PacketDescriptor> got;
  ASSERT_TRUE(service_.take(5, &got));
  stopLoop();
  EXPECT_EQ(receiver.receive(std::chrono::milliseconds(300)).size(), 5u)
      << "nothing stays blocked because the service stopped";
  // The service's late returns change nothing and send nothing twice.
  for (const PacketDescriptor& d : got) PktFree(d.packet, 0);
  sg::testing::QueueCounters q = sg::testing::queueCounters();
  EXPECT_EQ(q.failedOpen, 5u);
  EXPECT_EQ(q.late, 5u);
  EXPECT_EQ(q.dropped, 0u);
  EXPECT_EQ(q.netlinkErrors, 0u);
}

TEST_F(NfqueueSourceTest, AFullQueuePassesWhatItCannotHold) {
  config_.queueLength = 16;
  UdpSocket receiver(kPort);
  UdpSocket sender(kReplyPort);
  ASSERT_TRUE(start());
  for (int i = 0; i < 40; ++i) sender.send(kPort, "f" + std::to_string(i));
  // 16 wait for the service; the kernel passes the rest without queueing them (fail-open).
  std::set<std::string> passed = receiver.receive(std::chrono::milliseconds(500));
  EXPECT_EQ(passed.size(), 24u);
  EXPECT_EQ(service_.heldCount(), 16u);
  EXPECT_EQ(sg::testing::queueCounters().queueFull, 1u);
  std::vector<PacketDescriptor> got;
  ASSERT_TRUE(service_.take(16, &got));
  for (const PacketDescriptor& d : got) SendPkt(d.filter_hash, d.kind, d.source, d.packet, 1);
  EXPECT_EQ(receiver.receive(std::chrono::milliseconds(300)).size(), 16u);
}

TEST_F(NfqueueSourceTest, AReaderFallingBehindOverrunsItsSocketAndNothingStaysBlocked) {
  config_.queueSocketBuffer = 1 << 16;
  config_.pool64k = 256;
  UdpSocket receiver(kPort);
  UdpSocket sender(kReplyPort);
  service_.callbackDelayMs = 20;
  ASSERT_TRUE(start());
  const std::string big(30000, 'z');
  constexpr int kCount = 64;
  for (int i = 0; i < kCount; ++i) sender.send(kPort, big + std::to_string(i));
  ASSERT_TRUE(eventually(
      [] {
        sg::testing::QueueCounters q = sg::testing::queueCounters();
        return q.enobufs > 0 && q.received + q.kernelUserDropped >= 1;
      },
      std::chrono::seconds(15)))
      << "the socket never overran";
  service_.callbackDelayMs = 0;
  // Whatever the service holds goes back; every datagram arrives, queued or not.
  std::set<std::string> arrived;
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (arrived.size() < kCount && Clock::now() < deadline) {
    std::vector<PacketDescriptor> got;
    size_t n = service_.heldCount();
    if (n > 0 && service_.take(n, &got)) {
      for (const PacketDescriptor& d : got) SendPkt(d.filter_hash, d.kind, d.source, d.packet, 1);
    }
    for (const std::string& s : receiver.receive(std::chrono::milliseconds(50))) arrived.insert(s);
  }
  EXPECT_EQ(arrived.size(), static_cast<size_t>(kCount));
  EXPECT_GT(sg::testing::queueCounters().enobufs, 0u);
}

TEST_F(NfqueueSourceTest, ThePacketsOfOneReadComeAsOneBurstAndNoneIsHeldBack) {
  UdpSocket receiver(kPort);
  UdpSocket sender(kReplyPort);
  // The first delivery is slow, so that the next packets wait in the queue together.
  service_.callbackDelayMs = 200;
  ASSERT_TRUE(start(0, 0, 8));
  constexpr int kCount = 100;
  sender.send(kPort, "w");
  ASSERT_TRUE(eventually([] { return sg::testing::queueCounters().received == 1; }));
  for (int i = 0; i < kCount; ++i) sender.send(kPort, "m" + std::to_string(i));
  std::vector<PacketDescriptor> got;
  ASSERT_TRUE(service_.take(1, &got));
  service_.callbackDelayMs = 0;
  // All of them, the last burst too, without a further packet to push it out.
  ASSERT_TRUE(service_.take(kCount, &got));
  for (const PacketDescriptor& d : got) SendPkt(d.filter_hash, d.kind, d.source, d.packet, 1);
  EXPECT_EQ(receiver.receive(std::chrono::milliseconds(500)).size(), size_t{kCount} + 1);
  std::vector<uint32_t> sizes;
  {
    std::lock_guard<std::mutex> lock(service_.mu);
    sizes = service_.burstSizes;
  }
  uint32_t total = 0;
  uint32_t largest = 0;
  for (uint32_t n : sizes) {
    total += n;
    largest = std::max(largest, n);
  }
  EXPECT_EQ(total, uint32_t{kCount} + 1);
  EXPECT_GT(largest, 1u) << "packets read together were handed over one by one";
  EXPECT_LE(largest, 8u);
  ASSERT_TRUE(eventually([] { return sg::testing::queueCounters().pending == 0; }));
  EXPECT_EQ(sg::testing::queueCounters().accepted, uint64_t{kCount} + 1);
}

TEST_F(NfqueueSourceTest, SeveralQueuesEachWithItsReader) {
  UdpSocket receiver(kPort);
  std::vector<std::unique_ptr<UdpSocket>> senders;
  ASSERT_TRUE(start(3, 4));
  // Flows from many ports spread over both queues by the kernel's hash of addresses; on
  // loopback every flow has the same addresses, so they share one queue, which still works.
  for (int i = 0; i < 20; ++i) {
    senders.push_back(std::make_unique<UdpSocket>(static_cast<uint16_t>(kReplyPort + 10 + i)));
    senders.back()->send(kPort, "q" + std::to_string(i));
  }
  std::vector<PacketDescriptor> got;
  ASSERT_TRUE(service_.take(20, &got));
  std::set<uint64_t> connections;
  for (const PacketDescriptor& d : got) {
    connections.insert(d.connection_id);
    SendPkt(d.filter_hash, d.kind, d.source, d.packet, 1);
  }
  EXPECT_EQ(connections.size(), 20u);
  EXPECT_EQ(receiver.receive(std::chrono::milliseconds(500)).size(), 20u);
  EXPECT_EQ(sg::testing::queueCounters().received, 20u);
}

}  // namespace
