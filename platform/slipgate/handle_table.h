// Packet handles: what the service holds for a delivered packet. A handle names its slot in the
// pool and the slot's generation at delivery (odd while the packet is out), so a handle that is
// stale, forged or released twice is told apart from a live one without any lock. Misuse is
// counted, logged and, when asked, aborts the process.
#pragma once

#include <atomic>
#include <cstdint>

#include "slipgate/buffer_pool.h"
#include "slipgate/channel_log.h"
#include "slipgate/slipgate.h"
#include "slipgate/slipgate_testing.h"

namespace slipgate {

class HandleTable {
 public:
  HandleTable(BufferPool& pool, ChannelLog& log, bool abortOnMisuse)
      : pool_(pool), log_(log), abortOnMisuse_(abortOnMisuse) {}
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // The delivering thread, once the slot's fields are written: the packet is out from now on.
  SlgPacket* issue(uint32_t index);
  // The live slot of a handle, or null after reporting the misuse under `operation`'s name.
  // Any thread.
  PacketSlot* live(SlgPacket* packet, const char* operation);
  // Takes a handle back: true for exactly one caller per delivery, which then owns the slot
  // (`*index`). Every other release is reported as misuse. Any thread.
  bool claim(SlgPacket* packet, const char* operation, uint32_t* index);

  testing::MisuseCounters misuse() const {
    return {doubleRelease_.load(), useAfterRelease_.load(), unknownHandle_.load()};
  }
  void setAbortOnMisuse(bool abort) { abortOnMisuse_.store(abort); }

 private:
  enum class Misuse { kDoubleRelease, kUseAfterRelease, kUnknownHandle };

  static SlgPacket* handleFor(uint32_t index, uint32_t generation);
  // False for a value that no slot ever had in a handle: the slot's index (null, past the end)
  // or an even generation.
  bool decode(SlgPacket* packet, uint32_t* index, uint32_t* generation) const;
  static bool neverIssued(uint32_t handleGeneration, uint32_t slotGeneration);
  void report(Misuse kind, const char* operation, SlgPacket* packet);

  BufferPool& pool_;
  ChannelLog& log_;
  std::atomic<bool> abortOnMisuse_;
  std::atomic<uint64_t> doubleRelease_{0};
  std::atomic<uint64_t> useAfterRelease_{0};
  std::atomic<uint64_t> unknownHandle_{0};
};

}  // namespace slipgate
