// Wall-clock seconds as the service reads them where time decides behaviour (flow ageing, DNS
// transaction time-outs). Tests replace the source; the default is the system clock.
#pragma once

#include <atomic>
#include <ctime>

namespace distdpi {

class Clock {
 public:
  static time_t now() {
    time_t fixed = fixed_.load(std::memory_order_relaxed);
    return fixed != 0 ? fixed : time(nullptr);
  }
  // Tests only: 0 returns to the system clock.
  static void setForTesting(time_t seconds) { fixed_.store(seconds, std::memory_order_relaxed); }
  static void advanceForTesting(time_t seconds) {
    fixed_.fetch_add(seconds, std::memory_order_relaxed);
  }

 private:
  static inline std::atomic<time_t> fixed_{0};
};

}  // namespace distdpi
