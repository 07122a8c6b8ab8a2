// Feeds arbitrary text to the configuration file parser; what parses is loaded into a matcher,
// matched against names made from its own expressions, and dumped.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/logging.h"
#include "config/config_file.h"
#include "config/trie_regex_interface.h"

namespace {

// Every message is formatted (so that its arguments are checked) but sent nowhere.
bool configureOnce() {
  _dudiLogLevel.store(qor::LOG_LEVEL_TRACE);
  qor::Logger::logLevel.store(qor::LOG_LEVEL_TRACE);
  qor::setLogSocketPath("/nonexistent/qor-dudi-fuzz.sock");
  return true;
}

std::string nameOf(const std::string& expression) {
  std::string name;
  for (size_t i = 0; i < expression.size(); ++i) {
    if (expression.compare(i, 2, "\\.") == 0) {
      name += '.';
      ++i;
    } else {
      name += expression[i];
    }
  }
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool configured = configureOnce();
  (void)configured;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  distdpi::ExpressionTable table;
  if (!distdpi::readConfigText(in, table)) return 0;

  distdpi::TrieRegexInterface matcher(0);
  size_t added = 0;
  for (const auto& [expression, uuids] : table) {
    if (++added > 64) break;
    for (const distdpi::Uuid& uuid : uuids) matcher.add(expression, uuid);
  }
  for (const auto& [expression, uuids] : table) {
    distdpi::UuidSet set;
    matcher.get(nameOf(expression), set);
    matcher.get("x." + nameOf(expression), set);
  }
  distdpi::ExpressionTable dumped;
  matcher.dumpExpressionUUIDTable(dumped);
  for (const auto& [expression, uuids] : dumped) {
    for (const distdpi::Uuid& uuid : uuids) matcher.remove(expression, uuid);
  }
  return 0;
}
