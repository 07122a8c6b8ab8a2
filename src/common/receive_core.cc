#include "common/receive_core.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace distdpi {
namespace {

struct CorePlan {
  cpu_set_t usable;
  int receiveCore = -1;
};

// The mask the process started with, taken once: threads made later inherit it.
const CorePlan& plan() {
  static const CorePlan p = [] {
    CorePlan c;
    CPU_ZERO(&c.usable);
    if (sched_getaffinity(0, sizeof c.usable, &c.usable) != 0) return c;
    const int count = CPU_COUNT(&c.usable);
    if (count < kReceiveCoreFrom) return c;
    // Services started side by side on one host (tests, several instances) pick different
    // cores: the process id chooses among the usable ones.
    int pick = static_cast<int>(getpid() % count);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &c.usable)) continue;
      if (pick-- == 0) {
        c.receiveCore = cpu;
        break;
      }
    }
    return c;
  }();
  return p;
}

}  // namespace

bool claimReceiveCore() {
  const CorePlan& p = plan();
  if (p.receiveCore < 0) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(p.receiveCore, &one);
  return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
}

void keepOffReceiveCore() {
  const CorePlan& p = plan();
  if (p.receiveCore < 0) return;
  cpu_set_t rest = p.usable;
  CPU_CLR(p.receiveCore, &rest);
  pthread_setaffinity_np(pthread_self(), sizeof rest, &rest);
}

}  // namespace distdpi
