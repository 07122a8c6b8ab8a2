/*
 * Frees whatever is still queued, since the queue holds raw owning pointers.
 */
#include "config/config_queue_entry.h"

namespace distdpi {

void clearConfigQueue(ConfigQueue& queue) {
  ConfigQueueEntry* entry = nullptr;
  while (queue.tryPop(entry)) delete entry;
}

}  // namespace distdpi
