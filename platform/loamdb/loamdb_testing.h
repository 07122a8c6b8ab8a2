// Test controls of the loamdb client (part of the loamdb library; the service never uses them).
#pragma once

#include <chrono>
#include <cstdint>

namespace qor::loamdb::testing {

// Keys per page of the range reads that synchronise clients (default 1 000).
void setRangePageKeys(int64_t keys);

// Reconnection back-off of clients created afterwards: the first retry waits `initial`, each
// further one twice as long, at most `max`. Defaults: 100 ms and 2 s.
void setReconnectBackoff(std::chrono::milliseconds initial, std::chrono::milliseconds max);

}  // namespace qor::loamdb::testing
