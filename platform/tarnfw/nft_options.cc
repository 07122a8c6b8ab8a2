/*
 * Turns the TARNFW_NFT_* environment variables into one Options value, starting from the defaults
 * in the struct. A variable that is unset or empty leaves its default in place. A refused value
 * adds a message to Options::errors and reading moves on to the next variable, so one run can
 * report problems in several settings. isPlainName also serves the ruleset code, which checks
 * filter names with it.
 */
#include "tarnfw/nft_options.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace tarnfw::nft {
namespace {

constexpr uint32_t kLongestTtl = 7 * 86400;
constexpr size_t kMaxTableName = 64;
// Linux keeps interface names in 16 bytes including the terminating null, hence 15 characters.
constexpr size_t kMaxInterfaceName = 15;

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// The ten-digit cap keeps std::stoull from throwing: 9999999999 still fits 64 bits and is then
// compared with `high`. Signs and spaces, which stoull alone would accept, are refused first.
bool parseNumber(const std::string& text, uint64_t high, uint64_t* value) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *value = std::stoull(text);
  return *value <= high;
}

// getline yields no part after a trailing comma, so "input," gives one part, while ",input" gives
// an empty first part, which both callers refuse.
std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) parts.push_back(part);
  return parts;
}

// On a refused value `*out` keeps what it held, so the later comparison of ttlMin with ttlMax
// still has numbers within bounds.
void readSeconds(const char* name, uint32_t low, uint32_t high, uint32_t* out,
                 std::vector<std::string>* errors) {
  const char* text = env(name);
  if (!text) return;
  uint64_t value = 0;
  if (!parseNumber(text, high, &value) || value < low) {
    errors->push_back(std::string(name) + "=" + text + ": want whole seconds from " +
                      std::to_string(low) + " to " + std::to_string(high));
    return;
  }
  *out = static_cast<uint32_t>(value);
}

}  // namespace

const char* hookName(Hook hook) {
  switch (hook) {
    case Hook::kForward:
      return "forward";
    case Hook::kInput:
      return "input";
    case Hook::kOutput:
      return "output";
  }
  return "forward";
}

bool isPlainName(const std::string& name, size_t maxLength) {
  if (name.empty() || name.size() > maxLength || !std::isalpha(static_cast<unsigned char>(name[0])))
    return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

Options optionsFromEnvironment() {
  Options o;
  if (const char* table = env("TARNFW_NFT_TABLE")) {
    o.table = table;
    // isPlainName lets hyphens through for other names; the table name is held to the narrower
    // alphabet that the message states.
    if (!isPlainName(o.table, kMaxTableName) || o.table.find('-') != std::string::npos) {
      o.errors.push_back(std::string("TARNFW_NFT_TABLE=") + table +
                         ": want a letter, then letters, digits or _ (at most 64)");
    }
  }
  if (const char* queues = env("TARNFW_NFT_QUEUES")) {
    std::string text = queues;
    size_t dash = text.find('-');
    uint64_t first = 0;
    uint64_t last = 0;
    // Without a dash, substr(0, npos) is the whole text, so "4" gives the range 4 to 4 and "4-7"
    // gives 4 to 7.
    bool ok = parseNumber(text.substr(0, dash), 65535, &first);
    last = first;
    if (ok && dash != std::string::npos) ok = parseNumber(text.substr(dash + 1), 65535, &last);
    // The order is tested before the subtraction, which would wrap for unsigned values. "0-63" is
    // 64 queues and passes; "0-64" is refused.
    if (!ok || last < first || last - first >= 64) {
      o.errors.push_back(std::string("TARNFW_NFT_QUEUES=") + queues +
                         ": want N or N-M (0 to 65535, at most 64 queues)");
    } else {
      o.firstQueue = static_cast<uint16_t>(first);
      o.lastQueue = static_cast<uint16_t>(last);
    }
  }
  if (const char* hooks = env("TARNFW_NFT_HOOKS")) {
    o.hooks.clear();
    for (const std::string& name : splitCommas(hooks)) {
      Hook hook;
      if (name == "forward") {
        hook = Hook::kForward;
      } else if (name == "input") {
        hook = Hook::kInput;
      } else if (name == "output") {
        hook = Hook::kOutput;
      } else {
        o.errors.push_back(std::string("TARNFW_NFT_HOOKS=") + hooks +
                           ": want a comma-separated list of forward, input, output");
        break;
      }
      // tableScript names chains after their hook, so a repeated hook would define the same chains
      // twice.
      bool seen = false;
      for (Hook h : o.hooks) seen = seen || h == hook;
      if (!seen) o.hooks.push_back(hook);
    }
    if (o.hooks.empty() && o.errors.empty())
      o.errors.emplace_back("TARNFW_NFT_HOOKS is empty: want at least one hook");
  }
  readSeconds("TARNFW_NFT_TTL_MIN", 1, kLongestTtl, &o.ttlMin, &o.errors);
  readSeconds("TARNFW_NFT_TTL_MAX", 1, kLongestTtl, &o.ttlMax, &o.errors);
  // Checked after both reads because either bound may be a default: TARNFW_NFT_TTL_MAX=30 alone
  // collides with the default minimum of 60.
  if (o.ttlMin > o.ttlMax) {
    o.errors.push_back("TARNFW_NFT_TTL_MIN (" + std::to_string(o.ttlMin) +
                       ") is above TARNFW_NFT_TTL_MAX (" + std::to_string(o.ttlMax) + ")");
  }
  readSeconds("TARNFW_NFT_HEARTBEAT", 3, 3600, &o.heartbeatSeconds, &o.errors);
  if (const char* rules = env("TARNFW_NFT_RULES")) o.rulesFile = rules;
  if (const char* devices = env("TARNFW_NFT_OFFLOAD_DEVICES")) {
    for (const std::string& name : splitCommas(devices)) {
      // Names are later written between double quotes into the table script, so the allowed
      // characters must keep excluding quotes and spaces.
      bool ok = !name.empty() && name.size() <= kMaxInterfaceName;
      for (unsigned char c : name) ok = ok && (std::isalnum(c) || c == '_' || c == '-' || c == '.');
      if (!ok) {
        o.errors.push_back(std::string("TARNFW_NFT_OFFLOAD_DEVICES=") + devices + ": \"" + name +
                           "\" is not an interface name");
        break;
      }
      o.offloadDevices.push_back(name);
    }
  }
  if (const char* zone = env("TARNFW_NFT_CT_ZONE")) {
    uint64_t value = 0;
    if (!parseNumber(zone, 65535, &value)) {
      o.errors.push_back(std::string("TARNFW_NFT_CT_ZONE=") + zone + ": want 0 to 65535");
    } else {
      o.conntrackZone = static_cast<uint16_t>(value);
    }
  }
  return o;
}

}  // namespace tarnfw::nft
