// Shared pieces of the DPI engine tests: frames of the recorded captures, packets of the real
// packet channel, a connector that forwards to it with faults of the test's choosing, and log
// thresholds raised for one test.
#pragma once

#include <pcap/pcap.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging.h"
#include "packet/filter_connector.h"
#include "slipgate/slipgate_testing.h"

namespace distdpi {
namespace dpi_test {

inline std::vector<std::vector<uint8_t>> readCapture(const std::string& name) {
  std::vector<std::vector<uint8_t>> frames;
  char error[PCAP_ERRBUF_SIZE];
  const std::string path = std::string(DPI_CAPTURE_DIR) + "/" + name;
  pcap_t* pcap = pcap_open_offline(path.c_str(), error);
  EXPECT_NE(nullptr, pcap) << path << ": " << error;
  if (pcap == nullptr) return frames;
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  while (pcap_next_ex(pcap, &header, &data) == 1) frames.emplace_back(data, data + header->caplen);
  pcap_close(pcap);
  return frames;
}

class ScopedLogLevel {
 public:
  explicit ScopedLogLevel(int level)
      : service_(_dudiLogLevel.load()), logger_(qor::Logger::logLevel.load()) {
    _dudiLogLevel.store(level);
    qor::Logger::logLevel.store(level);
  }
  ~ScopedLogLevel() {
    _dudiLogLevel.store(service_);
    qor::Logger::logLevel.store(logger_);
  }
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

 private:
  int32_t service_;
  int32_t logger_;
};

// The real packet channel behind the service's connector, with faults injected per packet.
class TestConnector : public FilterConnectorImpl {
 public:
  uint32_t GetPktLen(SlgPacket* packet) override {
    if (packet == throwOn.load()) throw std::runtime_error("injected fault");
    return FilterConnectorImpl::GetPktLen(packet);
  }
  uint32_t GetSegCount(SlgPacket* packet) override {
    if (packet == manySegments.load()) return 2;
    return FilterConnectorImpl::GetSegCount(packet);
  }
  uint8_t* GetPktBuf(SlgPacket* packet, uint8_t* buffer, uint64_t bufferSize,
                     uint32_t length) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      bufferSizes_.push_back(bufferSize);
    }
    return FilterConnectorImpl::GetPktBuf(packet, buffer, bufferSize, length);
  }
  std::vector<uint64_t> bufferSizes() {
    std::lock_guard<std::mutex> lock(mu_);
    return bufferSizes_;
  }

  std::atomic<SlgPacket*> throwOn{nullptr};
  std::atomic<SlgPacket*> manySegments{nullptr};

 private:
  std::mutex mu_;
  std::vector<uint64_t> bufferSizes_;
};

// A fresh packet channel with the test source; misuse of a packet handle aborts.
inline void resetChannel() { slipgate::testing::reset(slipgate::testing::testConfig()); }

inline PacketDescriptor makePacket(const std::vector<uint8_t>& frame) {
  PacketDescriptor descriptor{};
  EXPECT_TRUE(slipgate::testing::makePacket(frame.data(), frame.size(), &descriptor));
  return descriptor;
}

template <typename Predicate>
bool waitFor(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace dpi_test
}  // namespace distdpi
