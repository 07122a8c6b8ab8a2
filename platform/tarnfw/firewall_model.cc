/*
 * Keeps the state of an in-memory firewall in one process-wide Model and hands its objects out as
 * numeric tokens instead of pointers. An object enters through issue, is found again by token and
 * kind in lookup, and leaves through release or, if forgotten, through reapLeaks; each step
 * updates the handle counters. The environment selects fault injection, the backend and two
 * optional files, which a poller thread serves while a firewall is open. Model's methods expect mu
 * to be held by the caller, whereas publishRules and the poller take it themselves and let go of
 * it around outside calls and file work.
 */
#include "tarnfw/firewall_model.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "tarnfw/nft_backend.h"

namespace tarnfw {

namespace {

template <typename V>
void putSorted(std::vector<std::pair<uint32_t, V>>& sorted, uint32_t key, const V& value) {
  // Needs the vector sorted by key and keeps it so. With keys 3 and 7, adding 5 finds the entry of
  // 7, sees another key there and inserts before it, giving 3, 5, 7.
  auto it = std::lower_bound(
      sorted.begin(), sorted.end(), key,
      [](const std::pair<uint32_t, V>& entry, uint32_t k) { return entry.first < k; });
  if (it != sorted.end() && it->first == key) {
    it->second = value;
  } else {
    sorted.insert(it, {key, value});
  }
}

}  // namespace

void StoredConnection::merge(const ConnectionState& set) {
  // An empty list means the set did not mention applications, so a set can replace the kept list
  // but not clear it.
  if (!set.appIds.empty()) appIds = set.appIds;
  for (const auto& [key, value] : set.intAttrs) putSorted(intAttrs, key, value);
  for (const auto& [key, text] : set.strAttrs) putSorted(strAttrs, key, text);
  dns.insert(dns.end(), set.dns.begin(), set.dns.end());
  // Trims from the front, where the oldest records are: 250 kept plus 10 new make 260, and the
  // first 4 go.
  if (dns.size() > kMaxDnsRecordsPerConnection) {
    dns.erase(dns.begin(), dns.end() - static_cast<ptrdiff_t>(kMaxDnsRecordsPerConnection));
  }
  // Counts merges into this connection; the setCount carried by the incoming set is ignored.
  ++setCount;
}

// Returns a full copy, so the result stays usable after the lock is dropped or the connection is
// evicted.
ConnectionState StoredConnection::view() const {
  ConnectionState state;
  state.appIds = appIds;
  state.intAttrs.insert(intAttrs.begin(), intAttrs.end());
  state.strAttrs.insert(strAttrs.begin(), strAttrs.end());
  state.dns = dns;
  state.setCount = setCount;
  return state;
}

void requestRevalidation(const std::string& filter, uint64_t requestId, uint32_t generation);

namespace {

// Three bits hold values up to 7, enough for the kinds 1 to 6; a kind above 7 would spill into the
// serial. As no kind is 0, no token is 0 either, which leaves 0 free to mean a null handle.
constexpr int kKindBits = 3;
constexpr uintptr_t kKindMask = (uintptr_t{1} << kKindBits) - 1;

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Firewall:
      return "firewall";
    case Kind::Attr:
      return "connection attribute";
    case Kind::Domain:
      return "domain-to-address";
    case Kind::UuidCmd:
      return "domain-to-UUID command";
    case Kind::UuidMap:
      return "get-domain-UUID map";
    case Kind::MapData:
      return "map data";
  }
  return "unknown";
}

// An empty value counts as unset, and only the exact text "0" switches a flag off: "false" or "no"
// switches it on.
bool envFlag(const char* name, bool fallback) {
  const char* v = getenv(name);
  if (!v || !*v) return fallback;
  return strcmp(v, "0") != 0;
}

}  // namespace

Model& Model::instance() {
  // Never destroyed: the service's threads may still call in while the process exits.
  static auto* model = new Model;
  return *model;
}

// Runs once, on the first call of instance(), so later changes to the variables read here have no
// effect. Bad settings cannot be returned from a constructor; they are remembered in failInit_ for
// failInitFromEnvironment to report.
Model::Model() {
  failInit_ = envFlag("TARNFW_FAIL_INIT", false);
  if (const char* spec = getenv("TARNFW_FAULTS"); spec && *spec) {
    std::vector<EnvFault> faults;
    std::string error;
    if (parseFaultSpec(spec, &faults, &error)) {
      // Lets reportFaults print its summary; faults planned through fault() alone leave it silent.
      faultsFromEnvironment_ = true;
      for (const EnvFault& f : faults) {
        faults_[static_cast<size_t>(f.call)].failEvery(f.period, f.code);
      }
    } else {
      // A run asked to fail calls must not pass as a run without faults.
      fprintf(stderr, "tarnfw: TARNFW_FAULTS: %s; FW_Initialize will fail\n", error.c_str());
      failInit_ = true;
    }
  }
  abortOnMisuse_ = envFlag("TARNFW_ABORT_ON_MISUSE", false);
  if (const char* backend = getenv("TARNFW_BACKEND"); backend && *backend) {
    if (strcmp(backend, "nftables") == 0) {
      nftables_ = true;
    } else if (strcmp(backend, "model") != 0) {
      fprintf(stderr,
              "tarnfw: TARNFW_BACKEND=%s: want model or nftables; FW_Initialize will fail\n",
              backend);
      failInit_ = true;
    }
  }
  if (const char* p = getenv("TARNFW_PUBLISH_FILE"); p && *p) publishPath_ = p;
  if (const char* p = getenv("TARNFW_FAULT_REPORT"); p && *p) reportPath_ = p;
}

void AttrObject::setInt(uint32_t key, int64_t value) {
  auto it = content.intAttrs.find(key);
  if (it != content.intAttrs.end()) {
    it->second = value;
  } else if (!spareInts_.empty()) {
    auto node = std::move(spareInts_.back());
    spareInts_.pop_back();
    // A key is const while its node sits in a map, but may be changed in an extracted node. The
    // lookup above showed the key to be absent, so the insertion below cannot be refused.
    node.key() = key;
    node.mapped() = value;
    content.intAttrs.insert(std::move(node));
  } else {
    content.intAttrs.emplace(key, value);
  }
}

// Whether the string is found, taken from a spare node or new, it is overwritten by the final
// assign, which also wipes a spare's old text while reusing its buffer. The length is explicit, so
// the text may contain zero bytes.
void AttrObject::setString(uint32_t key, const char* text, uint32_t length) {
  auto it = content.strAttrs.find(key);
  if (it == content.strAttrs.end() && !spareStrings_.empty()) {
    auto node = std::move(spareStrings_.back());
    spareStrings_.pop_back();
    node.key() = key;
    it = content.strAttrs.insert(std::move(node)).position;
  } else if (it == content.strAttrs.end()) {
    it = content.strAttrs.emplace(key, std::string()).first;
  }
  it->second.assign(text != nullptr ? text : "", length);
}

// Moves the map nodes to the spare lists one at a time instead of clearing the maps, which would
// free them. The filter is left as it was, so whoever gets the object from newAttr has to set it.
void AttrObject::recycle() {
  connectionId = 0;
  content.appIds.clear();
  while (!content.intAttrs.empty()) {
    spareInts_.push_back(content.intAttrs.extract(content.intAttrs.begin()));
  }
  while (!content.strAttrs.empty()) {
    spareStrings_.push_back(content.strAttrs.extract(content.strAttrs.begin()));
  }
  content.dns.clear();
  content.setCount = 0;
}

// The object is not yet known to the model: it gets its handle, and is counted, only when passed
// to issue.
std::unique_ptr<AttrObject> Model::newAttr() {
  if (spareAttrs_.empty()) return std::make_unique<AttrObject>();
  std::unique_ptr<AttrObject> a = std::move(spareAttrs_.back());
  spareAttrs_.pop_back();
  return a;
}

uintptr_t Model::issue(std::unique_ptr<Object> object) {
  // Serial 5 with kind Attr (2) gives 5 << 3 | 2 = 42. Serials only go up, so the token cannot
  // already be a key of live_.
  uintptr_t token =
      (static_cast<uintptr_t>(nextSerial_++) << kKindBits) | static_cast<uintptr_t>(object->kind);
  // Firewall handles are counted apart, as they are neither part of created, released and live nor
  // treated as leaks.
  if (object->kind == Kind::Firewall) {
    ++counters_.openFirewalls;
  } else {
    ++counters_.created;
    ++counters_.live;
  }
  if (spareNodes_.empty()) {
    live_.emplace(token, std::move(object));
  } else {
    LiveMap::node_type node = std::move(spareNodes_.back());
    spareNodes_.pop_back();
    node.key() = token;
    node.mapped() = std::move(object);
    live_.insert(std::move(node));
  }
  return token;
}

// Draws on the same serials as issue, so the two never hand out equal tokens. Since nothing is put
// in live_, lookup cannot resolve such a token.
uintptr_t Model::token(Kind kind) {
  return (static_cast<uintptr_t>(nextSerial_++) << kKindBits) | static_cast<uintptr_t>(kind);
}

// The pointer returned is owned by live_ and holds only until the handle is released or reaped, so
// it must not be kept past the lock.
Object* Model::lookup(uintptr_t token, Kind kind, const char* call, bool releasing) {
  if (token == 0) return nullptr;
  auto it = live_.find(token);
  if (it != live_.end() && it->second->kind == kind) return it->second.get();
  // Tells a stale handle from a made-up one by arithmetic alone, without a list of released
  // tokens. Token 42 asked for as Attr has kind 2 and serial 5: if nextSerial_ is 9 and 42 is not
  // live, it was issued and released. A live token of another kind, or a serial not yet reached,
  // counts as unknown.
  uint64_t serial = token >> kKindBits;
  bool issuedBefore = (token & kKindMask) == static_cast<uintptr_t>(kind) && serial > 0 &&
                      serial < nextSerial_ && it == live_.end();
  if (issuedBefore && releasing) {
    ++counters_.doubleReleases;
    misuse("double release of %s handle %#lx in %s", kindName(kind),
           static_cast<unsigned long>(token), call);
  } else if (issuedBefore) {
    ++counters_.useAfterRelease;
    misuse("use of released %s handle %#lx in %s", kindName(kind),
           static_cast<unsigned long>(token), call);
  } else {
    ++counters_.unknownHandles;
    misuse("unknown %s handle %#lx in %s", kindName(kind), static_cast<unsigned long>(token), call);
  }
  return nullptr;
}

// Ignores a handle that is not live without counting it; misuse is reported by an earlier find
// with `releasing` set.
void Model::release(const void* handle) {
  auto it = live_.find(reinterpret_cast<uintptr_t>(handle));
  if (it == live_.end()) return;
  if (it->second->kind == Kind::Firewall) {
    --counters_.openFirewalls;
  } else {
    ++counters_.released;
    --counters_.live;
  }
  // Extracting keeps the node's allocation for issue to reuse. The object is moved out first, so a
  // spare node holds no object; one not kept as a spare is destroyed when this function returns.
  LiveMap::node_type node = live_.extract(it);
  std::unique_ptr<Object> object = std::move(node.mapped());
  if (object->kind == Kind::Attr && spareAttrs_.size() < kMaxSpare) {
    // Reserving the full bound once means that later releases never grow the vector.
    if (spareAttrs_.capacity() == 0) spareAttrs_.reserve(kMaxSpare);
    auto* attr = static_cast<AttrObject*>(object.release());
    attr->recycle();
    spareAttrs_.emplace_back(attr);
  }
  if (spareNodes_.size() < kMaxSpare) {
    if (spareNodes_.capacity() == 0) spareNodes_.reserve(kMaxSpare);
    spareNodes_.push_back(std::move(node));
  }
}

void Model::misuse(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  // Longer messages are cut to 510 characters, and the newline is added afterwards, so even a cut
  // message ends its line.
  int n = vsnprintf(buf, sizeof buf - 1, format, ap);
  va_end(ap);
  if (n < 0) return;
  std::string line = std::string("tarnfw: misuse: ") + buf + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  if (abortOnMisuse_) {
    static const char kAbort[] = "tarnfw: aborting on handle misuse (test build)\n";
    (void)!write(STDERR_FILENO, kAbort, sizeof kAbort - 1);
    abort();
  }
}

// Keeps created equal to released + live + leaks. The serials of reaped handles stay spent, so
// using one later is reported as use of a released handle. All leaks go into one misuse message,
// such as "2 connection attribute, 1 domain-to-address", which aborts the process if
// abortOnMisuse_ is set.
void Model::reapLeaks(const char* when) {
  std::map<Kind, uint64_t> leaked;
  for (auto it = live_.begin(); it != live_.end();) {
    if (it->second->kind == Kind::Firewall) {
      ++it;
      continue;
    }
    ++leaked[it->second->kind];
    ++counters_.leaks;
    --counters_.live;
    it = live_.erase(it);
  }
  if (leaked.empty()) return;
  std::string text;
  for (const auto& [kind, count] : leaked) {
    if (!text.empty()) text += ", ";
    text += std::to_string(count) + " " + kindName(kind);
  }
  misuse("%s: handles never released: %s", when, text.c_str());
}

int Model::injected(Call call) {
  int code = 0;
  return faults_[static_cast<size_t>(call)].dueCounted(&code) ? code : 0;
}

std::string Model::faultReport() const {
  std::string text;
  for (size_t i = 0; i < kCallCount; ++i) {
    const base::FaultPlan& f = faults_[i];
    // Skips calls that never had a fault, but keeps one whose plan was switched off after it had
    // injected some.
    if (f.period() == 0 && f.injected() == 0) continue;
    std::string name = callName(static_cast<Call>(i));
    text += "faults." + name + ".calls " + std::to_string(f.calls()) + "\n";
    text += "faults." + name + ".injected " + std::to_string(f.injected()) + "\n";
  }
  text += "handles.created " + std::to_string(counters_.created) + "\n";
  text += "handles.released " + std::to_string(counters_.released) + "\n";
  text += "handles.live " + std::to_string(counters_.live) + "\n";
  text += "handles.leaks " + std::to_string(counters_.leaks) + "\n";
  text += "handles.misused " +
          std::to_string(counters_.doubleReleases + counters_.useAfterRelease +
                         counters_.unknownHandles) +
          "\n";
  return text;
}

void Model::reportFaults() const {
  if (!faultsFromEnvironment_) return;
  std::string line = "tarnfw: injected faults:";
  for (size_t i = 0; i < kCallCount; ++i) {
    const base::FaultPlan& f = faults_[i];
    if (f.period() == 0 && f.injected() == 0) continue;
    line += std::string(" ") + callName(static_cast<Call>(i)) + " " + std::to_string(f.injected()) +
            " of " + std::to_string(f.calls());
  }
  line += "\ntarnfw: handles: " + std::to_string(counters_.created) + " created, " +
          std::to_string(counters_.released) + " released, " + std::to_string(counters_.leaks) +
          " leaked, " +
          std::to_string(counters_.doubleReleases + counters_.useAfterRelease +
                         counters_.unknownHandles) +
          " misused\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

// The table is indexed by the value of Call, so its order must match the enum. A name left out at
// the end would be a null entry, from which parseFaultSpec and faultReport would build a
// std::string.
const char* callName(Call call) {
  static const char* const kNames[kCallCount] = {
      "Initialize",
      "Exit",
      "CreateConnectionAttr",
      "AddAttrINT",
      "AddAttrSTR",
      "AddAttrDNS",
      "SetConnectionAttr",
      "ReleaseConnectionAttr",
      "CreateDomain2IPHandle",
      "AddIPAddress",
      "SetDomain2IP",
      "ReleaseDomain2IPHandle",
      "CreateDomainUuidModifyCmd",
      "AddDomainUuidEntry",
      "ExecuteDomainUuidModifyCmd",
      "ReleaseDomainUuidModifyCmd",
      "GetDomainUuidNumAndSize",
      "CreateGetDomainUuidCmd",
      "ExecuteGetDomainUuidCmd",
      "GetDomainUuidEntry",
      "ReleaseGetDomainUuidMapCmd",
      "SetDNSRevalDone",
      "BypassIDSFlow",
      "SetIDSFlowAttr",
      "GetLibVerboseLevel",
      "SetLibVerboseLevel",
  };
  size_t i = static_cast<size_t>(call);
  return i < kCallCount ? kNames[i] : nullptr;
}

bool parseFaultSpec(const std::string& spec, std::vector<EnvFault>* faults, std::string* error) {
  std::vector<std::string> names;
  for (size_t i = 0; i < kCallCount; ++i) names.emplace_back(callName(static_cast<Call>(i)));
  std::vector<base::FaultPlanEntry> entries;
  faults->clear();
  if (!base::parseFaultPlan(spec, names, 1, 255, &entries, error)) return false;
  // An entry's operation is an index into `names`, which was filled in Call order, so it converts
  // straight back to a Call.
  for (const base::FaultPlanEntry& e : entries)
    faults->push_back({static_cast<Call>(e.operation), e.period, e.code});
  return true;
}

// Wall-clock seconds shifted by advanceClock, so time can be moved on without waiting.
int64_t Model::now() const { return static_cast<int64_t>(time(nullptr)) + clockOffset_; }

// Creates the filter on first use and lets the latest record's word win; existingFilter is the
// lookup that creates nothing.
FilterState& Model::filter(const FilterRecord& record) {
  FilterState& state = filters_[record.name];
  state.word = record.word;
  return state;
}

FilterState* Model::existingFilter(const std::string& name) {
  auto it = filters_.find(name);
  return it == filters_.end() ? nullptr : &it->second;
}

// Trims in a loop because setMaxEntries may have lowered the bound by more than one since the last
// verdict.
void Model::addIdsVerdict(const IdsVerdict& verdict) {
  idsVerdicts_.push_back(verdict);
  while (idsVerdicts_.size() > maxEntries_) idsVerdicts_.pop_front();
}

HandleCounters Model::counters() const { return counters_; }

// Leaks are reaped first, so that they are logged and only firewall handles remain live. Those
// survive the reset and are counted again from live_. The serial and request id counters carry on,
// so handles from before the reset are still recognised as stale.
void Model::resetLocked() {
  reapLeaks("reset");
  counters_ = HandleCounters{};
  for (const auto& [token, object] : live_) {
    if (object->kind == Kind::Firewall) ++counters_.openFirewalls;
  }
  for (base::FaultPlan& f : faults_) f.reset();
  filters_.clear();
  idsVerdicts_.clear();
  clockOffset_ = 0;
  maxEntries_ = 65536;
  for (uint32_t& level : verbose) level = 0;
  commits = Commits{};
}

// The new thread first waits for mu, so it starts work only once the caller lets go of the lock.
// It is not started twice, nor when neither file is configured.
void Model::firewallOpened() {
  if ((publishPath_.empty() && reportPath_.empty()) || poller_.joinable()) return;
  pollerStop_ = false;
  poller_ = std::thread([this] { poll(); });
}

// Call it after release has lowered openFirewalls, with mu held. The lock is dropped for the join
// because the poller needs it to leave its wait; joining with it held would deadlock. Other
// threads may change the model meanwhile, so nothing read before the call should be relied on
// after it.
void Model::firewallClosed() {
  if (counters_.openFirewalls > 0 || !poller_.joinable()) return;
  pollerStop_ = true;
  pollerWake_.notify_all();
  std::thread t = std::move(poller_);
  mu.unlock();
  t.join();
  mu.lock();
}

int Model::openBackend(std::string* error) {
  if (!nftables_ || backend_) return 0;
  nft::Options options = nftOptions_ ? *nftOptions_ : nft::optionsFromEnvironment();
  auto backend =
      std::make_shared<nft::NftBackend>(options, nftOptions_ ? nftSink_ : nft::channelSink());
  // backend_ is set only after a successful start, so a failure leaves it null and the next call
  // tries again.
  if (int rc = backend->start(error)) return rc;
  backend_ = std::move(backend);
  return 0;
}

void Model::closeBackend() {
  // Cleared before stopping, so backend() no longer hands it out. Callers that already hold a
  // reference keep the object alive, though stopped.
  std::shared_ptr<nft::NftBackend> backend = std::move(backend_);
  if (backend) backend->stop();
}

// Only records the choice for the next openBackend; a backend already running is left alone, as it
// is by useModelOnly.
void Model::useNftables(const nft::Options& options, std::shared_ptr<nft::ConnectionSink> sink) {
  nftables_ = true;
  nftOptions_ = std::make_shared<nft::Options>(options);
  nftSink_ = std::move(sink);
}

void Model::useModelOnly() {
  nftables_ = false;
  nftOptions_.reset();
  nftSink_.reset();
}

// Runs on its own thread while a firewall is open.
void Model::poll() {
  struct stat last {};
  std::string written;
  std::unique_lock<std::mutex> lock(mu);
  while (!pollerStop_) {
    if (!publishPath_.empty()) readPublications(lock, &last);
    if (!reportPath_.empty()) writeFaultReport(lock, &written);
    // Waiting releases mu, which lets the FW_ calls proceed. A stop signalled while the lock was
    // dropped for file work misses the notification and is noticed when this interval ends.
    pollerWake_.wait_for(lock, std::chrono::milliseconds(reportPath_.empty() ? 200 : 50));
  }
  // One last report after the stop, so the file includes the closing of the last firewall.
  if (!reportPath_.empty()) writeFaultReport(lock, &written);
}

// A line "<filter> <generation>" publishes rules of that generation; lines that do not raise a
// filter's generation change nothing, so the file may be rewritten whole each time.
void Model::readPublications(std::unique_lock<std::mutex>& lock, struct stat* last) {
  struct stat st {};
  // Reads the file only if its time, size or inode changed; the inode catches a file replaced by
  // renaming. `last` starts zeroed, so a file already there at the start is read too.
  if (stat(publishPath_.c_str(), &st) != 0 ||
      (st.st_mtim.tv_sec == last->st_mtim.tv_sec && st.st_mtim.tv_nsec == last->st_mtim.tv_nsec &&
       st.st_size == last->st_size && st.st_ino == last->st_ino)) {
    return;
  }
  *last = st;
  std::string path = publishPath_;
  // publishRules locks mu itself, and the mutex is not recursive, so it must be free here. The
  // path was copied first because setPublishPath may change it meanwhile.
  lock.unlock();
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') continue;
    size_t end = line.find_last_not_of(" \t\r");
    line = line.substr(start, end - start + 1);
    // The last blank separates the generation, so a filter name may contain blanks: "web proxy  7"
    // gives 7 and, with the blanks before it trimmed, "web proxy".
    size_t gap = line.find_last_of(" \t");
    char* rest = nullptr;
    unsigned long long generation =
        gap == std::string::npos ? 0 : strtoull(line.c_str() + gap + 1, &rest, 10);
    std::string name =
        gap == std::string::npos ? "" : line.substr(0, line.find_last_not_of(" \t", gap) + 1);
    // `rest` stays null if the line has no blank, and points at leftover text if the number is
    // malformed. A number too large for strtoull comes back as its maximum and fails the range
    // check.
    if (name.empty() || name.size() > 63 || !rest || *rest != '\0' || generation > UINT32_MAX) {
      fprintf(stderr, "tarnfw: %s: ignoring line \"%s\" (want \"<filter> <generation>\")\n",
              path.c_str(), line.c_str());
      continue;
    }
    publishRules(name, static_cast<uint32_t>(generation));
  }
  lock.lock();
}

// Replaced whole (written aside, then renamed) so that a reader never sees half a report; the
// service ends with _exit, so the file is the only account of its last moments.
void Model::writeFaultReport(std::unique_lock<std::mutex>& lock, std::string* written) {
  std::string text = faultReport();
  if (text == *written) return;
  std::string path = reportPath_;
  lock.unlock();
  std::string aside = path + ".tmp";
  FILE* f = fopen(aside.c_str(), "w");
  bool ok = f && fwrite(text.data(), 1, text.size(), f) == text.size();
  // Buffered data may reach the disk only on closing, so a full disk can show up here first.
  if (f && fclose(f) != 0) ok = false;
  // `written` changes only on success, so a failed report is tried again at the next round.
  if (ok && rename(aside.c_str(), path.c_str()) == 0) {
    *written = text;
  } else {
    fprintf(stderr, "tarnfw: cannot write the fault report %s\n", path.c_str());
  }
  lock.lock();
}

uint64_t publishRules(const std::string& filter, uint32_t generation) {
  Model& m = Model::instance();
  uint64_t requestId;
  {
    std::lock_guard<std::mutex> g(m.mu);
    FilterState& state = m.filters()[filter];
    // A filter starts at generation 0, so publishing 0 does nothing. Request ids start at 1, which
    // keeps a returned 0 distinct as "nothing published".
    if (generation <= state.mapGeneration) return 0;
    state.mapGeneration = generation;
    requestId = m.nextRequestId();
    RevalidationState r;
    r.requestId = requestId;
    r.generation = generation;
    r.requested = true;
    state.revalidations.push_back(r);
    if (state.revalidations.size() > kMaxRevalidations) {
      state.revalidations.erase(state.revalidations.begin());
    }
  }
  requestRevalidation(filter, requestId, generation);
  return requestId;
}

std::string uuidText(const Uuid& uuid) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < uuid.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4
    // dashes fill the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[uuid[i] >> 4];
    text += kHex[uuid[i] & 0xf];
  }
  return text;
}

}  // namespace tarnfw
