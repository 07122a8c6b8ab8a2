// Per-thread flow tracking and detection. Everything here runs on the worker's own thread; the
// only shared state it writes is its own WorkerFigures.
#include <cstring>

#include "base/wire.h"
#include "qmdpi/app_detectors.h"
#include "qmdpi/dns_parser.h"
#include "qmdpi/qmdpi_internal.h"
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
  flows.resize(static_cast<size_t>(flowCapacity));
  uint64_t nb = 16;
  while (nb < static_cast<uint64_t>(flowCapacity) * 2) nb <<= 1;
  buckets.assign(nb, -1);
  bucketMask = nb - 1;
  for (int i = flowCapacity - 1; i >= 0; --i) {
    flows[i].hashNext = freeHead;
    freeHead = i;
  }
  int nbufs = flowCapacity / 4;
  if (nbufs < 16) nbufs = 16;
  if (nbufs > 512) nbufs = 512;
  reassembly.resize(static_cast<size_t>(nbufs) * qmdpi::kReassemblyBufferSize);
  reassemblyFree.reserve(nbufs);
  for (int i = nbufs - 1; i >= 0; --i) reassemblyFree.push_back(i);
  attrs.resize(qmdpi::kMaxAttrs);
  detectScratch.resize(qmdpi::kDetectPrefixMax + 65536);
  arena.resize(qmdpi::kArenaSize);
  // nDPI states for the flows the own dissectors leave undecided: at most half the flows at once.
  int states = flowCapacity / 2;
  if (states < 16) states = 16;
  if (states > flowCapacity) states = flowCapacity;
  if (!ndpi.init(static_cast<uint32_t>(states))) return qmdpi::kErrNoMemory;
  fixedBytes = sizeof(qmdpi_worker) + buckets.size() * sizeof(int32_t) +
               attrs.size() * sizeof(Attr) + arena.size() + detectScratch.size() +
               reassemblyFree.capacity() * 4;
  reservedBytes =
      fixedBytes + flows.size() * sizeof(Flow) + reassembly.size() + ndpi.reservedBytes();
  publishNdpiFigures();
  return qmdpi::kOk;
}

void qmdpi_worker::release() {
  ndpi.release();
  std::vector<Flow>().swap(flows);
  std::vector<int32_t>().swap(buckets);
  std::vector<uint8_t>().swap(reassembly);
  std::vector<int32_t>().swap(reassemblyFree);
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

Flow* qmdpi_worker::allocate(const FlowKey& key, uint64_t hash) {
  if (freeHead < 0) {
    Flow* oldest = &flows[lruHead];
    if (resultCount < qmdpi::kMaxResults) {
      qmdpi_result* r = &results[resultCount++];
      *r = qmdpi_result();
      r->worker = this;
      r->flags = QMDPI_RFLAG_EXPIRED;
      fillPath(oldest, &r->path);
      r->flow = shadowOf(oldest);
      r->attrBegin = r->attrEnd = attrCount;
    }
    freeFlow(oldest);
  }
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
  if (f->app != 0) path->qp_value[path->qp_len++] = f->app;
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
  bundle = engine->active.load(std::memory_order_acquire);
  const qmdpi::DecodedFrame& fr = frame;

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
  key.l4 = static_cast<uint8_t>(fr.l4Proto == qmdpi::kProtoTcp ? 6 : 17);
  key.v6 = fr.ipVersion == 6;
  key.context = frameContext;
  uint64_t hash = hashKey(key);

  Flow* f = lookup(key, hash);
  bool created = false;
  if (f == nullptr) {
    f = allocate(key, hash);
    created = true;
    f->l3 = fr.l3Proto;
    f->l4 = fr.l4Proto;
    int client = srcEp;
    bool synAck =
        fr.l4Proto == qmdpi::kProtoTcp &&
        (fr.tcpFlags & (qmdpi::kTcpSyn | qmdpi::kTcpAck)) == (qmdpi::kTcpSyn | qmdpi::kTcpAck);
    bool fromService = fr.srcPort < 1024 && fr.dstPort >= 1024 &&
                       !(fr.l4Proto == qmdpi::kProtoTcp && (fr.tcpFlags & qmdpi::kTcpSyn));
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
  if (!(f->state & qmdpi::kStateOffloaded)) {
    inspect(f, dir);
    if (f->app == 0) consultNdpi(f);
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
    if (frame.tcpFlags & qmdpi::kTcpSyn) {
      s.nextSeq = seq + 1;
      s.seqValid = true;
      return;
    }
    if (frame.tcpFlags & qmdpi::kTcpRst) f->closed = 3;
    if (frame.tcpFlags & qmdpi::kTcpFin) f->closed |= static_cast<uint8_t>(1u << dir);
    if (len == 0) {
      // A connection that ends, or carries nothing for long, will not show its application.
      if (f->app == 0 && (f->closed == 3 || f->packets >= qmdpi::kUnknownPacketsTotal)) {
        giveUp(f);
      }
      return;
    }
    if (!s.seqValid) {
      s.nextSeq = seq;
      s.seqValid = true;
    }
    int32_t diff = static_cast<int32_t>(seq - s.nextSeq);
    if (diff < 0) {
      uint32_t old = static_cast<uint32_t>(-static_cast<int64_t>(diff));
      if (old >= len) return;  // retransmission: nothing new
      p += old;
      len -= old;
    } else if (diff > 0) {
      resetStream(&s);  // a gap: the message in reassembly is lost
    }
    s.nextSeq += static_cast<uint32_t>(diff > 0 ? diff : 0) + len;
    inspectTcp(f, dir, p, len);
    if (f->app == 0 && f->closed == 3) giveUp(f);
  } else {
    if (len == 0) return;
    inspectUdp(f, dir, p, len);
  }
}

void qmdpi_worker::classify(Flow* f, uint16_t app, const char* method) {
  f->app = app;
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

void qmdpi_worker::consultNdpi(Flow* f) {
  if (ndpiFed) return;
  ndpiFed = true;
  // nDPI sees the flow from its first packet: some of its dissectors want the handshake.
  if (frame.l3Header == nullptr) return;
  const uint8_t* end = frame.payload + frame.payloadLen;
  if (end <= frame.l3Header) return;
  uint16_t app = ndpi.inspect(&f->ndpi, frame.l3Header, static_cast<uint32_t>(end - frame.l3Header),
                              frameTimeUs);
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

void qmdpi_worker::giveUp(Flow* f) {
  consultNdpi(f);  // the packet that ends the budget is nDPI's too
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
  resetStream(&f->streams[0]);
  resetStream(&f->streams[1]);
}

void qmdpi_worker::inspectUdp(Flow* f, int dir, const uint8_t* p, uint32_t len) {
  ++f->payloadPackets[dir];
  if (f->app == 0) {
    uint16_t app = detectUdp(f, p, len);
    if (app == 0) app = detectOpenvpn(f, dir, p, len);
    if (app == 0) {
      uint32_t total = f->payloadPackets[0] + f->payloadPackets[1];
      if (f->payloadPackets[dir] >= qmdpi::kUnknownPayloadPerDirection ||
          total >= qmdpi::kUnknownPayloadTotal) {
        giveUp(f);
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
    onDnsMessage(f, p, len);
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
  if (qmdpi::looksLikeDns(p, len, isDnsPort(sp) || isDnsPort(dp))) return qmdpi::kProtoDns;
  if (qmdpi::snmpVersion(p, len) >= 0) return qmdpi::kProtoSnmp;
  if (qmdpi::isQuicLongHeader(p, len)) return qmdpi::kProtoQuic;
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
  if (qmdpi::looksLikeTlsRecord(p, len) && p[0] == 22) {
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

void qmdpi_worker::inspectTcp(Flow* f, int dir, const uint8_t* p, uint32_t len) {
  ++f->payloadPackets[dir];
  if (f->app == 0) {
    // A stream may open with a segment too short to tell its protocol (a lone record header
    // or DNS length): such a prefix is kept and read again with the next segment.
    Stream& s = f->streams[dir];
    if (s.buf >= 0 && s.have > 0 && s.have + len <= detectScratch.size()) {
      uint8_t* prefix =
          reassembly.data() + static_cast<size_t>(s.buf) * qmdpi::kReassemblyBufferSize;
      std::memcpy(detectScratch.data(), prefix, s.have);
      std::memcpy(detectScratch.data() + s.have, p, len);
      len += s.have;
      p = detectScratch.data();
    }
    resetStream(&s);
    uint16_t app = detectTcp(f, dir, p, len);
    if (app == 0 && len < qmdpi::kDetectPrefixMax) {
      s.buf = acquireBuffer();
      if (s.buf >= 0) {
        std::memcpy(reassembly.data() + static_cast<size_t>(s.buf) * qmdpi::kReassemblyBufferSize,
                    p, len);
        s.have = len;
      }
    }
    if (app == 0) {
      uint32_t total = f->payloadPackets[0] + f->payloadPackets[1];
      if (f->payloadPackets[dir] >= qmdpi::kUnknownPayloadPerDirection ||
          total >= qmdpi::kUnknownPayloadTotal) {
        giveUp(f);
      }
      return;
    }
    classify(f, app, "payload");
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
  feedTcp(f, dir, p, len);
  if (!(f->state & qmdpi::kStateFinal) && f->app != qmdpi::kProtoDns &&
      f->app != qmdpi::kProtoFtp && ++f->waitPayload > qmdpi::kAttributeWaitPayload) {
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
      if (!qmdpi::looksLikeTlsRecord(p, 5)) return 0;
      return 5u + base::be16(p + 3);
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
      uint8_t version[2] = {static_cast<uint8_t>(sh.version & 0xFF),
                            static_cast<uint8_t>(sh.version >> 8)};
      uint8_t suite[2] = {static_cast<uint8_t>(sh.cipherSuite & 0xFF),
                          static_cast<uint8_t>(sh.cipherSuite >> 8)};
      emit(qmdpi::kProtoSsl, qmdpi::kAttrSslProtocolVersion, version, 2);
      emit(qmdpi::kProtoSsl, qmdpi::kAttrSslCipherSuiteId, suite, 2);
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
  (void)f;
  (void)dir;
  // A segment may carry several command lines; a line cut at the segment end is not read.
  while (len > 0) {
    uint32_t end = 0;
    while (end < len && p[end] != '\n') ++end;
    if (end == len) return;
    uint32_t verb = qmdpi::commandVerb(p, end + 1);
    if (verb != 0) emit(qmdpi::kProtoFtp, qmdpi::kAttrMethod, p, verb);
    p += end + 1;
    len -= end + 1;
  }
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
