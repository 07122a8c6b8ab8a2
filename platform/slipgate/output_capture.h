// The output capture (SLIPGATE_OUTPUT): every frame SendPkt passes on, in SendPkt order, with
// its recorded time stamp and wire length. One lock guards the file: returns come from any
// thread, and SendPkt order is file order.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "slipgate/buffer_pool.h"
#include "slipgate/channel_log.h"

struct pcap;
struct pcap_dumper;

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

 private:
  std::mutex mutex_;  // guards everything below
  pcap* pcap_ = nullptr;
  pcap_dumper* dumper_ = nullptr;
  std::chrono::steady_clock::time_point lastFlush_{};
};

}  // namespace slipgate
