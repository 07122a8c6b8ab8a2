// Channel configuration, read once from the SLIPGATE_* environment (README.md lists every
// variable) or given directly by tests through slipgate_testing.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace slipgate {

enum class SourceKind { kNone, kPcap, kLive, kTest, kNfqueue };
enum class ReplayMode { kFast, kRealtime, kStepwise };

inline constexpr const char* kDefaultFilterName = "default-filter";
inline constexpr size_t kMaxFilterNameLength = 63;

struct Config {
  SourceKind source = SourceKind::kNone;
  std::vector<std::string> files;  // kPcap: replayed in this order
  std::string interface;           // kLive
  uint16_t firstQueue = 0;         // kNfqueue: queue numbers firstQueue..lastQueue
  uint16_t lastQueue = 0;
  uint32_t queueLength = 4096;             // packets the kernel holds per queue
  uint32_t queueSocketBuffer = 16u << 20;  // bytes
  ReplayMode replay = ReplayMode::kFast;
  std::string filterName = kDefaultFilterName;
  bool filterValueSet = false;  // false: the value derives from the hash
  uint32_t filterValue = 0;
  bool ids = false;
  std::string outputPath;
  std::string journalPath;
  std::string latencyPath;  // benchmarks: per-frame time with the service
  uint32_t pool2k = 4096;
  uint32_t pool10k = 512;
  uint32_t pool64k = 64;
  uint32_t drainTimeoutMs = 10000;
  bool abortOnMisuse = false;
  // Problems found while reading the environment; a channel with errors does not start.
  std::vector<std::string> errors;
};

Config configFromEnvironment();

}  // namespace slipgate
