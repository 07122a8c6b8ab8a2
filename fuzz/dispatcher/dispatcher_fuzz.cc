// libFuzzer target: arbitrary configuration updates through the dispatcher into the store and
// its matcher. Input: records of
//   [type selector][op][key length][key][body length, 2 bytes big-endian][body]
// until the input ends; the selector picks one of the object types (or an unknown one).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/logging.h"
#include "config/cfg_msg_dispatcher.h"
#include "config/config_store.h"

namespace {

const int32_t kTypes[] = {distdpi::kObjectTypeBarrier, distdpi::kObjectTypeContextProfile,
                          distdpi::kObjectTypeSecurityFeatureToggle, distdpi::kObjectTypeLcpL7, 77};

struct Reader {
  const uint8_t* p;
  size_t left;
  bool take(size_t n, std::string* out) {
    if (n > left) return false;
    out->assign(reinterpret_cast<const char*>(p), n);
    p += n;
    left -= n;
    return true;
  }
  bool byte(uint8_t* b) {
    if (left == 0) return false;
    *b = *p++;
    --left;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every message is formatted (all levels on) and then dropped: no log daemon is listening.
  _dudiLogLevel = qor::LOG_LEVEL_TRACE;
  qor::Logger::logLevel = qor::LOG_LEVEL_TRACE;
  qor::setLogSocketPath("/nonexistent/dudi-fuzz.sock");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  distdpi::ConfigStore& store = distdpi::ConfigStore::instance();
  store.resetForTesting();
  std::vector<distdpi::ConfigUpdate> updates;
  Reader r{data, size};
  for (;;) {
    uint8_t selector = 0;
    uint8_t op = 0;
    uint8_t keyLen = 0;
    uint8_t hi = 0;
    uint8_t lo = 0;
    distdpi::ConfigUpdate u;
    if (!r.byte(&selector) || !r.byte(&op) || !r.byte(&keyLen) || !r.take(keyLen, &u.key) ||
        !r.byte(&hi) || !r.byte(&lo) || !r.take(static_cast<size_t>(hi << 8 | lo), &u.body)) {
      break;
    }
    u.type = kTypes[selector % (sizeof kTypes / sizeof kTypes[0])];
    u.op = op % 3;
    updates.push_back(std::move(u));
  }
  auto queue = std::make_shared<distdpi::ConfigQueue>();
  distdpi::CfgMsgDispatcher dispatcher(queue, nullptr);
  dispatcher.processConfigUpdate(
      distdpi::ConfigQueueEntry(distdpi::ConfigQueueEntry::kUpdate, std::move(updates), false));
  distdpi::UuidSet set;
  store.getMatcher()->get("www.example.com", set);
  store.getMatcher()->get("a.b.c.d.e.f", set);
  return 0;
}
