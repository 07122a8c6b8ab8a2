// The nft command texts of the nftables backend. Every text is built here from names this
// library makes (the table, validated filter names, UUIDs written in hexadecimal) and addresses
// printed from their binary form; nothing taken from traffic reaches nft as text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarnfw/nft_options.h"
#include "tarnfw/tarnfw_testing.h"

namespace tarnfw::nft {

inline constexpr int kDivertPriority = -150;  // after conntrack, before the operator's chains
inline constexpr int kMarkPriority = -140;
inline constexpr int kOffloadPriority = 100;  // after the operator's chains accepted the packet
inline constexpr const char* kHeartbeatSet = "heartbeat";
inline constexpr const char* kFlowtable = "offload";

// What the running kernel offers, found at start (NftBackend::detect).
struct Features {
  bool nativeQueue = false;  // the nft `queue` statement; else an xt NFQUEUE target expression
  bool flowtable = false;
};

// A profile's set in a filter: "<filter>_<uuid>_v4" or "_v6".
struct SetName {
  std::string filter;
  testing::Uuid uuid{};
  bool v6 = false;
  std::string str() const;
  bool operator<(const SetName& other) const;
  bool operator==(const SetName& other) const;
};

// The UUID text (36 lower-case hexadecimal characters with hyphens) to its bytes.
bool parseUuidText(const std::string& text, testing::Uuid* uuid);

// A filter name that can prefix set names, else false.
bool usableFilterName(const std::string& name);

// Profile sets named in operator rules ("@<filter>_<uuid>_v4"), each once, in order of first
// mention; they are declared before the rules are loaded.
std::vector<SetName> referencedSets(const std::string& rules);

std::string setDeclaration(const std::string& table, const SetName& set);

// The whole table, replacing any table of the same name in the same transaction: sets, the
// divert and mark-copy chains per hook, the offload chain, the label reservation, the operator's
// rules, and fresh heartbeat elements. With the native queue the divert rule is part of it; else
// divertChains() names the chains that still need their xt rule.
std::string tableScript(const Options& options, const Features& features,
                        const std::vector<SetName>& sets, const std::string& operatorRules);
std::vector<std::string> divertChains(const Options& options);
std::string deleteTableScript(const std::string& table);
std::string heartbeatScript(const std::string& table, uint32_t seconds);

// Dry-run probes (never committed): each succeeds only where the kernel has the feature.
std::string nativeQueueProbe(const std::string& table);
std::string flowtableProbe(const std::string& table);

struct ElementChange {
  SetName set;
  std::string address;   // printed by inet_ntop
  uint32_t timeout = 0;  // seconds; 0 removes the element
};

// One transaction. Removals add the element first, so that one already expired in the kernel
// cannot fail the whole batch. With `declare`, every set touched is declared first (an `add
// set` of an existing set with the same type changes nothing).
std::string elementScript(const std::string& table, const std::vector<ElementChange>& changes,
                          bool declare);

}  // namespace tarnfw::nft
