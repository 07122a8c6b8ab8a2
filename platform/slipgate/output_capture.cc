#include "slipgate/output_capture.h"

#include <pcap/pcap.h>

namespace slipgate {
namespace {
constexpr int kOutputSnapLength = 262144;
constexpr auto kFlushInterval = std::chrono::seconds(1);
}  // namespace

OutputCapture::~OutputCapture() {
  if (dumper_) pcap_dump_close(dumper_);
  if (pcap_) pcap_close(pcap_);
}

bool OutputCapture::open(const std::string& path, ChannelLog& log) {
  std::lock_guard<std::mutex> lock(mutex_);
  lastFlush_ = std::chrono::steady_clock::now();
  if (dumper_) return true;
  pcap_ = pcap_open_dead(DLT_EN10MB, kOutputSnapLength);
  dumper_ = pcap_ ? pcap_dump_open(pcap_, path.c_str()) : nullptr;
  if (dumper_) return true;
  log(kLogError, "cannot open output capture %s: %s", path.c_str(),
      pcap_ ? pcap_geterr(pcap_) : "out of memory");
  if (pcap_) pcap_close(pcap_);
  pcap_ = nullptr;
  return false;
}

bool OutputCapture::write(const PacketSlot& slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!dumper_) return false;
  pcap_pkthdr header{};
  header.ts.tv_sec = static_cast<time_t>(slot.timestampUs / 1000000);
  header.ts.tv_usec = static_cast<suseconds_t>(slot.timestampUs % 1000000);
  header.caplen = slot.length;
  header.len = slot.wireLength;
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, slot.data);
  return true;
}

void OutputCapture::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dumper_) pcap_dump_flush(dumper_);
  lastFlush_ = std::chrono::steady_clock::now();
}

void OutputCapture::flushIfDue() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  if (now - lastFlush_ < kFlushInterval) return;
  if (dumper_) pcap_dump_flush(dumper_);
  lastFlush_ = now;
}

}  // namespace slipgate
