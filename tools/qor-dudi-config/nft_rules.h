// `qor-dudi-config nft-rules`: the nftables rules an operator puts into TARNFW_NFT_RULES to
// enforce with the service's table (platform/tarnfw/README.md, "nftables backend"): allow or deny
// by profile and by application, log by TLS version or cipher suite, what the heartbeat's lapse
// does. Nothing is read from or written to the database.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qor::dudiconfig {

// The rule file for the items (KEY=VALUE words, in order), or nothing with `error` set.
std::optional<std::string> nftRules(const std::vector<std::string>& items, std::string* error);

std::string nftRulesUsage();

}  // namespace qor::dudiconfig
