#include "journal/journal_context.h"

#include <unistd.h>

#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace journal {
namespace {

uint64_t fnv1a(uint64_t hash, const void* data, size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}

// Drawn once per process: two runs differ by their start time or process id.
uint64_t runNumber() {
  static const uint64_t number = [] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t hash = 0xcbf29ce484222325ull;
    hash = fnv1a(hash, &now, sizeof now);
    const pid_t pid = getpid();
    return fnv1a(hash, &pid, sizeof pid);
  }();
  return number;
}

struct Entry {
  ConnectionTuple tuple;
  bool hasTuple = false;
  std::optional<bool> known;  // set once the firewall was told
};

using Key = std::pair<std::string, uint64_t>;

struct State {
  std::mutex mu;
  std::map<Key, Entry> entries;
  std::deque<Key> order;  // insertion order, for the bound
};

State& state() {
  static auto* s = new State();
  return *s;
}

// Guarded by State::mu.
Entry& entry(State& s, const Key& key) {
  auto [it, inserted] = s.entries.try_emplace(key);
  if (!inserted) return it->second;
  s.order.push_back(key);
  // Keys of ended connections stay in the order until they reach its front; it is rebuilt when
  // they outnumber the live ones, so that it stays in proportion to the entries.
  if (s.order.size() > 2 * s.entries.size() + 1024) {
    std::deque<Key> live;
    for (const Key& k : s.order) {
      if (s.entries.count(k)) live.push_back(k);
    }
    s.order.swap(live);
  }
  while (s.entries.size() > ConnectionContext::kMaxEntries && !s.order.empty()) {
    if (s.order.front() != key) s.entries.erase(s.order.front());
    s.order.pop_front();
  }
  return it->second;
}

}  // namespace

int64_t flowId(const std::string& filter, uint64_t connId) {
  const uint64_t run = fnv1a(runNumber(), filter.data(), filter.size());
  // 31 bits of the run, 32 of the connection: positive, and never 0 for a connection id >= 1.
  const uint64_t id = ((run & 0x7fffffffull) << 32) | (connId & 0xffffffffull);
  return static_cast<int64_t>(id == 0 ? 1 : id);
}

ConnectionContext& ConnectionContext::instance() {
  static ConnectionContext context;
  return context;
}

void ConnectionContext::opened(const std::string& filter, uint64_t connId,
                               const ConnectionTuple& tuple) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  Entry& e = entry(s, {filter, connId});
  e.tuple = tuple;
  e.hasTuple = true;
}

std::optional<ConnectionTuple> ConnectionContext::tuple(const std::string& filter,
                                                        uint64_t connId) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.entries.find({filter, connId});
  if (it == s.entries.end() || !it->second.hasTuple) return std::nullopt;
  return it->second.tuple;
}

void ConnectionContext::programmed(const std::string& filter, uint64_t connId, bool known) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  Entry& e = entry(s, {filter, connId});
  // A later known application wins over an earlier unknown one.
  e.known = e.known.value_or(false) || known;
}

std::optional<std::string> ConnectionContext::ended(const std::string& filter, uint64_t connId) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.entries.find({filter, connId});
  if (it == s.entries.end()) return std::nullopt;
  std::optional<bool> known = it->second.known;
  s.entries.erase(it);
  if (!known) return std::nullopt;
  return std::string(*known ? kInspectionClassified : kInspectionGivenUp);
}

void ConnectionContext::resetForTesting() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.entries.clear();
  s.order.clear();
}

}  // namespace journal
