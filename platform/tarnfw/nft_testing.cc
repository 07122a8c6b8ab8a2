/*
 * Passes test requests to the process-wide model and its nftables backend: the two selectors run
 * under the model lock, while the other calls fetch the backend first and, when none is running,
 * return zero counters or nullopt or do nothing.
 */
#include "tarnfw/nft_testing.h"

#include "tarnfw/firewall_model.h"

namespace tarnfw::testing {
namespace {

// The returned shared pointer keeps the backend alive after the lock is released, so callers use
// it without holding the model lock.
std::shared_ptr<nft::NftBackend> running() {
  Model& m = Model::instance();
  std::lock_guard<std::mutex> g(m.mu);
  return m.backend();
}

}  // namespace

void useNftables(const nft::Options& options, std::shared_ptr<nft::ConnectionSink> sink) {
  Model& m = Model::instance();
  std::lock_guard<std::mutex> g(m.mu);
  m.useNftables(options, std::move(sink));
}

void useModelOnly() {
  Model& m = Model::instance();
  std::lock_guard<std::mutex> g(m.mu);
  m.useModelOnly();
}

nft::NftCounters nftCounters() {
  auto backend = running();
  return backend ? backend->counters() : nft::NftCounters{};
}

std::optional<nft::ConnectionVerdict> nftVerdict(const std::string& filter, uint64_t connectionId) {
  auto backend = running();
  if (!backend) return std::nullopt;
  return backend->verdict(filter, connectionId);
}

std::optional<nft::Features> nftFeatures() {
  auto backend = running();
  if (!backend) return std::nullopt;
  return backend->features();
}

void nftTick() {
  if (auto backend = running()) backend->tick();
}

void setNftClock(std::function<int64_t()> clock) {
  if (auto backend = running()) backend->setClock(std::move(clock));
}

}  // namespace tarnfw::testing
