// The ceiling of the pipeline: the packet channel replaying a capture, in bursts, to a consumer
// that does nothing but give the packets back. It holds the last N packets (argument, default
// 1024) as a receiver with queues would, returning the oldest as each new one arrives, so that
// the pool cycles through as many buffers as it does behind the service instead of handing the
// same hot buffer back every time. What it holds when deliveries pause goes back after a
// millisecond.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "slipgate/slipgate.h"

namespace {

std::mutex mutex;
std::deque<PacketDescriptor> held;
size_t hold = 1024;
uint64_t bursts = 0;

void giveBack(const PacketDescriptor& d) { SendPkt(d.filter_hash, d.kind, d.source, d.packet, 0); }

void onBurst(void*, PacketDescriptor* d, uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex);
  ++bursts;
  for (uint32_t i = 0; i < count; ++i) {
    if (hold == 0) {
      giveBack(d[i]);
      continue;
    }
    held.push_back(d[i]);
    if (held.size() > hold) {
      giveBack(held.front());
      held.pop_front();
    }
  }
}

void onLog(int type, const char* text) {
  if (type == 2) std::fprintf(stderr, "slipgate: %s\n", text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) hold = std::strtoul(argv[1], nullptr, 10);
  bool done = false;
  std::thread reaper([&] {
    uint64_t seen = 0;
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard<std::mutex> lock(mutex);
      if (bursts == seen) {
        for (const PacketDescriptor& d : held) giveBack(d);
        held.clear();
        if (done) return;
      }
      seen = bursts;
    }
  });
  int rc = InitSlipgateUserBurst(0, onBurst, 32, onLog, nullptr);
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  reaper.join();
  return rc == 0 ? 0 : 1;
}
