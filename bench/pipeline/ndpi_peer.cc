// The peer of the pipeline benchmark: the same job as the service's DPI path, done with nDPI.
// Frames come through the same packet channel. An inspector (one detection module and its
// flows) inspects a flow until its application is known and nDPI has nothing more to dissect (or
// the packet budget runs out), then offloads it: later packets cost a lookup only. Three ways to
// feed the inspectors:
//   pipeline_ndpi_peer inline        one inspector run to completion in the delivery callback
//   pipeline_ndpi_peer spsc N        N flow-affine workers, each fed bursts through a lock-free
//                                    lane (connection id modulo N), sleeping on a futex when idle
//   pipeline_ndpi_peer [locked] N    N workers behind a mutex, a ring and a condition variable
//                                    per worker, one packet at a time (the first peer's design)
//
// Prints one line per traffic class (by the corpus's server address 198.18.<class>.x):
//   class <n> flows <flows> identified <flows with a protocol> as <expected> <flows> <name>
#include <ndpi/ndpi_api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/lane_queue.h"
#include "slipgate/slipgate.h"

namespace {

// The same budget as the service's DPI library: a flow still unknown after 32 packets is given up.
constexpr uint32_t kPacketBudget = 32;
// More than the channel's buffers, so a push never finds the ring full.
constexpr size_t kRingCapacity = 1 << 14;
constexpr int kClassSlots = 256;

struct PeerFlow {
  ndpi_flow_struct* ndpi = nullptr;
  uint32_t packets = 0;
  bool done = false;
  bool identified = false;
  uint8_t trafficClass = 0;
  uint16_t protocol = 0;
};

struct ClassTally {
  uint64_t flows = 0;
  uint64_t identified = 0;
  std::map<std::string, uint64_t> byName;
};

class Inspector {
 public:
  Inspector() {
    ndpi_ = ndpi_init_detection_module(ndpi_no_prefs);
    if (!ndpi_) {
      std::fprintf(stderr, "peer: nDPI detection module cannot be made\n");
      std::exit(1);
    }
    NDPI_PROTOCOL_BITMASK all;
    NDPI_BITMASK_SET_ALL(all);
    ndpi_set_protocol_detection_bitmask2(ndpi_, &all);
    ndpi_finalize_initialization(ndpi_);
    flows_.reserve(1 << 16);
  }
  ~Inspector() {
    for (auto& [id, flow] : flows_)
      if (flow.ndpi) ndpi_flow_free(flow.ndpi);
    ndpi_exit_detection_module(ndpi_);
  }
  Inspector(const Inspector&) = delete;
  Inspector& operator=(const Inspector&) = delete;

  // Inspects while the flow needs it, then gives the packet back.
  void handle(const PacketDescriptor& d, uint64_t nowMs) {
    if (!(d.flags & SLG_FLAG_REVALIDATE)) inspect(d, nowMs);
    SendPkt(d.filter_hash, d.kind, d.source, d.packet, 0);
  }

  // Flows left undecided at the end are given up, as nDPI's own tools do.
  void finish() {
    for (auto& [id, flow] : flows_) {
      if (flow.done) continue;
      uint8_t guessed = 0;
      note(flow, ndpi_detection_giveup(ndpi_, flow.ndpi, 0, &guessed));
    }
  }

  void tally(ClassTally* classes) {
    for (auto& [id, flow] : flows_) {
      ClassTally& t = classes[flow.trafficClass];
      t.flows++;
      if (!flow.identified) continue;
      t.identified++;
      t.byName[ndpi_get_proto_name(ndpi_, flow.protocol)]++;
    }
  }

 private:
  void inspect(const PacketDescriptor& d, uint64_t nowMs) {
    auto [it, fresh] = flows_.try_emplace(d.connection_id);
    PeerFlow& flow = it->second;
    if (flow.done) return;
    uint32_t length = GetPktLen(d.packet);
    const uint8_t* frame = GetPktBuf(d.packet, buffer_, sizeof buffer_, length);
    if (!frame) return;
    size_t l2 = 14;
    uint16_t type = length >= 14 ? uint16_t(frame[12] << 8 | frame[13]) : 0;
    while ((type == 0x8100 || type == 0x88A8) && length >= l2 + 4) {
      type = uint16_t(frame[l2 + 2] << 8 | frame[l2 + 3]);
      l2 += 4;
    }
    if ((type != 0x0800 && type != 0x86DD) || length <= l2) {
      if (fresh) flow.done = true;
      return;
    }
    if (fresh) {
      flow.ndpi = static_cast<ndpi_flow_struct*>(ndpi_flow_malloc(SIZEOF_FLOW_STRUCT));
      std::memset(flow.ndpi, 0, SIZEOF_FLOW_STRUCT);
      if (type == 0x0800 && length >= l2 + 20) {
        const uint8_t* ip = frame + l2;
        if (ip[12] == 198 && ip[13] == 18) flow.trafficClass = ip[14];
        if (ip[16] == 198 && ip[17] == 18) flow.trafficClass = ip[18];
      }
    }
    ndpi_protocol p = ndpi_detection_process_packet(
        ndpi_, flow.ndpi, frame + l2, uint16_t(std::min<uint32_t>(length - uint32_t(l2), 65535)),
        nowMs);
    note(flow, p);
    bool known = flow.identified;
    if ((known && !ndpi_extra_dissection_possible(ndpi_, flow.ndpi)) ||
        ++flow.packets >= kPacketBudget) {
      if (!known) {
        uint8_t guessed = 0;
        note(flow, ndpi_detection_giveup(ndpi_, flow.ndpi, 0, &guessed));
      }
      flow.done = true;
      ndpi_flow_free(flow.ndpi);
      flow.ndpi = nullptr;
    }
  }

  static void note(PeerFlow& flow, ndpi_protocol p) {
    uint16_t id = p.app_protocol != NDPI_PROTOCOL_UNKNOWN ? p.app_protocol : p.master_protocol;
    if (id == NDPI_PROTOCOL_UNKNOWN) return;
    // The master (TLS, HTTP, DNS) is the protocol both classifiers name.
    flow.protocol = p.master_protocol != NDPI_PROTOCOL_UNKNOWN ? p.master_protocol : id;
    flow.identified = true;
  }

  ndpi_detection_module_struct* ndpi_ = nullptr;
  std::unordered_map<uint64_t, PeerFlow> flows_;  // its thread only
  uint8_t buffer_[65536 + 256];
};

uint64_t nowMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// A worker thread with an inspector of its own.
class Worker {
 public:
  Inspector& inspector() { return inspector_; }

 protected:
  // After the thread was told to end: joins it, then settles the flows left undecided.
  void joinAndFinish() {
    thread_.join();
    inspector_.finish();
  }
  Inspector inspector_;
  std::thread thread_;
};

// A worker behind a mutex and a condition variable, fed one packet at a time.
class LockedWorker : public Worker {
 public:
  LockedWorker() : ring_(kRingCapacity), batch_(kRingCapacity) {}
  void start() { thread_ = std::thread(&LockedWorker::loop, this); }

  // Receive thread only.
  void push(const PacketDescriptor& d) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ring_[tail_++ % kRingCapacity] = d;
      wake = waiting_;
    }
    if (wake) cv_.notify_one();
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_one();
    joinAndFinish();
  }

 private:
  void loop() {
    while (true) {
      size_t n = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        while (head_ == tail_ && !stopping_) {
          waiting_ = true;
          cv_.wait(lock);
          waiting_ = false;
        }
        if (head_ == tail_) return;
        for (; head_ != tail_; ++head_) batch_[n++] = ring_[head_ % kRingCapacity];
      }
      const uint64_t now = nowMs();
      for (size_t i = 0; i < n; ++i) inspector_.handle(batch_[i], now);
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<PacketDescriptor> ring_;
  std::vector<PacketDescriptor> batch_;
  uint64_t head_ = 0, tail_ = 0;
  bool waiting_ = false;
  bool stopping_ = false;
};

// A flow-affine worker fed through a lane of its own: the receive thread stages a burst's
// packets and publishes each lane once; the worker spins briefly, then sleeps on a futex.
class LaneWorker : public Worker {
 public:
  void start() { thread_ = std::thread(&LaneWorker::loop, this); }
  // Receive thread only.
  void stage(const PacketDescriptor& d) {
    lane_.stage(0, d);
    staged_ = true;
  }
  void publish() {
    if (!staged_) return;
    lane_.publish(0);
    staged_ = false;
  }
  void stop() {
    PacketDescriptor end{};
    lane_.push(end);  // no packet: the end
    joinAndFinish();
  }

 private:
  void loop() {
    while (true) {
      PacketDescriptor d = lane_.pop();
      if (d.packet == nullptr) return;
      inspector_.handle(d, nowMs());
    }
  }

  distdpi::LaneQueue<PacketDescriptor> lane_{1};
  bool staged_ = false;
};

std::unique_ptr<Inspector> inlineInspector;
std::vector<std::unique_ptr<LockedWorker>> lockedWorkers;
std::vector<std::unique_ptr<LaneWorker>> laneWorkers;

void onInlineBurst(void*, PacketDescriptor* d, uint32_t count) {
  const uint64_t now = nowMs();
  for (uint32_t i = 0; i < count; ++i) inlineInspector->handle(d[i], now);
}

void onLaneBurst(void*, PacketDescriptor* d, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    laneWorkers[d[i].connection_id % laneWorkers.size()]->stage(d[i]);
  for (auto& w : laneWorkers) w->publish();
}

void onPacket(void*, PacketDescriptor* d) {
  lockedWorkers[d->connection_id % lockedWorkers.size()]->push(*d);
}

void onLog(int type, const char* text) {
  if (type == 2) std::fprintf(stderr, "slipgate: %s\n", text);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "locked";
  int first = 2;
  if (mode != "inline" && mode != "spsc" && mode != "locked") {
    mode = "locked";
    first = 1;
  }
  int count = argc > first ? std::atoi(argv[first]) : 6;
  if (mode == "inline") count = 1;
  if (count < 1 || count > 256) {
    std::fprintf(stderr, "usage: pipeline_ndpi_peer [inline | spsc N | [locked] N]\n");
    return 2;
  }
  int rc = 1;
  std::vector<Inspector*> inspectors;
  if (mode == "inline") {
    inlineInspector = std::make_unique<Inspector>();
    rc = InitSlipgateUserBurst(0, onInlineBurst, 32, onLog, nullptr);
    inlineInspector->finish();
    inspectors.push_back(inlineInspector.get());
  } else if (mode == "spsc") {
    for (int i = 0; i < count; ++i) laneWorkers.push_back(std::make_unique<LaneWorker>());
    for (auto& w : laneWorkers) w->start();
    rc = InitSlipgateUserBurst(0, onLaneBurst, 32, onLog, nullptr);
    for (auto& w : laneWorkers) w->stop(), inspectors.push_back(&w->inspector());
  } else {
    for (int i = 0; i < count; ++i) lockedWorkers.push_back(std::make_unique<LockedWorker>());
    for (auto& w : lockedWorkers) w->start();
    rc = InitSlipgateUser(0, onPacket, onLog, nullptr);
    for (auto& w : lockedWorkers) w->stop(), inspectors.push_back(&w->inspector());
  }
  ClassTally classes[kClassSlots];
  for (Inspector* inspector : inspectors) inspector->tally(classes);
  for (int c = 0; c < kClassSlots; ++c) {
    const ClassTally& t = classes[c];
    if (!t.flows) continue;
    std::printf("class %d flows %llu identified %llu", c, (unsigned long long)t.flows,
                (unsigned long long)t.identified);
    for (const auto& [name, n] : t.byName)
      std::printf(" %s=%llu", name.c_str(), (unsigned long long)n);
    std::printf("\n");
  }
  std::printf("ndpi_flow_struct %u\n", ndpi_detection_get_sizeof_ndpi_flow_struct());
  return rc == 0 ? 0 : 1;
}
