/*
 * Records how long frames stayed out, in an array sized at construction, and writes the result as
 * text. Returns on any thread take the next array index from an atomic counter. write() ends the
 * recording for good: it closes the log, waits for the returns in progress and only then reads the
 * entries.
 */
#include "slipgate/latency_log.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <thread>

namespace slipgate {

// The entries are left uninitialized; write() reads only those whose index was handed out.
LatencyLog::LatencyLog(uint64_t capacity) : capacity_(capacity), entries_(new Entry[capacity]) {}

int64_t LatencyLog::nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void LatencyLog::noteDelivery(int64_t deliveredNs) {
  int64_t unset = 0;
  // Zero stands for "not set", so only the first delivery is stored.
  firstDeliveryNs_.compare_exchange_strong(unset, deliveredNs, std::memory_order_relaxed);
}

void LatencyLog::noteReturn(uint64_t record, int64_t deliveredNs, bool sent) {
  // Raised before closed_ is read, both sequentially consistent: either write() sees this return
  // and waits for it, or this return sees the log closed and leaves. Swapping the two steps would
  // break that.
  recording_.fetch_add(1);
  if (closed_.load()) {
    recording_.fetch_sub(1);
    return;
  }
  int64_t now = nowNs();
  int64_t last = lastReturnNs_.load(std::memory_order_relaxed);
  // Keeps the maximum: a failed exchange reloads `last`, and the loop stops once another thread
  // has stored a later time.
  while (now > last && !lastReturnNs_.compare_exchange_weak(last, now, std::memory_order_relaxed)) {
  }
  uint64_t i = next_.fetch_add(1, std::memory_order_relaxed);
  if (i < capacity_) {
    int64_t latency = now - deliveredNs;
    // Latencies above UINT32_MAX nanoseconds, about 4.29 s, are stored as that maximum.
    entries_[i] = {record, latency > int64_t{UINT32_MAX} ? UINT32_MAX : uint32_t(latency),
                   sent ? 1u : 0u};
  }
  recording_.fetch_sub(1);
}

bool LatencyLog::write(const std::string& path) {
  closed_.store(true);
  while (recording_.load() != 0) std::this_thread::yield();
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  uint64_t total = next_.load();
  // The counter runs on past the capacity: 1200 returns with room for 1000 give total 1200 and
  // kept 1000.
  uint64_t kept = total < capacity_ ? total : capacity_;
  int64_t first = firstDeliveryNs_.load();
  int64_t last = lastReturnNs_.load();
  std::fprintf(f, "# span_ns %" PRId64 " returned %" PRIu64 " kept %" PRIu64 "\n",
               first && last > first ? last - first : 0, total, kept);
  for (uint64_t i = 0; i < kept; ++i) {
    std::fprintf(f, "%" PRIu64 " %" PRIu32 " %c\n", entries_[i].record, entries_[i].latencyNs,
                 entries_[i].sent ? 's' : 'f');
  }
  return std::fclose(f) == 0;
}

}  // namespace slipgate
