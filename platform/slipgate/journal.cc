/*
 * Builds a JSON object for each channel event and appends it to the journal as one line. The event
 * methods take their common fields from lineStart(), add their own and hand the text to
 * writeLine(), which counts a failed line instead of returning an error. open() has to succeed
 * first, as a negative descriptor makes the event methods write nothing. connectionOpened() and
 * flowEnded() also add and drop the connection's entry in the shared ConnectionContext.
 */
#include "slipgate/journal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>

#include "journal/journal_context.h"

namespace slipgate {

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

bool Journal::open(const std::string& path, ChannelLog& log) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  path_ = path;
  log_ = &log;
  return fd_ >= 0;
}

void Journal::writeLine(const std::string& line) {
  // With no file open the line is dropped without being counted as lost.
  if (fd_ < 0 || journal::writeLine(fd_, line)) return;
  // Saved at once, because later calls may overwrite errno before the message is built.
  const int error = errno;
  // fetch_add returns the count before the addition, so exactly one thread sees 0 and logs, even
  // when several fail together.
  if (linesLost_.fetch_add(1) == 0 && log_ != nullptr) {
    (*log_)(kLogError, "journal %s: a line could not be written: %s; lines not written are counted",
            path_.c_str(), std::strerror(error));
  }
}

// Lower-case name of the protocol. A frame without an IP header is named by its EtherType, so ARP
// gives "eth:0x0806"; an IP protocol without a name here is given by number, so 47 gives "ip:47".
std::string protocolText(const FrameInfo& info) {
  char buf[24];
  if (info.ipVersion == 0) {
    std::snprintf(buf, sizeof(buf), "eth:0x%04x", info.etherType);
    return buf;
  }
  switch (info.protocol) {
    case 6:
      return "tcp";
    case 17:
      return "udp";
    case 1:
      return "icmp";
    case 58:
      return "icmp6";
    default:
      std::snprintf(buf, sizeof(buf), "ip:%u", info.protocol);
      return buf;
  }
}

std::string addressText(const uint8_t* address, uint8_t length) {
  char buf[INET6_ADDRSTRLEN];
  if (length == 4 && inet_ntop(AF_INET, address, buf, sizeof(buf))) return buf;
  if (length == 16 && inet_ntop(AF_INET6, address, buf, sizeof(buf))) return buf;
  // Any other length is printed as a MAC address, so `address` must have six readable bytes.
  // parseFrame() stores MAC addresses for frames in which it finds no IP header.
  std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1],
                address[2], address[3], address[4], address[5]);
  return buf;
}

namespace {

namespace jf = journal::field;

// EVE's protocol names: upper case, "IPV6-ICMP" for ICMPv6.
std::string eveProto(const FrameInfo& info) {
  std::string text = protocolText(info);
  if (text == "icmp6") return "IPV6-ICMP";
  // Only a to z are changed; digits and colons stay, so "eth:0x0806" becomes "ETH:0X0806".
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// What every line of the channel's journal begins with.
journal::Object lineStart(const char* event, const std::string& filter, int64_t timestampUs) {
  journal::Object fields;
  fields[jf::kEvent] = event;
  fields[jf::kFilter] = filter;
  fields[jf::kJournalVersion] = journal::kFormatVersion;
  fields[jf::kTimestamp] = journal::isoTime(timestampUs);
  fields[jf::kEventType] = event;
  return fields;
}

// The connection's id and addresses, the first packet's sender as the source.
void addTuple(journal::Object& fields, const std::string& filter, uint64_t connectionId,
              const FrameInfo& info) {
  // The opening line and the flow line both get these keys here, so the two have the same form and
  // can be matched by flow id.
  fields[jf::kFlowId] = journal::flowId(filter, connectionId);
  fields[jf::kSrcIp] = addressText(info.src, info.addressLength);
  fields[jf::kSrcPort] = info.srcPort;
  fields[jf::kDestIp] = addressText(info.dst, info.addressLength);
  fields[jf::kDestPort] = info.dstPort;
  fields[jf::kProto] = eveProto(info);
}

}  // namespace

void Journal::connectionOpened(const std::string& filter, uint64_t connectionId,
                               const FrameInfo& info, int64_t firstSeenUs) {
  // This comes before the context call below, so a closed journal adds no ConnectionContext entry
  // either.
  if (fd_ < 0) return;
  journal::Object fields = lineStart(journal::event::kConnectionOpened, filter, firstSeenUs);
  fields[jf::kConnId] = connectionId;
  fields[jf::kProtocol] = protocolText(info);
  fields[jf::kSrc] = addressText(info.src, info.addressLength);
  fields[jf::kSrcPort] = info.srcPort;
  fields[jf::kDst] = addressText(info.dst, info.addressLength);
  fields[jf::kDstPort] = info.dstPort;
  // Sets kSrcPort a second time, with the same value; the other keys here hold the tuple under the
  // names that the flow event uses too.
  addTuple(fields, filter, connectionId, info);
  journal::ConnectionContext::instance().opened(
      filter, connectionId,
      {eveProto(info), addressText(info.src, info.addressLength), info.srcPort,
       addressText(info.dst, info.addressLength), info.dstPort});
  // The time stamp keeps all six decimals, which the JSON library would shorten.
  int64_t seconds = firstSeenUs / 1000000;
  int64_t micros = firstSeenUs % 1000000;
  if (micros < 0) {
    micros += 1000000;
    seconds -= 1;
  }
  char time[64];
  // The fraction is padded to six digits: 1700000000000042 microseconds is written as
  // 1700000000.000042. The text starts with a comma and brings its own closing brace, ready to be
  // spliced into a finished object.
  std::snprintf(time, sizeof(time), ",\"%s\":%" PRId64 ".%06" PRId64 "}", jf::kFirstSeen, seconds,
                micros);
  std::string line = journal::line(std::move(fields));
  // Replaces the object's closing brace, which has to be the last character but one of the line,
  // with the extra field and a new brace. The leading comma is valid only because lineStart() has
  // already put fields in the object.
  line.replace(line.size() - 2, 1, time);
  writeLine(line);
}

namespace {

void addChannelCounters(journal::Object& fields, const testing::Counters& c) {
  journal::Object freed;
  // Reasons 0 to 3 become the keys "0" to "3"; releases with another reason are summed under
  // kFreedOther.
  for (int r = 0; r < 4; ++r) freed[std::to_string(r)] = c.freedByReason[r];
  freed[jf::kFreedOther] = c.freedOtherReason;
  fields[jf::kDelivered] = c.delivered;
  fields[jf::kSent] = c.sent;
  fields[jf::kSendFailed] = c.sendFailed;
  fields[jf::kFreed] = std::move(freed);
  fields[jf::kOutstanding] = c.outstanding;
  fields[jf::kSkipped] = c.skipped;
  fields[jf::kDropped] = c.dropped;
}

}  // namespace

void Journal::summary(const std::string& filter, const ReplaySummary& s) {
  if (fd_ < 0) return;
  const testing::Counters& c = s.counters;
  // A summary describes no single packet, so it is stamped with the current time, unlike the
  // connection events, which use packet times.
  journal::Object fields = lineStart(journal::event::kReplaySummary, filter, journal::nowMicros());
  fields[jf::kEnded] = s.ended;
  fields[jf::kDelivered] = c.delivered;
  fields[jf::kSent] = c.sent;
  fields[jf::kSendFailed] = c.sendFailed;
  journal::Object freed;
  for (int r = 0; r < 4; ++r) freed[std::to_string(r)] = c.freedByReason[r];
  freed[jf::kFreedOther] = c.freedOtherReason;
  fields[jf::kFreed] = std::move(freed);
  fields[jf::kDoubleReleases] = s.misuse.doubleRelease;
  fields[jf::kUnknownReleases] = s.misuse.unknownHandle;
  fields[jf::kOutstanding] = c.outstanding;
  fields[jf::kSkipped] = c.skipped;
  fields[jf::kDropped] = c.dropped;
  writeLine(journal::line(std::move(fields)));
}

void Journal::flowEnded(const std::string& filter, const ConnectionTable::Ended& e) {
  // The decision is taken from the firewall's part of the context, which this drops.
  std::optional<std::string> decision = journal::ConnectionContext::instance().ended(filter, e.id);
  // Tested only after ended() has run: the context entry must be dropped even when nothing is
  // written, or entries for finished connections would stay behind.
  if (fd_ < 0) return;
  journal::Object fields = lineStart(journal::event::kFlow, filter, e.lastSeenUs);
  fields[jf::kConnId] = e.id;
  addTuple(fields, filter, e.id, e.first);
  journal::Object flow;
  flow[jf::kPktsToServer] = e.packets[0];
  flow[jf::kPktsToClient] = e.packets[1];
  flow[jf::kBytesToServer] = e.bytes[0];
  flow[jf::kBytesToClient] = e.bytes[1];
  flow[jf::kStart] = journal::isoTime(e.firstSeenUs);
  flow[jf::kEnd] = journal::isoTime(e.lastSeenUs);
  // Closed wins over the packet counts; otherwise one packet back to the client is enough for
  // "established". Three packets to the server and none back give "new".
  flow[jf::kState] = e.closed ? "closed" : e.packets[1] > 0 ? "established" : "new";
  flow[jf::kReason] = e.reason;
  // Without a decision: the connection ended (FIN, RST, or the end of the run) or went idle
  // before the service programmed it.
  flow[jf::kInspection] = decision ? *decision
                          : e.closed || std::string(e.reason) == "shutdown"
                              ? journal::kInspectionEndedBeforeDecision
                              : journal::kInspectionAged;
  fields[jf::kFlow] = std::move(flow);
  writeLine(journal::line(std::move(fields)));
}

void Journal::queueSummary(const std::string& filter, const QueueSummary& s,
                           const testing::Counters& c) {
  if (fd_ < 0) return;
  const testing::QueueCounters& q = s.counters;
  // The verdict and kernel counts go into nested objects. This keeps the verdict's drop count
  // apart from the channel's own dropped count, which addChannelCounters() puts at the top level.
  journal::Object verdicts;
  verdicts[jf::kAccept] = q.accepted;
  verdicts[jf::kAcceptMarked] = q.acceptedMarked;
  verdicts[jf::kDrop] = q.dropped;
  journal::Object kernel;
  kernel[jf::kQueueDropped] = q.kernelQueueDropped;
  kernel[jf::kUserDropped] = q.kernelUserDropped;
  kernel[jf::kIdSequence] = q.kernelIdSequence;
  journal::Object fields = lineStart(journal::event::kQueueSummary, filter, journal::nowMicros());
  fields[jf::kState] = s.state;
  fields[jf::kQueues] = s.queues;
  fields[jf::kReceived] = q.received;
  fields[jf::kVerdicts] = std::move(verdicts);
  fields[jf::kFailedOpen] = q.failedOpen;
  fields[jf::kPending] = q.pending;
  fields[jf::kLate] = q.late;
  fields[jf::kBatchVerdicts] = q.batchVerdicts;
  fields[jf::kSends] = q.sends;
  fields[jf::kEnobufs] = q.enobufs;
  fields[jf::kNetlinkErrors] = q.netlinkErrors;
  fields[jf::kQueueFull] = q.queueFull;
  fields[jf::kKernel] = std::move(kernel);
  fields[jf::kConntrackInPackets] = q.conntrackInPackets;
  addChannelCounters(fields, c);
  writeLine(journal::line(std::move(fields)));
}

}  // namespace slipgate
