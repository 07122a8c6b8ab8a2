/*
 * Lets a test steer and inspect the one shared Model behind the FW_ calls. Apart from
 * publishRules, the functions here take the model's mutex before they touch it. Read-backs return
 * copies made under that lock, so a result is a snapshot that later calls don't alter. Per-filter
 * reads mostly go through withFilter, and an unknown filter reads as empty or zero.
 */
#include "tarnfw/tarnfw_testing.h"

#include <cstdlib>

#include "tarnfw/firewall_model.h"

namespace tarnfw::testing {

namespace {

// Linking this file is what makes a test build: misuse then aborts unless a test says otherwise.
struct TestBuildDefaults {
  TestBuildDefaults() {
    // Runs during static initialization, so a later setAbortOnMisuse call overrides it. Only the
    // variable's presence counts: even a value of "0" skips this default.
    if (!getenv("TARNFW_ABORT_ON_MISUSE")) Model::instance().setAbortOnMisuse(true);
  }
} testBuildDefaults;

using Guard = std::lock_guard<std::mutex>;

// Runs f with the mutex held, so f must not call back into functions here that lock it again:
// std::mutex is not recursive. f returns by value, which makes the copy before the lock is
// released.
template <typename F>
auto withFilter(const std::string& name, F f) -> decltype(f(std::declval<FilterState&>())) {
  Model& m = Model::instance();
  Guard g(m.mu);
  FilterState* state = m.existingFilter(name);
  if (!state) return {};
  return f(*state);
}

}  // namespace

void failNext(Call call, uint32_t count, int code) {
  Model& m = Model::instance();
  Guard g(m.mu);
  m.fault(call).failNext(count, code);
}

void failEvery(Call call, uint32_t period, int code) {
  Model& m = Model::instance();
  Guard g(m.mu);
  // Counted from now: the period-th call after this one fails first.
  m.fault(call).failEvery(period, code);
}

void clearFaults() {
  Model& m = Model::instance();
  Guard g(m.mu);
  // The cast relies on Call values running from 0 without gaps up to kCallCount.
  for (size_t i = 0; i < kCallCount; ++i) {
    m.fault(static_cast<Call>(i)).clear();
  }
}

uint64_t callCount(Call call) {
  Model& m = Model::instance();
  Guard g(m.mu);
  return m.callCount(call);
}

std::vector<std::string> filters() {
  Model& m = Model::instance();
  Guard g(m.mu);
  std::vector<std::string> names;
  for (const auto& [name, state] : m.filters()) names.push_back(name);
  return names;
}

std::optional<ConnectionState> connection(const std::string& filter, uint64_t connectionId) {
  // The explicit return type lets nullopt and a state share one lambda. An unknown filter and an
  // unknown connection both give nullopt.
  return withFilter(filter, [&](FilterState& s) -> std::optional<ConnectionState> {
    auto it = s.connections.map().find(connectionId);
    if (it == s.connections.map().end()) return std::nullopt;
    return it->second.view();
  });
}

std::map<uint64_t, ConnectionState> connections(const std::string& filter) {
  return withFilter(filter, [](FilterState& s) {
    std::map<uint64_t, ConnectionState> out;
    for (const auto& [id, stored] : s.connections.map()) out.emplace(id, stored.view());
    return out;
  });
}

std::map<std::string, std::vector<AddressState>> domainAddresses(const std::string& filter) {
  return withFilter(filter, [](FilterState& s) { return s.addresses.map(); });
}

std::map<std::string, UuidEntryState> domainUuids(const std::string& filter) {
  Model& m = Model::instance();
  Guard g(m.mu);
  std::map<std::string, UuidEntryState> out;
  FilterState* state = m.existingFilter(filter);
  if (!state) return out;
  int64_t now = m.now();
  for (const auto& [domain, record] : state->uuids.map()) {
    UuidEntryState e = record.state;
    // Validity is worked out on the copy at read time. Expiry 0 never runs out; with expiry 100
    // the entry is valid at 99 and invalid at 100.
    e.valid = record.expiry == 0 || record.expiry > now;
    out.emplace(domain, std::move(e));
  }
  return out;
}

std::vector<RevalidationState> revalidations(const std::string& filter) {
  return withFilter(filter, [](FilterState& s) { return s.revalidations; });
}

uint32_t mapGeneration(const std::string& filter) {
  return withFilter(filter, [](FilterState& s) { return s.mapGeneration; });
}

uint32_t filterWord(const std::string& filter) {
  return withFilter(filter, [](FilterState& s) { return s.word; });
}

std::vector<IdsVerdict> idsVerdicts() {
  Model& m = Model::instance();
  Guard g(m.mu);
  return {m.idsVerdicts().begin(), m.idsVerdicts().end()};
}

HandleCounters handleCounters() {
  Model& m = Model::instance();
  Guard g(m.mu);
  return m.counters();
}

uint32_t verboseLevel(uint32_t component) {
  Model& m = Model::instance();
  Guard g(m.mu);
  // Components 0 to 18 index the table; from 19 up the result is 0, the same as a stored level of
  // 0.
  return component < TARNFW_COMPONENT_COUNT ? m.verbose[component] : 0;
}

uint64_t publishRules(const std::string& filter, uint32_t generation) {
  // The qualification matters: a bare publishRules would find this function and recurse forever.
  return tarnfw::publishRules(filter, generation);
}

void reset() {
  Model& m = Model::instance();
  Guard g(m.mu);
  m.resetLocked();
}

void setAbortOnMisuse(bool abort) {
  Model& m = Model::instance();
  Guard g(m.mu);
  m.setAbortOnMisuse(abort);
}

void setJournalPath(const std::string& path) {
  Model& m = Model::instance();
  Guard g(m.mu);
  m.journal().setPath(path);
}

void setPublishFile(const std::string& path) {
  Model& m = Model::instance();
  Guard g(m.mu);
  m.setPublishPath(path);
}

void advanceClock(int64_t seconds) {
  Model& m = Model::instance();
  Guard g(m.mu);
  m.advanceClock(seconds);
}

}  // namespace tarnfw::testing
