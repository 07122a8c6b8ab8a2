// Per-thread flow tracking and detection. Everything here runs on the worker's own thread; the
// only shared state it writes is its own WorkerFigures.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "base/wire.h"
#include "qmdpi/app_detectors.h"
#include "qmdpi/dns_parser.h"
#include "qmdpi/qmdpi_internal.h"
#include "qmdpi/starttls.h"
#include "qmdpi/tls_parser.h"

using qmdpi::Flow;
using qmdpi::FlowKey;
using qmdpi::Stream;

namespace {

constexpr uint32_t kTimeUsPerSec = 1000000;

uint64_t mix(uint64_t h, uint64_t k) {
  k *= 0xC6A4A7935BD1E995ull;
  k ^= k >> 47;
  k *= 0xC6A4A7935BD1E995ull;
  h ^= k;
  return h * 0xC6A4A7935BD1E995ull + 0xE6546B64;
}

uint64_t hashKey(const FlowKey& key) {
  uint64_t words[sizeof(FlowKey) / 8];
  std::memcpy(words, &key, sizeof words);
  uint64_t h = 0;
  for (uint64_t w : words) h = mix(h, w);
  return h;
}

bool isDnsPort(uint16_t port) { return port == 53 || port == 5353 || port == 5355; }

template <typename T>
void relaxedAdd(std::atomic<T>& a, T v) {
  a.store(a.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}

}  // namespace

int qmdpi_worker::init(qmdpi_engine* e, int workerIndex, int flowCapacity) {
  engine = e;
  index = workerIndex;
  flows.clear();
  flowLimit = static_cast<size_t>(flowCapacity);
  // Address space only: pages are touched as slots are made.
  while (true) {
    try {
      flows.reserve(flowLimit);
      break;
    } catch (const std::bad_alloc&) {
      if (flowLimit <= qmdpi::kMinFlowLimit) throw;
      flowLimit /= 2;
    }
  }
  uint64_t nb = 16;
  while (nb < std::min<uint64_t>(flowLimit * 2, qmdpi::kInitialBuckets)) nb <<= 1;
  buckets.assign(nb, -1);
  bucketMask = nb - 1;
  int nbufs = flowCapacity / 4;
  if (nbufs < 16) nbufs = 16;
  if (nbufs > 512) nbufs = 512;
  reassembly.resize(static_cast<size_t>(nbufs) * qmdpi::kReassemblyBufferSize);
  reassemblyFree.reserve(nbufs);
  for (int i = nbufs - 1; i >= 0; --i) reassemblyFree.push_back(i);
  fragSlots.resize(qmdpi::kFragSlots);
  fragData.resize(static_cast<size_t>(qmdpi::kFragSlots) * qmdpi::kFragBufferSize);
  int nchunks = nbufs * 2;
  holdData.resize(static_cast<size_t>(nchunks) * qmdpi::kHoldChunkSize);
  holdChunks.resize(static_cast<size_t>(nchunks));
  holdFree.reserve(static_cast<size_t>(nchunks));
  for (int i = nchunks - 1; i >= 0; --i) holdFree.push_back(i);
  attrs.resize(qmdpi::kMaxAttrs);
  detectScratch.resize(qmdpi::kDetectPrefixMax + 65536);
  arena.resize(qmdpi::kArenaSize);
  if (!quic.init()) {
    std::fprintf(stderr, "qmdpi: libcrypto gives no AES-GCM: QUIC Initials stay unread\n");
  }
  // nDPI states for the flows the own dissectors leave undecided: at most half the flows at once,
  // and no more than kMaxNdpiStates, which are reserved (and touched) here whatever the flows.
  int states = std::min(flowCapacity / 2, qmdpi::kMaxNdpiStates);
  if (states < 16) states = 16;
  if (states > flowCapacity) states = flowCapacity;
  if (e->ndpiFallback && !ndpi.init(static_cast<uint32_t>(states))) return qmdpi::kErrNoMemory;
  fixedBytes = sizeof(qmdpi_worker) + buckets.size() * sizeof(int32_t) +
               attrs.size() * sizeof(Attr) + arena.size() + detectScratch.size() +
               reassemblyFree.capacity() * 4 + holdData.size() +
               holdChunks.size() * sizeof(qmdpi::HoldChunk) + holdFree.capacity() * 4 +
               fragSlots.size() * sizeof(qmdpi::FragSlot) + fragData.size();
  reservedBytes = fixedBytes + flowLimit * sizeof(Flow) + reassembly.size() + ndpi.reservedBytes();
  publishNdpiFigures();
  return qmdpi::kOk;
}

void qmdpi_worker::release() {
  flowLimit = 0;
  ndpi.release();
  std::vector<Flow>().swap(flows);
  std::vector<int32_t>().swap(buckets);
  std::vector<uint8_t>().swap(reassembly);
  std::vector<int32_t>().swap(reassemblyFree);
  std::vector<uint8_t>().swap(holdData);
  std::vector<qmdpi::FragSlot>().swap(fragSlots);
  std::vector<uint8_t>().swap(fragData);
  pinnedFrag = -1;
  std::vector<qmdpi::HoldChunk>().swap(holdChunks);
  std::vector<int32_t>().swap(holdFree);
  std::vector<Attr>().swap(attrs);
  std::vector<uint8_t>().swap(arena);
  std::vector<uint8_t>().swap(detectScratch);
  figures.flowsInUse.store(0);
  figures.attrsHeld.store(0);
  figures.resultsHeld.store(0);
  figures.reassemblyInUse.store(0);
  figures.ndpiStatesInUse.store(0);
  figures.ndpiBytesInUse.store(0);
  freeHead = lruHead = lruTail = -1;
  resultCount = resultNext = 0;
  frameSet = false;
}

bool qmdpi_worker::wants(uint16_t protoId, uint16_t attrId) const {
  return bundle != nullptr && bundle->attrRegistered(qmdpi::findAttributeById(protoId, attrId));
}

void qmdpi_worker::emit(uint16_t protoId, uint16_t attrId, const void* value, uint32_t length) {
  if (resultCount == 0 || !wants(protoId, attrId)) return;
  if (attrCount >= attrs.size() || length > arena.size() - arenaUsed) return;
  std::memcpy(arena.data() + arenaUsed, value, length);
  attrs[attrCount] = Attr{protoId, attrId, arenaUsed, length};
  arenaUsed += length;
  ++attrCount;
  current()->attrEnd = attrCount;
}

Flow* qmdpi_worker::lookup(const FlowKey& key, uint64_t hash) {
  for (int32_t i = buckets[hash & bucketMask]; i >= 0; i = flows[i].hashNext) {
    Flow& f = flows[i];
    if (f.hash == hash && std::memcmp(&f.key, &key, sizeof key) == 0) return &f;
  }
  return nullptr;
}

qmdpi_flow* qmdpi_worker::shadowOf(const Flow* f) {
  // The slot of an expired flow may be reused at once; its result shows the old identity.
  qmdpi_flow* s = &expiredFlows[expiredFlowCount++ % (qmdpi::kMaxResults + 1)];
  s->id = f->id;
  s->bundle = f->bundle;
  return s;
}

bool qmdpi_worker::makeSlot() {
  if (flows.size() >= flowLimit) return false;
  flows.emplace_back();  // within the reserved storage: nothing moves
  flows.back().hashNext = freeHead;
  freeHead = static_cast<int32_t>(flows.size() - 1);
  if (flows.size() * 2 > buckets.size()) growBuckets();
  return true;
}

void qmdpi_worker::growBuckets() {
  std::vector<int32_t> grown;
  try {
    grown.assign(buckets.size() * 2, -1);
  } catch (const std::bad_alloc&) {
    return;
  }
  const uint64_t mask = grown.size() - 1;
  for (size_t i = 0; i < flows.size(); ++i) {
    Flow& f = flows[i];
    if (!f.inUse) continue;
    f.hashNext = grown[f.hash & mask];
    grown[f.hash & mask] = static_cast<int32_t>(i);
  }
  fixedBytes += (grown.size() - buckets.size()) * sizeof(int32_t);
  buckets.swap(grown);
  bucketMask = mask;
}

void qmdpi_worker::endFlow(Flow* f) {
  if (resultCount < qmdpi::kMaxResults) {
    qmdpi_result* r = &results[resultCount++];
    *r = qmdpi_result();
    r->worker = this;
    r->flags = QMDPI_RFLAG_EXPIRED;
    fillPath(f, &r->path);
    r->flow = shadowOf(f);
    r->attrBegin = r->attrEnd = attrCount;
  }
  freeFlow(f);
}

Flow* qmdpi_worker::allocate(const FlowKey& key, uint64_t hash) {
  if (freeHead < 0 && !makeSlot()) endFlow(&flows[lruHead]);
  int32_t idx = freeHead;
  Flow& f = flows[idx];
  freeHead = f.hashNext;
  f = Flow();
  f.key = key;
  f.hash = hash;
  f.inUse = true;
  f.id = (static_cast<uint64_t>(index) << 48) | (nextFlowSerial++ & 0xFFFFFFFFFFFFull);
  f.bundle = bundle;
  uint64_t b = hash & bucketMask;
  f.hashNext = buckets[b];
  buckets[b] = idx;
  lruTouch(&f);
  relaxedAdd(figures.flowsInUse, uint64_t{1});
  return &f;
}

void qmdpi_worker::freeFlow(Flow* f) {
  int32_t idx = static_cast<int32_t>(f - flows.data());
  int32_t* link = &buckets[f->hash & bucketMask];
  while (*link >= 0 && *link != idx) link = &flows[*link].hashNext;
  if (*link == idx) *link = f->hashNext;
  lruUnlink(f);
  ndpi.drop(&f->ndpi);
  releaseBuffer(&f->streams[0]);
  releaseBuffer(&f->streams[1]);
  releaseHeld(&f->streams[0]);
  releaseHeld(&f->streams[1]);
  f->inUse = false;
  f->hashNext = freeHead;
  freeHead = idx;
  relaxedAdd(figures.flowsInUse, ~uint64_t{0});
}

void qmdpi_worker::lruUnlink(Flow* f) {
  int32_t idx = static_cast<int32_t>(f - flows.data());
  if (f->lruPrev >= 0) flows[f->lruPrev].lruNext = f->lruNext;
  if (f->lruNext >= 0) flows[f->lruNext].lruPrev = f->lruPrev;
  if (lruHead == idx) lruHead = f->lruNext;
  if (lruTail == idx) lruTail = f->lruPrev;
  f->lruPrev = f->lruNext = -1;
}

void qmdpi_worker::lruTouch(Flow* f) {
  int32_t idx = static_cast<int32_t>(f - flows.data());
  if (lruTail == idx) return;
  if (f->lruPrev >= 0 || f->lruNext >= 0 || lruHead == idx) lruUnlink(f);
  f->lruPrev = lruTail;
  f->lruNext = -1;
  if (lruTail >= 0) flows[lruTail].lruNext = idx;
  lruTail = idx;
  if (lruHead < 0) lruHead = idx;
}

int32_t qmdpi_worker::acquireBuffer() {
  if (reassemblyFree.empty()) return -1;
  int32_t b = reassemblyFree.back();
  reassemblyFree.pop_back();
  relaxedAdd(figures.reassemblyInUse, uint64_t{1});
  return b;
}

void qmdpi_worker::releaseBuffer(Stream* s) {
  if (s->buf < 0) return;
  reassemblyFree.push_back(s->buf);  // capacity reserved at init: no allocation
  s->buf = -1;
  relaxedAdd(figures.reassemblyInUse, ~uint64_t{0});
}

void qmdpi_worker::resetStream(Stream* s) {
  releaseBuffer(s);
  s->have = s->need = s->skip = 0;
}

void qmdpi_worker::fillPath(const Flow* f, qmdpi_path* path) const {
  path->qp_len = 0;
  path->qp_value[path->qp_len++] = qmdpi::kProtoEth;
  path->qp_value[path->qp_len++] = f->l3;
  path->qp_value[path->qp_len++] = f->l4;
  if (f->app != 0 && f->base != 0) path->qp_value[path->qp_len++] = f->base;
  if (f->app != 0) path->qp_value[path->qp_len++] = f->app;
  if (f->app != 0 && f->sub != 0) path->qp_value[path->qp_len++] = f->sub;
}

qmdpi_result* qmdpi_worker::newResult(Flow* f) {
  if (resultCount >= qmdpi::kMaxResults) return nullptr;
  qmdpi_result* r = &results[resultCount++];
  *r = qmdpi_result();
  r->worker = this;
  r->flow = f;
  r->attrBegin = r->attrEnd = r->attrNext = attrCount;
  return r;
}

uint16_t qmdpi_worker::serverPort(const Flow* f) const { return f->key.port[1 - f->clientEp]; }

int qmdpi_worker::processFrame() {
  resultCount = resultNext = 0;
  attrCount = arenaUsed = 0;
  expiredFlowCount = 0;
  ndpiFed = false;
  if (frameHeld) return qmdpi::kOk;  // a fragment kept for its datagram: no flow, no result
  bundle = engine->active.load(std::memory_order_acquire);
  const netdecode::DecodedFrame& fr = frame;

  FlowKey key;
  std::memset(&key, 0, sizeof key);
  // Both directions share one key: the lower (address, port) endpoint comes first.
  int cmp = std::memcmp(fr.src, fr.dst, fr.addrLen);
  bool srcFirst = cmp < 0 || (cmp == 0 && fr.srcPort <= fr.dstPort);
  int srcEp = srcFirst ? 0 : 1;
  std::memcpy(key.addr[srcEp], fr.src, fr.addrLen);
  std::memcpy(key.addr[1 - srcEp], fr.dst, fr.addrLen);
  key.port[srcEp] = fr.srcPort;
  key.port[1 - srcEp] = fr.dstPort;
  key.l4 = fr.l4;
  key.v6 = fr.ipVersion == 6;
  key.context = frameContext;
  uint64_t hash = hashKey(key);

  Flow* f = lookup(key, hash);
  if (f != nullptr && fr.l4 == 6 &&
      (fr.tcpFlags & (netdecode::kTcpSyn | netdecode::kTcpAck)) == netdecode::kTcpSyn &&
      f->closed != 0) {
    // A new connection on the tuple of one that closed: the old flow ends here, so that the new
    // one is inspected afresh whatever became of the old one's last packets.
    endFlow(f);
    f = nullptr;
  }
  bool created = false;
  if (f == nullptr) {
    f = allocate(key, hash);
    created = true;
    f->l3 = fr.ipVersion == 4 ? qmdpi::kProtoIp : qmdpi::kProtoIp6;
    f->l4 = fr.l4 == 6 ? qmdpi::kProtoTcp : qmdpi::kProtoUdp;
    int client = srcEp;
    bool synAck = fr.l4 == 6 && (fr.tcpFlags & (netdecode::kTcpSyn | netdecode::kTcpAck)) ==
                                    (netdecode::kTcpSyn | netdecode::kTcpAck);
    bool fromService = fr.srcPort < 1024 && fr.dstPort >= 1024 &&
                       !(fr.l4 == 6 && (fr.tcpFlags & netdecode::kTcpSyn));
    if (synAck || fromService) client = 1 - srcEp;
    f->clientEp = static_cast<uint8_t>(client);
  } else {
    lruTouch(f);
  }
  f->lastSeenUs = frameTimeUs;
  ++f->packets;
  int dir = srcEp == f->clientEp ? 0 : 1;
  uint32_t first = resultCount;
  if (newResult(f) == nullptr) return qmdpi::kErrNoSpace;
  if (created) results[first].flags |= QMDPI_RFLAG_CREATED;
  if (!(f->state & qmdpi::kStateOffloaded) && !expectedFtpData(f)) {
    inspect(f, dir);
    if (f->app == 0) consultNdpi(f, srcEp == f->clientEp ? 0 : 1);
  }

  uint16_t stateFlags = 0;
  if (f->state & qmdpi::kStateDetected) stateFlags |= QMDPI_RFLAG_DETECTED;
  if (f->state & qmdpi::kStateClassified) stateFlags |= QMDPI_RFLAG_CLASSIFIED;
  if (f->state & qmdpi::kStateFinal) stateFlags |= QMDPI_RFLAG_FINAL;
  if (f->state & qmdpi::kStateOffloaded) stateFlags |= QMDPI_RFLAG_OFFLOADED;
  for (uint32_t i = first; i < resultCount; ++i) {
    results[i].flags |= stateFlags;
    fillPath(f, &results[i].path);
  }
  figures.resultsHeld.store(resultCount, std::memory_order_relaxed);
  figures.attrsHeld.store(attrCount, std::memory_order_relaxed);
  publishNdpiFigures();
  return qmdpi::kOk;
}

void qmdpi_worker::publishNdpiFigures() {
  figures.ndpiStatesInUse.store(ndpi.statesInUse(), std::memory_order_relaxed);
  figures.ndpiBytesInUse.store(ndpi.usedBytes(), std::memory_order_relaxed);
}

void qmdpi_worker::inspect(Flow* f, int dir) {
  const uint8_t* p = frame.payload;
  uint32_t len = frame.payloadLen;
  if (f->l4 == qmdpi::kProtoTcp) {
    Stream& s = f->streams[dir];
    uint32_t seq = frame.tcpSeq;
    if (frame.tcpFlags & netdecode::kTcpSyn) {
      s.nextSeq = seq + 1;
      s.seqValid = true;
      f->handshake |= (frame.tcpFlags & netdecode::kTcpAck) ? qmdpi::NdpiFallback::kSawSynAck
                                                            : qmdpi::NdpiFallback::kSawSyn;
      return;
    }
    if ((frame.tcpFlags & netdecode::kTcpAck) && (f->handshake & qmdpi::NdpiFallback::kSawSynAck)) {
      f->handshake |= qmdpi::NdpiFallback::kSawAck;
    }
    // A FIN or RST counts only within reach of the stream's sequence numbers: one that comes
    // late from an earlier connection of the same tuple does not end this one.
    const uint32_t ahead = seq - s.nextSeq;
    const uint32_t distance = ahead <= 0x80000000u ? ahead : 0u - ahead;
    const bool closing = (frame.tcpFlags & (netdecode::kTcpFin | netdecode::kTcpRst)) != 0 &&
                         (!s.seqValid || distance <= qmdpi::kCloseWindow);
    if (closing && (frame.tcpFlags & netdecode::kTcpRst)) f->closed = 3;
    if (closing && (frame.tcpFlags & netdecode::kTcpFin)) {
      f->closed |= static_cast<uint8_t>(1u << dir);
    }
    if (frame.tcpFlags & netdecode::kTcpAck) peerAcked(f, 1 - dir, frame.tcpAck);
    if (len > 0) {
      if (!s.seqValid) {
        s.nextSeq = seq;
        s.seqValid = true;
      }
      uint8_t clientEp = f->clientEp;
      acceptSegment(f, dir, seq, p, len);
      if (f->clientEp != clientEp) dir = 1 - dir;
    } else {
      ++f->emptyPackets;
    }
    // Nothing more comes in a direction that ended: what it holds is read now, gaps and all.
    if (closing) {
      while (f->streams[dir].held >= 0 && !(f->state & qmdpi::kStateOffloaded)) skipGap(f, dir);
    }
    // A connection that ends, or carries nothing for long, will not show its application.
    if (f->app == 0 && f->pending != 0 && f->closed == 3) {
      decidePending(f);
    } else if (f->app == 0 && (f->closed == 3 || f->emptyPackets >= qmdpi::kUnknownPacketsTotal)) {
      giveUp(f, dir);
    } else if (f->closed == 3 && f->app != qmdpi::kProtoDns && !(f->state & qmdpi::kStateFinal)) {
      finish(f);  // the connection is over: what did not come will not
    }
  } else {
    if (len == 0) return;
    inspectUdp(f, dir, p, len);
  }
}

bool qmdpi_worker::hold(Stream* s, uint32_t seq, const uint8_t* p, uint32_t len) {
  uint32_t need = (len + qmdpi::kHoldChunkSize - 1) / qmdpi::kHoldChunkSize;
  if (s->heldChunks + need > qmdpi::kHoldChunksPerDirection) return false;
  if (holdFree.size() < need) {
    count(qmdpi::kCtrTcpSegmentsDropped);  // the pool is shared: this segment is lost
    return true;
  }
  count(qmdpi::kCtrTcpSegmentsHeld);
  for (uint32_t off = 0; off < len; off += qmdpi::kHoldChunkSize) {
    int32_t c = holdFree.back();
    holdFree.pop_back();
    qmdpi::HoldChunk& chunk = holdChunks[static_cast<size_t>(c)];
    chunk.seq = seq + off;
    chunk.len = len - off < qmdpi::kHoldChunkSize ? len - off : qmdpi::kHoldChunkSize;
    std::memcpy(holdData.data() + static_cast<size_t>(c) * qmdpi::kHoldChunkSize, p + off,
                chunk.len);
    int32_t* link = &s->held;
    while (*link >= 0 &&
           static_cast<int32_t>(holdChunks[static_cast<size_t>(*link)].seq - chunk.seq) <= 0) {
      link = &holdChunks[static_cast<size_t>(*link)].next;
    }
    chunk.next = *link;
    *link = c;
    ++s->heldChunks;
  }
  return true;
}

void qmdpi_worker::releaseHeld(Stream* s) {
  while (s->held >= 0) {
    int32_t c = s->held;
    s->held = holdChunks[static_cast<size_t>(c)].next;
    holdFree.push_back(c);  // capacity reserved at init: no allocation
  }
  s->heldChunks = 0;
}

void qmdpi_worker::acceptSegment(Flow* f, int dir, uint32_t seq, const uint8_t* p, uint32_t len) {
  Stream& s = f->streams[dir];
  int32_t diff = static_cast<int32_t>(seq - s.nextSeq);
  if (diff < 0) {
    uint32_t old = static_cast<uint32_t>(-static_cast<int64_t>(diff));
    if (old >= len) return;  // retransmission: nothing new
    p += old;
    len -= old;
    diff = 0;
  }
  if (diff > 0) {
    // The receiver acknowledged bytes before this one that the capture never showed: they will
    // not come. A segment far ahead is a jump, not a reordering.
    bool lost = (s.peerAckValid && static_cast<int32_t>(s.peerAck - s.nextSeq) > 0) ||
                static_cast<uint32_t>(diff) > qmdpi::kHoldWindow;
    if (!lost) {
      if (hold(&s, seq, p, len)) {
        ++f->payloadPackets[dir];
        ndpiFed = true;  // nDPI reads packets as they come: a held one is read in order, here
        return;
      }
      // This direction already holds its share: the hole is taken as lost. A segment larger
      // than the whole share, with nothing held, gives the hole up at once.
      if (s.held >= 0) {
        skipGap(f, dir);  // frees at least one chunk, so the retry ends
        if (f->state & qmdpi::kStateOffloaded) return;
        acceptSegment(f, dir, seq, p, len);
        return;
      }
    }
    count(qmdpi::kCtrTcpGapsSkipped);
    resetStream(&s);  // a gap: the message in reassembly is lost
    s.nextSeq = seq;
  }
  s.nextSeq += len;
  uint8_t clientEp = f->clientEp;
  inspectTcp(f, dir, p, len, true);
  if (f->clientEp != clientEp) dir = 1 - dir;  // the directions were told apart anew
  drainHeld(f, dir);
}

void qmdpi_worker::drainHeld(Flow* f, int dir) {
  Stream& s = f->streams[dir];
  while (s.held >= 0 && !(f->state & qmdpi::kStateOffloaded)) {
    int32_t c = s.held;
    qmdpi::HoldChunk& chunk = holdChunks[static_cast<size_t>(c)];
    int32_t diff = static_cast<int32_t>(chunk.seq - s.nextSeq);
    if (diff > 0) return;
    s.held = chunk.next;
    --s.heldChunks;
    holdFree.push_back(c);
    uint32_t old = static_cast<uint32_t>(-static_cast<int64_t>(diff));
    if (old >= chunk.len) continue;  // all of it arrived again meanwhile
    // The chunk stays readable: only the next hold can overwrite it, and none happens here.
    const uint8_t* p = holdData.data() + static_cast<size_t>(c) * qmdpi::kHoldChunkSize + old;
    uint32_t len = chunk.len - old;
    s.nextSeq += len;
    uint8_t clientEp = f->clientEp;
    inspectTcp(f, dir, p, len, false);
    if (f->clientEp != clientEp) {
      drainHeld(f, 1 - dir);
      return;
    }
  }
  if (f->state & qmdpi::kStateOffloaded) releaseHeld(&s);
}

void qmdpi_worker::skipGap(Flow* f, int dir) {
  Stream& s = f->streams[dir];
  if (s.held < 0) return;
  count(qmdpi::kCtrTcpGapsSkipped);
  resetStream(&s);  // the message in reassembly is lost
  s.nextSeq = holdChunks[static_cast<size_t>(s.held)].seq;
  drainHeld(f, dir);
}

void qmdpi_worker::peerAcked(Flow* f, int dir, uint32_t ack) {
  Stream& s = f->streams[dir];
  if (!s.peerAckValid || static_cast<int32_t>(ack - s.peerAck) > 0) {
    s.peerAck = ack;
    s.peerAckValid = true;
  }
  // Bytes the receiver has, ahead of what the capture showed: the hole before the held data
  // was lost from the capture, not reordered.
  while (s.held >= 0 && s.seqValid && static_cast<int32_t>(s.peerAck - s.nextSeq) > 0 &&
         !(f->state & qmdpi::kStateOffloaded)) {
    skipGap(f, dir);
  }
}

void qmdpi_worker::classify(Flow* f, uint16_t app, const char* method) {
  f->app = app;
  // Multicast DNS and LLMNR are DNS messages on ports of their own: the path names both.
  if (app == qmdpi::kProtoDns) {
    if (f->key.port[0] == 5353 || f->key.port[1] == 5353) {
      f->sub = qmdpi::kProtoMdns;
    } else if (f->key.port[0] == 5355 || f->key.port[1] == 5355) {
      f->sub = qmdpi::kProtoLlmnr;
    }
  }
  ndpi.drop(&f->ndpi);  // decided: nDPI's state is not needed any more
  // An opening kept for detection in either direction is not a message start of the parser.
  resetStream(&f->streams[0]);
  resetStream(&f->streams[1]);
  f->state |= qmdpi::kStateClassified;
  if (app != qmdpi::kProtoUnknown) f->state |= qmdpi::kStateDetected;
  f->waitPayload = 0;
  emit(qmdpi::kProtoGeneric, qmdpi::kAttrClassificationMethod, method,
       static_cast<uint32_t>(std::strlen(method)));
  if (app == qmdpi::kProtoUnknown) finish(f);
}

void qmdpi_worker::consultNdpi(Flow* f, int dir) {
  if (ndpiFed || !engine->ndpiFallback) return;
  ndpiFed = true;
  // An own dissector that recognised the flow decides it (STARTTLS, QUIC's hello); on the DNS
  // ports a UDP flow is only ever DNS.
  if (f->pending != 0) return;
  if (f->l4 == qmdpi::kProtoUdp && (isDnsPort(f->key.port[0]) || isDnsPort(f->key.port[1]))) {
    return;
  }
  // A reassembled datagram's header and payload are in separate buffers.
  if (pinnedFrag >= 0) return;
  // Packets without payload tell nDPI's dissectors nothing but the handshake, which it is told
  // of when it takes the flow: they cost nothing here.
  if (frame.l3Header == nullptr || frame.payloadLen == 0) return;
  const uint8_t* end = frame.payload + frame.payloadLen;
  if (end <= frame.l3Header) return;
  // nDPI names what it knows from a flow's first payload in each direction; each packet it
  // reads costs its whole list of dissectors, so it reads no more and gives its last word. The
  // own dissectors go on alone until their budget.
  uint8_t& read = f->ndpiRead[dir];
  if (read >= qmdpi::kNdpiPayloadPerDirection) return;
  ++read;
  uint16_t app =
      ndpi.inspect(&f->ndpi, frame.l3Header, static_cast<uint32_t>(end - frame.l3Header),
                   frame.payloadLen, f->l4 == qmdpi::kProtoTcp, frameTimeUs, f->handshake);
  if (app == 0 && f->ndpiRead[0] + f->ndpiRead[1] >= qmdpi::kNdpiPayloadTotal) {
    app = ndpi.giveUp(&f->ndpi);
  }
  if (app != 0) adoptNdpi(f, app);
}

void qmdpi_worker::adoptNdpi(Flow* f, uint16_t app) {
  uint16_t sport = serverPort(f);
  if (app == qmdpi::kProtoSsl && sport == 443) app = qmdpi::kProtoHttps;
  if (app == qmdpi::kProtoSmtp && sport == 587) app = qmdpi::kProtoSubmission;
  classify(f, app, "ndpi");
  switch (app) {
    // The own parsers read these protocols' attributes from the flow's next messages.
    case qmdpi::kProtoDns:
    case qmdpi::kProtoSsl:
    case qmdpi::kProtoHttps:
    case qmdpi::kProtoSmb:
    case qmdpi::kProtoHttp:
    case qmdpi::kProtoFtp:
    case qmdpi::kProtoSnmp:
      break;
    default:
      finish(f);
      break;
  }
}

void qmdpi_worker::giveUp(Flow* f, int dir) {
  consultNdpi(f, dir);  // the packet that ends the budget is nDPI's too
  if (f->app != 0) return;
  uint16_t app = ndpi.giveUp(&f->ndpi);
  if (app != 0) {
    adoptNdpi(f, app);
    return;
  }
  classify(f, qmdpi::kProtoUnknown, "budget");
}

void qmdpi_worker::finish(Flow* f) {
  f->state |= qmdpi::kStateFinal | qmdpi::kStateOffloaded;
  for (Stream& s : f->streams) {
    resetStream(&s);
    releaseHeld(&s);
  }
}

void qmdpi_worker::inspectUdp(Flow* f, int dir, const uint8_t* p, uint32_t len) {
  ++f->payloadPackets[dir];
  if (f->pending == qmdpi::kProtoQuic) {
    onQuic(f, dir, p, len);
    return;
  }
  if (f->app == 0) {
    uint16_t app = detectUdp(f, p, len);
    if (app == qmdpi::kProtoQuic) {
      f->pending = app;
      onQuic(f, dir, p, len);
      return;
    }
    // On the DNS ports only DNS is named (below).
    bool dnsPorts = isDnsPort(f->key.port[0]) || isDnsPort(f->key.port[1]);
    if (app == 0 && !dnsPorts) app = detectOpenvpn(f, dir, p, len);
    if (app == 0) {
      // On the DNS ports a flow is never given up: a datagram that is not DNS must not keep the
      // lookups that follow it out of sight.
      if (dnsPorts) return;
      uint32_t total = f->payloadPackets[0] + f->payloadPackets[1];
      if (f->payloadPackets[dir] >= qmdpi::kUnknownPayloadPerDirection ||
          total >= qmdpi::kUnknownPayloadTotal) {
        giveUp(f, dir);
      }
      return;
    }
    classify(f, app, "payload");
    if (app != qmdpi::kProtoDns && app != qmdpi::kProtoSnmp) {
      finish(f);
      return;
    }
  }
  if (f->app == qmdpi::kProtoDns) {
    // Datagrams that are not DNS messages are passed over; answers without a question (mDNS
    // announcements) are DNS.
    bool answersOnly = len >= qmdpi::kDnsHeaderLen && (p[2] & 0x80) && base::be16(p + 4) == 0 &&
                       base::be16(p + 6) > 0;
    if (answersOnly || qmdpi::looksLikeDns(p, len, true)) onDnsMessage(f, p, len);
  } else if (f->app == qmdpi::kProtoSnmp) {
    int v = qmdpi::snmpVersion(p, len);
    if (v >= 0) {
      uint8_t value[2] = {static_cast<uint8_t>(v), 0};
      emit(qmdpi::kProtoSnmp, qmdpi::kAttrVersion, value, 2);
      finish(f);
    } else if (++f->waitPayload >= qmdpi::kAttributeWaitPayload) {
      finish(f);
    }
  }
}

uint16_t qmdpi_worker::detectUdp(Flow* f, const uint8_t* p, uint32_t len) {
  uint16_t sp = frame.srcPort, dp = frame.dstPort;
  if ((sp == 137 || dp == 137) && qmdpi::isNetbiosNameService(p, len)) {
    return qmdpi::kProtoNetbios;
  }
  bool dnsPort = isDnsPort(sp) || isDnsPort(dp);
  if (qmdpi::looksLikeDns(p, len, dnsPort)) return qmdpi::kProtoDns;
  if (dnsPort) return 0;  // only DNS is named on its ports
  if (qmdpi::snmpVersion(p, len) >= 0) return qmdpi::kProtoSnmp;
  if (qmdpi::quicPacket(p, len).kind != qmdpi::QuicPacket::kNotQuic) return qmdpi::kProtoQuic;
  if (qmdpi::isDhcp(p, len)) return qmdpi::kProtoDhcp;
  if (qmdpi::isStun(p, len)) return qmdpi::kProtoStun;
  const uint8_t* m = nullptr;
  uint32_t ml = 0;
  qmdpi::TextKind text = qmdpi::classifyTextLine(p, len, &m, &ml);
  if (text == qmdpi::TextKind::kSip) return qmdpi::kProtoSip;
  if (text == qmdpi::TextKind::kRtsp) return qmdpi::kProtoRtsp;
  // Weak signatures are taken only on their ports.
  if ((sp == 123 || dp == 123) && qmdpi::isNtp(p, len)) return qmdpi::kProtoNtp;
  if ((sp == 546 || sp == 547 || dp == 546 || dp == 547) && qmdpi::isDhcp6(p, len)) {
    return qmdpi::kProtoDhcp6;
  }
  (void)f;
  return 0;
}

uint16_t qmdpi_worker::detectOpenvpn(Flow* f, int dir, const uint8_t* p, uint32_t len) {
  switch (qmdpi::openvpnReset(p, len)) {
    case qmdpi::OpenvpnReset::kClient:
      if (dir == 0) {
        std::memcpy(f->vpnSession, p + 1, 8);
        f->vpnOpened = 1;
      }
      return 0;
    case qmdpi::OpenvpnReset::kServer:
      return dir == 1 && f->vpnOpened && qmdpi::openvpnAcks(p, len, f->vpnSession)
                 ? qmdpi::kProtoOpenvpn
                 : 0;
    default:
      return 0;
  }
}

uint16_t qmdpi_worker::detectTcp(Flow* f, int dir, const uint8_t* p, uint32_t len) {
  uint16_t sport = serverPort(f);
  if (qmdpi::looksLikeTlsRecord(p, len) && (p[0] == 22 || (p[0] & 0x80))) {
    qmdpi::ClientHelloInfo ch;
    qmdpi::ServerHelloInfo sh;
    qmdpi::TlsRecordKind k = qmdpi::parseTlsRecord(p, len, &ch, &sh);
    if (k == qmdpi::TlsRecordKind::kClientHello) {
      bool https = ch.alpnPresent ? ch.alpnHttp : sport == 443;
      return https ? qmdpi::kProtoHttps : qmdpi::kProtoSsl;
    }
    if (k == qmdpi::TlsRecordKind::kServerHello) {
      return sport == 443 ? qmdpi::kProtoHttps : qmdpi::kProtoSsl;
    }
  }
  if (qmdpi::looksLikeTlsRecords(p, len)) {
    f->recordsOnly = 1;  // no hello will come: named from its records
    return sport == 443 ? qmdpi::kProtoHttps : qmdpi::kProtoSsl;
  }
  const uint8_t* m = nullptr;
  uint32_t ml = 0;
  switch (qmdpi::classifyTextLine(p, len, &m, &ml)) {
    case qmdpi::TextKind::kHttpRequest:
    case qmdpi::TextKind::kHttpResponse:
      return qmdpi::kProtoHttp;
    case qmdpi::TextKind::kRtsp:
      return qmdpi::kProtoRtsp;
    case qmdpi::TextKind::kSip:
      return qmdpi::kProtoSip;
    case qmdpi::TextKind::kNone:
      break;
  }
  if (qmdpi::isSshBanner(p, len)) return qmdpi::kProtoSsh;
  if (qmdpi::isXmppStream(p, len)) return qmdpi::kProtoXmpp;
  if (qmdpi::postgresqlOpening(p, len) != 0) return qmdpi::kProtoPostgresql;
  if (qmdpi::isNbssSmb(p, len)) return qmdpi::kProtoSmb;
  if (qmdpi::isBittorrentHandshake(p, len)) return qmdpi::kProtoBittorrent;
  (void)dir;
  {
    int g = qmdpi::classifyGreeting220(p, len);
    if (g == 1) return qmdpi::kProtoFtp;
    if (g == 2) return sport == 587 ? qmdpi::kProtoSubmission : qmdpi::kProtoSmtp;
    if (g == 3) {
      if (sport == 21) return qmdpi::kProtoFtp;
      if (sport == 25 || sport == 587) {
        return sport == 587 ? qmdpi::kProtoSubmission : qmdpi::kProtoSmtp;
      }
      f->greeting = 1;  // decided by the client's first command
      return 0;
    }
    if (qmdpi::isImapGreeting(p, len)) return qmdpi::kProtoImap;
    if (qmdpi::isPop3Greeting(p, len)) return qmdpi::kProtoPop3;
    uint32_t verb = qmdpi::commandVerb(p, len);
    if (verb != 0 && (f->greeting || sport == 21) && qmdpi::isFtpOnlyVerb(p, verb)) {
      return qmdpi::kProtoFtp;
    }
    if (verb != 0 && (f->greeting || sport == 25 || sport == 587) &&
        qmdpi::isSmtpOnlyVerb(p, verb)) {
      return sport == 587 ? qmdpi::kProtoSubmission : qmdpi::kProtoSmtp;
    }
  }
  // DNS over TCP: a 2-byte length, then a message. Off the DNS ports the whole message must be
  // in this segment and parse to its end.
  if (len >= 2 + qmdpi::kDnsHeaderLen + 5) {
    uint32_t msgLen = base::be16(p);
    bool hint = isDnsPort(sport);
    if (msgLen >= qmdpi::kDnsHeaderLen + 5 && (hint || msgLen == len - 2)) {
      uint32_t have = msgLen < len - 2 ? msgLen : len - 2;
      if (qmdpi::looksLikeDns(p + 2, have, hint)) return qmdpi::kProtoDns;
    }
  }
  // OpenVPN over TCP: each packet after a 2-byte length.
  if (len >= 2 + 14 && base::be16(p) == len - 2) return detectOpenvpn(f, dir, p + 2, len - 2);
  return 0;
}

void qmdpi_worker::inspectTcp(Flow* f, int dir, const uint8_t* p, uint32_t len, bool arrived) {
  Stream& s = f->streams[dir];
  // Pieces of a message already begun, or tiny pieces of an opening, do not use up the budgets:
  // a stream cut into bytes must still show its hello.
  bool continues = s.have > 0;
  if (arrived && !(continues && f->app == 0 && len < qmdpi::kTinySegment)) {
    ++f->payloadPackets[dir];
  }
  if (f->app == 0) {
    // A stream may open with a segment too short to tell its protocol (a lone record header
    // or DNS length): such a prefix is kept and read again with the next segment.
    if (s.buf >= 0 && s.have > 0 && s.have + len <= detectScratch.size()) {
      uint8_t* prefix =
          reassembly.data() + static_cast<size_t>(s.buf) * qmdpi::kReassemblyBufferSize;
      std::memcpy(detectScratch.data(), prefix, s.have);
      std::memcpy(detectScratch.data() + s.have, p, len);
      len += s.have;
      p = detectScratch.data();
    }
    resetStream(&s);
    if (f->pending != 0) {
      inClear(f, dir, p, len);
      return;
    }
    uint16_t app = detectTcp(f, dir, p, len);
    // Protocols that may turn into TLS are named once it is clear whether they do.
    bool mayUpgrade = false;
    switch (app) {
      case qmdpi::kProtoSmtp:
      case qmdpi::kProtoSubmission:
      case qmdpi::kProtoPop3:
      case qmdpi::kProtoXmpp:
        mayUpgrade = true;
        break;
      case qmdpi::kProtoImap:
        mayUpgrade = !(len >= 9 && std::memcmp(p, "* PREAUTH", 9) == 0);
        break;
      case qmdpi::kProtoPostgresql:
        mayUpgrade = qmdpi::postgresqlOpening(p, len) != 1;
        break;
      case qmdpi::kProtoHttp:
        mayUpgrade = qmdpi::upgradeAsk(app, p, len) == qmdpi::UpgradeAsk::kUpgrade;
        break;
      default:
        break;
    }
    if (mayUpgrade) {
      // Who sent this tells the directions apart: greetings come from the server, requests and
      // commands from the client. A flow picked up without its opening may have guessed wrong.
      bool fromServer = p[0] == '*' || p[0] == '+' || (p[0] >= '0' && p[0] <= '9');
      if ((dir == 1) != fromServer) {
        swapDirections(f);
        dir = 1 - dir;
      }
      f->pending = app;
      inClear(f, dir, p, len);
      return;
    }
    if (app == 0 && len < qmdpi::kDetectPrefixMax) keepOpening(&s, p, len);
    if (app == 0) {
      uint32_t total = f->payloadPackets[0] + f->payloadPackets[1];
      if (f->payloadPackets[dir] >= qmdpi::kUnknownPayloadPerDirection ||
          total >= qmdpi::kUnknownPayloadTotal) {
        giveUp(f, dir);
      }
      return;
    }
    continues = false;
    classify(f, app, "payload");
    if (f->recordsOnly) {
      finish(f);
      return;
    }
    switch (app) {
      case qmdpi::kProtoDns:
      case qmdpi::kProtoSsl:
      case qmdpi::kProtoHttps:
      case qmdpi::kProtoSmb:
      case qmdpi::kProtoHttp:
      case qmdpi::kProtoFtp:
        break;
      default:
        finish(f);
        return;
    }
  }
  if (f->app == qmdpi::kProtoFtp && f->upgrade == 2 && dir == 0) {
    f->upgrade = 0;
    if (upgradeToTls(f, dir, p, len)) return;
  }
  feedTcp(f, dir, p, len);
  if (f->state & qmdpi::kStateFinal) return;
  if (arrived && !continues && f->app != qmdpi::kProtoDns && f->app != qmdpi::kProtoFtp &&
      ++f->waitPayload > qmdpi::kAttributeWaitPayload) {
    finish(f);  // the attributes did not come: nothing more to learn
  }
}

void qmdpi_worker::feedTcp(Flow* f, int dir, const uint8_t* p, uint32_t len) {
  switch (f->app) {
    case qmdpi::kProtoDns:
    case qmdpi::kProtoSsl:
    case qmdpi::kProtoHttps:
    case qmdpi::kProtoSmb:
      feedFramed(f, dir, p, len);
      break;
    // Requests and commands are told from responses by their text, so a flow picked up
    // with its directions guessed wrong still delivers them.
    case qmdpi::kProtoHttp:
      onHttp(f, p, len);
      break;
    case qmdpi::kProtoFtp:
      onFtpLines(f, dir, p, len);
      break;
    default:
      break;
  }
}

namespace {

uint32_t framingHeader(uint16_t app) {
  switch (app) {
    case qmdpi::kProtoDns:
      return 2;
    case qmdpi::kProtoSmb:
      return 4;
    default:
      return 5;
  }
}

// The full length of the message whose header is at p, or 0 when the header is not valid.
uint32_t framedLength(uint16_t app, const uint8_t* p) {
  switch (app) {
    case qmdpi::kProtoDns:
      return 2u + base::be16(p);
    case qmdpi::kProtoSmb:
      if (p[0] != 0x00 && (p[0] < 0x81 || p[0] > 0x85)) return 0;
      return 4u + base::be24(p + 1);
    default:
      return qmdpi::tlsRecordLength(p);
  }
}

}  // namespace

void qmdpi_worker::feedFramed(Flow* f, int dir, const uint8_t* p, uint32_t len) {
  Stream& s = f->streams[dir];
  const uint32_t hdr = framingHeader(f->app);
  while (len > 0 && !s.lost && !(f->state & qmdpi::kStateOffloaded)) {
    if (s.skip > 0) {
      uint32_t n = s.skip < len ? s.skip : len;
      s.skip -= n;
      p += n;
      len -= n;
      continue;
    }
    if (s.have == 0 && len >= hdr) {
      uint32_t m = framedLength(f->app, p);
      if (m == 0) {
        s.lost = true;
        return;
      }
      if (m <= len) {
        onMessage(f, dir, p, m);
        p += m;
        len -= m;
        continue;
      }
    }
    if (s.buf < 0) s.buf = acquireBuffer();
    if (s.buf < 0) {
      // No buffer free: read the part that is here and drop the rest of the message.
      if (s.have == 0 && len >= hdr) {
        uint32_t m = framedLength(f->app, p);
        onMessage(f, dir, p, len);
        s.skip = m - len;
      }
      return;
    }
    uint8_t* buf = reassembly.data() + static_cast<size_t>(s.buf) * qmdpi::kReassemblyBufferSize;
    if (s.need == 0) {
      if (s.have < hdr) {
        uint32_t n = hdr - s.have < len ? hdr - s.have : len;
        std::memcpy(buf + s.have, p, n);
        s.have += n;
        p += n;
        len -= n;
        if (s.have < hdr) return;
      }
      s.need = framedLength(f->app, buf);
      if (s.need == 0) {
        s.lost = true;
        resetStream(&s);
        return;
      }
    }
    uint32_t target = s.need < qmdpi::kReassemblyBufferSize ? s.need : qmdpi::kReassemblyBufferSize;
    if (s.have > target) {  // a header longer than its message: the framing is broken
      s.lost = true;
      resetStream(&s);
      return;
    }
    uint32_t n = target - s.have < len ? target - s.have : len;
    std::memcpy(buf + s.have, p, n);
    s.have += n;
    p += n;
    len -= n;
    if (s.have == target) {
      uint32_t rest = s.need - target;
      onMessage(f, dir, buf, target);
      resetStream(&s);
      s.skip = rest;
    }
  }
}

void qmdpi_worker::onMessage(Flow* f, int dir, const uint8_t* p, uint32_t len) {
  (void)dir;
  switch (f->app) {
    case qmdpi::kProtoDns:
      if (len > 2) onDnsMessage(f, p + 2, len - 2);
      break;
    case qmdpi::kProtoSmb:
      if (p[0] == 0x00 && len > 4) onSmbMessage(f, p + 4, len - 4);
      break;
    default:
      onTlsRecord(f, p, len);
      break;
  }
}

void qmdpi_worker::onDnsMessage(Flow* f, const uint8_t* p, uint32_t len) {
  qmdpi_result* r = current();
  // Each DNS message gets a result of its own, so a consumer sees one header per result.
  if (r->hasDnsMessage) {
    r = newResult(f);
    if (r == nullptr) return;
  }
  r->hasDnsMessage = true;
  qmdpi::parseDnsMessage(p, len, this);
}

void qmdpi_worker::onTlsRecord(Flow* f, const uint8_t* p, uint32_t len) {
  qmdpi::ClientHelloInfo ch;
  qmdpi::ServerHelloInfo sh;
  switch (qmdpi::parseTlsRecord(p, len, &ch, &sh)) {
    case qmdpi::TlsRecordKind::kClientHello:
      if (ch.serverName != nullptr) {
        emit(qmdpi::kProtoSsl, qmdpi::kAttrSslCommonName, ch.serverName, ch.serverNameLen);
      }
      if (ch.cipherSuitesLen > 0) {
        emit(qmdpi::kProtoSsl, qmdpi::kAttrSslCipherSuiteList, ch.cipherSuites, ch.cipherSuitesLen);
      }
      break;
    case qmdpi::TlsRecordKind::kServerHello: {
      uint16_t v = qmdpi::negotiatedVersion(sh.version);
      uint8_t version[2] = {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)};
      uint8_t suite[2] = {static_cast<uint8_t>(sh.cipherSuite & 0xFF),
                          static_cast<uint8_t>(sh.cipherSuite >> 8)};
      emit(qmdpi::kProtoSsl, qmdpi::kAttrSslProtocolVersion, version, 2);
      // An SSLv2 server offers its cipher kinds; the client picks one later, in a key message.
      if (sh.version != 0x0002) emit(qmdpi::kProtoSsl, qmdpi::kAttrSslCipherSuiteId, suite, 2);
      finish(f);
      break;
    }
    case qmdpi::TlsRecordKind::kNotTls:
      f->streams[0].lost = f->streams[1].lost = true;
      break;
    default:
      break;
  }
}

void qmdpi_worker::onSmbMessage(Flow* f, const uint8_t* p, uint32_t len) {
  qmdpi::SmbInfo info = qmdpi::parseSmb(p, len);
  if (!info.negotiateResponse || info.version == 0) return;
  uint8_t value[2] = {static_cast<uint8_t>(info.version), 0};
  emit(qmdpi::kProtoSmb, qmdpi::kAttrVersion, value, 2);
  finish(f);
}

void qmdpi_worker::onHttp(Flow* f, const uint8_t* p, uint32_t len) {
  const uint8_t* method = nullptr;
  uint32_t methodLen = 0;
  if (qmdpi::classifyTextLine(p, len, &method, &methodLen) != qmdpi::TextKind::kHttpRequest) {
    return;
  }
  emit(qmdpi::kProtoHttp, qmdpi::kAttrMethod, method, methodLen);
  const uint8_t* host = nullptr;
  uint32_t hostLen = 0;
  if (qmdpi::httpHost(p, len, &host, &hostLen)) {
    emit(qmdpi::kProtoHttp, qmdpi::kAttrHttpHost, host, hostLen);
  }
  finish(f);
}

void qmdpi_worker::onFtpLines(Flow* f, int dir, const uint8_t* p, uint32_t len) {
  (void)dir;
  // A segment may carry several command lines; a line cut at the segment end is not read.
  while (len > 0) {
    uint32_t end = 0;
    while (end < len && p[end] != '\n') ++end;
    if (end == len) return;
    qmdpi::FtpAnnouncement announced = qmdpi::parseFtpAnnouncement(p, end + 1);
    if (announced.kind != qmdpi::FtpAnnounceKind::kNone) expectFtpData(f, dir, announced);
    uint32_t verb = qmdpi::commandVerb(p, end + 1);
    if (verb != 0) {
      emit(qmdpi::kProtoFtp, qmdpi::kAttrMethod, p, verb);
      if (qmdpi::upgradeAsk(qmdpi::kProtoFtp, p, end + 1) == qmdpi::UpgradeAsk::kUpgrade) {
        f->upgrade = 1;
      }
    } else if (f->upgrade == 1) {
      switch (qmdpi::upgradeAnswer(qmdpi::kProtoFtp, p, end + 1)) {
        case qmdpi::UpgradeAnswer::kAccept:
          f->upgrade = 2;
          break;
        case qmdpi::UpgradeAnswer::kRefuse:
          f->upgrade = 0;
          break;
        case qmdpi::UpgradeAnswer::kNone:
          break;
      }
    }
    p += end + 1;
    len -= end + 1;
  }
}

void qmdpi_worker::expectFtpData(const Flow* f, int dir, const qmdpi::FtpAnnouncement& a) {
  // Passive replies come from the server, PORT and EPRT from the client; an announcement of
  // the other address family could never match a connection.
  const bool reply =
      a.kind == qmdpi::FtpAnnounceKind::kPasv || a.kind == qmdpi::FtpAnnounceKind::kEpsv;
  if (reply != (dir == 1)) return;
  if (a.kind != qmdpi::FtpAnnounceKind::kEpsv && a.v6 != (f->key.v6 != 0)) return;
  const int sender = dir == 0 ? f->clientEp : 1 - f->clientEp;
  qmdpi::FtpExpectation e;
  e.context = f->key.context;
  e.v6 = f->key.v6 != 0;
  std::memcpy(e.alt, f->key.addr[sender], sizeof e.alt);
  std::memcpy(e.peer, f->key.addr[1 - sender], sizeof e.peer);
  std::memcpy(e.addr, a.kind == qmdpi::FtpAnnounceKind::kEpsv ? e.alt : a.addr, sizeof e.addr);
  e.port = a.port;
  count(qmdpi::kCtrFtpExpectationsMade);
  count(qmdpi::kCtrFtpExpectationsDropped, engine->ftpExpectations.add(e, frameTimeUs));
}

bool qmdpi_worker::expectedFtpData(Flow* f) {
  if (f->l4 != qmdpi::kProtoTcp || f->app != 0 || f->pending != 0 ||
      !engine->ftpExpectations.pending()) {
    return false;
  }
  uint32_t dropped = 0;
  const bool expected =
      engine->ftpExpectations.take(f->key.context, f->key.v6 != 0, f->key.addr[0], f->key.port[0],
                                   f->key.addr[1], f->key.port[1], frameTimeUs, &dropped);
  count(qmdpi::kCtrFtpExpectationsDropped, dropped);
  if (!expected) return false;
  count(qmdpi::kCtrFtpExpectationsUsed);
  // Whatever it carries: a file's bytes could look like any protocol.
  classify(f, qmdpi::kProtoFtpData, "expected");
  finish(f);
  return true;
}

void qmdpi_worker::swapDirections(Flow* f) {
  f->clientEp = static_cast<uint8_t>(1 - f->clientEp);
  std::swap(f->streams[0], f->streams[1]);
  std::swap(f->payloadPackets[0], f->payloadPackets[1]);
  f->closed = static_cast<uint8_t>(((f->closed & 1) << 1) | ((f->closed >> 1) & 1));
}

void qmdpi_worker::keepOpening(Stream* s, const uint8_t* p, uint32_t len) {
  s->buf = acquireBuffer();
  if (s->buf < 0) return;
  std::memcpy(reassembly.data() + static_cast<size_t>(s->buf) * qmdpi::kReassemblyBufferSize, p,
              len);
  s->have = len;
}

void qmdpi_worker::inClear(Flow* f, int dir, const uint8_t* p, uint32_t len) {
  if (++f->clearSegments > qmdpi::kClearSegmentsMax) {
    decidePending(f);
    return;
  }
  if (dir == 0 && f->upgrade == 2 && len < 6 && p[0] == 22) {
    keepOpening(&f->streams[dir], p, len);  // a ClientHello cut short: read it with the next
    return;
  }
  if (dir == 0 && f->upgrade == 2) {
    f->upgrade = 0;
    if (!upgradeToTls(f, dir, p, len)) decidePending(f);
    return;
  }
  // Text protocols may carry several lines per segment; the binary ones are read whole.
  bool lines = f->pending != qmdpi::kProtoPostgresql && f->pending != qmdpi::kProtoXmpp;
  while (len > 0) {
    uint32_t end = len;
    if (lines) {
      end = 0;
      while (end < len && p[end] != '\n') ++end;
      if (end < len) ++end;
    }
    if (dir == 0) {
      switch (qmdpi::upgradeAsk(f->pending, p, end)) {
        case qmdpi::UpgradeAsk::kUpgrade:
          f->upgrade = 1;
          break;
        case qmdpi::UpgradeAsk::kNegotiate:
          break;
        case qmdpi::UpgradeAsk::kOther:
          decidePending(f);
          return;
      }
      if (f->pending == qmdpi::kProtoHttp) return;  // the request's header lines follow
    } else if (f->upgrade == 1) {
      switch (qmdpi::upgradeAnswer(f->pending, p, end)) {
        case qmdpi::UpgradeAnswer::kAccept:
          f->upgrade = 2;
          return;
        case qmdpi::UpgradeAnswer::kRefuse:
          f->upgrade = 0;
          return;
        case qmdpi::UpgradeAnswer::kNone:
          break;
      }
    }
    p += end;
    len -= end;
  }
}

bool qmdpi_worker::upgradeToTls(Flow* f, int dir, const uint8_t* p, uint32_t len) {
  qmdpi::ClientHelloInfo ch;
  qmdpi::ServerHelloInfo sh;
  if (!qmdpi::looksLikeTlsRecord(p, len) || p[0] != 22 ||
      qmdpi::parseTlsRecord(p, len, &ch, &sh) != qmdpi::TlsRecordKind::kClientHello) {
    return false;
  }
  f->base = f->pending != 0 ? f->pending : f->app;
  f->pending = 0;
  classify(f, ch.alpnPresent && ch.alpnHttp ? qmdpi::kProtoHttps : qmdpi::kProtoSsl, "payload");
  feedFramed(f, dir, p, len);
  return true;
}

void qmdpi_worker::decidePending(Flow* f) {
  uint16_t app = f->pending;
  f->pending = 0;
  f->upgrade = 0;
  classify(f, app, "payload");
  if (app == qmdpi::kProtoHttp) emit(qmdpi::kProtoHttp, qmdpi::kAttrMethod, "CONNECT", 7);
  finish(f);
}

void qmdpi_worker::onQuic(Flow* f, int dir, const uint8_t* p, uint32_t len) {
  qmdpi::QuicInfo info = qmdpi::quicPacket(p, len);
  if (++f->clearSegments > qmdpi::kQuicWaitMax) {
    decideQuic(f, nullptr, 0);
    return;
  }
  if (info.kind == qmdpi::QuicPacket::kVersionNegotiation ||
      info.kind == qmdpi::QuicPacket::kGrease) {
    return;  // the client's next Initial has a version it shares with the server
  }
  if (info.kind != qmdpi::QuicPacket::kInitial) {
    // Server packets may come before the rest of a ClientHello; other client packets mean the
    // hello was sent already, or cannot be read.
    if (dir == 0 || info.kind == qmdpi::QuicPacket::kNotQuic) decideQuic(f, nullptr, 0);
    return;
  }
  if (dir != 0) return;
  int n = quic.decryptInitial(p, len, detectScratch.data(),
                              static_cast<uint32_t>(detectScratch.size()));
  if (n < 0) {
    count(qmdpi::kCtrQuicInitialsUndecryptable);
    decideQuic(f, nullptr, 0);
    return;
  }
  count(qmdpi::kCtrQuicInitialsDecrypted);
  Stream& s = f->streams[0];
  if (s.buf < 0) s.buf = acquireBuffer();
  if (s.buf < 0) {
    decideQuic(f, nullptr, 0);
    return;
  }
  uint8_t* buf = reassembly.data() + static_cast<size_t>(s.buf) * qmdpi::kReassemblyBufferSize;
  qmdpi::CryptoRanges ranges;
  if (s.have > 0) std::memcpy(&ranges, buf + qmdpi::kQuicCryptoMax, sizeof ranges);
  static_assert(qmdpi::kQuicCryptoMax + sizeof(qmdpi::CryptoRanges) <= qmdpi::kReassemblyBufferSize,
                "the pieces' ranges sit behind the CRYPTO bytes");
  bool ok = qmdpi::gatherCrypto(detectScratch.data(), static_cast<uint32_t>(n), buf, &ranges);
  std::memcpy(buf + qmdpi::kQuicCryptoMax, &ranges, sizeof ranges);
  s.have = 1;  // ranges are kept
  uint32_t have = ranges.contiguous();
  uint32_t need = have >= 4 ? 4 + base::be24(buf + 1) : qmdpi::kQuicCryptoMax;
  if (need > qmdpi::kQuicCryptoMax) need = qmdpi::kQuicCryptoMax;
  if (!ok) {
    decideQuic(f, have >= 4 ? buf : nullptr, have);
  } else if (have >= need) {
    decideQuic(f, buf, have);
  }
}

void qmdpi_worker::decideQuic(Flow* f, const uint8_t* hello, uint32_t helloLen) {
  f->pending = 0;
  // The CRYPTO buffer goes back to the pool here, but nothing takes it before the hello is read.
  classify(f, qmdpi::kProtoQuic, "payload");
  qmdpi::ClientHelloInfo ch;
  if (hello != nullptr && qmdpi::parseClientHelloMessage(hello, helloLen, &ch)) {
    if (ch.serverName != nullptr) {
      emit(qmdpi::kProtoSsl, qmdpi::kAttrSslCommonName, ch.serverName, ch.serverNameLen);
    }
    if (ch.cipherSuitesLen > 0) {
      emit(qmdpi::kProtoSsl, qmdpi::kAttrSslCipherSuiteList, ch.cipherSuites, ch.cipherSuitesLen);
    }
  }
  finish(f);
}

void qmdpi_worker::releasePinnedFragment() {
  if (pinnedFrag >= 0) fragSlots[static_cast<size_t>(pinnedFrag)].inUse = false;
  pinnedFrag = -1;
}

qmdpi::FragResult qmdpi_worker::addFragment(int64_t nowUs, uint64_t context) {
  const netdecode::FragmentInfo& fi = frame.frag;
  count(qmdpi::kCtrIpFragments);
  qmdpi::FragSlot* slot = nullptr;
  qmdpi::FragSlot* freeSlot = nullptr;
  qmdpi::FragSlot* oldest = nullptr;
  uint8_t addrLen = fi.ipVersion == 4 ? 4 : 16;
  for (qmdpi::FragSlot& s : fragSlots) {
    if (s.inUse && nowUs - s.firstUs > qmdpi::kFragTimeoutUs) {
      if (!s.discarded) count(qmdpi::kCtrIpDatagramsTimedOut);
      s.inUse = false;
    }
    if (!s.inUse) {
      if (freeSlot == nullptr) freeSlot = &s;
      continue;
    }
    if (s.id == fi.id && s.ipVersion == fi.ipVersion && s.proto == fi.proto &&
        s.context == context && std::memcmp(s.src, fi.src, addrLen) == 0 &&
        std::memcmp(s.dst, fi.dst, addrLen) == 0) {
      slot = &s;
    }
    if (oldest == nullptr || s.firstUs < oldest->firstUs) oldest = &s;
  }
  if (slot == nullptr) {
    if (freeSlot == nullptr) {
      // Every slot is busy: the datagram waiting longest is given up.
      if (!oldest->discarded) count(qmdpi::kCtrIpDatagramsTimedOut);
      freeSlot = oldest;
    }
    slot = freeSlot;
    *slot = qmdpi::FragSlot();
    slot->inUse = true;
    slot->ipVersion = fi.ipVersion;
    slot->proto = fi.proto;
    slot->depth = fi.depth;
    std::memcpy(slot->src, fi.src, addrLen);
    std::memcpy(slot->dst, fi.dst, addrLen);
    slot->id = fi.id;
    slot->context = context;
    slot->firstUs = nowUs;
  }
  auto refuse = [&](qmdpi::Counter why) {
    // The whole datagram goes, and its fragments still to come (RFC 5722).
    slot->discarded = true;
    count(why);
    return qmdpi::FragResult::kRefused;
  };
  if (slot->discarded) {
    count(qmdpi::kCtrIpFragmentsDropped);
    return qmdpi::FragResult::kRefused;
  }
  uint32_t start = fi.offset, end = fi.offset + fi.dataLen;
  if ((fi.more && fi.dataLen % 8 != 0) || end > 65535 || (slot->total != 0 && end > slot->total)) {
    return refuse(qmdpi::kCtrIpFragmentsDropped);
  }
  for (uint32_t i = 0; i < slot->pieces; ++i) {
    if (start < slot->end[i] && end > slot->start[i]) {
      if (start == slot->start[i] && end == slot->end[i]) return qmdpi::FragResult::kHeld;
      return refuse(qmdpi::kCtrIpOverlapsRefused);
    }
  }
  if (!fi.more) {
    for (uint32_t i = 0; i < slot->pieces; ++i) {
      if (slot->end[i] > end) return refuse(qmdpi::kCtrIpOverlapsRefused);
    }
    slot->total = end;
  }
  if (slot->pieces == qmdpi::kFragPieces) return refuse(qmdpi::kCtrIpFragmentsDropped);
  slot->start[slot->pieces] = start;
  slot->end[slot->pieces] = end;
  ++slot->pieces;
  slot->received += fi.dataLen;
  size_t index = static_cast<size_t>(slot - fragSlots.data());
  if (start < qmdpi::kFragBufferSize) {
    uint32_t keep = (end < qmdpi::kFragBufferSize ? end : qmdpi::kFragBufferSize) - start;
    std::memcpy(fragData.data() + index * qmdpi::kFragBufferSize + start, fi.data, keep);
  }
  if (start == 0) {
    std::memcpy(slot->header, fi.header, fi.ipVersion == 4 ? 20 : 40);
    slot->haveFirst = true;
    slot->depth = fi.depth;
  }
  if (!slot->haveFirst || slot->total == 0 || slot->received != slot->total) {
    return qmdpi::FragResult::kHeld;
  }
  count(qmdpi::kCtrIpDatagramsReassembled);
  pinnedFrag = static_cast<int32_t>(index);
  frame.frag.proto = slot->proto;
  frame.frag.depth = slot->depth;
  return qmdpi::FragResult::kComplete;
}

int qmdpi_worker::releaseFlow(qmdpi_flow* handle) {
  // Only a handle of the current results can be told from a slot already reused by a newer
  // flow; anything else would end the wrong flow.
  bool current = false;
  for (uint32_t i = 0; i < resultCount; ++i) {
    current = current || (results[i].flow == handle && !(results[i].flags & QMDPI_RFLAG_EXPIRED));
  }
  const auto at = reinterpret_cast<uintptr_t>(handle);
  const auto begin = reinterpret_cast<uintptr_t>(flows.data());
  const uintptr_t end = begin + flows.size() * sizeof(Flow);
  if (!current || at < begin || at >= end || (at - begin) % sizeof(Flow) != 0 ||
      !flows[(at - begin) / sizeof(Flow)].inUse) {
    qmdpi::reportMisuse("flow released twice or after its results", handle);
    return qmdpi::kErrMisuse;
  }
  Flow* f = &flows[(at - begin) / sizeof(Flow)];
  qmdpi_flow* shadow = shadowOf(f);
  for (uint32_t i = 0; i < resultCount; ++i) {
    if (results[i].flow == handle) results[i].flow = shadow;
  }
  freeFlow(f);
  count(qmdpi::kCtrFlowsReleased);
  publishNdpiFigures();
  return qmdpi::kOk;
}

int qmdpi_worker::expireNext(int64_t nowUs, qmdpi_result** out) {
  if (out != nullptr) *out = nullptr;
  if (lruHead < 0) return 1;
  Flow* oldest = &flows[lruHead];
  if (nowUs - oldest->lastSeenUs < engine->idleTimeoutSec * int64_t{kTimeUsPerSec}) return 1;
  expireResult = qmdpi_result();
  expireResult.worker = this;
  expireResult.flags = QMDPI_RFLAG_EXPIRED;
  fillPath(oldest, &expireResult.path);
  expireResult.flow = shadowOf(oldest);
  expireResult.attrBegin = expireResult.attrEnd = expireResult.attrNext = 0;
  freeFlow(oldest);
  publishNdpiFigures();
  if (out != nullptr) *out = &expireResult;
  return 0;
}
