/*
 * Packs a slot's index and generation into a pointer-sized value and later checks that value
 * against the slot. issue() moves the generation to odd and claim() moves it on to even in one
 * atomic step, so a handle goes stale the moment it is released. live() makes the same comparison
 * but changes nothing.
 */
#include "slipgate/handle_table.h"

#include <cstdlib>

namespace slipgate {

SlgPacket* HandleTable::handleFor(uint32_t index, uint32_t generation) {
  // The low half holds the index plus one, so zero there means no slot: index 4 at generation 3
  // becomes 0x0000000300000005.
  return reinterpret_cast<SlgPacket*>(
      static_cast<uintptr_t>((static_cast<uint64_t>(generation) << 32) | (index + 1ull)));
}

bool HandleTable::decode(SlgPacket* packet, uint32_t* index, uint32_t* generation) const {
  auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(packet));
  uint64_t link = value & 0xFFFFFFFFull;
  *generation = static_cast<uint32_t>(value >> 32);
  if (link == 0 || link > pool_.slotCount() || (*generation & 1u) == 0) return false;
  *index = static_cast<uint32_t>(link - 1);
  return true;
}

// Generations only grow, so a handle ahead of its slot was never handed out.
bool HandleTable::neverIssued(uint32_t handleGeneration, uint32_t slotGeneration) {
  // The signed difference also works across a wrap: handle 1 against slot 0xFFFFFFFE gives 3,
  // which is ahead.
  return static_cast<int32_t>(handleGeneration - slotGeneration) > 0;
}

SlgPacket* HandleTable::issue(uint32_t index) {
  PacketSlot& slot = pool_.slot(index);
  uint32_t generation = slot.generation.load(std::memory_order_relaxed) + 1;
  // The release store pairs with the acquire load in live(), so a thread that sees this generation
  // also sees the slot's fields. The old generation has to be even, or decode() would reject the
  // new handle.
  slot.generation.store(generation, std::memory_order_release);
  return handleFor(index, generation);
}

PacketSlot* HandleTable::live(SlgPacket* packet, const char* operation) {
  uint32_t index = 0;
  uint32_t generation = 0;
  if (!decode(packet, &index, &generation)) {
    report(Misuse::kUnknownHandle, operation, packet);
    return nullptr;
  }
  PacketSlot& slot = pool_.slot(index);
  uint32_t current = slot.generation.load(std::memory_order_acquire);
  if (current != generation) {
    report(neverIssued(generation, current) ? Misuse::kUnknownHandle : Misuse::kUseAfterRelease,
           operation, packet);
    return nullptr;
  }
  return &slot;
}

bool HandleTable::claim(SlgPacket* packet, const char* operation, uint32_t* index) {
  uint32_t generation = 0;
  if (!decode(packet, index, &generation)) {
    report(Misuse::kUnknownHandle, operation, packet);
    return false;
  }
  uint32_t expected = generation;
  // Only one release can move the generation on; every other one sees it changed.
  if (pool_.slot(*index).generation.compare_exchange_strong(expected, generation + 1,
                                                            std::memory_order_acq_rel))
    return true;
  // The failed exchange left the slot's current generation in `expected`. Handle 3 against slot 4
  // is a second release; handle 5 against slot 4 was never issued.
  report(neverIssued(generation, expected) ? Misuse::kUnknownHandle : Misuse::kDoubleRelease,
         operation, packet);
  return false;
}

void HandleTable::report(Misuse kind, const char* operation, SlgPacket* packet) {
  const char* what = "";
  switch (kind) {
    case Misuse::kDoubleRelease:
      doubleRelease_.fetch_add(1);
      what = "was already released";
      break;
    case Misuse::kUseAfterRelease:
      useAfterRelease_.fetch_add(1);
      what = "is used after its release";
      break;
    case Misuse::kUnknownHandle:
      unknownHandle_.fetch_add(1);
      what = "was never handed out";
      break;
  }
  log_(kLogError, "%s: packet handle %p %s", operation, static_cast<void*>(packet), what);
  if (abortOnMisuse_.load()) std::abort();
}

}  // namespace slipgate
