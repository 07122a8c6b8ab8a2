// Where the channel's packets come from. A source reads records (captured frames) and hands
// each to the channel through a SourceSink; the channel converts, tracks, describes and delivers
// them. Every source is its own class in its own file; the channel knows them only through this
// interface and makeSource().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "slipgate/channel_log.h"
#include "slipgate/config.h"
#include "slipgate/slipgate_testing.h"

namespace slipgate {

struct PacketSlot;

// One captured record as a source read it. `data` stays valid for the deliver call only.
struct Record {
  int linkType = 0;  // DLT_ value
  const uint8_t* data = nullptr;
  size_t capturedLength = 0;
  size_t wireLength = 0;
  int64_t timestampUs = 0;
  uint16_t filter = 0;  // index in the filter table
  // The source's own name for this packet (a queue and packet id for an in-path source), given
  // back with the packet to Source::returned.
  uint64_t sourceTag = 0;
  // The source has the next record at hand: the channel may hold this one back to hand both
  // over in one burst. Left false, every record reaches the service at once.
  bool more = false;
};

enum class Delivery {
  kDelivered,  // the service has it; it comes back through SendPkt or PktFree
  kSkipped,    // not deliverable (link type, truncated, too large); counted
  kDropped,    // no buffer free and the source does not wait; counted
  kStopped,    // the channel stopped while the record waited for a buffer
};

// kFailed: try again later (a live interface that is missing or fails); kCannotStart: what
// the source reads cannot be had and will not be (a replay's missing or unreadable capture).
enum class RunEnd { kExhausted, kStopped, kFailed, kCannotStart };

// How a delivered packet came back to the channel.
enum class Return { kSent, kSendFailed, kFreed };

// What a connection's verdict reaches through the source's own verdicts.
struct VerdictCarriage {
  bool mark = false;    // later packets are accepted with the mark as packet mark
  bool labels = false;  // ... and with the labels in their conntrack entry
};

// A periodic or final account of an in-path source's verdicts.
struct QueueSummary {
  const char* state = "";  // "running" or "stopped"
  std::string queues;      // "0" or "0-3"
  testing::QueueCounters counters;
};

// What a source sees of the channel. Every call may come from any thread the source runs.
class SourceSink {
 public:
  virtual ~SourceSink() = default;
  // Delivers one record to the service. Calls from several threads are taken one at a time, so
  // the service's per-packet callback never runs twice at once.
  virtual Delivery deliver(const Record& record) = 0;
  // Delivers the revalidation requests queued meanwhile; call between records and while idle.
  // False once the channel stops.
  virtual bool deliverRevalidations() = 0;
  // Hands over the records held for a burst: for a source that marked a record `more` and then
  // had no next one after all.
  virtual void handOverBurst() = 0;
  virtual bool revalidationPending() const = 0;
  // Packets delivered and not yet back.
  virtual uint64_t outstanding() const { return 0; }
  virtual bool stopped() const = 0;
  // The source is open (bit 0 of the statistics' bitmap).
  virtual void sourceOpened() = 0;
  // Frames dropped below the channel: by the capture (err_cpu_rx_drop), by the interface
  // (err_net_rx_very_high). Totals since the source opened.
  virtual void captureDrops(uint64_t captureDrops, uint64_t interfaceDrops) = 0;
  // Flushes the output capture when its last flush is a second old.
  virtual void flushOutputIfDue() = 0;
  // Writes the summary to the journal, with the channel's own counters.
  virtual void writeQueueSummary(const QueueSummary& summary) = 0;
  virtual ChannelLog& log() = 0;
};

// A source of records. The channel makes one at construction, from its configuration, and keeps
// it for its whole life, across receive loops.
class Source {
 public:
  virtual ~Source() = default;

  // The receive loop, on the thread inside InitSlipgateUser: opens what it reads, calls
  // sink.sourceOpened(), and delivers until the source is exhausted (a replay's end), the
  // channel stops, or reading fails (logged). A source may run reader threads of its own; they
  // end before run returns.
  virtual RunEnd run(SourceSink& sink) = 0;

  // Any thread: stop_pell_service, or a revalidation request was queued. A source that blocks
  // in a wait of its own wakes up to look at the sink again.
  virtual void wake() {}

  // True: with no buffer free, deliver waits until the service gives one back (nothing lost).
  // False: the record is dropped and counted (a live interface cannot be held up).
  virtual bool waitsForBuffers() const = 0;

  // Any thread (SendPkt, PktFree): one of this source's packets is back, before the channel
  // counts it out and reuses its buffer. An in-path source gives its verdict here; `slot`
  // carries the record's sourceTag, filter and connection id. Never called for revalidation
  // requests.
  virtual void returned(const PacketSlot& slot, Return how) {
    (void)slot;
    (void)how;
  }

  // Any thread (the firewall): the mark and labels the connection's later verdicts carry, for
  // a source that gives verdicts; the others carry nothing.
  virtual VerdictCarriage setConnectionVerdict(uint64_t connectionId, uint32_t mark,
                                               const uint8_t labels[16], const uint8_t mask[16]) {
    (void)connectionId;
    (void)mark;
    (void)labels;
    (void)mask;
    return {};
  }

  // The queue source's counters; zero for the others.
  virtual testing::QueueCounters queueCounters() const { return {}; }
};

// The source the configuration names, or null for SourceKind::kNone.
std::unique_ptr<Source> makeSource(const Config& config);

// Replays at the recorded speed (SLIPGATE_REPLAY=realtime): holds each record until as much
// time has passed since the first record as its time stamp says. Stepwise: holds each record
// until every packet delivered before it came back (at most kStepBound), so that the service
// has done with one packet before it sees the next, whatever threads it spreads them over.
// Fast mode never waits. Used by the one thread that reads the source.
class Pacer {
 public:
  static constexpr std::chrono::milliseconds kStepBound{1000};

  explicit Pacer(ReplayMode mode) : mode_(mode) {}
  // Records follow one another without waiting.
  bool immediate() const { return mode_ == ReplayMode::kFast; }
  // False when the channel stopped meanwhile. Revalidation requests go on while it waits.
  bool wait(int64_t timestampUs, SourceSink& sink);

 private:
  ReplayMode mode_;
  int64_t firstTimestampUs_ = -1;
  std::chrono::steady_clock::time_point start_{};
};

}  // namespace slipgate
