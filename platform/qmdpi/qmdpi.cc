// The C API. Engine, bundle and worker creation and release take the engine's mutex; the
// per-packet calls (pdu_set, process, expire_next, result accessors) touch only the calling
// worker's objects and take no lock.
#include "qmdpi/qmdpi.h"

#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "base/fault_plan.h"
#include "qmdpi/qmdpi_internal.h"
#include "qmdpi/qmdpi_testing.h"

namespace qmdpi {
namespace {

// Each thread has its own last error. The create calls set it back to kOk when they succeed, but a
// call such as qmdpi_bundle_activate returns kOk and leaves an older code in place, so read it
// only after a call has failed.
thread_local int tlsLastError = 0;

std::atomic<uint64_t> misuseCount{0};
std::atomic<int> abortOnMisuse{-1};  // -1: not decided yet, read QMDPI_ABORT_ON_MISUSE
base::FaultPlan faults[static_cast<int>(FaultOp::kCount)];

// Raised once a create call has fully succeeded and lowered by the matching destroy, so a creation
// that fails halfway is not counted.
std::atomic<int> liveEngines{0};
std::atomic<int> liveBundles{0};
std::atomic<int> liveWorkers{0};

// Released handles are kept as shells with a dead magic, so that a second release or a late use
// is detected instead of reading freed memory. The graveyard is bounded by the number of
// handles a process ever creates (a handful).
std::mutex graveyardMu;
// The vector is allocated once and not deleted, so the shells outlive static destruction and a
// late call during exit still finds a magic to read. Callers hold graveyardMu while they add to
// it.
std::vector<std::unique_ptr<qmdpi_worker>>& workerGraveyard() {
  static auto* v = new std::vector<std::unique_ptr<qmdpi_worker>>();
  return *v;
}
std::vector<std::unique_ptr<qmdpi_bundle>>& bundleGraveyard() {
  static auto* v = new std::vector<std::unique_ptr<qmdpi_bundle>>();
  return *v;
}
std::vector<std::unique_ptr<qmdpi_engine>>& engineGraveyard() {
  static auto* v = new std::vector<std::unique_ptr<qmdpi_engine>>();
  return *v;
}

// Handles still alive when the process exits were never released. Reported, not aborted on:
// an abort while the process exits would hide the exit status.
void reportUnreleased() {
  int e = liveEngines.load(), b = liveBundles.load(), w = liveWorkers.load();
  if (e + b + w == 0) return;
  // Each handle counts as one misuse: one engine, two bundles and three workers left alive add 6.
  misuseCount.fetch_add(static_cast<uint64_t>(e) + b + w);
  std::fprintf(stderr, "qmdpi: misuse: never released: %d engine(s), %d bundle(s), %d worker(s)\n",
               e, b, w);
}

// An unset or empty variable gives the fallback silently; anything else outside 1 to 86400 gives
// it with a message. "90s" is refused because parsing stops at the "s", and a number too large for
// long long is clamped by strtoll and then fails the upper bound.
int64_t envSeconds(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (*end != '\0' || n <= 0 || n > 86400) {
    std::fprintf(stderr, "qmdpi: ignoring %s=%s (1 to 86400 seconds)\n", name, v);
    return fallback;
  }
  return n;
}

// QMDPI_FAULT_WORKER=n: the n-th worker (from 1) to process a frame throws from that call on,
// so that a whole binary can show how it survives a failing DPI thread.
int faultWorkerFromEnv() {
  // The initialiser runs once, at the first call, so the environment is read and any message
  // printed a single time. Changing the variable later has no effect in this process.
  static const int v = [] {
    const char* text = std::getenv("QMDPI_FAULT_WORKER");
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    long n = std::strtol(text, &end, 10);
    if (*end != '\0' || n < 1 || n > 1024) {
      std::fprintf(stderr, "qmdpi: ignoring QMDPI_FAULT_WORKER=%s (1 to 1024)\n", text);
      return 0;
    }
    return static_cast<int>(n);
  }();
  return v;
}

// Workers are numbered in the order of their first process call, not of their creation. With
// QMDPI_FAULT_WORKER=2 the first worker draws 0, and 0 + 1 is not 2; the second draws 1 and
// becomes faulty. The mark stays on the worker, so each later process call that gets this far
// throws too, and qmdpi_worker_process lets the exception through to its caller.
void injectWorkerFault(qmdpi_worker* worker) {
  static std::atomic<int> processingWorkers{0};
  if (!worker->faultChecked) {
    worker->faultChecked = true;
    worker->faulty = processingWorkers.fetch_add(1) + 1 == faultWorkerFromEnv();
  }
  if (worker->faulty) throw std::runtime_error("qmdpi: injected worker fault (QMDPI_FAULT_WORKER)");
}

int64_t idleTimeoutFromEnv() {
  static const int64_t v = envSeconds("QMDPI_FLOW_IDLE_TIMEOUT", kDefaultIdleTimeoutSec);
  return v;
}

// The fallback is on unless the variable is exactly "0". An unknown value is reported and leaves
// it on. An engine's own ndpi_fallback item overrides this default.
bool ndpiFallbackFromEnv() {
  static const bool v = [] {
    const char* text = std::getenv("QMDPI_NDPI_FALLBACK");
    if (text == nullptr || *text == '\0') return true;
    if (std::strcmp(text, "0") == 0) return false;
    if (std::strcmp(text, "1") != 0) {
      std::fprintf(stderr, "qmdpi: ignoring QMDPI_NDPI_FALLBACK=%s (0 or 1)\n", text);
    }
    return true;
  }();
  return v;
}

// Accepts 1 to max and writes *out only on success, so the caller's value survives a refusal. The
// whole text must be a number: "2.5" stops at the dot and is refused.
bool parsePositive(const std::string& text, long max, long* out) {
  if (text.empty() || text.size() > 10) return false;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || v <= 0 || v > max) return false;
  *out = v;
  return true;
}

int fail(int code) {
  setError(code);
  return code;
}

// The three live checks return false for null without reporting anything, and report a handle
// whose magic no longer matches. That is why callers test for null again afterwards: null becomes
// kErrInvalid, a released handle kErrMisuse.
bool liveEngine(qmdpi_engine* e) {
  if (e == nullptr) return false;
  if (e->magic.load(std::memory_order_relaxed) != kMagicEngine) {
    reportMisuse("engine used after release", e);
    return false;
  }
  return true;
}

bool liveBundle(qmdpi_bundle* b) {
  if (b == nullptr) return false;
  if (b->magic.load(std::memory_order_relaxed) != kMagicBundle) {
    reportMisuse("bundle used after release", b);
    return false;
  }
  return true;
}

bool liveWorker(qmdpi_worker* w) {
  if (w == nullptr) return false;
  if (w->magic.load(std::memory_order_relaxed) != kMagicWorker) {
    reportMisuse("worker used after release", w);
    return false;
  }
  return true;
}

// A null time means the current wall clock. Otherwise 2 s and 500000 us become 2500000.
int64_t toMicros(const struct timeval* t) {
  struct timeval now;
  if (t == nullptr) {
    gettimeofday(&now, nullptr);
    t = &now;
  }
  return static_cast<int64_t>(t->tv_sec) * 1000000 + t->tv_usec;
}

std::string bundleVersion() {
  // The version names the table it was built from, so two builds with different tables differ.
  uint32_t h = 2166136261u;
  // This is the 32-bit FNV-1a hash, whose product is meant to wrap at 32 bits. It is fed the raw
  // bytes of the IDs and the names without their terminator, so changing, adding or reordering an
  // entry alters the result.
  auto add = [&h](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 16777619u;
  };
  for (size_t i = 0; i < kProtocolCount; ++i) {
    add(&kProtocols[i].id, sizeof kProtocols[i].id);
    add(kProtocols[i].name, std::strlen(kProtocols[i].name));
  }
  for (size_t i = 0; i < kAttributeCount; ++i) {
    add(&kAttributes[i].protoId, 2);
    add(&kAttributes[i].attrId, 2);
    add(kAttributes[i].name, std::strlen(kAttributes[i].name));
  }
  char buf[96];
  // With 3 protocols and 5 attributes the text is "1.0.0-3p5a-" followed by the hash as eight hex
  // digits.
  std::snprintf(buf, sizeof buf, "1.0.0-%zup%zua-%08x", kProtocolCount, kAttributeCount, h);
  return buf;
}

}  // namespace

// The texts are string literals, so the caller must not free them and may keep the pointer. A code
// without a case still gets a text, never null.
const char* errorText(int code) {
  switch (code) {
    case kOk:
      return "success";
    case kErrInvalid:
      return "invalid argument";
    case kErrNoMemory:
      return "out of memory";
    case kErrNotFound:
      return "protocol, attribute or tune not in the bundle";
    case kErrLimit:
      return "limit reached (workers or flows)";
    case kErrState:
      return "call out of order";
    case kErrConfig:
      return "invalid engine configuration";
    case kErrTruncated:
      return "frame truncated";
    case kErrMalformed:
      return "frame malformed";
    case kErrNotIp:
      return "frame carries neither IPv4 nor IPv6";
    case kErrFragment:
      return "IP fragment refused";
    case kErrUnsupportedL4:
      return "transport protocol not inspected (neither TCP nor UDP)";
    case kErrNoSpace:
      return "buffer too small";
    case kErrMisuse:
      return "handle released or invalid";
    default:
      return "unknown error";
  }
}

void setError(int code) { tlsLastError = code; }

// Counts, prints and sets the error before it may abort, so the message is out even when the
// process ends here. The abort setting is read from the environment at the first misuse, unless
// setAbortOnMisuse has already stored a value. Two threads that both find -1 read the same
// variable and store the same answer.
void reportMisuse(const char* what, const void* handle) {
  misuseCount.fetch_add(1);
  std::fprintf(stderr, "qmdpi: misuse: %s (%p)\n", what, handle);
  int a = abortOnMisuse.load();
  if (a < 0) {
    const char* v = std::getenv("QMDPI_ABORT_ON_MISUSE");
    a = (v != nullptr && std::strcmp(v, "1") == 0) ? 1 : 0;
    abortOnMisuse.store(a);
  }
  setError(kErrMisuse);
  if (a == 1) std::abort();
}

// Callers leave *code uninitialised and read it only when this returns true.
bool faultDue(FaultOp op, int* code) { return faults[static_cast<int>(op)].due(code); }

namespace testing {

void failNext(Operation op, int count, int code) {
  int i = static_cast<int>(op);
  if (i < 0 || i >= static_cast<int>(FaultOp::kCount)) return;
  // A count of zero or less is passed on as 0, and a code that is not negative is replaced by
  // kErrInvalid, since callers tell failure from success by the code. So a count of -3 with code 0
  // becomes 0 and kErrInvalid.
  faults[i].failNext(count > 0 ? static_cast<uint32_t>(count) : 0, code < 0 ? code : kErrInvalid);
}

void clearFaults() {
  for (base::FaultPlan& plan : faults) plan.clear();
}

// The qualified name is needed because this function hides the atomic of the same name in the
// enclosing namespace.
uint64_t misuseCount() { return qmdpi::misuseCount.load(); }

void setAbortOnMisuse(bool abort) { abortOnMisuse.store(abort ? 1 : 0); }

LiveHandles liveHandles() {
  return LiveHandles{liveEngines.load(), liveBundles.load(), liveWorkers.load()};
}

int flowCount(qmdpi_worker* worker) {
  if (!liveWorker(worker)) return -1;
  return static_cast<int>(worker->figures.flowsInUse.load());
}

int flowCapacity(qmdpi_worker* worker) {
  if (!liveWorker(worker)) return -1;
  return static_cast<int>(worker->flowLimit);
}

NdpiFigures ndpiFigures(qmdpi_worker* worker) {
  // Returned as it stands for a null or released worker: -1 states sets that case apart from a
  // live worker that has none in use.
  NdpiFigures n{-1, -1, 0, 0, 0};
  if (!liveWorker(worker)) return n;
  n.states = static_cast<int>(worker->ndpi.statesInUse());
  n.capacity = static_cast<int>(worker->ndpi.stateCapacity());
  n.missed = worker->ndpi.statesMissed();
  n.heapBytes = worker->ndpi.heap().usedBytes();
  n.heapRefused = worker->ndpi.heap().refused();
  return n;
}

}  // namespace testing
}  // namespace qmdpi

using namespace qmdpi;
using netdecode::decodeDatagram;
using netdecode::decodeFrame;
using netdecode::DecodeStatus;
using netdecode::isSupportedLinkType;

extern "C" {

int qmdpi_error_get(void) { return tlsLastError; }

const char* qmdpi_error_get_string(struct qmdpi_bundle* bundle, int code) {
  (void)bundle;  // texts are the same for every bundle
  return errorText(code);
}

struct qmdpi_engine* qmdpi_engine_create(const char* config) {
  int code;
  if (faultDue(FaultOp::kEngineCreate, &code)) {
    setError(code);
    return nullptr;
  }
  if (config == nullptr) config = "";
  // A function-local static registers the exit report once per process, however many engines are
  // created.
  static const int exitCheck = std::atexit(reportUnreleased);
  (void)exitCheck;
  std::unique_ptr<qmdpi_engine> e(new (std::nothrow) qmdpi_engine());
  if (!e) {
    setError(kErrNoMemory);
    return nullptr;
  }
  e->config = config;
  // The environment supplies the defaults. They are set before the configuration is parsed so that
  // its items can override them.
  e->idleTimeoutSec = idleTimeoutFromEnv();
  e->ndpiFallback = ndpiFallbackFromEnv();
  std::string text = config;
  size_t pos = 0;
  // Splits at semicolons and skips empty items, so "nb_workers=2;;nb_flows=100;" yields two pairs.
  // When no semicolon is left, end becomes the text's size and pos moves past it, which ends the
  // loop.
  while (pos < text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(pos, end - pos);
    pos = end + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    // A missing or leading "=" is refused. Only the first one splits, so "a=b=c" gives key "a" and
    // value "b=c".
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "qmdpi: engine configuration item \"%s\" is not key=value\n",
                   item.c_str());
      setError(kErrConfig);
      return nullptr;
    }
    std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    long n = 0;
    // A key that matches no branch keeps ok true: it is stored in keys and changes nothing else.
    // The last two branches only check their value. When a key is repeated, the later item wins.
    bool ok = true;
    if (key == "nb_workers") {
      ok = parsePositive(value, 256, &n);
      if (ok) e->nbWorkers = static_cast<int>(n);
    } else if (key == "nb_flows") {
      ok = parsePositive(value, 16L * 1024 * 1024, &n);
      if (ok) e->nbFlows = static_cast<int>(n);
    } else if (key == "flow_idle_timeout") {
      ok = parsePositive(value, 86400, &n);
      if (ok) e->idleTimeoutSec = n;
    } else if (key == "ndpi_fallback") {
      ok = value == "0" || value == "1";
      if (ok) e->ndpiFallback = value == "1";
    } else if (key == "fm_flow_table_alloc_mode") {
      ok = value == "0" || value == "1";
    } else if (key == "injection_mode") {
      ok = value == "packet";
    }
    if (!ok) {
      std::fprintf(stderr, "qmdpi: engine configuration value %s=%s refused\n", key.c_str(),
                   value.c_str());
      setError(kErrConfig);
      return nullptr;
    }
    e->keys.emplace_back(key, value);
  }
  // qmdpi_worker_create divides nb_flows by nb_workers as integers, so a smaller nb_flows would
  // leave each worker with no flows at all.
  if (e->nbFlows < e->nbWorkers) {
    std::fprintf(stderr, "qmdpi: nb_flows %d is below nb_workers %d\n", e->nbFlows, e->nbWorkers);
    setError(kErrConfig);
    return nullptr;
  }
  e->workerSlots.assign(static_cast<size_t>(e->nbWorkers), false);
  e->version = "1.0.0";
  liveEngines.fetch_add(1);
  setError(kOk);
  // Until this point the unique_ptr owns the engine, so each refusal above frees it. From here on
  // the caller must hand it to qmdpi_engine_destroy.
  return e.release();
}

void qmdpi_engine_destroy(struct qmdpi_engine* engine) {
  if (engine == nullptr) return;
  if (!liveEngine(engine)) return;
  size_t workers, bundles;
  {
    std::lock_guard<std::mutex> lock(engine->mu);
    workers = engine->workers.size();
    bundles = engine->bundles.size();
  }
  // Once the magic is dead, later calls with this handle are reported, also in the case below
  // where the engine keeps its contents.
  engine->magic.store(kMagicDead);
  liveEngines.fetch_sub(1);
  std::lock_guard<std::mutex> g(graveyardMu);
  if (workers != 0 || bundles != 0) {
    // Workers and bundles still point at the engine: keep it whole.
    reportMisuse("engine released while workers or bundles are alive", engine);
    engineGraveyard().emplace_back(engine);
    return;
  }
  // Nothing refers to the engine any more, so the shell need not keep the configuration's strings.
  engine->keys.clear();
  engine->keys.shrink_to_fit();
  engineGraveyard().emplace_back(engine);
}

// The handle is still checked, so that using a released engine is reported here as well.
void qmdpi_classification_cache_reset(struct qmdpi_engine* engine) {
  // No classification cache is kept: every flow is classified from its own payload.
  (void)liveEngine(engine);
}

struct qmdpi_bundle* qmdpi_bundle_create_from_file(struct qmdpi_engine* engine, const char* path) {
  int code;
  if (faultDue(FaultOp::kBundleCreate, &code)) {
    setError(code);
    return nullptr;
  }
  if (!liveEngine(engine)) {
    setError(engine == nullptr ? kErrInvalid : kErrMisuse);
    return nullptr;
  }
  if (path != nullptr) {
    // Only the built-in bundle exists; a named file is refused rather than ignored.
    setError(kErrNotFound);
    return nullptr;
  }
  auto* b = new (std::nothrow) qmdpi_bundle();
  if (b == nullptr) {
    setError(kErrNoMemory);
    return nullptr;
  }
  b->engine = engine;
  b->version = bundleVersion();
  {
    // Bundle creation and release, and the memory totals, may run on other threads, so the list
    // changes only under the engine's mutex.
    std::lock_guard<std::mutex> lock(engine->mu);
    engine->bundles.push_back(b);
  }
  liveBundles.fetch_add(1);
  setError(kOk);
  return b;
}

void qmdpi_bundle_destroy(struct qmdpi_bundle* bundle) {
  if (bundle == nullptr || !liveBundle(bundle)) return;
  qmdpi_engine* e = bundle->engine;
  {
    std::lock_guard<std::mutex> lock(e->mu);
    qmdpi_bundle* expected = bundle;
    // Clears the active bundle only if it is this one. A failed exchange overwrites its first
    // argument, hence the local copy. When it succeeds, qmdpi_worker_pdu_set answers kErrState
    // until another bundle is activated.
    e->active.compare_exchange_strong(expected, nullptr);
    for (size_t i = 0; i < e->bundles.size(); ++i) {
      if (e->bundles[i] == bundle) {
        e->bundles.erase(e->bundles.begin() + static_cast<long>(i));
        break;
      }
    }
  }
  bundle->magic.store(kMagicDead);
  liveBundles.fetch_sub(1);
  std::lock_guard<std::mutex> g(graveyardMu);
  // The bundle is kept allocated with its magic dead, so a pointer to it held elsewhere does not
  // dangle.
  bundleGraveyard().emplace_back(bundle);
}

int qmdpi_bundle_signature_enable_all(struct qmdpi_bundle* bundle) {
  int code;
  if (faultDue(FaultOp::kSignatureEnableAll, &code)) return fail(code);
  if (!liveBundle(bundle)) return fail(bundle == nullptr ? kErrInvalid : kErrMisuse);
  bundle->enabled.store(true);
  return kOk;
}

int qmdpi_bundle_activate(struct qmdpi_bundle* bundle) {
  int code;
  if (faultDue(FaultOp::kBundleActivate, &code)) return fail(code);
  if (!liveBundle(bundle)) return fail(bundle == nullptr ? kErrInvalid : kErrMisuse);
  // A bundle can outlive its engine when the two are released in the wrong order, so the engine's
  // own magic is checked before it is written to.
  if (!liveEngine(bundle->engine)) return fail(kErrMisuse);
  // The release store pairs with the acquire load in qmdpi_worker_pdu_set: a worker that sees this
  // pointer also sees what was written to the bundle before activation. It replaces an earlier
  // active bundle without a separate step.
  bundle->engine->active.store(bundle, std::memory_order_release);
  return kOk;
}

int qmdpi_bundle_gen_attr_register(struct qmdpi_bundle* bundle, const char* attr_name) {
  return qmdpi_bundle_attr_register(bundle, "generic", attr_name);
}

int qmdpi_bundle_attr_register(struct qmdpi_bundle* bundle, const char* proto_name,
                               const char* attr_name) {
  int code;
  if (faultDue(FaultOp::kAttrRegister, &code)) return fail(code);
  if (!liveBundle(bundle)) return fail(bundle == nullptr ? kErrInvalid : kErrMisuse);
  const ProtocolEntry* p = findProtocol(proto_name);
  if (p == nullptr) return fail(kErrNotFound);
  int i = findAttribute(p->id, attr_name);
  if (i < 0) return fail(kErrNotFound);
  // Each attribute has the bit of its table index, so index 5 sets the value 32, and the index
  // must stay below 64. fetch_or keeps bits that another thread sets at the same time, and
  // registering an attribute twice changes nothing.
  bundle->registered.fetch_or(uint64_t{1} << i);
  return kOk;
}

int qmdpi_bundle_tune_set(struct qmdpi_bundle* bundle, const char* proto_name,
                          const char* tune_name, int value) {
  int code;
  if (faultDue(FaultOp::kTuneSet, &code)) return fail(code);
  if (!liveBundle(bundle)) return fail(bundle == nullptr ? kErrInvalid : kErrMisuse);
  if (proto_name == nullptr || tune_name == nullptr) return fail(kErrInvalid);
  // Only "http" has tunes. The protocol is judged before the value, so a negative value for
  // another protocol gives kErrNotFound, not kErrInvalid.
  if (std::strcmp(proto_name, "http") != 0) return fail(kErrNotFound);
  if (value < 0) return fail(kErrInvalid);
  if (std::strcmp(tune_name, "max_flat_buffer_len") == 0) {
    bundle->httpMaxFlatBufferLen.store(value);
  } else if (std::strcmp(tune_name, "max_header_size") == 0) {
    bundle->httpMaxHeaderSize.store(value);
  } else if (std::strcmp(tune_name, "disable_fast_cases") == 0) {
    // This tune is a switch and takes 0 or 1, whereas the two sizes accept zero and above.
    if (value > 1) return fail(kErrInvalid);
    bundle->httpDisableFastCases.store(value);
  } else {
    return fail(kErrNotFound);
  }
  return kOk;
}

struct qmdpi_worker* qmdpi_worker_create(struct qmdpi_engine* engine) {
  int code;
  if (faultDue(FaultOp::kWorkerCreate, &code)) {
    setError(code);
    return nullptr;
  }
  if (!liveEngine(engine)) {
    setError(engine == nullptr ? kErrInvalid : kErrMisuse);
    return nullptr;
  }
  int slot = -1;
  {
    std::lock_guard<std::mutex> lock(engine->mu);
    for (size_t i = 0; i < engine->workerSlots.size(); ++i) {
      if (!engine->workerSlots[i]) {
        slot = static_cast<int>(i);
        // The slot is marked before the lock is dropped, so two threads creating workers cannot
        // take the same index. The worker's set-up then runs without the lock and does not hold up
        // other calls on the engine.
        engine->workerSlots[i] = true;
        break;
      }
    }
  }
  if (slot < 0) {
    setError(kErrLimit);
    return nullptr;
  }
  std::unique_ptr<qmdpi_worker> w;
  int rc;
  try {
    w = std::make_unique<qmdpi_worker>();
    // Each worker gets an equal share of the flows and the remainder goes unused: 100 flows over 3
    // workers is 33 each. Running out of memory in here is turned into kErrNoMemory instead of
    // leaving the C API as an exception.
    rc = w->init(engine, slot, engine->nbFlows / engine->nbWorkers);
  } catch (const std::bad_alloc&) {
    rc = kErrNoMemory;
  }
  if (rc != kOk) {
    // w is null when make_unique itself ran out of memory. The slot is given back only after the
    // worker's contents are released, so that a later creation can have it.
    if (w) w->release();
    std::lock_guard<std::mutex> lock(engine->mu);
    engine->workerSlots[static_cast<size_t>(slot)] = false;
    setError(rc);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(engine->mu);
    // The worker joins the list only once it is fully set up, because the engine-wide sums read
    // the figures of every worker in it.
    engine->workers.push_back(w.get());
  }
  liveWorkers.fetch_add(1);
  setError(kOk);
  return w.release();
}

void qmdpi_worker_destroy(struct qmdpi_worker* worker) {
  if (worker == nullptr || !liveWorker(worker)) return;
  qmdpi_engine* e = worker->engine;
  {
    // Unlinking, killing the magic and releasing the memory happen under one lock, so a sum
    // running on another thread sees the worker whole or not at all. The per-packet calls take no
    // lock, so none may be running on this worker meanwhile.
    std::lock_guard<std::mutex> lock(e->mu);
    for (size_t i = 0; i < e->workers.size(); ++i) {
      if (e->workers[i] == worker) {
        e->workers.erase(e->workers.begin() + static_cast<long>(i));
        break;
      }
    }
    e->workerSlots[static_cast<size_t>(worker->index)] = false;
    worker->magic.store(kMagicDead);
    worker->release();
  }
  liveWorkers.fetch_sub(1);
  std::lock_guard<std::mutex> g(graveyardMu);
  workerGraveyard().emplace_back(worker);
}

int qmdpi_worker_pdu_set(struct qmdpi_worker* worker, const uint8_t* data, int length,
                         const struct timeval* time, int link_type, int direction,
                         uint64_t flow_context) {
  int code;
  if (!liveWorker(worker)) return fail(worker == nullptr ? kErrInvalid : kErrMisuse);
  // Cleared first, so that after any failure below qmdpi_worker_process answers kErrState instead
  // of working on the previous frame.
  worker->frameSet = false;
  if (faultDue(FaultOp::kPduSet, &code)) return fail(code);
  if (data == nullptr || length <= 0 || !isSupportedLinkType(link_type)) {
    return fail(kErrInvalid);
  }
  (void)direction;  // directions are told from the flow's first packet
  if (worker->engine->active.load(std::memory_order_acquire) == nullptr) return fail(kErrState);
  // A datagram completed by an earlier call stays pinned until the next frame arrives, because
  // worker->frame was decoded from its buffer. It is released only now, when that frame is about
  // to be replaced.
  worker->releasePinnedFragment();
  worker->frameHeld = false;
  DecodeStatus st = decodeFrame(link_type, data, static_cast<uint32_t>(length), &worker->frame);
  if (st == DecodeStatus::kFragment) {
    // A held fragment counts as success: frameHeld marks that the datagram is not complete yet.
    // Once the last piece arrives, the joined datagram is decoded in place of the fragment and
    // goes on like an ordinary frame.
    switch (worker->addFragment(toMicros(time), flow_context)) {
      case FragResult::kHeld:
        worker->frameHeld = true;
        st = DecodeStatus::kOk;
        break;
      case FragResult::kRefused:
        return fail(kErrFragment);
      case FragResult::kComplete:
        // The buffers lie end to end in fragData, so slot 3 starts at 3 * kFragBufferSize. The
        // length passed is the datagram's total, capped at the buffer size to keep the decoder
        // inside its slot.
        st = decodeDatagram(
            worker->frame.frag, worker->fragSlots[worker->pinnedFrag].header,
            worker->fragData.data() + static_cast<size_t>(worker->pinnedFrag) * kFragBufferSize,
            worker->fragSlots[worker->pinnedFrag].total < kFragBufferSize
                ? worker->fragSlots[worker->pinnedFrag].total
                : kFragBufferSize,
            &worker->frame);
        break;
    }
  }
  switch (st) {
    case DecodeStatus::kOk:
      break;
    case DecodeStatus::kTruncated:
      return fail(kErrTruncated);
    case DecodeStatus::kMalformed:
      return fail(kErrMalformed);
    case DecodeStatus::kNotIp:
      return fail(kErrNotIp);
    // The switch above has already dealt with the frame's own fragment status, so one seen here
    // comes from decoding the joined datagram.
    case DecodeStatus::kFragment:
      return fail(kErrFragment);
    case DecodeStatus::kUnsupportedL4:
      return fail(kErrUnsupportedL4);
  }
  if (worker->frame.encapsulations > 0) worker->count(kCtrFramesDecapsulated);
  worker->frameTimeUs = toMicros(time);
  worker->frameContext = flow_context;
  // Set only when frame, time and context are all in place. Clearing processed makes the next
  // process call do the work once for this frame.
  worker->frameSet = true;
  worker->processed = false;
  return kOk;
}

// The first call for a frame runs processFrame; it and the following calls hand out one result
// each. The return value is 1 while more results wait and 0 otherwise. With two results, the calls
// return 1 with the first, 0 with the second, and 0 with a null result after that.
int qmdpi_worker_process(struct qmdpi_worker* worker, struct qmdpi_flow* flow,
                         struct qmdpi_result** result) {
  if (result != nullptr) *result = nullptr;
  if (!liveWorker(worker)) return fail(worker == nullptr ? kErrInvalid : kErrMisuse);
  if (flow != nullptr) return fail(kErrInvalid);  // the library finds the flow itself
  if (!worker->frameSet) return fail(kErrState);
  if (faultWorkerFromEnv() != 0) injectWorkerFault(worker);
  if (!worker->processed) {
    int code;
    if (faultDue(FaultOp::kProcess, &code)) {
      worker->frameSet = false;
      return fail(code);
    }
    worker->processed = true;
    int rc = worker->processFrame();
    // A frame that fails is dropped, so calling again gives kErrState until a new frame is set,
    // rather than a second attempt at the same one.
    if (rc < 0) {
      worker->frameSet = false;
      return fail(rc);
    }
  }
  if (worker->resultNext >= worker->resultCount) return 0;
  qmdpi_result* r = &worker->results[worker->resultNext++];
  if (result != nullptr) *result = r;
  return worker->resultNext < worker->resultCount ? 1 : 0;
}

int qmdpi_flow_expire_next(struct qmdpi_worker* worker, const struct timeval* time,
                           struct qmdpi_result** result) {
  if (result != nullptr) *result = nullptr;
  // A null or released worker gives 1 and a null result, not a negative code.
  if (!liveWorker(worker)) return 1;
  return worker->expireNext(toMicros(time), result);
}

int qmdpi_worker_flow_release(struct qmdpi_worker* worker, struct qmdpi_flow* flow) {
  if (!liveWorker(worker)) return fail(kErrMisuse);
  if (flow == nullptr) return fail(kErrInvalid);
  int rc = worker->releaseFlow(flow);
  return rc == kOk ? kOk : fail(rc);
}

// The pointer leads into the result itself and is not a copy, so it must not be used longer than
// the result. The path getter works the same way.
const uint16_t* qmdpi_result_flags_get(struct qmdpi_result* result) {
  return result == nullptr ? nullptr : &result->flags;
}

const struct qmdpi_path* qmdpi_result_path_get(struct qmdpi_result* result) {
  return result == nullptr ? nullptr : &result->path;
}

struct qmdpi_flow* qmdpi_result_flow_get(struct qmdpi_result* result) {
  return result == nullptr ? nullptr : result->flow;
}

// Walks the result's own slice of the worker's shared attribute array, one attribute per call.
// With attrBegin 4 and attrEnd 6, a cursor of 0 is raised to 4, two calls return attributes 4 and
// 5, and each further call returns 1.
int qmdpi_result_attr_getnext(struct qmdpi_result* result, int* proto_id, int* attr_id,
                              const char** value, int* length, int* flags) {
  if (result == nullptr) return fail(kErrInvalid);
  qmdpi_worker* w = result->worker;
  if (!liveWorker(w)) return fail(kErrMisuse);
  if (result->attrNext < result->attrBegin) result->attrNext = result->attrBegin;
  if (result->attrNext >= result->attrEnd) return 1;
  const qmdpi_worker::Attr& a = w->attrs[result->attrNext++];
  if (proto_id != nullptr) *proto_id = a.proto;
  if (attr_id != nullptr) *attr_id = a.id;
  // The value points into the worker's arena. Use *length for its size, because nothing here adds
  // a terminating zero.
  if (value != nullptr) *value = reinterpret_cast<const char*>(w->arena.data() + a.offset);
  if (length != nullptr) *length = static_cast<int>(a.length);
  if (flags != nullptr) *flags = 0;
  return 0;
}

uint64_t qmdpi_flow_id_get(struct qmdpi_flow* flow) { return flow == nullptr ? 0 : flow->id; }

struct qmdpi_bundle* qmdpi_flow_bundle_get(struct qmdpi_flow* flow) {
  return flow == nullptr ? nullptr : flow->bundle;
}

// Joins the protocol names with dots and returns the length without the terminator, so a path of
// "ip" and "tcp" gives "ip.tcp" and 6.
int qmdpi_worker_data_path_to_buffer(struct qmdpi_worker* worker, struct qmdpi_bundle* bundle,
                                     char* buffer, int size, const struct qmdpi_path* path) {
  if (!liveWorker(worker) || buffer == nullptr || size <= 0 || path == nullptr ||
      path->qp_len > QMDPI_PATH_MAX) {
    return fail(kErrInvalid);
  }
  (void)bundle;  // every bundle carries the same table
  int used = 0;
  for (uint32_t i = 0; i < path->qp_len; ++i) {
    const char* name = protocolName(path->qp_value[i]);
    char number[16];
    // An ID without a name is written as a decimal number, so the path keeps all its elements.
    if (name == nullptr) {
      std::snprintf(number, sizeof number, "%u", path->qp_value[i]);
      name = number;
    }
    int n = std::snprintf(buffer + used, static_cast<size_t>(size - used), "%s%s",
                          i == 0 ? "" : ".", name);
    // snprintf returns the length it needed without the terminator, so equality already means the
    // text was cut. "ip.tcp" fits a size of 7. With 6, used is 2 and the 4 characters of ".tcp"
    // meet the 4 bytes left, so the buffer is emptied and the call fails.
    if (n < 0 || n >= size - used) {
      buffer[0] = '\0';
      return fail(kErrNoSpace);
    }
    used += n;
  }
  // The loop writes nothing for an empty path, so the terminator has to be written here.
  if (path->qp_len == 0) buffer[0] = '\0';
  return used;
}

int qmdpi_worker_pdu_ntuple_get_proto(struct qmdpi_worker* worker, int index) {
  if (!liveWorker(worker) || !worker->frameSet) return 0;
  if (index == 0) return worker->frame.ipVersion == 4 ? kProtoIp : kProtoIp6;
  // 6 is the IP protocol number of TCP; any other value is reported as UDP.
  if (index == 1) return worker->frame.l4 == 6 ? kProtoTcp : kProtoUdp;
  return 0;
}

const void* qmdpi_worker_pdu_ntuple_get_header(struct qmdpi_worker* worker, int index) {
  if (!liveWorker(worker) || !worker->frameSet) return nullptr;
  if (index == 0) return worker->frame.l3Header;
  if (index == 1) return worker->frame.l4Header;
  return nullptr;
}

const char* qmdpi_engine_version_get_string(struct qmdpi_engine* engine) {
  return liveEngine(engine) ? engine->version.c_str() : nullptr;
}

const char* qmdpi_bundle_version_get_string(struct qmdpi_bundle* bundle) {
  return liveBundle(bundle) ? bundle->version.c_str() : nullptr;
}

// The mutex keeps workers from being destroyed during the walk, but they go on processing packets.
// The figures are relaxed atomics, so the sum is a close estimate and not a snapshot of one
// instant. An unknown pool number gives 0.
uint64_t qmdpi_engine_pool_get_used(struct qmdpi_engine* engine, int pool) {
  if (!liveEngine(engine)) return 0;
  std::lock_guard<std::mutex> lock(engine->mu);
  uint64_t sum = 0;
  for (qmdpi_worker* w : engine->workers) {
    switch (pool) {
      case 1:
        sum += w->figures.flowsInUse.load(std::memory_order_relaxed);
        break;
      case 2:
        sum += w->figures.attrsHeld.load(std::memory_order_relaxed);
        break;
      case 3:
        sum += w->figures.resultsHeld.load(std::memory_order_relaxed);
        break;
      case 4:
        sum += w->figures.reassemblyInUse.load(std::memory_order_relaxed);
        break;
      case 6:
        sum += w->figures.ndpiStatesInUse.load(std::memory_order_relaxed);
        break;
      default:
        break;  // 5: no classification cache
    }
  }
  return sum;
}

uint64_t qmdpi_engine_malloc_get_size(struct qmdpi_engine* engine) {
  if (!liveEngine(engine)) return 0;
  std::lock_guard<std::mutex> lock(engine->mu);
  uint64_t sum = sizeof(qmdpi_engine) + engine->bundles.size() * sizeof(qmdpi_bundle);
  for (qmdpi_worker* w : engine->workers) {
    // Counts a worker's fixed part plus only what is occupied now: flows, reassembly buffers and
    // nDPI bytes. The total-size call below uses reservedBytes instead, which does not follow the
    // load.
    sum += w->fixedBytes + w->figures.flowsInUse.load(std::memory_order_relaxed) * sizeof(Flow) +
           w->figures.reassemblyInUse.load(std::memory_order_relaxed) * kReassemblyBufferSize +
           w->figures.ndpiBytesInUse.load(std::memory_order_relaxed);
  }
  return sum;
}

uint64_t qmdpi_engine_malloc_get_total_size(struct qmdpi_engine* engine) {
  if (!liveEngine(engine)) return 0;
  std::lock_guard<std::mutex> lock(engine->mu);
  uint64_t sum = sizeof(qmdpi_engine) + engine->bundles.size() * sizeof(qmdpi_bundle);
  for (qmdpi_worker* w : engine->workers) sum += w->reservedBytes;
  return sum;
}

uint64_t qmdpi_engine_flow_table_allocated_get_count(struct qmdpi_engine* engine) {
  if (!liveEngine(engine)) return 0;
  std::lock_guard<std::mutex> lock(engine->mu);
  uint64_t sum = 0;
  // Adds up what the workers may hold, not the flows in use, which are pool 1 above.
  for (qmdpi_worker* w : engine->workers) sum += w->flowLimit;
  return sum;
}

// Only workers still in the list are summed, so destroying a worker takes its counts out and the
// total can go down.
uint64_t qmdpi_engine_counter_get(struct qmdpi_engine* engine, int counter) {
  if (!liveEngine(engine) || counter < 0 || counter >= kCounterCount) return 0;
  std::lock_guard<std::mutex> lock(engine->mu);
  uint64_t sum = 0;
  for (qmdpi_worker* w : engine->workers) {
    sum += w->figures.counters[counter].load(std::memory_order_relaxed);
  }
  return sum;
}

const char* qmdpi_engine_counter_name(int counter) {
  // Indexed by counter number, so the names must stand in the order of the counter constants. The
  // assertion below checks how many there are, not their order.
  static const char* const kNames[] = {
      "tcp_segments_held",        "tcp_segments_dropped",        "tcp_gaps_skipped",
      "quic_initials_decrypted",  "quic_initials_undecryptable", "ip_fragments",
      "ip_datagrams_reassembled", "ip_overlaps_refused",         "ip_fragments_dropped",
      "ip_datagrams_timed_out",   "frames_decapsulated",         "ftp_expectations_made",
      "ftp_expectations_used",    "ftp_expectations_dropped",    "flows_released",
  };
  static_assert(sizeof kNames / sizeof kNames[0] == kCounterCount, "a name for every counter");
  return counter >= 0 && counter < kCounterCount ? kNames[counter] : nullptr;
}

}  // extern "C"

// failNext casts an Operation to an index that faultDue reaches through FaultOp, so both enums
// must list the same points in the same order. Comparing kProcess stops the build when a point is
// added before it in only one of them.
static_assert(static_cast<int>(qmdpi::testing::Operation::kProcess) ==
                  static_cast<int>(qmdpi::FaultOp::kProcess),
              "testing operations mirror the fault points");
