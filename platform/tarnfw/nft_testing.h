// Test access to the nftables backend. Part of the `tarnfw` library; the service never calls it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tarnfw/connection_verdict.h"
#include "tarnfw/nft_backend.h"
#include "tarnfw/nft_options.h"

namespace tarnfw::testing {

// The first FW_Initialize from now on (with no firewall open) starts the nftables backend with
// these settings and, instead of the packet channel, `sink` (which may be null).
void useNftables(const nft::Options& options, std::shared_ptr<nft::ConnectionSink> sink);
// Back to the model alone from the next first FW_Initialize.
void useModelOnly();
// The running backend's counters (zero when none runs).
nft::NftCounters nftCounters();
// The latest verdict computed for a connection, when the backend runs.
std::optional<nft::ConnectionVerdict> nftVerdict(const std::string& filter, uint64_t connectionId);
// The features the running backend found, when one runs.
std::optional<nft::Features> nftFeatures();
// Runs the heartbeat and the sweep of expired state at once.
void nftTick();
// The clock the running backend measures element timeouts with.
void setNftClock(std::function<int64_t()> clock);

}  // namespace tarnfw::testing
