// Library objects behind the opaque handles of qmdpi.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "netdecode/frame_decoder.h"
#include "qmdpi/attr_sink.h"
#include "qmdpi/bundle_table.h"
#include "qmdpi/ftp_expect.h"
#include "qmdpi/ndpi_fallback.h"
#include "qmdpi/qmdpi.h"
#include "qmdpi/quic.h"

struct qmdpi_flow {
  uint64_t id = 0;
  qmdpi_bundle* bundle = nullptr;
};

struct qmdpi_result {
  uint16_t flags = 0;
  qmdpi_path path{};
  qmdpi_flow* flow = nullptr;
  uint32_t attrBegin = 0;
  uint32_t attrEnd = 0;
  uint32_t attrNext = 0;
  bool hasDnsMessage = false;
  qmdpi_worker* worker = nullptr;
};

namespace qmdpi {

enum : uint32_t {
  kMagicEngine = 0x454E4731,
  kMagicBundle = 0x424E4431,
  kMagicWorker = 0x574B5231,
  kMagicDead = 0xDEADDEAD,
};

enum ErrorCode : int {
  kOk = 0,
  kErrInvalid = -1,
  kErrNoMemory = -2,
  kErrNotFound = -3,
  kErrLimit = -4,
  kErrState = -5,
  kErrConfig = -6,
  kErrTruncated = -7,
  kErrMalformed = -8,
  kErrNotIp = -9,
  kErrFragment = -10,
  kErrUnsupportedL4 = -11,
  kErrNoSpace = -12,
  kErrMisuse = -13,
  kErrLast = -13,
};

const char* errorText(int code);
void setError(int code);
// Counts and logs a misused handle; aborts when misuse is set to abort.
void reportMisuse(const char* what, const void* handle);

// Operations whose next calls tests can make fail (qmdpi_testing.h).
enum class FaultOp : int {
  kEngineCreate,
  kBundleCreate,
  kSignatureEnableAll,
  kBundleActivate,
  kAttrRegister,
  kTuneSet,
  kWorkerCreate,
  kPduSet,
  kProcess,
  kCount,
};
// True (and *code set) when an injected failure is due for `op`.
bool faultDue(FaultOp op, int* code);

constexpr uint32_t kReassemblyBufferSize = 4096;
constexpr uint32_t kMaxResults = 16;
// A worker's flow slots: the fewest it settles for when the address space for its share of
// nb_flows cannot be reserved, and its buckets before they grow with the slots made.
constexpr size_t kMinFlowLimit = 16;
constexpr uint64_t kInitialBuckets = 1024;
// nDPI flow states a worker reserves at most: flows under nDPI's inspection at once.
constexpr int kMaxNdpiStates = 4096;
constexpr uint32_t kMaxAttrs = 512;
constexpr uint32_t kArenaSize = 64 * 1024;
// An application is given up on (classified unknown) after this many payload packets.
constexpr uint32_t kUnknownPayloadPerDirection = 8;
constexpr uint32_t kUnknownPayloadTotal = 10;
constexpr uint32_t kUnknownPacketsTotal = 32;
// nDPI reads at most this many payload packets of an undecided flow per direction and in all.
constexpr uint32_t kNdpiPayloadPerDirection = 1;
constexpr uint32_t kNdpiPayloadTotal = 2;
// A protocol that may turn into TLS is named in clear after this many payload segments without
// an upgrade.
constexpr uint32_t kClearSegmentsMax = 12;
// A QUIC flow waits this many datagrams for the rest of a ClientHello, or for the Initial after
// a version negotiation.
constexpr uint32_t kQuicWaitMax = 6;
// A classified flow waits this many further payload packets for its attributes.
constexpr uint32_t kAttributeWaitPayload = 16;
constexpr int64_t kDefaultIdleTimeoutSec = 60;
// Undecided stream openings shorter than this are kept for the next segment.
constexpr uint32_t kDetectPrefixMax = 64;
// Segments shorter than this that only grow a kept opening do not count toward the budgets, so
// that a hello or a negotiate cut into bytes is still read.
constexpr uint32_t kTinySegment = 8;
// Out-of-order TCP segments are kept in chunks of the worker's hold pool: at most this many per
// direction, and only this far ahead of the next expected byte.
constexpr uint32_t kHoldChunkSize = 2048;
constexpr uint32_t kHoldChunksPerDirection = 8;
constexpr uint32_t kHoldWindow = 1u << 20;
// A FIN or RST further than this from the next expected sequence number closes nothing.
constexpr uint32_t kCloseWindow = 4u << 20;

struct FlowKey {
  uint8_t addr[2][16];
  uint64_t context;
  uint16_t port[2];
  uint8_t l4;
  uint8_t v6;
  uint8_t pad[2];
};

enum Framing : uint8_t { kFramingNone, kFramingDnsTcp, kFramingTls, kFramingNbss };

struct Stream {
  uint32_t nextSeq = 0;
  uint32_t have = 0;     // bytes of the current message in buf
  uint32_t need = 0;     // the message's full length, 0 until its header is complete
  uint32_t skip = 0;     // bytes still to drop of a message longer than the buffer
  int32_t buf = -1;      // reassembly buffer index
  int32_t held = -1;     // first out-of-order chunk, in sequence order
  uint32_t peerAck = 0;  // highest acknowledgement the other side sent for this direction
  uint16_t heldChunks = 0;
  bool seqValid = false;
  bool peerAckValid = false;
  bool lost = false;  // framing lost: nothing more is parsed in this direction
};

// IP datagrams being reassembled: at most kFragSlots per worker, each kept at most
// kFragTimeoutUs, in at most kFragPieces fragments; bytes past kFragBufferSize are not kept (the
// datagram is read as far as they go).
constexpr uint32_t kFragSlots = 32;
constexpr uint32_t kFragBufferSize = 16384;
constexpr uint32_t kFragPieces = 24;
constexpr int64_t kFragTimeoutUs = 30 * 1000000LL;

struct FragSlot {
  bool inUse = false;
  bool discarded = false;  // an overlap was seen: its later fragments are dropped too
  bool haveFirst = false;
  uint8_t ipVersion = 0;
  uint8_t proto = 0;
  uint8_t depth = 0;
  uint8_t src[16] = {};
  uint8_t dst[16] = {};
  uint32_t id = 0;
  uint64_t context = 0;
  int64_t firstUs = 0;
  uint32_t total = 0;  // known from the last fragment; 0 before
  uint32_t received = 0;
  uint32_t pieces = 0;
  uint32_t start[kFragPieces] = {};
  uint32_t end[kFragPieces] = {};
  uint8_t header[40] = {};
};

enum class FragResult { kHeld, kComplete, kRefused };

// One piece of an out-of-order segment, kept until the bytes before it arrive.
struct HoldChunk {
  uint32_t seq = 0;
  uint32_t len = 0;
  int32_t next = -1;
};

enum FlowState : uint16_t {
  kStateDetected = 1,
  kStateClassified = 2,
  kStateFinal = 4,
  kStateOffloaded = 8,
};

struct Flow : qmdpi_flow {
  FlowKey key;
  uint64_t hash = 0;
  int64_t lastSeenUs = 0;
  int32_t hashNext = -1;
  int32_t lruPrev = -1;
  int32_t lruNext = -1;
  bool inUse = false;
  uint8_t clientEp = 0;   // which key endpoint opened the flow
  uint8_t greeting = 0;   // undecided "220" greeting seen
  uint8_t vpnOpened = 0;  // an OpenVPN client reset was seen: vpnSession is its session id
  uint8_t vpnSession[8] = {};
  uint8_t closed = 0;            // bit per direction that sent FIN; 3 after RST
  uint8_t recordsOnly = 0;       // TLS named from records without hellos (picked up mid-stream)
  uint8_t handshake = 0;         // NdpiFallback::Handshake bits of the TCP handshake seen
  uint8_t ndpiRead[2] = {0, 0};  // payload packets nDPI read, per direction
  uint16_t l3 = 0;
  uint16_t l4 = 0;
  uint16_t app = 0;
  uint16_t sub = 0;      // what a DNS flow is used for, by its port: mdns (5353) or llmnr (5355)
  uint16_t base = 0;     // the clear-text protocol a TLS flow started as (STARTTLS, CONNECT)
  uint16_t pending = 0;  // a protocol that may still turn into TLS, not yet named
  uint8_t upgrade = 0;   // 1 the client asked for TLS, 2 the server agreed
  uint8_t clearSegments = 0;  // payload segments seen while `pending`
  uint16_t state = 0;
  uint32_t packets = 0;
  uint32_t payloadPackets[2] = {0, 0};
  uint32_t emptyPackets = 0;
  uint32_t waitPayload = 0;
  int32_t ndpi = -1;  // nDPI state while the own dissectors have not named the flow
  Stream streams[2];
};

// Event counters of the workers (qmdpi_engine_counter_get); README.md lists them.
enum Counter : int {
  kCtrTcpSegmentsHeld,
  kCtrTcpSegmentsDropped,
  kCtrTcpGapsSkipped,
  kCtrQuicInitialsDecrypted,
  kCtrQuicInitialsUndecryptable,
  kCtrIpFragments,
  kCtrIpDatagramsReassembled,
  kCtrIpOverlapsRefused,
  kCtrIpFragmentsDropped,
  kCtrIpDatagramsTimedOut,
  kCtrFramesDecapsulated,
  kCtrFtpExpectationsMade,
  kCtrFtpExpectationsUsed,
  kCtrFtpExpectationsDropped,
  kCtrFlowsReleased,
  kCounterCount,
};

// Per-worker figures, written only by the owning worker, summed by the engine.
struct alignas(64) WorkerFigures {
  std::atomic<uint64_t> flowsInUse{0};
  std::atomic<uint64_t> attrsHeld{0};
  std::atomic<uint64_t> resultsHeld{0};
  std::atomic<uint64_t> reassemblyInUse{0};
  std::atomic<uint64_t> counters[kCounterCount] = {};
  std::atomic<uint64_t> ndpiStatesInUse{0};
  std::atomic<uint64_t> ndpiBytesInUse{0};
};

}  // namespace qmdpi

struct qmdpi_bundle {
  std::atomic<uint32_t> magic{qmdpi::kMagicBundle};
  qmdpi_engine* engine = nullptr;
  std::atomic<bool> enabled{false};
  std::atomic<uint64_t> registered{0};  // bit i: kAttributes[i]
  std::atomic<int> httpMaxFlatBufferLen{0};
  std::atomic<int> httpMaxHeaderSize{0};
  std::atomic<int> httpDisableFastCases{0};
  std::string version;
  bool attrRegistered(int index) const {
    return index >= 0 && (registered.load(std::memory_order_relaxed) >> index) & 1u;
  }
};

struct qmdpi_engine {
  std::atomic<uint32_t> magic{qmdpi::kMagicEngine};
  std::string config;
  std::vector<std::pair<std::string, std::string>> keys;  // every key=value, unknown ones too
  int nbWorkers = 1;
  int nbFlows = 15000;
  int64_t idleTimeoutSec = qmdpi::kDefaultIdleTimeoutSec;
  bool ndpiFallback = true;  // workers consult nDPI on the flows the own dissectors leave unknown
  std::atomic<qmdpi_bundle*> active{nullptr};
  std::mutex mu;  // guards workers, bundles and workerSlots
  std::vector<qmdpi_worker*> workers;
  std::vector<qmdpi_bundle*> bundles;
  std::vector<bool> workerSlots;
  std::string version;
  qmdpi::FtpExpectations ftpExpectations;  // its own lock: every worker's FTP flows feed it
};

struct qmdpi_worker final : qmdpi::AttrSink {
  std::atomic<uint32_t> magic{qmdpi::kMagicWorker};
  qmdpi_engine* engine = nullptr;
  int index = 0;
  uint64_t nextFlowSerial = 1;
  uint64_t fixedBytes = 0;
  uint64_t reservedBytes = 0;

  // Slots are made as flows arrive, up to flowLimit, in storage reserved at init, so that a slot
  // never moves; the memory of slots not yet made is never touched.
  std::vector<qmdpi::Flow> flows;
  size_t flowLimit = 0;
  std::vector<int32_t> buckets;
  uint64_t bucketMask = 0;
  int32_t freeHead = -1;
  int32_t lruHead = -1;
  int32_t lruTail = -1;

  std::vector<uint8_t> reassembly;
  std::vector<int32_t> reassemblyFree;
  std::vector<qmdpi::FragSlot> fragSlots;
  std::vector<uint8_t> fragData;
  int32_t pinnedFrag = -1;  // the slot the current frame's datagram lives in
  bool frameHeld = false;   // the current frame is a fragment kept for later
  std::vector<uint8_t> holdData;
  std::vector<qmdpi::HoldChunk> holdChunks;
  std::vector<int32_t> holdFree;

  netdecode::DecodedFrame frame;
  int64_t frameTimeUs = 0;
  uint64_t frameContext = 0;
  bool frameSet = false;
  bool processed = false;
  bool faultChecked = false;  // QMDPI_FAULT_WORKER: whether this worker was counted yet
  bool faulty = false;

  qmdpi_result results[qmdpi::kMaxResults];
  uint32_t resultCount = 0;
  uint32_t resultNext = 0;
  qmdpi_result expireResult;
  qmdpi_flow expiredFlows[qmdpi::kMaxResults + 1];
  uint32_t expiredFlowCount = 0;

  struct Attr {
    uint16_t proto;
    uint16_t id;
    uint32_t offset;
    uint32_t length;
  };
  std::vector<Attr> attrs;
  uint32_t attrCount = 0;
  std::vector<uint8_t> arena;
  std::vector<uint8_t> detectScratch;
  uint32_t arenaUsed = 0;
  qmdpi::NdpiFallback ndpi;
  bool ndpiFed = false;            // the frame went to nDPI already
  qmdpi_bundle* bundle = nullptr;  // active bundle of the packet being processed

  qmdpi::WorkerFigures figures;
  qmdpi::QuicDecryptor quic;

  bool wants(uint16_t protoId, uint16_t attrId) const override;
  void emit(uint16_t protoId, uint16_t attrId, const void* value, uint32_t length) override;

  int init(qmdpi_engine* e, int workerIndex, int flowCapacity);
  void release();
  int processFrame();
  // A fragment of the frame set last: kept, completing its datagram (then decoded in `frame`),
  // or refused.
  qmdpi::FragResult addFragment(int64_t nowUs, uint64_t context);
  void releasePinnedFragment();
  void count(qmdpi::Counter c, uint64_t n = 1) {
    auto& a = figures.counters[c];
    a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  int expireNext(int64_t nowUs, qmdpi_result** out);
  // qmdpi_worker_flow_release: `flow` must be the flow of a result of the frame processed last.
  int releaseFlow(qmdpi_flow* flow);

 private:
  qmdpi::Flow* lookup(const qmdpi::FlowKey& key, uint64_t hash);
  qmdpi::Flow* allocate(const qmdpi::FlowKey& key, uint64_t hash);
  // A new slot while the limit allows and memory can be had; false when the oldest flow's
  // slot must be reused instead.
  bool makeSlot();
  // Doubles the buckets once there are more slots than half of them (kept as they are when
  // memory is short: chains grow longer, lookups stay right).
  void growBuckets();
  void freeFlow(qmdpi::Flow* f);
  // Frees the flow with a result flagged expired for it, when there is room for one.
  void endFlow(qmdpi::Flow* f);
  void lruTouch(qmdpi::Flow* f);
  void lruUnlink(qmdpi::Flow* f);
  qmdpi_result* newResult(qmdpi::Flow* f);
  qmdpi_result* current() { return &results[resultCount - 1]; }
  void fillPath(const qmdpi::Flow* f, qmdpi_path* path) const;
  qmdpi_flow* shadowOf(const qmdpi::Flow* f);
  int32_t acquireBuffer();
  void releaseBuffer(qmdpi::Stream* s);
  void resetStream(qmdpi::Stream* s);
  bool hold(qmdpi::Stream* s, uint32_t seq, const uint8_t* p, uint32_t len);
  void releaseHeld(qmdpi::Stream* s);
  void acceptSegment(qmdpi::Flow* f, int dir, uint32_t seq, const uint8_t* p, uint32_t len);
  void drainHeld(qmdpi::Flow* f, int dir);
  void skipGap(qmdpi::Flow* f, int dir);
  void peerAcked(qmdpi::Flow* f, int dir, uint32_t ack);

  void inspect(qmdpi::Flow* f, int dir);
  void inspectUdp(qmdpi::Flow* f, int dir, const uint8_t* p, uint32_t len);
  void inspectTcp(qmdpi::Flow* f, int dir, const uint8_t* p, uint32_t len, bool arrived);
  uint16_t detectTcp(qmdpi::Flow* f, int dir, const uint8_t* p, uint32_t len);
  uint16_t detectUdp(qmdpi::Flow* f, const uint8_t* p, uint32_t len);
  uint16_t detectOpenvpn(qmdpi::Flow* f, int dir, const uint8_t* p, uint32_t len);
  void classify(qmdpi::Flow* f, uint16_t app, const char* method);
  void consultNdpi(qmdpi::Flow* f, int dir);
  void adoptNdpi(qmdpi::Flow* f, uint16_t app);
  void giveUp(qmdpi::Flow* f, int dir);
  void publishNdpiFigures();
  void finish(qmdpi::Flow* f);
  void feedTcp(qmdpi::Flow* f, int dir, const uint8_t* p, uint32_t len);
  void feedFramed(qmdpi::Flow* f, int dir, const uint8_t* p, uint32_t len);
  void onMessage(qmdpi::Flow* f, int dir, const uint8_t* p, uint32_t len);
  void onTlsRecord(qmdpi::Flow* f, const uint8_t* p, uint32_t len);
  void onSmbMessage(qmdpi::Flow* f, const uint8_t* p, uint32_t len);
  void onDnsMessage(qmdpi::Flow* f, const uint8_t* p, uint32_t len);
  void onFtpLines(qmdpi::Flow* f, int dir, const uint8_t* p, uint32_t len);
  void expectFtpData(const qmdpi::Flow* f, int dir, const qmdpi::FtpAnnouncement& a);
  // Names an undecided TCP flow FTP data when a control connection announced it.
  bool expectedFtpData(qmdpi::Flow* f);
  void onHttp(qmdpi::Flow* f, const uint8_t* p, uint32_t len);
  void inClear(qmdpi::Flow* f, int dir, const uint8_t* p, uint32_t len);
  void keepOpening(qmdpi::Stream* s, const uint8_t* p, uint32_t len);
  void swapDirections(qmdpi::Flow* f);
  bool upgradeToTls(qmdpi::Flow* f, int dir, const uint8_t* p, uint32_t len);
  void decidePending(qmdpi::Flow* f);
  void onQuic(qmdpi::Flow* f, int dir, const uint8_t* p, uint32_t len);
  void decideQuic(qmdpi::Flow* f, const uint8_t* hello, uint32_t helloLen);
  uint16_t serverPort(const qmdpi::Flow* f) const;
};
