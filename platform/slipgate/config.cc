/*
 * Builds a Config by laying the SLIPGATE_* variables over the defaults. The source is parsed
 * first, by its prefix, then the replay mode, the filter, the paths and the numeric limits. A
 * malformed value does not stop the reading: it adds a message to config.errors, so one run can
 * report several mistakes. The caller has to look at that list before using the result.
 */
#include "slipgate/config.h"

#include <cerrno>
#include <cstdlib>

namespace slipgate {
namespace {

const char* env(const char* name) {
  // An empty variable counts as unset, so it leaves the default in place and is no error.
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

bool parseUnsigned(const char* text, uint64_t max, uint64_t* out) {
  // The first character must be a digit because strtoull itself would take leading blanks and a
  // sign, and would turn -1 into a huge number.
  if (!text || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose the base: 0x10 is 16 and 010 is 8.
  unsigned long long value = std::strtoull(text, &end, 0);
  // Rejects overflow, trailing text such as 10k, and values over max; *out is written only on
  // success.
  if (errno != 0 || *end != '\0' || value > max) return false;
  *out = value;
  return true;
}

void readNumber(Config& config, const char* name, uint64_t min, uint64_t max, uint32_t* field) {
  const char* text = env(name);
  if (!text) return;
  uint64_t value = 0;
  // On a bad value the field keeps its default and only the error list changes.
  if (!parseUnsigned(text, max, &value) || value < min) {
    config.errors.push_back(std::string(name) + ": expected a number from " + std::to_string(min) +
                            " to " + std::to_string(max) + ", got '" + text + "'");
    return;
  }
  *field = static_cast<uint32_t>(value);
}

std::vector<std::string> splitFiles(const std::string& list) {
  std::vector<std::string> files;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    // Empty names are passed over, so a,,b gives a and b, and a lone comma gives no file.
    if (comma > start) files.push_back(list.substr(start, comma - start));
    // For the last name this steps past the end of the list, which ends the loop.
    start = comma + 1;
  }
  return files;
}

}  // namespace

Config configFromEnvironment() {
  Config config;
  if (const char* source = env("SLIPGATE_SOURCE")) {
    std::string text = source;
    if (text.rfind("pcap:", 0) == 0) {
      config.source = SourceKind::kPcap;
      config.files = splitFiles(text.substr(5));
      if (config.files.empty()) config.errors.emplace_back("SLIPGATE_SOURCE: pcap: names no file");
    } else if (text.rfind("live:", 0) == 0) {
      config.source = SourceKind::kLive;
      config.interface = text.substr(5);
      if (config.interface.empty())
        config.errors.emplace_back("SLIPGATE_SOURCE: live: names no interface");
    } else if (text.rfind("nfqueue:", 0) == 0) {
      config.source = SourceKind::kNfqueue;
      std::string range = text.substr(8);
      size_t dash = range.find('-');
      uint64_t first = 0;
      uint64_t last = 0;
      // Without a dash substr(0, npos) is the whole text, so 5 gives the range 5 to 5.
      bool ok = parseUnsigned(range.substr(0, dash).c_str(), 65535, &first);
      last = first;
      if (ok && dash != std::string::npos)
        ok = parseUnsigned(range.substr(dash + 1).c_str(), 65535, &last);
      // The difference is one less than the number of queues: 0-63 passes as 64 queues, 0-64 is
      // refused.
      if (!ok || last < first || last - first >= 64) {
        config.errors.emplace_back(
            "SLIPGATE_SOURCE: nfqueue: expects N or N-M (0 to 65535, at most 64 queues), got '" +
            range + "'");
      } else {
        config.firstQueue = static_cast<uint16_t>(first);
        config.lastQueue = static_cast<uint16_t>(last);
      }
    } else {
      config.errors.push_back(
          "SLIPGATE_SOURCE: expected pcap:FILE[,FILE...], live:IFACE or nfqueue:N[-M], got '" +
          text + "'");
    }
  }
  if (const char* replay = env("SLIPGATE_REPLAY")) {
    std::string text = replay;
    if (text == "fast") {
      config.replay = ReplayMode::kFast;
    } else if (text == "realtime") {
      config.replay = ReplayMode::kRealtime;
    } else if (text == "stepwise") {
      config.replay = ReplayMode::kStepwise;
    } else {
      config.errors.push_back("SLIPGATE_REPLAY: expected fast, realtime or stepwise, got '" + text +
                              "'");
    }
  }
  if (const char* filter = env("SLIPGATE_FILTER")) config.filterName = filter;
  if (config.filterName.size() > kMaxFilterNameLength)
    config.errors.emplace_back("SLIPGATE_FILTER: filter names are at most 63 bytes");
  if (env("SLIPGATE_FILTER_VALUE")) {
    readNumber(config, "SLIPGATE_FILTER_VALUE", 0, 0xFFFFFF, &config.filterValue);
    // The flag tells a filter value given as 0 from none given.
    config.filterValueSet = true;
  }
  // Only the exact text 1 turns this on; any other non-empty text turns it off without an error.
  if (const char* ids = env("SLIPGATE_IDS")) config.ids = std::string(ids) == "1";
  if (const char* output = env("SLIPGATE_OUTPUT")) config.outputPath = output;
  if (const char* journal = env("SLIPGATE_JOURNAL")) config.journalPath = journal;
  if (const char* latency = env("SLIPGATE_LATENCY")) config.latencyPath = latency;
  readNumber(config, "SLIPGATE_POOL_2K", 1, 1u << 20, &config.pool2k);
  readNumber(config, "SLIPGATE_POOL_10K", 1, 1u << 18, &config.pool10k);
  readNumber(config, "SLIPGATE_POOL_64K", 1, 1u << 14, &config.pool64k);
  // Zero is accepted here, unlike for the pool sizes above.
  readNumber(config, "SLIPGATE_DRAIN_TIMEOUT_MS", 0, uint64_t{3600} * 1000, &config.drainTimeoutMs);
  readNumber(config, "SLIPGATE_NFQUEUE_LENGTH", 16, 1u << 20, &config.queueLength);
  readNumber(config, "SLIPGATE_NFQUEUE_BUFFER", 1u << 16, 1u << 30, &config.queueSocketBuffer);
  if (const char* abort = env("SLIPGATE_ABORT_ON_MISUSE"))
    config.abortOnMisuse = std::string(abort) == "1";
  return config;
}

}  // namespace slipgate
