// A connector for unit tests of routing and counting: it records every packet handed back or
// released and answers with codes the test chooses. Packet handles are plain numbers that
// nobody dereferences.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connector/filter_connector.h"

namespace distdpi::testing_support {

inline SlgPacket* fakePacket(uintptr_t n) { return reinterpret_cast<SlgPacket*>(n); }
inline uintptr_t packetNumber(SlgPacket* p) { return reinterpret_cast<uintptr_t>(p); }

class FakeConnector : public FilterConnectorAL {
 public:
  struct Sent {
    uint64_t filterHash;
    uint32_t kind;
    uint32_t source;
    SlgPacket* packet;
    uint8_t flag;
  };
  struct Freed {
    SlgPacket* packet;
    uint32_t reason;
  };

  int SendPkt(uint64_t filterHash, uint32_t kind, uint32_t source, SlgPacket* packet,
              uint8_t flag) override {
    if (onSend) onSend();
    std::lock_guard<std::mutex> lock(mu_);
    sent_.push_back({filterHash, kind, source, packet, flag});
    return sendResult.load();
  }
  uint8_t* GetPktBuf(SlgPacket*, uint8_t*, uint64_t, uint32_t) override { return nullptr; }
  uint32_t GetPktLen(SlgPacket*) override { return 0; }
  uint32_t GetSegCount(SlgPacket*) override { return 1; }
  void PktFree(SlgPacket* packet, uint32_t reason) override {
    std::lock_guard<std::mutex> lock(mu_);
    freed_.push_back({packet, reason});
  }
  uint64_t GetPktFreeCount() override { return freeCount.load(); }
  uint64_t GetPktFreeCountError() override { return freeCountError.load(); }
  uint64_t GetPktFreeCountCopy() override { return freeCountCopy.load(); }
  uint64_t GetPktOutCount() override { return outCount.load(); }
  void stop_pell_service() override { stops.fetch_add(1); }
  // One round over the update queues, as the channel's update loop would make, or `updateLoop`
  // when the test gives one.
  void dp_update_thread_connect(SlgDpUpdateCallback callback, void* context) override {
    if (updateLoop) {
      updateLoop(callback, context);
      return;
    }
    for (int q : updateRound) callback(context, q);
  }
  bool GetFilterInfoFromHash(uint64_t filterHash, FilterIdentity* identity, uint32_t maxNameLength,
                             uint32_t* value) override {
    auto it = filters.find(filterHash);
    if (it == filters.end()) return false;
    strncpy(identity->name, it->second.c_str(), maxNameLength);
    *value = static_cast<uint32_t>(filterHash & 0xFFFFFF);
    return true;
  }

  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  std::vector<Freed> freed() {
    std::lock_guard<std::mutex> lock(mu_);
    return freed_;
  }

  // Filter hash -> filter name, known to GetFilterInfoFromHash. Set before use.
  std::map<uint64_t, std::string> filters;
  std::atomic<int> sendResult{0};
  std::atomic<uint64_t> outCount{0};
  std::atomic<uint64_t> freeCount{0};
  std::atomic<uint64_t> freeCountError{0};
  std::atomic<uint64_t> freeCountCopy{0};
  std::atomic<int> stops{0};
  std::function<void()> onSend;
  std::vector<int> updateRound = {0, 1, 2};
  std::function<void(SlgDpUpdateCallback, void*)> updateLoop;

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
  std::vector<Freed> freed_;
};

// Installs a fresh FakeConnector for the life of the object.
class ScopedFakeConnector {
 public:
  ScopedFakeConnector() : fake_(std::make_shared<FakeConnector>()) {
    FilterConnectorAL::setConnector(fake_);
  }
  ~ScopedFakeConnector() { FilterConnectorAL::setConnector(nullptr); }
  FakeConnector& operator*() { return *fake_; }
  FakeConnector* operator->() { return fake_.get(); }

 private:
  std::shared_ptr<FakeConnector> fake_;
};

}  // namespace distdpi::testing_support
