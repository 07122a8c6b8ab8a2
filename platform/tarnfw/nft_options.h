// Settings of the nftables backend, read once from the TARNFW_NFT_* environment (README.md,
// "nftables backend", lists each with its bounds) or given directly by tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnfw::nft {

enum class Hook { kForward, kInput, kOutput };
const char* hookName(Hook hook);

struct Options {
  std::string table = "qor_dudi";
  uint16_t firstQueue = 0;
  uint16_t lastQueue = 0;
  std::vector<Hook> hooks = {Hook::kForward, Hook::kInput, Hook::kOutput};
  // Element timeouts: a DNS TTL is raised to ttlMin and cut to ttlMax (seconds).
  uint32_t ttlMin = 60;
  uint32_t ttlMax = 86400;
  // Lifetime of the heartbeat elements; the backend refreshes them three times per lifetime.
  uint32_t heartbeatSeconds = 10;
  // Operator rules loaded into the table with it (empty: none).
  std::string rulesFile;
  // Interfaces of the flowtable, used only where the kernel offers flowtables.
  std::vector<std::string> offloadDevices;
  uint16_t conntrackZone = 0;
  // Problems found while reading the environment; a backend with errors does not start.
  std::vector<std::string> errors;
};

// A table, chain or interface name that may appear in nft syntax unquoted.
bool isPlainName(const std::string& name, size_t maxLength);

Options optionsFromEnvironment();

}  // namespace tarnfw::nft
