// Netfilter queues (SLIPGATE_SOURCE=nfqueue:N or nfqueue:N-M) through libnetfilter_queue: the
// packets the firewall diverts, in path. Every queued packet is delivered as an in-path packet
// and gets exactly one verdict: SendPkt accepts it (with the connection's decision mark once the
// firewall set one), PktFree drops it, and a packet the channel cannot hand to the service (no
// buffer free, the channel stopping) is accepted at once. A queue source never ends by itself.
//
// Threads: one reader per queue delivers its packets and sends the verdicts that collected
// meanwhile; any thread returning a packet adds its verdict, and sends the batch itself once
// it is large. The receive loop's thread delivers revalidation requests and writes the queue
// summaries.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "slipgate/source.h"
#include "slipgate/verdict_plan.h"

struct mnl_socket;
struct nlmsghdr;

namespace slipgate {

struct NfqueueSettings {
  uint16_t firstQueue = 0;
  uint16_t lastQueue = 0;
  uint32_t maxLength = 4096;          // packets the kernel holds per queue
  uint32_t socketBuffer = 16u << 20;  // receive buffer per queue socket, bytes
};

class NfqueueSource : public Source {
 public:
  explicit NfqueueSource(NfqueueSettings settings);
  ~NfqueueSource() override;

  RunEnd run(SourceSink& sink) override;
  void wake() override;
  bool waitsForBuffers() const override { return false; }
  void returned(const PacketSlot& slot, Return how) override;
  VerdictCarriage setConnectionVerdict(uint64_t connectionId, uint32_t mark,
                                       const uint8_t labels[16], const uint8_t mask[16]) override;

  testing::QueueCounters queueCounters() const override;

 private:
  using Outstanding = PendingVerdict;
  struct Queue;
  struct ConnectionVerdict {
    uint32_t mark = 0;
    uint8_t labels[16] = {};
    uint8_t mask[16] = {};
    int64_t usedUs = 0;
  };

  bool open(Queue& q, SourceSink& sink);
  void close(Queue& q);
  // Sends one configuration message and waits for its acknowledgement; packets that arrive
  // meanwhile are delivered. The kernel's errno, or 0.
  int configure(Queue& q, nlmsghdr* nlh);
  void readLoop(Queue& q);
  // Reads what the socket holds without waiting; false on a fatal socket error.
  bool readAvailable(Queue& q, int wait);
  static int onMessage(const nlmsghdr* nlh, void* data);
  void onPacket(Queue& q, const nlmsghdr* nlh);
  void addVerdict(Queue& q, Outstanding verdict, uint64_t seq);
  // Sends every verdict ready to go (planVerdicts) in as few send calls as the buffer allows.
  void flush(Queue& q);
  // Accepts every packet still with the service (the channel stops).
  void failOpenOutstanding(Queue& q);
  void readKernelCounters();
  void sweepVerdicts(int64_t nowUs);
  void note(const char* cause, const char* text);

  const NfqueueSettings settings_;
  SourceSink* sink_ = nullptr;  // set by run(), for the reader threads
  std::vector<std::unique_ptr<Queue>> queues_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ctSeen_{false};  // some queued packet carried conntrack data

  std::mutex wakeMu_;  // with wakeCv_: the receive loop's waits
  std::condition_variable wakeCv_;

  mutable std::mutex verdictMu_;  // guards connectionVerdicts_
  std::unordered_map<uint64_t, ConnectionVerdict> connectionVerdicts_;

  std::mutex noteMu_;  // guards noted_
  std::map<std::string, bool> noted_;
};

}  // namespace slipgate
