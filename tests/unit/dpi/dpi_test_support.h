// Shared pieces of the DPI engine tests: frames of the recorded captures, packets of the real
// packet channel, a connector that forwards to it with faults of the test's choosing, and log
// thresholds raised for one test.
#pragma once

#include <gtest/gtest.h>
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

#include "common/lane_queue.h"
#include "common/logging.h"
#include "connector/filter_connector.h"
#include "distdpi/dpi_queue_entry.h"
#include "distdpi/flow.h"
#include "dpi/dpi_engine.h"
#include "qmdpi/qmdpi.h"
#include "slipgate/slipgate_testing.h"
#include "support/frames.h"
#include "support/log_capture.h"

namespace distdpi::dpi_test {

inline std::vector<std::vector<uint8_t>> readCapture(const std::string& name) {
  const std::string path = dudi_test::fixtureCapture(name);
  std::vector<std::vector<uint8_t>> frames = dudi_test::readCapture(path);
  EXPECT_FALSE(frames.empty()) << path << " cannot be read";
  return frames;
}

using dudi_test::ScopedLogLevel;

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
  int SendPkt(uint64_t filterHash, uint32_t kind, uint32_t source, SlgPacket* packet,
              uint8_t flag) override {
    if (boundLane(LaneFamily::kDataPath) >= 0) {
      std::lock_guard<std::mutex> lock(mu_);
      workerSends_.push_back(packet);
    }
    return FilterConnectorImpl::SendPkt(filterHash, kind, source, packet, flag);
  }
  // Packets a DPI worker handed back itself since the last call.
  std::vector<SlgPacket*> takeWorkerSends() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<SlgPacket*> sends;
    sends.swap(workerSends_);
    return sends;
  }

  std::atomic<SlgPacket*> throwOn{nullptr};
  std::atomic<SlgPacket*> manySegments{nullptr};

 private:
  std::mutex mu_;
  std::vector<uint64_t> bufferSizes_;
  std::vector<SlgPacket*> workerSends_;
};

// A library engine of its own with one worker, set up as the service sets its engine up, for
// tests that call the classification operations directly.
class LibraryWorker {
 public:
  LibraryWorker() {
    engine_ = qmdpi_engine_create("nb_workers=1;nb_flows=1000;");
    bundle_ = qmdpi_bundle_create_from_file(engine_, nullptr);
    qmdpi_bundle_signature_enable_all(bundle_);
    qmdpi_bundle_activate(bundle_);
    for (const auto& a : kProtocolAttributes) qmdpi_bundle_attr_register(bundle_, a[0], a[1]);
    worker_ = qmdpi_worker_create(engine_);
    EXPECT_NE(nullptr, worker_);
  }
  ~LibraryWorker() {
    qmdpi_worker_destroy(worker_);
    qmdpi_bundle_destroy(bundle_);
    qmdpi_engine_destroy(engine_);
  }
  LibraryWorker(const LibraryWorker&) = delete;
  LibraryWorker& operator=(const LibraryWorker&) = delete;

  qmdpi_worker* get() const { return worker_; }

  // A live library flow, made by one frame of a real capture, for results a test writes itself.
  qmdpi_flow* flowOf(const std::vector<uint8_t>& frame) {
    timeval now{1000, 0};
    if (qmdpi_worker_pdu_set(worker_, frame.data(), static_cast<int>(frame.size()), &now,
                             QMDPI_LINK_ETHERNET, QMDPI_DIR_UNKNOWN, 1) != 0) {
      return nullptr;
    }
    qmdpi_result* result = nullptr;
    qmdpi_worker_process(worker_, nullptr, &result);
    return qmdpi_result_flow_get(result);
  }

 private:
  qmdpi_engine* engine_ = nullptr;
  qmdpi_bundle* bundle_ = nullptr;
  qmdpi_worker* worker_ = nullptr;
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

// The DPI queue entry of packet `d` of `flow`, as the flow table queues it: the flow is marked
// busy and in flight.
inline DPIQueueEntry queuedEntry(FlowRecord& flow, const PacketDescriptor& d, uint8_t kind) {
  DPIQueueEntry e;
  e.flow = &flow;
  e.packet = d.packet;
  e.filterHash = d.filter_hash;
  e.source = d.source;
  e.kind = kind;
  flow.busy.store(1);
  flow.inFlight.fetch_add(1);
  return e;
}

}  // namespace distdpi::dpi_test
