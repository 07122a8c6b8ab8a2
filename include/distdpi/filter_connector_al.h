// The seam between the pipeline and the packet channel: the channel calls the pipeline makes
// per packet, as virtual operations, so that the service (FilterConnectorImpl) and the tests
// share one road. The process-wide instance lives here too, so that every folder reaches it
// without linking the implementation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "distdpi/filter_identity.h"
#include "slipgate/slipgate.h"

namespace distdpi {

class FilterConnectorAL {
 public:
  virtual ~FilterConnectorAL() = default;
  virtual int SendPkt(uint64_t filterHash, uint32_t kind, uint32_t source, SlgPacket* packet,
                      uint8_t flag) = 0;
  virtual uint8_t* GetPktBuf(SlgPacket* packet, uint8_t* buffer, uint64_t bufferSize,
                             uint32_t length) = 0;
  virtual uint32_t GetPktLen(SlgPacket* packet) = 0;
  virtual uint32_t GetSegCount(SlgPacket* packet) = 0;
  virtual void PktFree(SlgPacket* packet, uint32_t reason) = 0;
  virtual uint64_t GetPktFreeCount() = 0;
  virtual uint64_t GetPktFreeCountError() = 0;
  virtual uint64_t GetPktFreeCountCopy() = 0;
  virtual uint64_t GetPktOutCount() = 0;
  virtual void stop_pell_service() = 0;
  virtual void dp_update_thread_connect(SlgDpUpdateCallback callback, void* context) = 0;
  // Work was queued for the update thread: the channel's update loop runs its next pass now.
  virtual void dp_update_thread_wake() {}
  virtual bool GetFilterInfoFromHash(uint64_t filterHash, FilterIdentity* identity,
                                     uint32_t maxNameLength, uint32_t* value) = 0;

  // The process-wide instance; installed once by DistDpi before any other thread exists.
  static std::shared_ptr<FilterConnectorAL> connector() { return std::atomic_load(&instance_); }

  // The same instance for the per-packet paths, without the shared lock behind connector(): the
  // calling thread keeps its own reference, refreshed after setConnector. Valid until this
  // thread next calls current().
  static FilterConnectorAL* current() {
    const uint64_t generation = generation_.load(std::memory_order_acquire);
    thread_local CachedInstance cached;
    if (cached.generation != generation) {
      cached.connector = std::atomic_load(&instance_);
      cached.generation = generation;
    }
    return cached.connector.get();
  }

  static void setConnector(std::shared_ptr<FilterConnectorAL> connector) {
    std::atomic_store(&instance_, std::move(connector));
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  struct CachedInstance {
    uint64_t generation = 0;
    std::shared_ptr<FilterConnectorAL> connector;
  };

  static inline std::shared_ptr<FilterConnectorAL> instance_;
  // Raised by every setConnector, so that a thread knows when its cached copy is out of date.
  static inline std::atomic<uint64_t> generation_{1};
};

}  // namespace distdpi
