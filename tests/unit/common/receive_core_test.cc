/*
 * Takes the process's affinity mask, lets one short-lived thread claim the receive core and, once
 * that is joined, another keep off it, then compares the masks the two recorded.
 */
#include "common/receive_core.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <thread>

namespace {

cpu_set_t maskOfThisThread() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  pthread_getaffinity_np(pthread_self(), sizeof mask, &mask);
  return mask;
}

// The receive thread gets one core of the process's own; the others keep off exactly that one.
TEST(ReceiveCoreTest, ReceiveThreadAloneOnOneCoreTheOthersOnTheRest) {
  const cpu_set_t process = maskOfThisThread();
  const int usable = CPU_COUNT(&process);
  cpu_set_t receive{}, other{};
  bool claimed = false;
  // A new thread inherits its creator's mask, so both threads start from the process mask, and
  // only they are pinned.
  std::thread([&] {
    claimed = distdpi::claimReceiveCore();
    receive = maskOfThisThread();
  }).join();
  std::thread([&] {
    distdpi::keepOffReceiveCore();
    other = maskOfThisThread();
  }).join();
  if (usable < distdpi::kReceiveCoreFrom) {
    EXPECT_FALSE(claimed);
    EXPECT_TRUE(CPU_EQUAL(&receive, &process)) << "too few cores: nothing is pinned";
    EXPECT_TRUE(CPU_EQUAL(&other, &process));
    return;
  }
  ASSERT_TRUE(claimed);
  ASSERT_EQ(1, CPU_COUNT(&receive));
  int core = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &receive)) core = cpu;
  EXPECT_TRUE(CPU_ISSET(core, &process)) << "a core the process may use";
  EXPECT_FALSE(CPU_ISSET(core, &other));
  // With 8 usable cores and a successful claim, the receive thread has 1 and the other thread 7.
  EXPECT_EQ(usable - 1, CPU_COUNT(&other));
  // The calling thread itself was left alone.
  const cpu_set_t after = maskOfThisThread();
  EXPECT_TRUE(CPU_EQUAL(&after, &process));
}

}  // namespace
