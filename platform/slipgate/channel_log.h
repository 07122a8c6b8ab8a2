// The channel's messages: through the service's log callback once InitSlipgateUser gave one,
// to stderr before that. Any thread.
#pragma once

#include <atomic>

#include "slipgate/slipgate.h"

namespace slipgate {

enum LogType { kLogInfo = 1, kLogError = 2, kLogDebug = 3 };

class ChannelLog {
 public:
  void setCallback(SlgLogCallback callback) { callback_.store(callback); }
  void operator()(int type, const char* format, ...) __attribute__((format(printf, 3, 4)));

 private:
  std::atomic<SlgLogCallback> callback_{nullptr};
};

}  // namespace slipgate
