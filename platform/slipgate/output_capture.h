// The output capture (SLIPGATE_OUTPUT): every frame SendPkt passes on, in SendPkt order, with
// its recorded time stamp and wire length, as a pcap file. One lock guards the file: returns come
// from any thread, and SendPkt order is file order.
//
// Frames are gathered in memory and written in batches. A batch the file system does not take
// whole (a full disk) is cut back to its last whole frame, so that the file always ends on a
// frame boundary; the first failure is logged with its error, the frames lost are counted, and
// later batches are tried again.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "slipgate/buffer_pool.h"
#include "slipgate/channel_log.h"

namespace slipgate {

class OutputCapture {
 public:
  OutputCapture() = default;
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Creates the file once; later calls keep it. False (logged) when it cannot be created.
  bool open(const std::string& path, ChannelLog& log);
  // False when no capture is open: nothing written.
  bool write(const PacketSlot& slot);
  void flush();
  // Flushes when the last flush is a second old.
  void flushIfDue();
  uint64_t framesLost() const;

 private:
  // Under mutex_.
  void flushLocked();

  mutable std::mutex mutex_;  // guards everything below
  int fd_ = -1;
  std::string path_;
  ChannelLog* log_ = nullptr;
  std::vector<uint8_t> pending_;
  std::vector<size_t> frameEnds_;  // offsets in pending_ where each gathered frame ends
  uint64_t written_ = 0;           // bytes in the file, a whole number of frames
  uint64_t framesLost_ = 0;
  std::chrono::steady_clock::time_point lastFlush_{};
};

}  // namespace slipgate
