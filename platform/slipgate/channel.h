// The packet channel behind the C API of slipgate.h: one process-wide Channel.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "slipgate/buffer_pool.h"
#include "slipgate/config.h"
#include "slipgate/connection_table.h"
#include "slipgate/journal.h"
#include "slipgate/latency_log.h"
#include "slipgate/slipgate.h"
#include "slipgate/slipgate_testing.h"

struct pcap;
struct pcap_dumper;

namespace slipgate {

// A counter written from many threads: each thread adds to its own cache line.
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

// 64-bit FNV-1a of the name's bytes.
uint64_t hashFilterName(const std::string& name);

struct Filter {
  char name[kMaxFilterNameLength + 1] = {};
  uint64_t hash = 0;
  uint32_t value = 0;
  bool ids = false;
  std::atomic<uint32_t> mapGeneration{0};
  ShardedCounter sent;
  std::atomic<uint64_t> idsIn{0};
  ShardedCounter idsOut;
  std::atomic<uint64_t> oversubBypass{0};
  std::atomic<uint64_t> oversubDrop{0};
};

class Channel {
 public:
  explicit Channel(Config config);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  int initUser(int mode, SlgPacketCallback packetCallback, SlgLogCallback logCallback,
               void* context);
  void stop();
  void registerIdsDrop(SlgIdsDropCallback callback) { idsDrop_.store(callback); }
  void registerIdsBypass(SlgIdsBypassCallback callback) { idsBypass_.store(callback); }

  int sendPkt(uint64_t filterHash, SlgPacket* packet);
  uint8_t* getPktBuf(SlgPacket* packet, uint8_t* buffer, uint64_t bufferSize, uint32_t length);
  uint32_t getPktLen(SlgPacket* packet);
  uint32_t getSegCount(SlgPacket* packet);
  void pktFree(SlgPacket* packet, uint32_t reason);

  uint64_t freedCount() const;
  uint64_t freedErrorCount() const;
  uint64_t freedCopyCount() const { return freed_[3].load(); }
  uint64_t outCount() const { return out_.load(); }

  void updateLoop(SlgDpUpdateCallback callback, void* context);
  bool filterInfo(uint64_t filterHash, void* identity, uint32_t maxNameLength, uint32_t* value);
  int userStats(SlgUserStats* stats);
  int idsFilterStats(const char* filterName, SlgIdsFilterStats* stats);
  int dumpIdsFilterStats(const char* path);
  int requestRevalidation(uint64_t filterHash, uint64_t requestId, uint32_t mapGeneration);

  // Test API (slipgate_testing.h).
  uint64_t addFilter(const std::string& name, bool ids, uint32_t value);
  bool inject(const uint8_t* data, size_t length, const testing::InjectOptions& options);
  void endInjection();
  bool makePacket(const uint8_t* data, size_t length, PacketDescriptor* descriptor,
                  const testing::InjectOptions& options);
  void failNext(testing::Operation operation, uint32_t count, int code);
  testing::Counters counters() const;
  testing::MisuseCounters misuse() const;
  void setAbortOnMisuse(bool abort) { abortOnMisuse_.store(abort); }
  uint64_t sentForFilter(uint64_t filterHash);
  size_t connectionCount();
  int invokeIdsDrop(void* flow, uint64_t stateId);
  int invokeIdsBypass(void* flow, uint64_t argument, uint8_t value);

 private:
  enum class RunEnd { kExhausted, kStopped, kFailed };
  enum class Delivery { kDelivered, kSkipped, kDropped, kStopped };
  enum class Misuse { kDoubleRelease, kUseAfterRelease, kUnknownHandle };
  enum class Claim { kOk, kUnknown, kReleased };
  enum StatIndex {
    kBitmapSet = 0,
    kLibslguserIn,
    kLibslguserOut,
    kDudiIn,
    kDudiOut,
    kIdsIn,
    kIdsOut,
    kRejectOut,
    kErrCpuRxHigh,
    kErrCpuRxVeryHigh,
    kErrCpuRxOverDrop,
    kErrCpuRxOverBypass,
    kErrCpuRxDrop,
    kErrCpuRxBypass,
    kErrNetRxHigh,
    kErrNetRxVeryHigh,
    kErrBmFull2k,
    kErrBmFull10k,
    kErrBmFull65k,
    kLibslgsendError,
    kPktSize128,
    kPktSize2k,
    kPktSize10k,
    kPktSize64k,
  };

  struct Record {
    int linkType;
    const uint8_t* data;
    size_t capturedLength;
    size_t wireLength;
    int64_t timestampUs;
    uint16_t filter;
  };
  struct Injected {
    std::vector<uint8_t> bytes;
    int linkType;
    int64_t timestampUs;
    uint16_t filter;
  };
  struct Revalidation {
    uint16_t filter;
    uint64_t requestId;
    uint32_t mapGeneration;
  };

  void log(int type, const char* format, ...) __attribute__((format(printf, 3, 4)));
  bool consumeFault(testing::Operation operation, int* code);
  Filter* findFilter(uint64_t hash, uint16_t* index = nullptr);
  Filter* filterByName(const std::string& name, uint16_t* index);

  bool openOutputs();
  void flushOutput();
  RunEnd replayFiles();
  RunEnd runLive();
  RunEnd runTestSource();
  bool pace(int64_t timestampUs);
  bool drain();
  void writeSummary(const char* ended);
  void writeLatency();

  // Receive side: one caller at a time (receiveMutex_), the receive thread or makePacket.
  Delivery deliver(const Record& record, bool live, bool callCallback, PacketDescriptor* out);
  bool deliverRevalidations();
  int64_t acquire(int sizeClass, bool live);
  void noteSkipped(LinkStatus status, int linkType);
  void handOver(PacketDescriptor* descriptor);

  static SlgPacket* handleFor(uint32_t index, uint32_t generation);
  static bool neverIssued(uint32_t handleGeneration, uint32_t slotGeneration);
  PacketSlot* liveSlot(SlgPacket* packet, const char* operation);
  Claim claim(SlgPacket* packet, uint32_t* index);
  void retire(uint32_t index);
  void reportMisuse(Misuse kind, const char* operation, SlgPacket* packet);
  void writeOutput(const PacketSlot& slot);

  const Config config_;
  BufferPool pool_;

  std::mutex filterMutex_;  // guards adding filters; readers use filterCount_
  std::array<Filter, 64> filters_;
  std::atomic<uint32_t> filterCount_{0};

  std::atomic<bool> stopped_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> exhausted_{false};  // a replay ended: the source has nothing more
  std::atomic<bool> sourceOpen_{false};
  std::atomic<bool> updaterActive_{false};
  std::atomic<bool> abortOnMisuse_;
  std::atomic<SlgLogCallback> logCallback_{nullptr};
  std::atomic<SlgIdsDropCallback> idsDrop_{nullptr};
  std::atomic<SlgIdsBypassCallback> idsBypass_{nullptr};
  SlgPacketCallback packetCallback_ = nullptr;  // receive thread only
  void* context_ = nullptr;

  std::mutex receiveMutex_;  // guards connections_ and the delivery of one record
  ConnectionTable connections_;

  std::array<std::atomic<uint32_t>, static_cast<size_t>(testing::Operation::kCount)> faultCount_{};
  std::array<std::atomic<int>, static_cast<size_t>(testing::Operation::kCount)> faultCode_{};

  std::mutex poolMutex_;  // with poolCv_: a replay waiting for buffers
  std::condition_variable poolCv_;
  std::atomic<uint32_t> poolWaiters_{0};

  std::mutex updateMutex_;  // with updateCv_: the update thread's idle wait
  std::condition_variable updateCv_;
  std::atomic<bool> updaterSleeping_{false};
  bool wakeRequested_ = false;  // guarded by updateMutex_

  std::mutex injectMutex_;  // guards injected_ and injectionEnded_
  std::condition_variable injectCv_;
  std::deque<Injected> injected_;
  bool injectionEnded_ = false;

  std::mutex revalidationMutex_;  // guards revalidations_
  std::deque<Revalidation> revalidations_;
  std::atomic<bool> revalidationPending_{false};

  std::mutex outputMutex_;  // guards the dumper; SendPkt order is file order
  pcap* outputPcap_ = nullptr;
  pcap_dumper* dumper_ = nullptr;
  bool outputsOpened_ = false;  // receive thread only
  Journal journal_;
  std::chrono::steady_clock::time_point lastFlush_{};
  std::unique_ptr<LatencyLog> latency_;  // null unless SLIPGATE_LATENCY is set
  uint64_t nextRecord_ = 0;              // under receiveMutex_

  int64_t firstTimestampUs_ = -1;
  std::chrono::steady_clock::time_point replayStart_{};

  std::atomic<uint64_t> delivered_{0};
  ShardedCounter out_;
  ShardedCounter sent_;
  ShardedCounter sendFailed_;
  std::array<ShardedCounter, 5> freed_;  // reasons 0 to 3, then any other
  ShardedCounter dudiOut_;
  ShardedCounter idsOut_;
  ShardedCounter rejectOut_;
  std::atomic<uint64_t> skipped_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> poolWaits_{0};
  std::atomic<uint64_t> outputFrames_{0};
  std::atomic<uint64_t> revalidationsDelivered_{0};
  std::array<std::atomic<uint64_t>, SLG_USER_STATS_COUNT> stats_{};
  std::array<std::atomic<uint64_t>, 5> skippedByStatus_{};
  std::atomic<uint64_t> doubleRelease_{0};
  std::atomic<uint64_t> useAfterRelease_{0};
  std::atomic<uint64_t> unknownHandle_{0};
};

// The process-wide channel, made from the environment on first use.
Channel& channel();
void resetChannel(const Config& config);

}  // namespace slipgate
