// The in-memory firewall behind the FW_ calls (internal to the library).
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/fault_plan.h"
#include "tarnfw/journal.h"
#include "tarnfw/tarnfw.h"
#include "tarnfw/tarnfw_testing.h"

namespace tarnfw {

namespace nft {
class ConnectionSink;
class NftBackend;
struct Options;
}  // namespace nft

using testing::AddressState;
using testing::Call;
using testing::ConnectionState;
using testing::DnsRecord;
using testing::HandleCounters;
using testing::IdsVerdict;
using testing::RevalidationState;
using testing::Uuid;
using testing::UuidEntryState;

// Error codes returned by the model (errno values, so that "rc %u" reads familiar).
constexpr int kErrNoEntry = 2;    // ENOENT: index or filter not present
constexpr int kErrBadHandle = 9;  // EBADF: released, unknown or wrong-kind handle
constexpr int kErrNoDevice = 19;  // ENODEV: initialisation refused
constexpr int kErrInvalid = 22;   // EINVAL: malformed argument
constexpr int kErrNoSpace = 28;   // ENOSPC: caller's buffer too small

constexpr size_t kCallCount = static_cast<size_t>(Call::SetLibVerboseLevel) + 1;
constexpr size_t kMaxDomainLength = 254;  // fits the 255-byte buffers callers read names into
constexpr size_t kMaxDnsRecordsPerConnection = 256;  // the latest ones are kept
constexpr size_t kMaxRevalidations = 1024;           // per filter, the latest ones are kept

enum class Kind : uintptr_t {
  Firewall = 1,
  Attr = 2,
  Domain = 3,
  UuidCmd = 4,
  UuidMap = 5,
  MapData = 6
};

// Handles are tokens (serial << 3 | kind), never addresses: a released token is never issued
// again, so a stale handle is always recognised as such.
struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  Kind kind;
};

struct FilterRecord {
  std::string name;
  uint32_t word = 0;
};

struct FirewallObject : Object {
  FirewallObject() : Object(Kind::Firewall) {}
  std::string device;
};

struct AttrObject : Object {
  AttrObject() : Object(Kind::Attr) {}
  FilterRecord filter;
  uint64_t connectionId = 0;
  ConnectionState content;

  // Keys are written by assignment; a released object keeps its map nodes (and their texts'
  // buffers) for the keys of its next use, so that programming a connection allocates nothing.
  void setInt(uint32_t key, int64_t value);
  void setString(uint32_t key, const char* text, uint32_t length);
  // Empties the object for its next use, keeping what it allocated.
  void recycle();

 private:
  std::vector<std::map<uint32_t, int64_t>::node_type> spareInts_;
  std::vector<std::map<uint32_t, std::string>::node_type> spareStrings_;
};

struct DomainObject : Object {
  DomainObject() : Object(Kind::Domain) {}
  FilterRecord filter;
  std::string domain;
  std::vector<AddressState> addresses;
};

struct PendingUuidEntry {
  std::string domain;
  std::vector<Uuid> uuids;
  uint64_t generation = 0;
  uint32_t ttl = 0;
};

struct UuidCmdObject : Object {
  UuidCmdObject() : Object(Kind::UuidCmd) {}
  FilterRecord filter;
  std::vector<PendingUuidEntry> entries;
};

struct ListedEntry {
  std::string domain;
  UuidEntryState state;
};

struct UuidMapObject : Object {
  UuidMapObject() : Object(Kind::UuidMap) {}
  FilterRecord filter;
  uint32_t size = 0;
  bool executed = false;
  uintptr_t dataToken = 0;
  std::vector<ListedEntry> listing;
};

// A map that keeps at most `limit` keys and forgets the oldest inserted first: the model lives as
// long as the service runs, and the firewall's own tables are bounded too. `Map` is ordered where
// listings need the keys in order, hashed where only lookups do.
template <typename K, typename V, typename Map = std::map<K, V>>
class BoundedMap {
 public:
  V& get(const K& key, size_t limit) {
    auto [it, inserted] = map_.try_emplace(key);
    if (inserted) {
      order_.push_back(key);
      while (map_.size() > limit && map_.size() > 1) {
        map_.erase(order_.front());
        order_.pop_front();
        ++evicted_;
      }
    }
    return it->second;
  }
  const Map& map() const { return map_; }
  uint64_t evicted() const { return evicted_; }

 private:
  Map map_;
  std::deque<K> order_;
  uint64_t evicted_ = 0;
};

// What the model keeps of a connection, for as many connections as its bound allows: every
// committed FW_SetConnectionAttr merged in. A connection has a handful of attributes, so they are
// small vectors sorted by key rather than trees with a node each; tests and the nft backend read
// the connection as a ConnectionState.
struct StoredConnection {
  std::vector<int64_t> appIds;
  std::vector<std::pair<uint32_t, int64_t>> intAttrs;
  std::vector<std::pair<uint32_t, std::string>> strAttrs;
  std::vector<DnsRecord> dns;  // the latest kMaxDnsRecordsPerConnection
  uint32_t setCount = 0;

  // One committed set: a non-empty application list replaces the one kept, each attribute
  // replaces the one of its key, DNS records are added.
  void merge(const ConnectionState& set);
  ConnectionState view() const;
};

struct UuidEntryRecord {
  UuidEntryState state;
  int64_t expiry = 0;  // 0: never
};

struct FilterState {
  uint32_t word = 0;
  uint32_t mapGeneration = 0;
  // One lookup per programmed connection, among as many connections as the service has flows.
  BoundedMap<uint64_t, StoredConnection, std::unordered_map<uint64_t, StoredConnection>>
      connections;
  BoundedMap<std::string, std::vector<AddressState>> addresses;
  BoundedMap<std::string, UuidEntryRecord> uuids;
  std::vector<RevalidationState> revalidations;  // the latest kMaxRevalidations
};

// The FW_ name of a call without its prefix ("SetConnectionAttr"), or null.
const char* callName(Call call);

struct EnvFault {
  Call call;
  uint32_t period;
  int code;
};

// Parses TARNFW_FAULTS: comma-separated "<call>:<every_k>:<code>", call named as by callName,
// every_k at least 1, code 1 to 255. False, with `error` naming the bad entry, otherwise.
bool parseFaultSpec(const std::string& spec, std::vector<EnvFault>* faults, std::string* error);

class Model {
 public:
  static Model& instance();

  // Everything below is guarded by mu.
  std::mutex mu;

  uintptr_t issue(std::unique_ptr<Object> object);
  // A connection attribute object, one released before when there is one.
  std::unique_ptr<AttrObject> newAttr();
  // A token of `kind` that is never registered (map data pointers).
  uintptr_t token(Kind kind);
  // The live object of that token and kind, or null after counting and logging the misuse
  // (aborting in test builds). A null token is an argument error, not misuse.
  Object* lookup(uintptr_t token, Kind kind, const char* call, bool releasing);
  template <typename T>
  T* find(const void* handle, Kind kind, const char* call, bool releasing = false) {
    return static_cast<T*>(lookup(reinterpret_cast<uintptr_t>(handle), kind, call, releasing));
  }
  void release(const void* handle);
  void countUnknownHandle() { ++counters_.unknownHandles; }

  // Counts the call and returns its injected failure code, or 0.
  int injected(Call call);
  int64_t now() const;
  FilterState& filter(const FilterRecord& record);
  FilterState* existingFilter(const std::string& name);
  Journal& journal() { return journal_; }
  void misuse(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Logs every live handle other than firewall handles as a leak and frees it.
  void reapLeaks(const char* when);

  void resetLocked();
  void setAbortOnMisuse(bool abort) { abortOnMisuse_ = abort; }
  void advanceClock(int64_t seconds) { clockOffset_ += seconds; }
  void setPublishPath(const std::string& path) { publishPath_ = path; }
  HandleCounters counters() const;
  std::map<std::string, FilterState>& filters() { return filters_; }
  // Keeps the latest `maxEntries()` verdicts.
  void addIdsVerdict(const IdsVerdict& verdict);
  const std::deque<IdsVerdict>& idsVerdicts() const { return idsVerdicts_; }
  // Entries kept per table (connections, domains and UUID maps of a filter; IDS verdicts): the
  // max_entries of the latest FW_Initialize.
  size_t maxEntries() const { return maxEntries_; }
  void setMaxEntries(size_t n) { maxEntries_ = n; }
  uint64_t nextRequestId() { return nextRequestId_++; }
  bool failInitFromEnvironment() const { return failInit_; }
  // Writes, once the last firewall is closed in a process run with TARNFW_FAULTS, what was
  // injected and the handle counters to stderr.
  void reportFaults() const;
  // The TARNFW_FAULT_REPORT file's contents: "<name> <value>" lines of the injected faults and
  // the handle counters.
  std::string faultReport() const;
  uint64_t callCount(Call call) const { return faults_[static_cast<size_t>(call)].calls(); }
  base::FaultPlan& fault(Call call) { return faults_[static_cast<size_t>(call)]; }
  uint32_t verbose[TARNFW_COMPONENT_COUNT] = {};
  // Committed changes by kind (FW_GetStats); guarded by mu.
  struct Commits {
    uint64_t connectionAttributes = 0;
    uint64_t domainAddresses = 0;
    uint64_t domainUuids = 0;
    uint64_t revalidationsDone = 0;
    uint64_t idsVerdicts = 0;
  } commits;

  // The publication file poller: started with the first open firewall, stopped with the last.
  void firewallOpened();
  void firewallClosed();

  // The nftables backend (TARNFW_BACKEND=nftables): started by the first FW_Initialize, stopped
  // by the last FW_Exit. FW_ calls take a reference under the lock and use it after releasing it.
  std::shared_ptr<nft::NftBackend> backend() const { return backend_; }
  // Non-zero, with the reason in `error`, when the configured backend cannot start.
  int openBackend(std::string* error);
  void closeBackend();
  void useNftables(const nft::Options& options, std::shared_ptr<nft::ConnectionSink> sink);
  void useModelOnly();

 private:
  Model();
  // The poller thread: publications (TARNFW_PUBLISH_FILE) and the fault report file.
  void poll();
  void readPublications(std::unique_lock<std::mutex>& lock, struct stat* last);
  void writeFaultReport(std::unique_lock<std::mutex>& lock, std::string* written);

  using LiveMap = std::unordered_map<uintptr_t, std::unique_ptr<Object>>;
  LiveMap live_;
  // Released handles' map nodes and attribute objects, kept for the next ones (at most
  // kMaxSpare each), so that a handle's life costs no allocation once the model is warm.
  static constexpr size_t kMaxSpare = 1024;
  std::vector<LiveMap::node_type> spareNodes_;
  std::vector<std::unique_ptr<AttrObject>> spareAttrs_;
  uint64_t nextSerial_ = 1;
  HandleCounters counters_;
  base::FaultPlan faults_[kCallCount];
  std::map<std::string, FilterState> filters_;
  std::deque<IdsVerdict> idsVerdicts_;
  size_t maxEntries_ = 65536;
  uint64_t nextRequestId_ = 1;
  int64_t clockOffset_ = 0;
  bool abortOnMisuse_ = false;
  bool failInit_ = false;
  bool faultsFromEnvironment_ = false;
  Journal journal_;

  bool nftables_ = false;
  std::shared_ptr<nft::Options> nftOptions_;      // null: from the environment
  std::shared_ptr<nft::ConnectionSink> nftSink_;  // null: the packet channel's
  std::shared_ptr<nft::NftBackend> backend_;

  std::string publishPath_;
  std::string reportPath_;
  std::thread poller_;
  std::condition_variable pollerWake_;
  bool pollerStop_ = false;
};

// Publishes rules for a filter; calls the packet channel without the model lock held.
uint64_t publishRules(const std::string& filter, uint32_t generation);

std::string uuidText(const Uuid& uuid);

}  // namespace tarnfw
