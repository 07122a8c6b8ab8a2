/*
 * Takes records from a source, turns each into an Ethernet frame in a pool slot, hands its
 * descriptor to the service and takes the slot back when the packet is sent or freed. initUser
 * runs the source on the calling thread; the source calls deliver, which goes through admit,
 * acquire, readFrame, issue and handOver under deliveryMutex_, so callbacks do not overlap.
 * sendPkt and pktFree claim the handle and end in retire, which wakes a delivery waiting for a
 * slot. Revalidation requests share the issue and return steps, in slots without bytes.
 */
#include "slipgate/channel.h"

#include <pcap/dlt.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <thread>

#include "slipgate/test_source.h"

namespace slipgate {
namespace {

constexpr uint32_t kPseudoSlots = 256;
// Bounds each wait for a buffer, so the waiting delivery looks again at the stop flag and the
// pending revalidations even if nobody notifies it.
constexpr auto kWaitSlice = std::chrono::milliseconds(10);
// Frames a latency log keeps (16 bytes each; pages are touched only as they fill).
constexpr uint64_t kLatencyCapacity = uint64_t{1} << 24;
constexpr uint64_t kLoggedSkipsPerReason = 10;
// Both results are negative so that they cannot be mistaken for a slot index.
constexpr int64_t kNoBuffer = -1;
constexpr int64_t kStoppedWaiting = -2;

int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Channel::Channel(const Config& config) : Channel(config, makeSource(config)) {}

// Members are built in the order the header declares them: config_ comes first because the pool
// and the handles read it, and source_ before testSource_, which points into it. The parameter is
// moved from, so the body reads config_.
Channel::Channel(Config config, std::unique_ptr<Source> source)
    : config_(std::move(config)),
      pool_({config_.pool2k, config_.pool10k, config_.pool64k, kPseudoSlots}),
      handles_(pool_, log_, config_.abortOnMisuse),
      source_(std::move(source)),
      testSource_(dynamic_cast<TestSource*>(source_.get())) {
  if (!config_.latencyPath.empty()) latency_ = std::make_unique<LatencyLog>(kLatencyCapacity);
  if (config_.filterName.size() <= kMaxFilterNameLength)
    filters_.add(config_.filterName, config_.ids,
                 config_.filterValueSet
                     ? config_.filterValue
                     : static_cast<uint32_t>(hashFilterName(config_.filterName) & 0xFFFFFF));
  // The files the channel writes are opened before any traffic, while the process is young and
  // has descriptors to spare; a failure is reported by InitSlipgateUser as a start-up error.
  if (config_.errors.empty() && source_) openOutputs();
}

Channel::~Channel() = default;

bool Channel::consumeFault(testing::Operation operation, int* code) {
  return faults_[static_cast<size_t>(operation)].due(code);
}

// Receive loop.

int Channel::initUser(int, SlgPacketCallback packetCallback, SlgBurstCallback burstCallback,
                      uint32_t maxBurst, SlgLogCallback logCallback, void* context) {
  int code = 0;
  if (consumeFault(testing::Operation::kInitSlipgateUser, &code)) return code;
  if (logCallback) log_.setCallback(logCallback);
  if (!config_.errors.empty()) {
    for (const std::string& error : config_.errors)
      log_(kLogError, "configuration: %s", error.c_str());
    return SLG_INIT_CANNOT_START;
  }
  if (!source_) {
    log_(kLogInfo, "no packet source configured (SLIPGATE_SOURCE is unset)");
    return SLG_INIT_UNAVAILABLE;
  }
  // stop leaves stopped_ set for good, so a channel that was stopped does not start another
  // receive loop.
  if ((!packetCallback && !burstCallback) || stopped_.load()) return SLG_INIT_UNAVAILABLE;
  if (exhausted_.load()) {
    log_(kLogInfo, "the packet source is exhausted; nothing more to deliver");
    return SLG_INIT_CANNOT_START;
  }
  // The exchange lets one of several simultaneous callers through. It comes after the other
  // refusals, so none of them has to clear the flag again.
  if (running_.exchange(true)) {
    log_(kLogError, "InitSlipgateUser: a receive loop is already running");
    return SLG_INIT_UNAVAILABLE;
  }
  {
    std::lock_guard<std::mutex> lock(deliveryMutex_);
    packetCallback_ = packetCallback;
    burstCallback_ = burstCallback;
    // Keeps burstCount_ within burst_: 0 becomes 1, and 1000 becomes 256.
    maxBurst_ = std::clamp<uint32_t>(maxBurst, 1, kMaxBurst);
    context_ = context;
  }
  // Returns at once if the constructor opened the files; otherwise this is another try, and its
  // failure keeps the source from running.
  RunEnd end = openOutputs() ? source_->run(*this) : RunEnd::kCannotStart;
  {
    // What a burst still holds goes to the service before the drain waits for it.
    std::lock_guard<std::mutex> lock(deliveryMutex_);
    flushBurst();
  }
  // Runs while running_ is still set, so no second receive loop can start during the drain and the
  // summary.
  int result = finishRun(end);
  sourceOpen_.store(false);
  running_.store(false);
  return result;
}

// An exhausted source gets a drain before the files are written, so returns made during the wait
// are in the summary. A stopped one is summed up at once, with whatever is still outstanding. The
// two failure ends write nothing.
int Channel::finishRun(RunEnd end) {
  switch (end) {
    case RunEnd::kExhausted: {
      bool allBack = drain();
      writeLatency();
      output_.flush();
      writeSummary("source_exhausted");
      reportLosses();
      if (!allBack) {
        log_(kLogError, "end of replay: %" PRIu64 " packets still outstanding after %u ms",
             stats_.delivered() - stats_.out(), config_.drainTimeoutMs);
      }
      // Makes later calls of initUser answer SLG_INIT_CANNOT_START instead of running a source
      // with nothing left.
      exhausted_.store(true);
      return 0;
    }
    case RunEnd::kStopped:
      writeLatency();
      output_.flush();
      writeSummary("stopped");
      reportLosses();
      return SLG_INIT_STOPPED;
    case RunEnd::kFailed:
      return SLG_INIT_UNAVAILABLE;
    case RunEnd::kCannotStart:
      return SLG_INIT_CANNOT_START;
  }
  return SLG_INIT_UNAVAILABLE;
}

void Channel::stop() {
  stopped_.store(true);
  updates_.stop();
  { std::lock_guard<std::mutex> lock(poolMutex_); }
  // Taking and dropping poolMutex_ just before means that a waiter has either seen stopped_ or is
  // already asleep. Without it this notify could fall between its check and its sleep and be
  // missed.
  poolCv_.notify_all();
  if (source_) source_->wake();
}

// Can be called again after a failure, since outputsOpened_ is set only once every configured file
// is open.
bool Channel::openOutputs() {
  if (outputsOpened_) return true;
  if (!config_.outputPath.empty() && !output_.open(config_.outputPath, log_)) return false;
  if (!config_.journalPath.empty() && !journal_.isOpen() &&
      !journal_.open(config_.journalPath, log_)) {
    log_(kLogError, "cannot open journal %s: %s", config_.journalPath.c_str(),
         std::strerror(errno));
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(deliveryMutex_);
    // Ended connections are kept only when a journal will record them; without one,
    // writeEndedFlows returns before taking them and they would pile up.
    connections_.keepEnded(journal_.isOpen());
  }
  outputsOpened_ = true;
  return true;
}

// True once the returns have caught up with the deliveries, false on a stop or at the deadline.
// Pending revalidations are still delivered meanwhile. The counts are compared before the clock,
// so a timeout of 0 still checks once.
bool Channel::drain() {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.drainTimeoutMs);
  while (true) {
    if (!deliverRevalidations()) return false;
    if (stats_.out() >= stats_.delivered()) return true;
    if (stopped_.load() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A full disk costs what the files could not take, never the run: what was lost is said at the
// end (the summary line itself may be among it; its figures are logged all the same).
void Channel::reportLosses() {
  if (const uint64_t lost = journal_.linesLost()) {
    log_(kLogError, "journal %s: %" PRIu64 " lines not written", journal_.path().c_str(), lost);
  }
  if (const uint64_t lost = output_.framesLost()) {
    log_(kLogError, "output capture %s: %" PRIu64 " frames not written", config_.outputPath.c_str(),
         lost);
  }
}

void Channel::writeLatency() {
  if (latency_ && !latency_->write(config_.latencyPath))
    log_(kLogError, "cannot write the latency log %s: %s", config_.latencyPath.c_str(),
         strerror(errno));
}

void Channel::writeEndedFlows() {
  if (!journal_.isOpen()) return;
  for (const ConnectionTable::Ended& e : connections_.takeEnded()) {
    journal_.flowEnded(filters_.at(e.filter).name, e);
  }
}

void Channel::writeSummary(const char* ended) {
  {
    // The connections still open end with the run.
    std::lock_guard<std::mutex> lock(deliveryMutex_);
    // Ending the open connections here puts their flow events in the journal ahead of the summary
    // line.
    connections_.endAll();
    writeEndedFlows();
  }
  ReplaySummary summary;
  summary.ended = ended;
  // Copied once, so that the journal and the log give the same figures even if packets come back
  // in between.
  summary.counters = counters();
  summary.misuse = misuse();
  const testing::Counters& c = summary.counters;
  journal_.summary(filters_.at(0).name, summary);
  log_(kLogInfo,
       "%s: delivered %" PRIu64 ", sent %" PRIu64 ", send failed %" PRIu64 ", freed %" PRIu64
       ", outstanding %" PRIu64 ", skipped %" PRIu64 ", dropped %" PRIu64,
       ended, c.delivered, c.sent, c.sendFailed, c.freed, c.outstanding, c.skipped, c.dropped);
}

// Delivery.

Delivery Channel::deliver(const Record& record) {
  std::lock_guard<std::mutex> lock(deliveryMutex_);
  return deliverLocked(record, Handoff::kService, nullptr);
}

void Channel::handOverBurst() {
  std::lock_guard<std::mutex> lock(deliveryMutex_);
  flushBurst();
}

Delivery Channel::deliverLocked(const Record& record, Handoff handoff, PacketDescriptor* out) {
  // Counted before admission, so skipped and dropped records use up a number too and a latency
  // entry keeps its record's place in the input.
  uint64_t recordNumber = nextRecord_++;
  int sizeClass = admit(record);
  if (sizeClass < 0) return Delivery::kSkipped;
  Filter& filter = filters_.at(record.filter);
  // makePacket does not wait: with no free buffer its packet is dropped. A delivery to the service
  // waits if the source asks for it.
  bool wait = handoff == Handoff::kService && source_->waitsForBuffers();
  int64_t acquired = acquire(sizeClass, wait);
  if (acquired == kStoppedWaiting) return Delivery::kStopped;
  if (acquired < 0) {
    stats_.noteDropped(filter, sizeClass);
    return Delivery::kDropped;
  }
  auto index = static_cast<uint32_t>(acquired);
  SlotFill fill;
  if (!readFrame(record, index, &fill)) return Delivery::kSkipped;
  fill.fromSource = handoff == Handoff::kService;
  // Filled in before issue makes the handle, because a return reads both fields from the slot and
  // can come from another thread as soon as the packet is handed over.
  if (latency_) {
    PacketSlot& slot = pool_.slot(index);
    slot.record = recordNumber;
    slot.deliveredNs = LatencyLog::nowNs();
    latency_->noteDelivery(slot.deliveredNs);
  }
  PacketDescriptor descriptor = issue(index, fill);

  // Taken with this packet's slot already out. With capacities of 100, 50 and 10 and 90, 50 and 10
  // available, 10 of 160 are in use.
  uint32_t inUse = 0;
  uint32_t capacity = 0;
  for (int c = 0; c < kFrameClassCount; ++c) {
    capacity += pool_.capacity(static_cast<SizeClass>(c));
    inUse += pool_.capacity(static_cast<SizeClass>(c)) - pool_.available(static_cast<SizeClass>(c));
  }
  stats_.noteOccupancy(inUse, capacity);
  stats_.noteFrameDelivered(filter, fill.length);
  if (out) {
    *out = descriptor;
  } else {
    handOver(&descriptor, record.more);
  }
  return Delivery::kDelivered;
}

int Channel::admit(const Record& record) {
  if (!isSupportedLinkType(record.linkType)) {
    noteSkipped(LinkStatus::kUnsupportedLinkType, record.linkType);
    return -1;
  }
  if (record.capturedLength < record.wireLength) stats_.noteShortCapture();
  // An upper bound on the converted frame, since other link types may gain an Ethernet header.
  // With 14 bytes for it, 2040 captured bytes count as 2054 and need the 10240-byte class, while
  // 2040 bytes of Ethernet fit in 2048.
  size_t bound =
      record.capturedLength + (record.linkType == DLT_EN10MB ? 0 : kEthernetHeaderLength);
  int sizeClass = BufferPool::classFor(bound);
  if (sizeClass < 0) noteSkipped(LinkStatus::kTooLarge, record.linkType);
  return sizeClass;
}

int64_t Channel::acquire(int sizeClass, bool wait) {
  while (true) {
    int code = 0;
    // A planned fault stands for one look at an empty pool: a waiting delivery tries again, any
    // other is dropped.
    if (!consumeFault(testing::Operation::kBufferAlloc, &code)) {
      // Larger classes stand in for an empty one, so a 1500-byte frame may sit in a 10240-byte
      // slot.
      for (int c = sizeClass; c < kFrameClassCount; ++c) {
        int64_t index = pool_.tryAcquire(static_cast<SizeClass>(c));
        if (index >= 0) return index;
      }
    }
    // The buffers a burst holds come back only once the service has them.
    flushBurst();
    if (!wait) return kNoBuffer;
    // A replay loses nothing: it waits until the service gives buffers back.
    stats_.notePoolWait();
    // Waking reserves nothing, as makePacket or another return may have changed the pool, so the
    // loop goes back to tryAcquire.
    awaitBuffer(sizeClass, kFrameClassCount);
    if (stopped_.load()) return kStoppedWaiting;
    // This thread holds deliveryMutex_, so requests that arrive during a long wait would be stuck
    // behind it if they were not delivered here.
    if (!deliverRevalidationsLocked()) return kStoppedWaiting;
  }
}

void Channel::awaitBuffer(int first, int last) {
  // Raised before the first look at the pool: retire frees its slot and then reads this count, so
  // it notifies when someone is waiting. If a notify is missed all the same, the slice ends the
  // wait.
  poolWaiters_.fetch_add(1);
  {
    std::unique_lock<std::mutex> lock(poolMutex_);
    poolCv_.wait_for(lock, kWaitSlice, [&] {
      if (stopped_.load()) return true;
      for (int c = first; c < last; ++c)
        if (pool_.available(static_cast<SizeClass>(c)) > 0) return true;
      return false;
    });
  }
  poolWaiters_.fetch_sub(1);
}

bool Channel::readFrame(const Record& record, uint32_t index, SlotFill* fill) {
  PacketSlot& slot = pool_.slot(index);
  size_t length = 0;
  // The limit comes from the slot's own class, which may be larger than the one admit chose.
  LinkStatus status = toEthernet(record.linkType, record.data, record.capturedLength, slot.data,
                                 kClassBytes[slot.sizeClass], &length);
  if (status != LinkStatus::kOk) {
    // Straight to the pool and not through retire: the packet was not issued or counted as
    // delivered, so it must not count as returned.
    pool_.release(index);
    noteSkipped(status, record.linkType);
    return false;
  }
  FrameInfo info;
  parseFrame(slot.data, length, &info);
  Filter& filter = filters_.at(record.filter);
  ConnectionTable::Result connection =
      connections_.lookup(record.filter, info, record.timestampUs, static_cast<uint32_t>(length));
  if (connection.created)
    journal_.connectionOpened(filter.name, connection.id, info, record.timestampUs);
  writeEndedFlows();

  bool closing = info.hasTcpFlags && (info.tcpFlags & (kTcpFin | kTcpRst)) != 0;
  // The filter decides first: on an IDS filter even a FIN or RST frame is a copy. Elsewhere either
  // flag marks the packet as the last of its connection.
  fill->kind = filter.ids ? SLG_KIND_COPY : closing ? SLG_KIND_INPATH_LAST : SLG_KIND_INPATH;
  fill->filter = record.filter;
  fill->length = static_cast<uint32_t>(length);
  // A record header may claim less on the wire than it holds; the bytes held are what counts.
  size_t cut =
      record.wireLength > record.capturedLength
          ? std::min<size_t>(record.wireLength - record.capturedLength, UINT32_MAX - length)
          : 0;
  // The missing bytes are added to the converted length, not the captured one, so an added link
  // header is counted. A frame of 100 bytes with 1414 cut off gives 1514. The cap above keeps the
  // sum within 32 bits.
  fill->wireLength = static_cast<uint32_t>(length + cut);
  fill->connectionId = connection.id;
  fill->outQueue = connection.outQueue;
  fill->mapGeneration = filter.mapGeneration.load(std::memory_order_relaxed);
  fill->timestampUs = record.timestampUs;
  fill->sourceTag = record.sourceTag;
  return true;
}

PacketDescriptor Channel::issue(uint32_t index, const SlotFill& fill) {
  PacketSlot& slot = pool_.slot(index);
  const Filter& filter = filters_.at(fill.filter);
  slot.kind = fill.kind;
  slot.source = filter.ids ? SLG_SOURCE_IDS : SLG_SOURCE_DATAPATH;
  slot.flags = fill.flags;
  slot.filter = fill.filter;
  slot.length = fill.length;
  slot.wireLength = fill.wireLength;
  slot.connectionId = fill.connectionId;
  slot.timestampUs = fill.timestampUs;
  slot.fromSource = fill.fromSource;
  slot.sourceTag = fill.sourceTag;

  PacketDescriptor descriptor;
  // Leaves no stale bytes in padding or in fields that are not set below.
  std::memset(&descriptor, 0, sizeof(descriptor));
  descriptor.filter_hash = filter.hash;
  descriptor.source = slot.source;
  descriptor.kind = slot.kind;
  // Made after the slot's fields are written, because a valid handle lets other threads read them.
  descriptor.packet = handles_.issue(index);
  descriptor.connection_id = fill.connectionId;
  descriptor.out_queue = fill.outQueue;
  descriptor.flags = fill.flags;
  descriptor.map_generation = fill.mapGeneration;
  return descriptor;
}

void Channel::handOver(PacketDescriptor* descriptor, bool more) {
  if (burstCallback_ == nullptr) {
    packetCallback_(context_, descriptor);
    updates_.packetDelivered();
    return;
  }
  burst_[burstCount_++] = *descriptor;
  // With maxBurst_ at 32, forty records that follow at once go out as 32 and then 8, the last one
  // having `more` false.
  if (!more || burstCount_ >= maxBurst_) flushBurst();
}

// Needs deliveryMutex_. The array passed on is burst_ itself, which the next delivery overwrites,
// so the descriptors are good only until the callback returns. A count above 0 implies a burst
// callback, as handOver stores nothing without one.
void Channel::flushBurst() {
  if (burstCount_ == 0) return;
  const uint32_t count = burstCount_;
  burstCount_ = 0;
  burstCallback_(context_, burst_.data(), count);
  updates_.packetDelivered();
}

void Channel::noteSkipped(LinkStatus status, int linkType) {
  uint64_t seen = stats_.noteSkipped(status);
  // The count includes this frame: the tenth for a reason is logged with the closing note and the
  // eleventh is silent. Unsupported link types are counted but not logged here.
  if (status != LinkStatus::kUnsupportedLinkType && seen <= kLoggedSkipsPerReason) {
    log_(kLogInfo, "skipped a frame of link type %d: %s%s", linkType, linkStatusText(status),
         seen == kLoggedSkipsPerReason ? " (further ones counted, not logged)" : "");
  }
}

bool Channel::deliverRevalidations() {
  // Looked at before locking, so a source that polls with nothing pending does not contend for
  // deliveryMutex_.
  if (revalidations_.pending()) {
    std::lock_guard<std::mutex> lock(deliveryMutex_);
    return deliverRevalidationsLocked();
  }
  return !stopped_.load();
}

bool Channel::deliverRevalidationsLocked() {
  // Frames delivered earlier go out first, so the service sees them ahead of the requests.
  if (revalidations_.pending()) flushBurst();
  while (revalidations_.pending()) {
    if (stopped_.load()) return false;
    if (!packetCallback_ && !burstCallback_) break;
    // The slot is taken before the request, so a request stays queued while no slot is free. If
    // the pop then finds nothing, the slot goes back.
    int64_t acquired = pool_.tryAcquire(kClassPseudo);
    if (acquired < 0) {
      // Every pseudo slot is out with the service; the requests wait for one to come back.
      awaitBuffer(kClassPseudo, kClassPseudo + 1);
      continue;
    }
    auto index = static_cast<uint32_t>(acquired);
    Revalidation request;
    if (!revalidations_.pop(&request)) {
      pool_.release(index);
      break;
    }
    // length stays 0, so getPktBuf gives no data, and fromSource stays false, so retire does not
    // report the packet to the source. The request's id travels in connectionId.
    SlotFill fill;
    fill.kind = SLG_KIND_INPATH;
    fill.flags = SLG_FLAG_REVALIDATE;
    fill.filter = request.filter;
    fill.connectionId = request.requestId;
    fill.mapGeneration = request.mapGeneration;
    fill.timestampUs = nowUs();
    PacketDescriptor descriptor = issue(index, fill);
    stats_.noteRevalidationDelivered();
    // `more` is false, so a request does not wait in the burst for others to follow.
    handOver(&descriptor, false);
  }
  return !stopped_.load();
}

int Channel::requestRevalidation(uint64_t filterHash, uint64_t requestId, uint32_t mapGeneration) {
  uint16_t index = 0;
  Filter* filter = filters_.find(filterHash, &index);
  if (!filter) return -1;
  // Stored before the request is queued; frames read later for this filter take their descriptor's
  // generation from here. The wake lets a waiting source notice the request.
  filter->mapGeneration.store(mapGeneration, std::memory_order_relaxed);
  revalidations_.push({index, requestId, mapGeneration});
  if (source_) source_->wake();
  return 0;
}

int Channel::connectionTuple(uint64_t filterHash, uint64_t connectionId,
                             SlgConnectionTuple* tuple) {
  uint16_t index = 0;
  if (!tuple || !filters_.find(filterHash, &index)) return -1;
  FrameInfo info;
  {
    // Held just for the lookup, which copies the endpoints into info. The service's callback runs
    // under this same mutex, so it must not call this method on its own thread.
    std::lock_guard<std::mutex> lock(deliveryMutex_);
    if (!connections_.endpoints(index, connectionId, &info)) return -1;
  }
  if (info.ipVersion != 4 && info.ipVersion != 6) return -1;
  std::memset(tuple, 0, sizeof *tuple);
  tuple->family = info.ipVersion;
  tuple->protocol = info.protocol;
  tuple->src_port = info.srcPort;
  tuple->dst_port = info.dstPort;
  std::memcpy(tuple->src, info.src, sizeof tuple->src);
  std::memcpy(tuple->dst, info.dst, sizeof tuple->dst);
  return 0;
}

int Channel::setConnectionVerdict(uint64_t filterHash, uint64_t connectionId, uint32_t mark,
                                  const uint8_t* labels, const uint8_t* mask) {
  // -1 means an unknown filter. Otherwise the result is a set of bits telling what the source can
  // carry, and 0 when there is no source.
  if (!filters_.find(filterHash, nullptr)) return -1;
  if (!source_) return 0;
  VerdictCarriage carried = source_->setConnectionVerdict(connectionId, mark, labels, mask);
  return (carried.mark ? SLG_VERDICT_CARRIES_MARK : 0) |
         (carried.labels ? SLG_VERDICT_CARRIES_LABELS : 0);
}

void Channel::writeQueueSummary(const QueueSummary& summary) {
  journal_.queueSummary(filters_.at(0).name, summary, counters());
  const testing::QueueCounters& q = summary.counters;
  // Every summary goes to the journal; the log gets just the one for the stopped state.
  if (std::strcmp(summary.state, "stopped") == 0) {
    log_(kLogInfo,
         "netfilter queues %s: received %" PRIu64 ", accepted %" PRIu64 " (marked %" PRIu64
         ", without the service %" PRIu64 "), dropped %" PRIu64 ", late %" PRIu64
         ", socket overruns %" PRIu64 ", netlink errors %" PRIu64,
         summary.queues.c_str(), q.received, q.accepted, q.acceptedMarked, q.failedOpen, q.dropped,
         q.late, q.enobufs, q.netlinkErrors);
  }
}

// Returns.

void Channel::retire(uint32_t index, Return how) {
  PacketSlot& slot = pool_.slot(index);
  // Must come before the release: once the slot is free, another delivery can overwrite the fields
  // the source reads here.
  if (slot.fromSource) source_->returned(slot, how);
  stats_.noteOut();
  pool_.release(index);
  // Read after the release, the counterpart of awaitBuffer raising it before looking. The brief
  // lock serves as in stop: the notify cannot fall between a waiter's check and its sleep.
  if (poolWaiters_.load() > 0) {
    { std::lock_guard<std::mutex> lock(poolMutex_); }
    poolCv_.notify_all();
  }
}

int Channel::sendPkt(uint64_t, SlgPacket* packet) {
  uint32_t index = 0;
  // Claiming ends the handle, so of two returns of one packet the second stops here and the slot
  // is not released twice.
  if (!handles_.claim(packet, "SendPkt", &index)) return -1;
  UpdateLoop::noteSend();
  PacketSlot& slot = pool_.slot(index);
  bool frame = slot.sizeClass != kClassPseudo;
  int code = 0;
  Return how = Return::kSent;
  // A planned failure still uses up the packet: it is retired below like a sent one, so the caller
  // must not free it after an error code.
  if (consumeFault(testing::Operation::kSendPkt, &code)) {
    stats_.noteSendFailed();
    how = Return::kSendFailed;
  } else {
    if (frame && output_.write(slot)) stats_.noteOutputFrame();
    stats_.noteSent(filters_.at(slot.filter), frame, slot.source == SLG_SOURCE_IDS);
  }
  if (latency_ && frame) latency_->noteReturn(slot.record, slot.deliveredNs, true);
  retire(index, how);
  return code;
}

void Channel::pktFree(SlgPacket* packet, uint32_t reason) {
  uint32_t index = 0;
  if (!handles_.claim(packet, "PktFree", &index)) return;
  PacketSlot& slot = pool_.slot(index);
  bool frame = slot.sizeClass != kClassPseudo;
  // The slot is read before retire, as it may belong to another packet afterwards.
  stats_.noteFreed(filters_.at(slot.filter), reason, frame, slot.source == SLG_SOURCE_IDS);
  if (latency_ && frame) latency_->noteReturn(slot.record, slot.deliveredNs, false);
  retire(index, Return::kFreed);
}

uint8_t* Channel::getPktBuf(SlgPacket* packet, uint8_t* buffer, uint64_t bufferSize,
                            uint32_t length) {
  int code = 0;
  if (consumeFault(testing::Operation::kGetPktBuf, &code)) return nullptr;
  // Looks the handle up without claiming it; the packet stays out and must still be sent or freed.
  PacketSlot* slot = handles_.live(packet, "GetPktBuf");
  if (!slot || slot->length == 0) return nullptr;
  // A single segment is returned in place and the caller's buffer is left alone. The pointer is
  // good until the packet is sent or freed.
  if (slot->length <= kSegmentBytes) return slot->data;
  // Several segments: copied, and never more than the caller's buffer holds.
  uint64_t count = std::min<uint64_t>({slot->length, bufferSize, length});
  if (!buffer || count == 0) return nullptr;
  // A 5000-byte packet with room for all of it is copied as 2048, 2048 and 904 bytes; with a
  // 4096-byte buffer it is cut to the first two.
  for (uint64_t offset = 0; offset < count; offset += kSegmentBytes) {
    uint64_t chunk = std::min<uint64_t>(kSegmentBytes, count - offset);
    std::memcpy(buffer + offset, slot->data + offset, chunk);
  }
  return buffer;
}

uint32_t Channel::getPktLen(SlgPacket* packet) {
  PacketSlot* slot = handles_.live(packet, "GetPktLen");
  return slot ? slot->length : 0;
}

uint32_t Channel::getSegCount(SlgPacket* packet) {
  PacketSlot* slot = handles_.live(packet, "GetSegCount");
  if (!slot) return 0;
  // Rounds up: 2048 bytes are one segment, 2049 are two, and a revalidation request with length 0
  // has none.
  return (slot->length + kSegmentBytes - 1) / kSegmentBytes;
}

// Filters and statistics.

bool Channel::filterInfo(uint64_t filterHash, void* identity, uint32_t maxNameLength,
                         uint32_t* value) {
  int code = 0;
  if (consumeFault(testing::Operation::kGetFilterInfoFromHash, &code)) return false;
  Filter* filter = filters_.find(filterHash);
  if (!filter) return false;
  if (identity) {
    // The terminator comes on top of maxNameLength, so identity needs room for maxNameLength + 1
    // bytes. Longer names are cut.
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
  // Bit 0 says the source is open, bit 1 that the update loop is active; both together give 3.
  stats_.fill(stats, (sourceOpen_.load() ? 1u : 0u) | (updates_.active() ? 2u : 0u));
  return 0;
}

int Channel::idsFilterStats(const char* filterName, SlgIdsFilterStats* stats) {
  int code = 0;
  if (consumeFault(testing::Operation::kGetSLGIdsFilterStats, &code)) return code;
  return Ids::filterStats(filters_, filterName, stats);
}

int Channel::dumpIdsFilterStats(const char* path) {
  int code = 0;
  if (consumeFault(testing::Operation::kDumpSLGIdsFilterStats, &code)) return code;
  return Ids::dump(filters_, path);
}

// Test API.

bool Channel::inject(const uint8_t* data, size_t length, const testing::InjectOptions& options) {
  uint16_t index = 0;
  // A hash of 0 skips the lookup and leaves index 0, the table's first filter.
  if (options.filterHash != 0 && !filters_.find(options.filterHash, &index)) return false;
  if (!data && length > 0) return false;
  if (!testSource_) {
    log_(kLogError, "injectFrame: the channel's source is not the test source");
    return false;
  }
  // A negative timestamp asks for the current time.
  testSource_->inject(data, length, options.linkType,
                      options.timestampUs >= 0 ? options.timestampUs : nowUs(), index);
  return true;
}

void Channel::endInjection() {
  if (testSource_) testSource_->endInjection();
}

bool Channel::makePacket(const uint8_t* data, size_t length, PacketDescriptor* descriptor,
                         const testing::InjectOptions& options) {
  uint16_t index = 0;
  if (options.filterHash != 0 && !filters_.find(options.filterHash, &index)) return false;
  if (!data || !descriptor) return false;
  Record record;
  record.linkType = options.linkType;
  record.data = data;
  record.capturedLength = length;
  record.wireLength = length;
  record.timestampUs = options.timestampUs >= 0 ? options.timestampUs : nowUs();
  record.filter = index;
  std::lock_guard<std::mutex> lock(deliveryMutex_);
  // The frame takes the same path as a source's record, but its descriptor goes to the caller and
  // no callback runs. The caller then owns the packet and has to send or free it.
  return deliverLocked(record, Handoff::kCaller, descriptor) == Delivery::kDelivered;
}

void Channel::failNext(testing::Operation operation, uint32_t count, int code) {
  auto index = static_cast<size_t>(operation);
  // Values outside the enum, kCount included, are ignored, as faults_ has no entry for them.
  if (index >= faults_.size()) return;
  faults_[index].failNext(count, code);
}

uint64_t Channel::sentForFilter(uint64_t filterHash) {
  Filter* filter = filters_.find(filterHash);
  return filter ? filter->sent.load() : 0;
}

size_t Channel::connectionCount() {
  std::lock_guard<std::mutex> lock(deliveryMutex_);
  return connections_.size();
}

namespace {
std::once_flag channelOnce;
std::unique_ptr<Channel> theChannel;
}  // namespace

// call_once lets threads that arrive together on first use share one channel; the later ones wait
// until it is built.
Channel& channel() {
  std::call_once(channelOnce,
                 [] { theChannel = std::make_unique<Channel>(configFromEnvironment()); });
  return *theChannel;
}

void resetChannel(const Config& config) {
  // Uses up the flag, so that a later channel() does not replace this one with a channel made from
  // the environment.
  std::call_once(channelOnce, [] {});
  // The new channel is built before the old one is destroyed. References obtained from channel()
  // earlier dangle from here on, so no thread may still be using them.
  theChannel = std::make_unique<Channel>(config);
}

}  // namespace slipgate
