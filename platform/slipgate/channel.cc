#include "slipgate/channel.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace slipgate {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kOutputSnapLength = 262144;
constexpr int kLiveSnapLength = 65535;
constexpr int kLiveTimeoutMs = 10;
constexpr uint32_t kPseudoSlots = 256;
constexpr auto kUpdateIdleWait = std::chrono::milliseconds(1);
// While the service holds packets the update loop wakes itself this often instead of being
// woken by every delivery: one timer wake-up covers all that the service finished meanwhile.
constexpr auto kUpdateBusyWait = std::chrono::microseconds(50);
constexpr int kUpdateBusyPolls = 200;  // 10 ms
constexpr auto kWaitSlice = std::chrono::milliseconds(10);
// Frames a latency log keeps (16 bytes each; pages are touched only as they fill).
constexpr uint64_t kLatencyCapacity = uint64_t{1} << 24;
constexpr auto kFlushInterval = std::chrono::seconds(1);
constexpr uint64_t kLoggedSkipsPerReason = 10;
constexpr const char* kDefaultIdsStatsPath = "/var/log/qor-idps/filter_stats.txt";

int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::atomic<unsigned> nextShard{0};

// SendPkt calls made by the calling thread; the update loop reads its own to tell a busy pass.
thread_local uint64_t threadSends = 0;

}  // namespace

unsigned ShardedCounter::shardIndex() {
  static thread_local unsigned index = nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
  return index;
}

uint64_t hashFilterName(const std::string& name) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

Channel::Channel(Config config)
    : config_(std::move(config)),
      pool_({config_.pool2k, config_.pool10k, config_.pool64k, kPseudoSlots}),
      abortOnMisuse_(config_.abortOnMisuse) {
  if (!config_.latencyPath.empty()) latency_ = std::make_unique<LatencyLog>(kLatencyCapacity);
  if (config_.filterName.size() <= kMaxFilterNameLength)
    addFilter(config_.filterName, config_.ids,
              config_.filterValueSet
                  ? config_.filterValue
                  : static_cast<uint32_t>(hashFilterName(config_.filterName) & 0xFFFFFF));
}

Channel::~Channel() {
  if (dumper_) pcap_dump_close(dumper_);
  if (outputPcap_) pcap_close(outputPcap_);
}

void Channel::log(int type, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (SlgLogCallback callback = logCallback_.load()) {
    callback(type, text);
  } else {
    std::fprintf(stderr, "slipgate: %s\n", text);
  }
}

bool Channel::consumeFault(testing::Operation operation, int* code) {
  auto index = static_cast<size_t>(operation);
  uint32_t left = faultCount_[index].load(std::memory_order_relaxed);
  while (left > 0) {
    if (faultCount_[index].compare_exchange_weak(left, left - 1)) {
      *code = faultCode_[index].load();
      return true;
    }
  }
  return false;
}

Filter* Channel::findFilter(uint64_t hash, uint16_t* index) {
  uint32_t count = filterCount_.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < count; ++i) {
    if (filters_[i].hash == hash) {
      if (index) *index = static_cast<uint16_t>(i);
      return &filters_[i];
    }
  }
  return nullptr;
}

Filter* Channel::filterByName(const std::string& name, uint16_t* index) {
  uint32_t count = filterCount_.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < count; ++i) {
    if (name == filters_[i].name) {
      if (index) *index = static_cast<uint16_t>(i);
      return &filters_[i];
    }
  }
  return nullptr;
}

uint64_t Channel::addFilter(const std::string& name, bool ids, uint32_t value) {
  if (name.size() > kMaxFilterNameLength || name.find('\0') != std::string::npos) return 0;
  std::lock_guard<std::mutex> lock(filterMutex_);
  if (Filter* existing = filterByName(name, nullptr)) return existing->hash;
  uint64_t hash = hashFilterName(name);
  uint32_t count = filterCount_.load();
  if (count >= filters_.size() || findFilter(hash)) return 0;
  Filter& filter = filters_[count];
  std::memcpy(filter.name, name.data(), name.size());
  filter.hash = hash;
  filter.value = value & 0xFFFFFF;
  filter.ids = ids;
  filterCount_.store(count + 1, std::memory_order_release);
  return hash;
}

// Receive loop.

int Channel::initUser(int, SlgPacketCallback packetCallback, SlgLogCallback logCallback,
                      void* context) {
  int code = 0;
  if (consumeFault(testing::Operation::kInitSlipgateUser, &code)) return code;
  if (logCallback) logCallback_.store(logCallback);
  if (!config_.errors.empty()) {
    for (const std::string& error : config_.errors) log(2, "configuration: %s", error.c_str());
    return -1;
  }
  if (config_.source == SourceKind::kNone) {
    log(1, "no packet source configured (SLIPGATE_SOURCE is unset)");
    return -1;
  }
  if (!packetCallback || stopped_.load()) return -1;
  if (exhausted_.load()) {
    log(1, "the packet source is exhausted; nothing more to deliver");
    return -1;
  }
  if (running_.exchange(true)) {
    log(2, "InitSlipgateUser: a receive loop is already running");
    return -1;
  }
  packetCallback_ = packetCallback;
  context_ = context;
  RunEnd end = RunEnd::kFailed;
  if (openOutputs()) {
    switch (config_.source) {
      case SourceKind::kPcap:
        end = replayFiles();
        break;
      case SourceKind::kLive:
        end = runLive();
        break;
      case SourceKind::kTest:
        end = runTestSource();
        break;
      case SourceKind::kNone:
        break;
    }
  }
  int result = -1;
  if (end == RunEnd::kExhausted) {
    bool allBack = drain();
    writeLatency();
    flushOutput();
    writeSummary("source_exhausted");
    if (!allBack) {
      log(2, "end of replay: %" PRIu64 " packets still outstanding after %u ms",
          delivered_.load() - out_.load(), config_.drainTimeoutMs);
    }
    exhausted_.store(true);
    result = 0;
  } else if (end == RunEnd::kStopped) {
    writeLatency();
    flushOutput();
    writeSummary("stopped");
    result = 1;
  }
  sourceOpen_.store(false);
  running_.store(false);
  return result;
}

void Channel::stop() {
  stopped_.store(true);
  {
    std::lock_guard<std::mutex> lock(updateMutex_);
    wakeRequested_ = true;
  }
  updateCv_.notify_all();
  { std::lock_guard<std::mutex> lock(poolMutex_); }
  poolCv_.notify_all();
  { std::lock_guard<std::mutex> lock(injectMutex_); }
  injectCv_.notify_all();
}

bool Channel::openOutputs() {
  if (outputsOpened_) return true;
  if (!config_.outputPath.empty() && !dumper_) {
    std::lock_guard<std::mutex> lock(outputMutex_);
    outputPcap_ = pcap_open_dead(DLT_EN10MB, kOutputSnapLength);
    dumper_ = outputPcap_ ? pcap_dump_open(outputPcap_, config_.outputPath.c_str()) : nullptr;
    if (!dumper_) {
      log(2, "cannot open output capture %s: %s", config_.outputPath.c_str(),
          outputPcap_ ? pcap_geterr(outputPcap_) : "out of memory");
      if (outputPcap_) pcap_close(outputPcap_);
      outputPcap_ = nullptr;
      return false;
    }
  }
  if (!config_.journalPath.empty() && !journal_.isOpen() && !journal_.open(config_.journalPath)) {
    log(2, "cannot open journal %s: %s", config_.journalPath.c_str(), std::strerror(errno));
    return false;
  }
  outputsOpened_ = true;
  lastFlush_ = Clock::now();
  return true;
}

void Channel::flushOutput() {
  std::lock_guard<std::mutex> lock(outputMutex_);
  if (dumper_) pcap_dump_flush(dumper_);
  lastFlush_ = Clock::now();
}

bool Channel::pace(int64_t timestampUs) {
  if (config_.replay != ReplayMode::kRealtime) return true;
  if (firstTimestampUs_ < 0) {
    firstTimestampUs_ = timestampUs;
    replayStart_ = Clock::now();
    return true;
  }
  if (timestampUs <= firstTimestampUs_) return true;
  auto due = replayStart_ + std::chrono::microseconds(timestampUs - firstTimestampUs_);
  while (!stopped_.load()) {
    auto now = Clock::now();
    if (now >= due) return true;
    if (!deliverRevalidations()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(due - now, kWaitSlice));
  }
  return false;
}

Channel::RunEnd Channel::replayFiles() {
  struct Closer {
    void operator()(pcap* p) const { pcap_close(p); }
  };
  std::vector<std::unique_ptr<pcap, Closer>> files;
  char error[PCAP_ERRBUF_SIZE];
  for (const std::string& path : config_.files) {
    pcap* p =
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_MICRO, error);
    if (!p) {
      log(2, "cannot open capture %s: %s", path.c_str(), error);
      return RunEnd::kFailed;
    }
    files.emplace_back(p);
  }
  sourceOpen_.store(true);
  for (size_t f = 0; f < files.size(); ++f) {
    pcap* p = files[f].get();
    int linkType = pcap_datalink(p);
    if (!isSupportedLinkType(linkType)) {
      const char* name = pcap_datalink_val_to_name(linkType);
      log(2, "capture %s: link type %d (%s) is not delivered; its frames are skipped",
          config_.files[f].c_str(), linkType, name ? name : "unknown");
    }
    while (true) {
      if (stopped_.load()) return RunEnd::kStopped;
      if (!deliverRevalidations()) return RunEnd::kStopped;
      pcap_pkthdr* header = nullptr;
      const u_char* data = nullptr;
      int rc = pcap_next_ex(p, &header, &data);
      if (rc == PCAP_ERROR_BREAK) break;
      if (rc != 1) {
        log(2, "capture %s: %s; going on with the next file", config_.files[f].c_str(),
            pcap_geterr(p));
        break;
      }
      int64_t timestamp = static_cast<int64_t>(header->ts.tv_sec) * 1000000 + header->ts.tv_usec;
      if (!pace(timestamp)) return RunEnd::kStopped;
      Record record{linkType, data, header->caplen, header->len, timestamp, 0};
      if (deliver(record, false, true, nullptr) == Delivery::kStopped) return RunEnd::kStopped;
    }
  }
  return RunEnd::kExhausted;
}

Channel::RunEnd Channel::runLive() {
  char error[PCAP_ERRBUF_SIZE];
  pcap* p = pcap_create(config_.interface.c_str(), error);
  if (!p) {
    log(2, "cannot open interface %s: %s", config_.interface.c_str(), error);
    return RunEnd::kFailed;
  }
  pcap_set_snaplen(p, kLiveSnapLength);
  pcap_set_timeout(p, kLiveTimeoutMs);
  pcap_set_immediate_mode(p, 1);
  int rc = pcap_activate(p);
  if (rc < 0) {
    log(2, "cannot capture on %s: %s", config_.interface.c_str(), pcap_geterr(p));
    pcap_close(p);
    return RunEnd::kFailed;
  }
  int linkType = pcap_datalink(p);
  if (!isSupportedLinkType(linkType)) {
    log(2, "interface %s: link type %d is not delivered", config_.interface.c_str(), linkType);
    pcap_close(p);
    return RunEnd::kFailed;
  }
  sourceOpen_.store(true);
  struct Context {
    Channel* channel;
    int linkType;
  } context{this, linkType};
  auto handler = [](u_char* user, const pcap_pkthdr* header, const u_char* data) {
    auto* c = reinterpret_cast<Context*>(user);
    int64_t timestamp = static_cast<int64_t>(header->ts.tv_sec) * 1000000 + header->ts.tv_usec;
    Record record{c->linkType, data, header->caplen, header->len, timestamp, 0};
    c->channel->deliver(record, true, true, nullptr);
  };
  RunEnd end = RunEnd::kStopped;
  while (!stopped_.load()) {
    if (!deliverRevalidations()) break;
    rc = pcap_dispatch(p, 256, handler, reinterpret_cast<u_char*>(&context));
    if (rc == PCAP_ERROR_BREAK) continue;
    if (rc < 0) {
      log(2, "capture on %s failed: %s", config_.interface.c_str(), pcap_geterr(p));
      end = RunEnd::kFailed;
      break;
    }
    pcap_stat stat{};
    if (pcap_stats(p, &stat) == 0) {
      stats_[kErrCpuRxDrop].store(stat.ps_drop);
      stats_[kErrNetRxVeryHigh].store(stat.ps_ifdrop);
    }
    if (Clock::now() - lastFlush_ >= kFlushInterval) flushOutput();
  }
  pcap_close(p);
  return end;
}

Channel::RunEnd Channel::runTestSource() {
  sourceOpen_.store(true);
  while (true) {
    if (!deliverRevalidations()) return RunEnd::kStopped;
    Injected item;
    {
      std::unique_lock<std::mutex> lock(injectMutex_);
      injectCv_.wait_for(lock, kWaitSlice, [this] {
        return stopped_.load() || !injected_.empty() || injectionEnded_ ||
               revalidationPending_.load();
      });
      if (stopped_.load()) return RunEnd::kStopped;
      if (injected_.empty()) {
        if (injectionEnded_ && !revalidationPending_.load()) return RunEnd::kExhausted;
        continue;
      }
      item = std::move(injected_.front());
      injected_.pop_front();
    }
    if (!pace(item.timestampUs)) return RunEnd::kStopped;
    Record record{item.linkType,     item.bytes.data(), item.bytes.size(),
                  item.bytes.size(), item.timestampUs,  item.filter};
    if (deliver(record, false, true, nullptr) == Delivery::kStopped) return RunEnd::kStopped;
  }
}

bool Channel::drain() {
  auto deadline = Clock::now() + std::chrono::milliseconds(config_.drainTimeoutMs);
  while (true) {
    if (!deliverRevalidations()) return false;
    if (out_.load() >= delivered_.load()) return true;
    if (stopped_.load() || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Channel::writeLatency() {
  if (latency_ && !latency_->write(config_.latencyPath))
    log(2, "cannot write the latency log %s: %s", config_.latencyPath.c_str(), strerror(errno));
}

void Channel::writeSummary(const char* ended) {
  testing::Counters c = counters();
  ReplaySummary summary;
  summary.ended = ended;
  summary.delivered = c.delivered;
  summary.sent = c.sent;
  summary.sendFailed = c.sendFailed;
  for (int r = 0; r < 4; ++r) summary.freedByReason[r] = c.freedByReason[r];
  summary.freedOtherReason = c.freedOtherReason;
  summary.doubleReleases = doubleRelease_.load();
  summary.unknownReleases = unknownHandle_.load();
  summary.outstanding = c.outstanding;
  summary.skipped = c.skipped;
  summary.dropped = c.dropped;
  journal_.summary(filters_[0].name, summary);
  log(1,
      "%s: delivered %" PRIu64 ", sent %" PRIu64 ", send failed %" PRIu64 ", freed %" PRIu64
      ", outstanding %" PRIu64 ", skipped %" PRIu64 ", dropped %" PRIu64,
      ended, c.delivered, c.sent, c.sendFailed, c.freed, c.outstanding, c.skipped, c.dropped);
}

// Delivery.

int64_t Channel::acquire(int sizeClass, bool live) {
  while (true) {
    int code = 0;
    if (!consumeFault(testing::Operation::kBufferAlloc, &code)) {
      for (int c = sizeClass; c < kFrameClassCount; ++c) {
        int64_t index = pool_.tryAcquire(static_cast<SizeClass>(c));
        if (index >= 0) return index;
      }
    }
    if (live) return -1;
    // A replay loses nothing: it waits until the service gives buffers back.
    poolWaits_.fetch_add(1, std::memory_order_relaxed);
    poolWaiters_.fetch_add(1);
    {
      std::unique_lock<std::mutex> lock(poolMutex_);
      poolCv_.wait_for(lock, kWaitSlice, [&] {
        if (stopped_.load()) return true;
        for (int c = sizeClass; c < kFrameClassCount; ++c)
          if (pool_.available(static_cast<SizeClass>(c)) > 0) return true;
        return false;
      });
    }
    poolWaiters_.fetch_sub(1);
    if (stopped_.load()) return -2;
    if (!deliverRevalidations()) return -2;
  }
}

void Channel::noteSkipped(LinkStatus status, int linkType) {
  skipped_.fetch_add(1, std::memory_order_relaxed);
  stats_[kErrCpuRxBypass].fetch_add(1, std::memory_order_relaxed);
  uint64_t seen = skippedByStatus_[static_cast<int>(status)].fetch_add(1) + 1;
  if (status != LinkStatus::kUnsupportedLinkType && seen <= kLoggedSkipsPerReason) {
    log(1, "skipped a frame of link type %d: %s%s", linkType, linkStatusText(status),
        seen == kLoggedSkipsPerReason ? " (further ones counted, not logged)" : "");
  }
}

Channel::Delivery Channel::deliver(const Record& record, bool live, bool callCallback,
                                   PacketDescriptor* out) {
  std::lock_guard<std::mutex> lock(receiveMutex_);
  uint64_t recordNumber = nextRecord_++;
  if (!isSupportedLinkType(record.linkType)) {
    noteSkipped(LinkStatus::kUnsupportedLinkType, record.linkType);
    return Delivery::kSkipped;
  }
  if (record.capturedLength < record.wireLength)
    stats_[kErrNetRxHigh].fetch_add(1, std::memory_order_relaxed);
  size_t bound =
      record.capturedLength + (record.linkType == DLT_EN10MB ? 0 : kEthernetHeaderLength);
  int sizeClass = BufferPool::classFor(bound);
  if (sizeClass < 0) {
    noteSkipped(LinkStatus::kTooLarge, record.linkType);
    return Delivery::kSkipped;
  }
  Filter& filter = filters_[record.filter];
  int64_t acquired = acquire(sizeClass, live);
  if (acquired == -2) return Delivery::kStopped;
  if (acquired < 0) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    stats_[kErrBmFull2k + sizeClass].fetch_add(1, std::memory_order_relaxed);
    if (filter.ids) {
      stats_[kErrCpuRxOverBypass].fetch_add(1, std::memory_order_relaxed);
      filter.oversubBypass.fetch_add(1, std::memory_order_relaxed);
    } else {
      stats_[kErrCpuRxOverDrop].fetch_add(1, std::memory_order_relaxed);
    }
    return Delivery::kDropped;
  }
  auto index = static_cast<uint32_t>(acquired);
  PacketSlot& slot = pool_.slot(index);
  size_t length = 0;
  LinkStatus status = toEthernet(record.linkType, record.data, record.capturedLength, slot.data,
                                 kClassBytes[slot.sizeClass], &length);
  if (status != LinkStatus::kOk) {
    pool_.release(index);
    noteSkipped(status, record.linkType);
    return Delivery::kSkipped;
  }
  FrameInfo info;
  parseFrame(slot.data, length, &info);
  ConnectionTable::Result connection = connections_.lookup(record.filter, info, record.timestampUs);
  if (connection.created)
    journal_.connectionOpened(filter.name, connection.id, info, record.timestampUs);

  bool closing = info.hasTcpFlags && (info.tcpFlags & (kTcpFin | kTcpRst)) != 0;
  slot.kind = filter.ids ? SLG_KIND_COPY : closing ? SLG_KIND_INPATH_LAST : SLG_KIND_INPATH;
  slot.source = filter.ids ? SLG_SOURCE_IDS : SLG_SOURCE_DATAPATH;
  slot.flags = 0;
  slot.filter = record.filter;
  slot.length = static_cast<uint32_t>(length);
  // A record header may claim less on the wire than it holds; the bytes held are what counts.
  size_t cut =
      record.wireLength > record.capturedLength
          ? std::min<size_t>(record.wireLength - record.capturedLength, UINT32_MAX - length)
          : 0;
  slot.wireLength = static_cast<uint32_t>(length + cut);
  slot.connectionId = connection.id;
  slot.timestampUs = record.timestampUs;
  if (latency_) {
    slot.record = recordNumber;
    slot.deliveredNs = LatencyLog::nowNs();
    latency_->noteDelivery(slot.deliveredNs);
  }
  uint32_t generation = slot.generation.load(std::memory_order_relaxed) + 1;
  slot.generation.store(generation, std::memory_order_release);

  uint32_t inUse = 0;
  uint32_t capacity = 0;
  for (int c = 0; c < kFrameClassCount; ++c) {
    capacity += pool_.capacity(static_cast<SizeClass>(c));
    inUse += pool_.capacity(static_cast<SizeClass>(c)) - pool_.available(static_cast<SizeClass>(c));
  }
  if (inUse * 10u >= capacity * 9u) {
    stats_[kErrCpuRxVeryHigh].fetch_add(1, std::memory_order_relaxed);
  } else if (inUse * 4u >= capacity * 3u) {
    stats_[kErrCpuRxHigh].fetch_add(1, std::memory_order_relaxed);
  }
  stats_[kLibslguserIn].fetch_add(1, std::memory_order_relaxed);
  if (filter.ids) {
    stats_[kIdsIn].fetch_add(1, std::memory_order_relaxed);
    filter.idsIn.fetch_add(1, std::memory_order_relaxed);
  } else {
    stats_[kDudiIn].fetch_add(1, std::memory_order_relaxed);
  }
  int sizeBucket = length < 128     ? kPktSize128
                   : length < 2048  ? kPktSize2k
                   : length < 10240 ? kPktSize10k
                                    : kPktSize64k;
  stats_[sizeBucket].fetch_add(1, std::memory_order_relaxed);
  delivered_.fetch_add(1, std::memory_order_relaxed);

  PacketDescriptor descriptor;
  std::memset(&descriptor, 0, sizeof(descriptor));
  descriptor.filter_hash = filter.hash;
  descriptor.source = slot.source;
  descriptor.kind = slot.kind;
  descriptor.packet = handleFor(index, generation);
  descriptor.connection_id = connection.id;
  descriptor.out_queue = connection.outQueue;
  descriptor.map_generation = filter.mapGeneration.load(std::memory_order_relaxed);
  if (out) *out = descriptor;
  if (callCallback) handOver(&descriptor);
  return Delivery::kDelivered;
}

void Channel::handOver(PacketDescriptor* descriptor) {
  packetCallback_(context_, descriptor);
  if (updaterSleeping_.load(std::memory_order_relaxed)) {
    {
      std::lock_guard<std::mutex> lock(updateMutex_);
      wakeRequested_ = true;
    }
    updateCv_.notify_one();
  }
}

bool Channel::deliverRevalidations() {
  while (revalidationPending_.load(std::memory_order_acquire)) {
    if (stopped_.load()) return false;
    int64_t acquired = pool_.tryAcquire(kClassPseudo);
    if (acquired < 0) {
      // Every pseudo slot is out with the service; the requests wait for one to come back.
      std::unique_lock<std::mutex> lock(poolMutex_);
      poolWaiters_.fetch_add(1);
      poolCv_.wait_for(lock, kWaitSlice);
      poolWaiters_.fetch_sub(1);
      continue;
    }
    Revalidation request;
    {
      std::lock_guard<std::mutex> lock(revalidationMutex_);
      if (revalidations_.empty()) {
        revalidationPending_.store(false);
        pool_.release(static_cast<uint32_t>(acquired));
        break;
      }
      request = revalidations_.front();
      revalidations_.pop_front();
      if (revalidations_.empty()) revalidationPending_.store(false);
    }
    if (!packetCallback_) {
      pool_.release(static_cast<uint32_t>(acquired));
      break;
    }
    auto index = static_cast<uint32_t>(acquired);
    PacketSlot& slot = pool_.slot(index);
    Filter& filter = filters_[request.filter];
    slot.kind = SLG_KIND_INPATH;
    slot.source = filter.ids ? SLG_SOURCE_IDS : SLG_SOURCE_DATAPATH;
    slot.flags = SLG_FLAG_REVALIDATE;
    slot.filter = request.filter;
    slot.length = 0;
    slot.wireLength = 0;
    slot.connectionId = request.requestId;
    slot.timestampUs = nowUs();
    uint32_t generation = slot.generation.load(std::memory_order_relaxed) + 1;
    slot.generation.store(generation, std::memory_order_release);
    delivered_.fetch_add(1, std::memory_order_relaxed);
    revalidationsDelivered_.fetch_add(1, std::memory_order_relaxed);
    stats_[kLibslguserIn].fetch_add(1, std::memory_order_relaxed);

    PacketDescriptor descriptor;
    std::memset(&descriptor, 0, sizeof(descriptor));
    descriptor.filter_hash = filter.hash;
    descriptor.source = slot.source;
    descriptor.kind = slot.kind;
    descriptor.packet = handleFor(index, generation);
    descriptor.connection_id = request.requestId;
    descriptor.flags = SLG_FLAG_REVALIDATE;
    descriptor.map_generation = request.mapGeneration;
    handOver(&descriptor);
  }
  return !stopped_.load();
}

int Channel::requestRevalidation(uint64_t filterHash, uint64_t requestId, uint32_t mapGeneration) {
  uint16_t index = 0;
  Filter* filter = findFilter(filterHash, &index);
  if (!filter) return -1;
  filter->mapGeneration.store(mapGeneration, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(revalidationMutex_);
    revalidations_.push_back({index, requestId, mapGeneration});
    revalidationPending_.store(true, std::memory_order_release);
  }
  { std::lock_guard<std::mutex> lock(injectMutex_); }
  injectCv_.notify_all();
  return 0;
}

// Handles and their return.

// Generations only grow, so a handle ahead of its slot was never handed out.
bool Channel::neverIssued(uint32_t handleGeneration, uint32_t slotGeneration) {
  return static_cast<int32_t>(handleGeneration - slotGeneration) > 0;
}

SlgPacket* Channel::handleFor(uint32_t index, uint32_t generation) {
  return reinterpret_cast<SlgPacket*>(
      static_cast<uintptr_t>((static_cast<uint64_t>(generation) << 32) | (index + 1ull)));
}

void Channel::reportMisuse(Misuse kind, const char* operation, SlgPacket* packet) {
  const char* what = "";
  switch (kind) {
    case Misuse::kDoubleRelease:
      doubleRelease_.fetch_add(1);
      what = "was already released";
      break;
    case Misuse::kUseAfterRelease:
      useAfterRelease_.fetch_add(1);
      what = "is used after its release";
      break;
    case Misuse::kUnknownHandle:
      unknownHandle_.fetch_add(1);
      what = "was never handed out";
      break;
  }
  log(2, "%s: packet handle %p %s", operation, static_cast<void*>(packet), what);
  if (abortOnMisuse_.load()) std::abort();
}

PacketSlot* Channel::liveSlot(SlgPacket* packet, const char* operation) {
  auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(packet));
  uint64_t link = value & 0xFFFFFFFFull;
  auto generation = static_cast<uint32_t>(value >> 32);
  if (link == 0 || link > pool_.slotCount() || (generation & 1u) == 0) {
    reportMisuse(Misuse::kUnknownHandle, operation, packet);
    return nullptr;
  }
  PacketSlot& slot = pool_.slot(static_cast<uint32_t>(link - 1));
  uint32_t current = slot.generation.load(std::memory_order_acquire);
  if (current != generation) {
    reportMisuse(
        neverIssued(generation, current) ? Misuse::kUnknownHandle : Misuse::kUseAfterRelease,
        operation, packet);
    return nullptr;
  }
  return &slot;
}

Channel::Claim Channel::claim(SlgPacket* packet, uint32_t* index) {
  auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(packet));
  uint64_t link = value & 0xFFFFFFFFull;
  auto generation = static_cast<uint32_t>(value >> 32);
  if (link == 0 || link > pool_.slotCount() || (generation & 1u) == 0) return Claim::kUnknown;
  *index = static_cast<uint32_t>(link - 1);
  uint32_t expected = generation;
  // Only one release can move the generation on; every other one sees it changed.
  if (pool_.slot(*index).generation.compare_exchange_strong(expected, generation + 1,
                                                            std::memory_order_acq_rel))
    return Claim::kOk;
  return neverIssued(generation, expected) ? Claim::kUnknown : Claim::kReleased;
}

void Channel::retire(uint32_t index) {
  out_.add();
  pool_.release(index);
  if (poolWaiters_.load() > 0) {
    { std::lock_guard<std::mutex> lock(poolMutex_); }
    poolCv_.notify_all();
  }
}

void Channel::writeOutput(const PacketSlot& slot) {
  std::lock_guard<std::mutex> lock(outputMutex_);
  if (!dumper_) return;
  pcap_pkthdr header{};
  header.ts.tv_sec = static_cast<time_t>(slot.timestampUs / 1000000);
  header.ts.tv_usec = static_cast<suseconds_t>(slot.timestampUs % 1000000);
  header.caplen = slot.length;
  header.len = slot.wireLength;
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, slot.data);
  outputFrames_.fetch_add(1, std::memory_order_relaxed);
}

int Channel::sendPkt(uint64_t, SlgPacket* packet) {
  uint32_t index = 0;
  switch (claim(packet, &index)) {
    case Claim::kOk:
      break;
    case Claim::kUnknown:
      reportMisuse(Misuse::kUnknownHandle, "SendPkt", packet);
      return -1;
    case Claim::kReleased:
      reportMisuse(Misuse::kDoubleRelease, "SendPkt", packet);
      return -1;
  }
  ++threadSends;
  PacketSlot& slot = pool_.slot(index);
  Filter& filter = filters_[slot.filter];
  bool ids = slot.source == SLG_SOURCE_IDS;
  int code = 0;
  if (consumeFault(testing::Operation::kSendPkt, &code)) {
    sendFailed_.add();
    stats_[kLibslgsendError].fetch_add(1, std::memory_order_relaxed);
  } else {
    if (slot.sizeClass != kClassPseudo) writeOutput(slot);
    sent_.add();
    filter.sent.add();
    if (slot.sizeClass != kClassPseudo && ids) {
      filter.idsOut.add();
      idsOut_.add();
    } else if (slot.sizeClass != kClassPseudo) {
      dudiOut_.add();
    }
  }
  if (latency_ && slot.sizeClass != kClassPseudo)
    latency_->noteReturn(slot.record, slot.deliveredNs, true);
  retire(index);
  return code;
}

void Channel::pktFree(SlgPacket* packet, uint32_t reason) {
  uint32_t index = 0;
  switch (claim(packet, &index)) {
    case Claim::kOk:
      break;
    case Claim::kUnknown:
      reportMisuse(Misuse::kUnknownHandle, "PktFree", packet);
      return;
    case Claim::kReleased:
      reportMisuse(Misuse::kDoubleRelease, "PktFree", packet);
      return;
  }
  PacketSlot& slot = pool_.slot(index);
  freed_[reason < 4 ? reason : 4].add();
  bool frame = slot.sizeClass != kClassPseudo;
  if (frame && slot.source == SLG_SOURCE_IDS) {
    filters_[slot.filter].idsOut.add();
    idsOut_.add();
  } else if (frame) {
    rejectOut_.add();
  }
  if (latency_ && frame) latency_->noteReturn(slot.record, slot.deliveredNs, false);
  retire(index);
}

uint8_t* Channel::getPktBuf(SlgPacket* packet, uint8_t* buffer, uint64_t bufferSize,
                            uint32_t length) {
  int code = 0;
  if (consumeFault(testing::Operation::kGetPktBuf, &code)) return nullptr;
  PacketSlot* slot = liveSlot(packet, "GetPktBuf");
  if (!slot || slot->length == 0) return nullptr;
  if (slot->length <= kSegmentBytes) return slot->data;
  // Several segments: copied, and never more than the caller's buffer holds.
  uint64_t count = std::min<uint64_t>({slot->length, bufferSize, length});
  if (!buffer || count == 0) return nullptr;
  for (uint64_t offset = 0; offset < count; offset += kSegmentBytes) {
    uint64_t chunk = std::min<uint64_t>(kSegmentBytes, count - offset);
    std::memcpy(buffer + offset, slot->data + offset, chunk);
  }
  return buffer;
}

uint32_t Channel::getPktLen(SlgPacket* packet) {
  PacketSlot* slot = liveSlot(packet, "GetPktLen");
  return slot ? slot->length : 0;
}

uint32_t Channel::getSegCount(SlgPacket* packet) {
  PacketSlot* slot = liveSlot(packet, "GetSegCount");
  if (!slot) return 0;
  return (slot->length + kSegmentBytes - 1) / kSegmentBytes;
}

uint64_t Channel::freedCount() const {
  uint64_t sum = 0;
  for (const ShardedCounter& counter : freed_) sum += counter.load();
  return sum;
}

uint64_t Channel::freedErrorCount() const { return freed_[1].load() + freed_[2].load(); }

// Update thread.

void Channel::updateLoop(SlgDpUpdateCallback callback, void* context) {
  if (!callback) return;
  updaterActive_.store(true);
  // Busy polls since the last delivery or return. A service that keeps packets while nothing
  // moves (a stalled worker, a leaked packet) falls back to the idle wait instead of polling on.
  int quietPolls = 0;
  uint64_t lastDelivered = delivered_.load();
  while (!stopped_.load()) {
    uint64_t before = threadSends;
    for (int queue = 0; queue < 3; ++queue) callback(context, queue);
    // A pass that returned packets is followed at once by the next one.
    if (threadSends != before) {
      quietPolls = 0;
      continue;
    }
    const uint64_t delivered = delivered_.load();
    if (delivered != lastDelivered) {
      lastDelivered = delivered;
      quietPolls = 0;
    }
    const bool holding = out_.load() < delivered;
    std::unique_lock<std::mutex> lock(updateMutex_);
    if (holding && quietPolls < kUpdateBusyPolls) {
      ++quietPolls;
      updateCv_.wait_for(lock, kUpdateBusyWait, [this] { return stopped_.load(); });
    } else if (!wakeRequested_) {
      updaterSleeping_.store(true);
      updateCv_.wait_for(lock, kUpdateIdleWait, [this] { return wakeRequested_; });
      updaterSleeping_.store(false);
    }
    wakeRequested_ = false;
  }
  // Whatever the service queued before the stop still goes back.
  for (int queue = 0; queue < 3; ++queue) callback(context, queue);
  updaterActive_.store(false);
}

// Filters and statistics.

bool Channel::filterInfo(uint64_t filterHash, void* identity, uint32_t maxNameLength,
                         uint32_t* value) {
  int code = 0;
  if (consumeFault(testing::Operation::kGetFilterInfoFromHash, &code)) return false;
  Filter* filter = findFilter(filterHash);
  if (!filter) return false;
  if (identity) {
    size_t length = std::min<size_t>(std::strlen(filter->name), maxNameLength);
    std::memcpy(identity, filter->name, length);
    static_cast<char*>(identity)[length] = '\0';
  }
  if (value) *value = filter->value;
  return true;
}

int Channel::userStats(SlgUserStats* stats) {
  int code = 0;
  if (consumeFault(testing::Operation::kGetSlipgateUserStats, &code)) return code;
  if (!stats) return -1;
  for (int i = 0; i < SLG_USER_STATS_COUNT; ++i) stats->counters[i] = stats_[i].load();
  stats->counters[kBitmapSet] = (sourceOpen_.load() ? 1u : 0u) | (updaterActive_.load() ? 2u : 0u);
  stats->counters[kLibslguserOut] = out_.load();
  stats->counters[kDudiOut] = dudiOut_.load();
  stats->counters[kIdsOut] = idsOut_.load();
  stats->counters[kRejectOut] = rejectOut_.load();
  return 0;
}

int Channel::idsFilterStats(const char* filterName, SlgIdsFilterStats* stats) {
  int code = 0;
  if (consumeFault(testing::Operation::kGetSLGIdsFilterStats, &code)) return code;
  if (!filterName || !stats) return -1;
  Filter* filter = filterByName(filterName, nullptr);
  if (!filter || !filter->ids) return -1;
  stats->pkts_ids_in = filter->idsIn.load();
  stats->pkts_ids_out = filter->idsOut.load();
  stats->oversub_bypass = filter->oversubBypass.load();
  stats->oversub_drop = filter->oversubDrop.load();
  return 0;
}

int Channel::dumpIdsFilterStats(const char* path) {
  int code = 0;
  if (consumeFault(testing::Operation::kDumpSLGIdsFilterStats, &code)) return code;
  if (!path || !*path) return -1;
  // Only the fixed default location gets its folder made; any other path must exist.
  if (std::strcmp(path, kDefaultIdsStatsPath) == 0) ::mkdir("/var/log/qor-idps", 0750);
  std::string text;
  uint32_t count = filterCount_.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < count; ++i) {
    Filter& filter = filters_[i];
    if (!filter.ids) continue;
    char block[256];
    std::snprintf(block, sizeof(block),
                  "filter_name: %s\npkts_ids_in: %" PRIu64 "\npkts_ids_out: %" PRIu64
                  "\noversub_bypass: %" PRIu64 "\noversub_drop: %" PRIu64 "\n\n",
                  filter.name, filter.idsIn.load(), filter.idsOut.load(),
                  filter.oversubBypass.load(), filter.oversubDrop.load());
    text += block;
  }
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return -1;
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  bool ok = written == text.size();
  if (::close(fd) != 0) ok = false;
  return ok ? 0 : -1;
}

// Test API.

bool Channel::inject(const uint8_t* data, size_t length, const testing::InjectOptions& options) {
  uint16_t index = 0;
  if (options.filterHash != 0 && !findFilter(options.filterHash, &index)) return false;
  if (!data && length > 0) return false;
  {
    std::lock_guard<std::mutex> lock(injectMutex_);
    injected_.push_back({std::vector<uint8_t>(data, data + length), options.linkType,
                         options.timestampUs >= 0 ? options.timestampUs : nowUs(), index});
  }
  injectCv_.notify_all();
  return true;
}

void Channel::endInjection() {
  {
    std::lock_guard<std::mutex> lock(injectMutex_);
    injectionEnded_ = true;
  }
  injectCv_.notify_all();
}

bool Channel::makePacket(const uint8_t* data, size_t length, PacketDescriptor* descriptor,
                         const testing::InjectOptions& options) {
  uint16_t index = 0;
  if (options.filterHash != 0 && !findFilter(options.filterHash, &index)) return false;
  if (!data || !descriptor) return false;
  Record record{options.linkType,
                data,
                length,
                length,
                options.timestampUs >= 0 ? options.timestampUs : nowUs(),
                index};
  return deliver(record, true, false, descriptor) == Delivery::kDelivered;
}

void Channel::failNext(testing::Operation operation, uint32_t count, int code) {
  auto index = static_cast<size_t>(operation);
  if (index >= faultCount_.size()) return;
  faultCode_[index].store(code);
  faultCount_[index].store(count);
}

testing::Counters Channel::counters() const {
  testing::Counters c;
  c.delivered = delivered_.load();
  c.sent = sent_.load();
  c.sendFailed = sendFailed_.load();
  for (int r = 0; r < 4; ++r) c.freedByReason[r] = freed_[r].load();
  c.freedOtherReason = freed_[4].load();
  c.freed = freedCount();
  c.out = out_.load();
  c.outstanding = c.delivered > c.out ? c.delivered - c.out : 0;
  c.skipped = skipped_.load();
  c.dropped = dropped_.load();
  c.poolWaits = poolWaits_.load();
  c.outputFrames = outputFrames_.load();
  c.revalidationsDelivered = revalidationsDelivered_.load();
  return c;
}

testing::MisuseCounters Channel::misuse() const {
  return {doubleRelease_.load(), useAfterRelease_.load(), unknownHandle_.load()};
}

uint64_t Channel::sentForFilter(uint64_t filterHash) {
  Filter* filter = findFilter(filterHash);
  return filter ? filter->sent.load() : 0;
}

size_t Channel::connectionCount() {
  std::lock_guard<std::mutex> lock(receiveMutex_);
  return connections_.size();
}

int Channel::invokeIdsDrop(void* flow, uint64_t stateId) {
  SlgIdsDropCallback callback = idsDrop_.load();
  return callback ? callback(flow, stateId) : -1;
}

int Channel::invokeIdsBypass(void* flow, uint64_t argument, uint8_t value) {
  SlgIdsBypassCallback callback = idsBypass_.load();
  return callback ? callback(flow, argument, value) : -1;
}

namespace {
std::once_flag channelOnce;
std::unique_ptr<Channel> theChannel;
}  // namespace

Channel& channel() {
  std::call_once(channelOnce,
                 [] { theChannel = std::make_unique<Channel>(configFromEnvironment()); });
  return *theChannel;
}

void resetChannel(const Config& config) {
  std::call_once(channelOnce, [] {});
  theChannel = std::make_unique<Channel>(config);
}

}  // namespace slipgate
