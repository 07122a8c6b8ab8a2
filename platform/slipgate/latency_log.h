// Optional record of how long each delivered frame stayed with the service, for benchmarks:
// enabled by SLIPGATE_LATENCY=path, otherwise never constructed. Storage is reserved when the
// log opens, so recording allocates nothing; frames past its capacity are counted, not kept.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace slipgate {

class LatencyLog {
 public:
  explicit LatencyLog(uint64_t capacity);
  LatencyLog(const LatencyLog&) = delete;
  LatencyLog& operator=(const LatencyLog&) = delete;

  static int64_t nowNs();
  // Receive thread: a frame was handed to the service at `deliveredNs`.
  void noteDelivery(int64_t deliveredNs);
  // Any thread: the frame of record `record` came back (`sent`: by SendPkt, else freed).
  void noteReturn(uint64_t record, int64_t deliveredNs, bool sent);
  // Lines "record latency_ns how" (how: s sent, f freed) after a "# ..." header with the span
  // from the first delivery to the last return. False when the file cannot be written. Called
  // once every frame is back; a frame returned after it (a drain time-out) is not recorded.
  bool write(const std::string& path);

 private:
  struct Entry {
    uint64_t record;
    uint32_t latencyNs;
    uint32_t sent;
  };
  uint64_t capacity_;
  std::unique_ptr<Entry[]> entries_;
  std::atomic<uint64_t> next_{0};
  std::atomic<int64_t> firstDeliveryNs_{0};
  std::atomic<int64_t> lastReturnNs_{0};
  // write() closes the log and waits for returns being recorded, so it never reads an entry
  // that is being written.
  std::atomic<bool> closed_{false};
  std::atomic<uint32_t> recording_{0};
};

}  // namespace slipgate
