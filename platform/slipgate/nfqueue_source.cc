/*
 * Takes packets from a range of netfilter queues, hands them to the sink and sends their verdicts
 * back to the kernel. onPacket() lists a packet in its queue's outstanding map under a sequence
 * number that travels in the record's sourceTag; returned() finds the entry by that tag and
 * addVerdict() marks it done. flush() turns done entries into netlink messages and erases them
 * only once sent. run() opens the queues, starts their reader threads and writes summaries until
 * the sink stops; it then joins the readers before it accepts what is left and closes the sockets.
 */
#include "slipgate/nfqueue_source.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <pcap/dlt.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "slipgate/buffer_pool.h"

namespace slipgate {
namespace {

// Verdicts collected before the thread returning a packet sends them itself.
constexpr size_t kFlushAt = 64;
// Messages per receive call (each buffer holds one whole packet) and calls per wake-up.
constexpr int kRecvBatch = 16;
// The copy range set in open() is 0xffff, so one buffer holds the largest packet and leaves 4096
// bytes for the netlink headers and attributes around it.
constexpr size_t kRecvBufferBytes = 65536 + 4096;
constexpr int kReadRounds = 16;
constexpr int kPollMs = 100;
constexpr auto kSummaryInterval = std::chrono::seconds(1);
constexpr int64_t kVerdictIdleUs = 130 * 1000000LL;  // a connection's idle life, and some
constexpr int kConfigTimeoutMs = 5000;
constexpr size_t kSendBuffer = size_t{64} * 1024;
// Room reserved for one verdict message. The longest one flush() builds, with packet mark,
// conntrack mark, labels and mask, comes to 92 bytes: 16 + 4 of headers, 12 verdict, 8 mark, 4
// nest, 8 mark, 20 labels, 20 mask.
constexpr size_t kLargestVerdict = 256;
// A sourceTag holds the queue's index in its top 16 bits and the sequence number in the low 48:
// index 2 with sequence 5 gives 0x0002000000000005.
constexpr int kQueueShift = 48;
constexpr uint64_t kSeqMask = (uint64_t{1} << kQueueShift) - 1;

// Wall-clock microseconds. Packet timestamps and the idle sweep of connection verdicts both use
// it, so the two can be compared.
int64_t nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The counters a new summary line is written for when they move.
bool moved(const testing::QueueCounters& a, const testing::QueueCounters& b) {
  // failedOpen and acceptedMarked are left out because they rise along with accepted. sends and
  // batchVerdicts are left out too, so a change in those alone writes no line.
  return a.received != b.received || a.accepted != b.accepted || a.dropped != b.dropped ||
         a.pending != b.pending || a.late != b.late || a.enobufs != b.enobufs ||
         a.netlinkErrors != b.netlinkErrors || a.queueFull != b.queueFull ||
         a.kernelQueueDropped != b.kernelQueueDropped ||
         a.kernelUserDropped != b.kernelUserDropped || a.kernelIdSequence != b.kernelIdSequence;
}

}  // namespace

// State of one netfilter queue, shared by its reader, the threads that return packets and the
// thread in run(). Where both mutexes are needed, sendMu is taken before mu; code holding mu must
// not call flush().
struct NfqueueSource::Queue {
  // onMessage() is static and receives only the Queue, so this is its way back to the source.
  NfqueueSource* owner = nullptr;
  uint16_t index = 0;
  uint16_t number = 0;
  // Set by open(); closed under sendMu, so that a late flush never uses a closed socket.
  mnl_socket* nl = nullptr;
  // The socket's netlink address. It checks that replies are meant for this socket and picks this
  // process's line out of the kernel's counters.
  unsigned portid = 0;
  int wakeFd = -1;  // for the source's whole life
  // True from the moment a thread decides to write wakeFd until the reader has drained it, so many
  // verdicts cost one write.
  std::atomic<bool> wakePending{false};
  std::thread reader;
  // kRecvBatch buffers for the reader; open()'s acknowledgements use them too.
  std::vector<char> buffer = std::vector<char>(kRecvBatch * kRecvBufferBytes);
  uint32_t configSeq = 1;   // open() and the reader only
  uint32_t flags = 0;       // the queue flags the kernel took (open() only)
  bool moreAtHand = false;  // the reader holds further packets of its read (reader only)

  // One flush at a time: a batch verdict covers every packet up to its id, so no other flush
  // may still hold one of those packets' verdicts.
  std::mutex sendMu;
  std::mutex mu;                                // guards outstanding, nextSeq, ready and full
  std::map<uint64_t, Outstanding> outstanding;  // by delivery order
  uint64_t nextSeq = 1;
  // Number of entries in outstanding that are done but not yet sent. It must change together with
  // `done` and with erasure, all under mu.
  size_t ready = 0;
  bool full = false;

  // Atomic because the reader and the returning threads raise them while queueCounters() reads
  // them without a lock.
  std::atomic<uint64_t> received{0}, accepted{0}, acceptedMarked{0}, dropped{0}, failedOpen{0},
      late{0}, batchVerdicts{0}, sends{0}, enobufs{0}, netlinkErrors{0}, queueFull{0},
      kernelQueueDropped{0}, kernelUserDropped{0}, kernelIdSequence{0};
};

// The loop counter is wider than the queue numbers: with lastQueue 65535 a 16-bit counter would
// wrap to 0 and never end.
NfqueueSource::NfqueueSource(NfqueueSettings settings) : settings_(settings) {
  for (uint32_t n = settings_.firstQueue; n <= settings_.lastQueue; ++n) {
    auto q = std::make_unique<Queue>();
    q->index = static_cast<uint16_t>(queues_.size());
    q->number = static_cast<uint16_t>(n);
    q->owner = this;
    q->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    queues_.push_back(std::move(q));
  }
}

// wakeFd is closed only here and not in close(), since addVerdict() may write to it from any
// thread for as long as the source exists.
NfqueueSource::~NfqueueSource() {
  for (auto& q : queues_) {
    close(*q);
    if (q->wakeFd >= 0) ::close(q->wakeFd);
  }
}

// Logs the first event of each cause and stays silent for later ones. The flag is set under
// noteMu_ but the log call comes after the lock is released, so a slow log does not hold up other
// threads. Before run() has set sink_, nothing is logged.
void NfqueueSource::note(const char* cause, const char* text) {
  {
    std::lock_guard<std::mutex> lock(noteMu_);
    if (noted_[cause]) return;
    noted_[cause] = true;
  }
  if (sink_)
    sink_->log()(kLogError, "%s (counted as %s; further ones are counted, not logged)", text,
                 cause);
}

// The acknowledgement is recognised by its sequence number. Queued packets carry sequence 0, which
// libmnl lets through its check, so they reach onMessage() during the wait.
int NfqueueSource::configure(Queue& q, nlmsghdr* nlh) {
  nlh->nlmsg_flags |= NLM_F_ACK;
  const uint32_t seq = q.configSeq++;
  nlh->nlmsg_seq = seq;
  if (mnl_socket_sendto(q.nl, nlh, nlh->nlmsg_len) < 0) return errno;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kConfigTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{mnl_socket_get_fd(q.nl), POLLIN, 0};
    // Waits in steps of 100 ms, so the deadline is checked even when the socket stays quiet.
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(p.fd, q.buffer.data(), q.buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      // An overrun means messages were lost, perhaps the acknowledgement among them. The wait goes
      // on, and the deadline ends it if the acknowledgement never comes.
      if (errno == ENOBUFS) {
        ++q.enobufs;
        continue;
      }
      return errno;
    }
    // Packets queued meanwhile are delivered; the acknowledgement ends the wait.
    int rc = mnl_cb_run(q.buffer.data(), static_cast<size_t>(n), seq, q.portid, onMessage, &q);
    if (rc == MNL_CB_STOP) return 0;
    // A refusal by the kernel arrives here with its code in errno. The fallback keeps the result
    // nonzero, because 0 tells the caller that the setting was taken.
    if (rc < 0) return errno ? errno : EPROTO;
  }
  return ETIMEDOUT;
}

// Binds the queue, then sets copy mode and length, then the flags, each step acknowledged before
// the next. On failure the socket stays open in q.nl and the caller closes it. Packets may be
// delivered from the bind onwards, before this returns.
bool NfqueueSource::open(Queue& q, SourceSink& sink) {
  mnl_socket* socket = mnl_socket_open(NETLINK_NETFILTER);
  {
    std::lock_guard<std::mutex> sending(q.sendMu);
    q.nl = socket;
  }
  if (!q.nl) {
    sink.log()(kLogError, "netfilter queue %u: cannot open a netlink socket: %s", q.number,
               std::strerror(errno));
    return false;
  }
  int fd = mnl_socket_get_fd(q.nl);
  int size = static_cast<int>(settings_.socketBuffer);
  // Beyond the system's limit where the process may (CAP_NET_ADMIN); else as far as it goes.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (mnl_socket_bind(q.nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    sink.log()(kLogError, "netfilter queue %u: cannot bind the netlink socket: %s", q.number,
               std::strerror(errno));
    return false;
  }
  q.portid = mnl_socket_get_portid(q.nl);

  // Kept apart from q.buffer, which configure() overwrites with whatever it receives.
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = nfq_nlmsg_put(buf.data(), NFQNL_MSG_CONFIG, q.number);
  nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
  if (int rc = configure(q, nlh)) {
    sink.log()(kLogError, "netfilter queue %u: cannot bind it: %s%s", q.number, std::strerror(rc),
               rc == EBUSY ? " (another process reads it)" : "");
    return false;
  }
  nlh = nfq_nlmsg_put(buf.data(), NFQNL_MSG_CONFIG, q.number);
  nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, 0xffff);
  nfq_nlmsg_cfg_put_qmaxlen(nlh, settings_.maxLength);
  if (int rc = configure(q, nlh)) {
    sink.log()(kLogError, "netfilter queue %u: cannot set copy mode and length: %s", q.number,
               std::strerror(rc));
    return false;
  }
  // Fail-open: a full queue passes packets instead of dropping them. GSO: large segments come
  // whole. Conntrack data where the kernel has it; without it the flags are set again.
  const uint32_t wanted[] = {NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO | NFQA_CFG_F_CONNTRACK,
                             NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO, NFQA_CFG_F_FAIL_OPEN};
  int rc = 0;
  // Tries the fullest set first and stops at the first one the kernel takes. A kernel that refuses
  // conntrack data but knows GSO ends with the second set; refusing even the last, fail-open
  // alone, fails the open.
  for (uint32_t flags : wanted) {
    nlh = nfq_nlmsg_put(buf.data(), NFQNL_MSG_CONFIG, q.number);
    mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(flags));
    mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(flags));
    rc = configure(q, nlh);
    if (rc == 0) {
      q.flags = flags;
      break;
    }
  }
  if (rc != 0) {
    sink.log()(kLogError, "netfilter queue %u: cannot set fail-open: %s", q.number,
               std::strerror(rc));
    return false;
  }
  return true;
}

// Can be called again on a closed queue, which then has a null nl. flush() tests nl under the same
// mutex and leaves its verdicts listed when it finds null.
void NfqueueSource::close(Queue& q) {
  std::lock_guard<std::mutex> sending(q.sendMu);
  if (q.nl) mnl_socket_close(q.nl);
  q.nl = nullptr;
}

// The type's high byte names the netfilter subsystem and its low byte the message.
// Acknowledgements and errors do not come here: libmnl handles them itself and reports them
// through the result of mnl_cb_run().
int NfqueueSource::onMessage(const nlmsghdr* nlh, void* data) {
  auto* q = static_cast<Queue*>(data);
  if ((nlh->nlmsg_type & 0xff) == NFQNL_MSG_PACKET && (nlh->nlmsg_type >> 8) == NFNL_SUBSYS_QUEUE) {
    q->owner->onPacket(*q, nlh);
  }
  return MNL_CB_OK;
}

// Lists the packet, offers it to the sink and accepts it at once unless the sink took it. A
// message without a readable header has no packet id, so it can only be counted.
void NfqueueSource::onPacket(Queue& q, const nlmsghdr* nlh) {
  nlattr* attr[NFQA_MAX + 1] = {};
  if (nfq_nlmsg_parse(nlh, attr) < 0 || !attr[NFQA_PACKET_HDR]) {
    ++q.netlinkErrors;
    note("netlink_errors", "a queued packet's message could not be read");
    return;
  }
  const auto* header =
      static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
  Outstanding entry;
  entry.id = ntohl(header->packet_id);
  entry.ct = attr[NFQA_CT] != nullptr;
  if (entry.ct) ctSeen_.store(true, std::memory_order_relaxed);
  ++q.received;
  uint64_t seq;
  {
    std::lock_guard<std::mutex> lock(q.mu);
    seq = q.nextSeq++;
    // Listed before the service can see it: its verdict may come back at once.
    q.outstanding.emplace(seq, entry);
    // Entries stay listed until their verdict is sent, so decided but unsent packets count here
    // too. The gap between the two limits keeps the state from flickering: with maxLength 4096 it
    // turns full at 4096 and clears only at 3686 or fewer, so one long jam counts once.
    if (q.outstanding.size() >= settings_.maxLength && !q.full) {
      q.full = true;
      ++q.queueFull;
    } else if (q.outstanding.size() * 10 < size_t{settings_.maxLength} * 9) {
      q.full = false;
    }
  }
  if (q.full) {
    note("queue_full",
         "a netfilter queue is full: the service falls behind, later packets pass unqueued");
  }
  Delivery delivery = Delivery::kSkipped;
  // Without a payload there is nothing to deliver; the packet stays kSkipped and is accepted
  // below.
  if (attr[NFQA_PAYLOAD]) {
    Record record;
    // Queued packets begin at the IP header, with no link header before it.
    record.linkType = DLT_RAW;
    record.data = static_cast<const uint8_t*>(mnl_attr_get_payload(attr[NFQA_PAYLOAD]));
    record.capturedLength = mnl_attr_get_payload_len(attr[NFQA_PAYLOAD]);
    record.wireLength = record.capturedLength;
    record.timestampUs = nowUs();
    record.sourceTag = static_cast<uint64_t>(q.index) << kQueueShift | seq;
    record.more = q.moreAtHand;
    delivery = sink_->deliver(record);
  }
  if (delivery != Delivery::kDelivered) {
    // Never held up because the service cannot take it.
    ++q.failedOpen;
    Outstanding accept;
    accept.verdict = NF_ACCEPT;
    addVerdict(q, accept, seq);
  }
}

// Finds the queue and entry from the slot's sourceTag and ignores a tag whose queue index is out
// of range. A freed packet is dropped; any other return accepts it, with the mark and labels
// stored for its connection if there are some.
void NfqueueSource::returned(const PacketSlot& slot, Return how) {
  const uint64_t index = slot.sourceTag >> kQueueShift;
  if (index >= queues_.size()) return;
  Outstanding v;
  v.verdict = how == Return::kFreed ? NF_DROP : NF_ACCEPT;
  if (v.verdict == NF_ACCEPT) {
    std::lock_guard<std::mutex> lock(verdictMu_);
    auto it = connectionVerdicts_.find(slot.connectionId);
    if (it != connectionVerdicts_.end()) {
      // Each accepted packet renews the connection's entry, so sweepVerdicts() removes only those
      // that have gone idle.
      it->second.usedUs = slot.timestampUs;
      // A stored mark of 0 counts as none, and labels count only if some byte is nonzero; the mask
      // alone does not make them present.
      v.hasMark = it->second.mark != 0;
      v.mark = it->second.mark;
      std::memcpy(v.labels, it->second.labels, sizeof v.labels);
      std::memcpy(v.mask, it->second.mask, sizeof v.mask);
      for (uint8_t b : v.labels) v.hasLabels = v.hasLabels || b != 0;
    }
  }
  addVerdict(*queues_[index], v, slot.sourceTag & kSeqMask);
}

// Records the decision for one packet and sees that it gets sent. From the 64th waiting verdict
// on, the calling thread flushes itself; below that it wakes the reader. The lookup and the `done`
// mark happen under one lock, so of two threads deciding the same packet only the first counts.
void NfqueueSource::addVerdict(Queue& q, Outstanding v, uint64_t seq) {
  bool flushNow = false;
  {
    std::lock_guard<std::mutex> lock(q.mu);
    auto it = q.outstanding.find(seq);
    if (it == q.outstanding.end() || it->second.done) {
      // The stop accepted it already; a second verdict would be refused.
      ++q.late;
      return;
    }
    // Callers fill in only the decision. The kernel's packet id and the conntrack flag come from
    // the entry, which this assignment replaces as a whole.
    v.id = it->second.id;
    v.ct = it->second.ct;
    v.done = true;
    it->second = v;
    flushNow = ++q.ready >= kFlushAt;
  }
  if (v.verdict == NF_ACCEPT) {
    ++q.accepted;
    if (v.hasMark) ++q.acceptedMarked;
  } else {
    ++q.dropped;
  }
  // Runs after q.mu is released, because flush() takes sendMu first and then q.mu.
  if (flushNow) {
    flush(q);
  } else if (!q.wakePending.exchange(true) && q.wakeFd >= 0) {
    uint64_t one = 1;
    (void)!write(q.wakeFd, &one, sizeof one);
  }
}

// Plans under q.mu but builds and sends without it, so packets can be listed and decided
// meanwhile. sendMu is held throughout, which keeps a second flush from planning the same entries
// before they are erased.
void NfqueueSource::flush(Queue& q) {
  std::lock_guard<std::mutex> sending(q.sendMu);
  struct Message {
    std::vector<char> bytes;
    std::vector<uint64_t> seqs;
    uint64_t batches = 0;
  };
  std::vector<Message> messages(1);
  auto room = [&]() -> Message& {
    // Starts a new buffer when a full reservation no longer fits: at 65280 bytes used, 256 more
    // still fit, one byte further they do not. The returned reference is good only until the next
    // call, which may move the vector.
    if (messages.back().bytes.size() + kLargestVerdict > kSendBuffer) messages.emplace_back();
    return messages.back();
  };
  auto put = [&](Message& m, const PlannedMessage& planned) {
    const Outstanding& v = planned.verdict;
    size_t at = m.bytes.size();
    m.bytes.resize(at + kLargestVerdict);
    nlmsghdr* nlh = nfq_nlmsg_put(
        m.bytes.data() + at, planned.batch ? NFQNL_MSG_VERDICT_BATCH : NFQNL_MSG_VERDICT, q.number);
    nfq_nlmsg_verdict_put(nlh, static_cast<int>(v.id), static_cast<int>(v.verdict));
    if (v.hasMark) nfq_nlmsg_verdict_put_mark(nlh, v.mark);
    if (planned.withConntrack) {
      // The conntrack entry takes mark and labels with the packet (in host-order words).
      uint32_t labels[4];
      uint32_t mask[4];
      // Puts the first byte of each group of four in the lowest bits, whatever the host's byte
      // order: bytes 01 02 00 00 become 0x00000201. The marks go out in network order instead.
      for (int w = 0; w < 4; ++w) {
        labels[w] = mask[w] = 0;
        for (int b = 0; b < 4; ++b) {
          labels[w] |= static_cast<uint32_t>(v.labels[4 * w + b]) << (8 * b);
          mask[w] |= static_cast<uint32_t>(v.mask[4 * w + b]) << (8 * b);
        }
      }
      nlattr* nest = mnl_attr_nest_start(nlh, NFQA_CT);
      if (v.hasMark) mnl_attr_put_u32(nlh, CTA_MARK, htonl(v.mark));
      mnl_attr_put(nlh, CTA_LABELS, sizeof labels, labels);
      mnl_attr_put(nlh, CTA_LABELS_MASK, sizeof mask, mask);
      mnl_attr_nest_end(nlh, nest);
    }
    // Cuts the reservation back to the aligned length, so the next message starts where netlink
    // expects it.
    m.bytes.resize(at + NLMSG_ALIGN(nlh->nlmsg_len));
    m.seqs.insert(m.seqs.end(), planned.seqs.begin(), planned.seqs.end());
    if (planned.batch) ++m.batches;
  };
  std::vector<PlannedMessage> plan;
  {
    std::lock_guard<std::mutex> lock(q.mu);
    if (q.ready == 0) return;
    plan = planVerdicts(q.outstanding);
  }
  for (const PlannedMessage& planned : plan) put(room(), planned);
  if (!q.nl) return;
  for (Message& m : messages) {
    if (m.seqs.empty()) continue;
    ssize_t sent = mnl_socket_sendto(q.nl, m.bytes.data(), m.bytes.size());
    if (sent < 0) {
      // Kept for the next flush: a packet without a verdict would wait in the kernel for ever.
      ++q.netlinkErrors;
      note("netlink_errors", "verdicts could not be sent; they are sent again");
      break;
    }
    ++q.sends;
    q.batchVerdicts += m.batches;
    // Only now do the entries leave the map. If a later buffer fails, those already sent are gone
    // and the rest stay done and counted in ready for another try.
    std::lock_guard<std::mutex> lock(q.mu);
    for (uint64_t seq : m.seqs) {
      auto it = q.outstanding.find(seq);
      if (it == q.outstanding.end()) continue;
      q.outstanding.erase(it);
      --q.ready;
    }
  }
}

// Waits up to `wait` ms for packets or a wake-up, then reads without blocking. A signal during
// poll() leaves both revents at 0 and returns true with nothing read.
bool NfqueueSource::readAvailable(Queue& q, int wait) {
  pollfd fds[2] = {{mnl_socket_get_fd(q.nl), POLLIN, 0}, {q.wakeFd, POLLIN, 0}};
  if (poll(fds, 2, wait) < 0 && errno != EINTR) return false;
  // The eventfd is drained before the flag is cleared. A verdict added between the two writes no
  // wake-up, but the flush() that readLoop() runs after this call still sends it.
  if (fds[1].revents & POLLIN) {
    uint64_t value;
    (void)!read(q.wakeFd, &value, sizeof value);
    q.wakePending.store(false);
  }
  // POLLERR also leads to the read, since receiving is what fetches and clears a pending socket
  // error such as ENOBUFS.
  if (!(fds[0].revents & (POLLIN | POLLERR))) return true;
  mmsghdr msgs[kRecvBatch];
  iovec iov[kRecvBatch];
  for (int i = 0; i < kRecvBatch; ++i) {
    iov[i] = {q.buffer.data() + static_cast<size_t>(i) * kRecvBufferBytes, kRecvBufferBytes};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // At most 16 rounds of 16 messages, 256 in all, before readLoop() gets to look at stop_ again,
  // even under steady traffic.
  for (int round = 0; round < kReadRounds; ++round) {
    int n = recvmmsg(fds[0].fd, msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        // The kernel could not give us a packet: fail-open passed it on.
        ++q.enobufs;
        note("enobufs", "a netfilter queue socket overran; the kernel passed packets unqueued");
        continue;
      }
      ++q.netlinkErrors;
      note("netlink_errors", "reading a netfilter queue failed");
      return false;
    }
    // In a read of three messages `more` is true, true, false.
    for (int i = 0; i < n; ++i) {
      // The packets of one read reach the service as one burst.
      q.moreAtHand = i + 1 < n;
      if (mnl_cb_run(iov[i].iov_base, msgs[i].msg_len, 0, q.portid, onMessage, &q) < 0) {
        // An error the kernel reported for one of our verdicts (a packet it no longer has).
        ++q.netlinkErrors;
        note("netlink_errors", "the kernel refused a verdict");
      }
    }
    q.moreAtHand = false;
    sink_->handOverBurst();
    // What this round decided at once (or the service already gave back) goes out before the
    // next round, so that verdicts never wait behind a long read.
    flush(q);
    // A read that did not fill its batch has emptied the socket, so another call would most likely
    // find nothing.
    if (n < kRecvBatch) return true;
  }
  return true;
}

// The flush after each pass sends what woke the reader and retries verdicts whose send failed, at
// the latest after about one poll interval. The short sleep keeps a lasting socket error from
// spinning the thread.
void NfqueueSource::readLoop(Queue& q) {
  while (!stop_.load()) {
    if (!readAvailable(q, kPollMs)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    flush(q);
  }
}

// Decides for the service on every entry still open; entries already done keep their verdict. A
// packet the service returns after this finds its entry done or gone and is only counted as late.
// The socket must still be open for the flush.
void NfqueueSource::failOpenOutstanding(Queue& q) {
  {
    std::lock_guard<std::mutex> lock(q.mu);
    for (auto& [seq, entry] : q.outstanding) {
      if (entry.done) continue;
      entry.done = true;
      entry.verdict = NF_ACCEPT;
      entry.hasMark = false;
      entry.hasLabels = false;
      ++q.ready;
      ++q.accepted;
      ++q.failedOpen;
    }
  }
  flush(q);
}

// Stores the kernel's running totals as they are, without adding them up. If the file is absent or
// a line does not parse, the counters keep their last values.
void NfqueueSource::readKernelCounters() {
  // Lines: number, peer port id, held, copy mode, copy range, dropped (queue full without
  // fail-open), dropped (socket full), last id given, 1.
  std::ifstream in("/proc/net/netfilter/nfnetlink_queue");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    uint64_t number, portid, total, mode, range, queueDropped, userDropped, sequence;
    if (!(fields >> number >> portid >> total >> mode >> range >> queueDropped >> userDropped >>
          sequence))
      continue;
    for (const auto& q : queues_) {
      // The port id is compared too, because another process may own the queue of that number.
      if (q->number == number && q->portid == portid) {
        q->kernelQueueDropped.store(queueDropped);
        q->kernelUserDropped.store(userDropped);
        q->kernelIdSequence.store(sequence);
      }
    }
  }
}

// Drops connection verdicts unused for more than 130 seconds. erase() returns the next iterator,
// so the loop steps forward only when it keeps an entry.
void NfqueueSource::sweepVerdicts(int64_t now) {
  std::lock_guard<std::mutex> lock(verdictMu_);
  for (auto it = connectionVerdicts_.begin(); it != connectionVerdicts_.end();)
    it = now - it->second.usedUs > kVerdictIdleUs ? connectionVerdicts_.erase(it) : std::next(it);
}

// Only stores the decision, replacing any earlier one for the connection; it goes out with packets
// accepted through returned() from then on. Null labels or mask are stored as zeros. The second
// value returned tells whether some queued packet has carried conntrack data so far.
VerdictCarriage NfqueueSource::setConnectionVerdict(uint64_t connectionId, uint32_t mark,
                                                    const uint8_t labels[16],
                                                    const uint8_t mask[16]) {
  ConnectionVerdict v;
  v.mark = mark;
  if (labels) std::memcpy(v.labels, labels, sizeof v.labels);
  if (mask) std::memcpy(v.mask, mask, sizeof v.mask);
  v.usedUs = nowUs();
  {
    std::lock_guard<std::mutex> lock(verdictMu_);
    connectionVerdicts_[connectionId] = v;
  }
  return {true, ctSeen_.load(std::memory_order_relaxed)};
}

testing::QueueCounters NfqueueSource::queueCounters() const {
  testing::QueueCounters c;
  for (const auto& q : queues_) {
    c.received += q->received.load();
    c.accepted += q->accepted.load();
    c.acceptedMarked += q->acceptedMarked.load();
    c.dropped += q->dropped.load();
    c.failedOpen += q->failedOpen.load();
    c.late += q->late.load();
    c.batchVerdicts += q->batchVerdicts.load();
    c.sends += q->sends.load();
    c.enobufs += q->enobufs.load();
    c.netlinkErrors += q->netlinkErrors.load();
    c.queueFull += q->queueFull.load();
    c.kernelQueueDropped += q->kernelQueueDropped.load();
    c.kernelUserDropped += q->kernelUserDropped.load();
    c.kernelIdSequence += q->kernelIdSequence.load();
  }
  // The counters are read one after another while other threads raise them. If 100 received were
  // read and then 101 decided, a plain subtraction would wrap; the min() gives 0 pending.
  c.pending = c.received - std::min(c.received, c.accepted + c.dropped);
  c.conntrackInPackets = ctSeen_.load();
  return c;
}

// Taking and releasing wakeMu_ first closes the gap between run() testing its condition and going
// to sleep. The caller must change the state that run() tests before calling this.
void NfqueueSource::wake() {
  { std::lock_guard<std::mutex> lock(wakeMu_); }
  wakeCv_.notify_all();
}

RunEnd NfqueueSource::run(SourceSink& sink) {
  // Set before the queues open, since configure() may already deliver packets through it.
  sink_ = &sink;
  stop_.store(false);
  std::string names = std::to_string(settings_.firstQueue);
  if (settings_.lastQueue != settings_.firstQueue)
    names += "-" + std::to_string(settings_.lastQueue);
  for (auto& q : queues_) {
    if (!open(*q, sink)) {
      // Goes over all queues, since any opened so far may hold packets that need a verdict. On
      // those not yet opened both calls find nothing to do.
      for (auto& opened : queues_) {
        failOpenOutstanding(*opened);
        close(*opened);
      }
      return RunEnd::kFailed;
    }
  }
  sink.sourceOpened();
  const uint32_t flags = queues_.front()->flags;
  sink.log()(kLogInfo, "reading netfilter queues %s (fail-open%s%s)", names.c_str(),
             flags & NFQA_CFG_F_GSO ? ", GSO" : "",
             flags & NFQA_CFG_F_CONNTRACK ? ", conntrack data in packets"
                                          : "; this kernel gives no conntrack data in packets");
  // Started only when all queues are open, because open() uses the same buffer and sequence number
  // as the reader. The thread keeps a plain pointer, valid because the Queue stays in place behind
  // its unique_ptr.
  for (auto& q : queues_) q->reader = std::thread([this, qp = q.get()] { readLoop(*qp); });

  testing::QueueCounters written;
  bool writtenOnce = false;
  auto lastSummary = std::chrono::steady_clock::now();
  while (!sink.stopped()) {
    if (!sink.deliverRevalidations()) break;
    {
      std::unique_lock<std::mutex> lock(wakeMu_);
      wakeCv_.wait_for(lock, std::chrono::milliseconds(kPollMs),
                       [&] { return sink.stopped() || sink.revalidationPending(); });
    }
    auto now = std::chrono::steady_clock::now();
    // The loop wakes at least about every 100 ms, but counters, sweep and summary run no more than
    // once a second.
    if (now - lastSummary < kSummaryInterval) continue;
    lastSummary = now;
    readKernelCounters();
    sweepVerdicts(nowUs());
    testing::QueueCounters c = queueCounters();
    if (!writtenOnce || moved(c, written)) {
      sink.writeQueueSummary({"running", names, c});
      written = c;
      writtenOnce = true;
    }
  }
  // The order matters: the flag is set before the wake-up so that readers see it, and the readers
  // are joined before the remaining packets are accepted so that no new one is listed afterwards.
  stop_.store(true);
  for (auto& q : queues_) {
    uint64_t one = 1;
    if (q->wakeFd >= 0) (void)!write(q->wakeFd, &one, sizeof one);
  }
  for (auto& q : queues_) {
    if (q->reader.joinable()) q->reader.join();
  }
  for (auto& q : queues_) failOpenOutstanding(*q);
  // Read before the sockets close, since the kernel removes a queue and its line with its socket.
  readKernelCounters();
  sink.writeQueueSummary({"stopped", names, queueCounters()});
  for (auto& q : queues_) close(*q);
  return RunEnd::kStopped;
}

}  // namespace slipgate
