// What travels on the configuration queue: the object changes of one database transaction, or
// the request to stop the dispatcher. Entries pass by pointer: created with new by the producer,
// owned by the queue while queued, freed by the consumer after handling.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/queue.h"

namespace distdpi {

struct ConfigUpdate {
  enum Op : int32_t { kSet = 1, kClear = 2 };

  int32_t type = 0;  // object type number (110, 129, 195, 251)
  std::string key;   // serialized identifier of the object
  std::string body;  // serialized object; for a CLEAR the object as it was
  int32_t op = kSet;
};

struct ConfigQueueEntry {
  enum Command : int32_t { kUpdate = 0, kStop = 1 };

  ConfigQueueEntry(int32_t c, std::vector<ConfigUpdate> u, bool f)
      : command(c), updates(std::move(u)), firstSync(f) {}

  int32_t command;
  std::vector<ConfigUpdate> updates;
  bool firstSync;
};

using ConfigQueue = Queue<ConfigQueueEntry*>;

// Empties the queue and frees every entry it held (Queue::clear would leak them).
void clearConfigQueue(ConfigQueue& queue);

}  // namespace distdpi
