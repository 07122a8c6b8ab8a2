// The service's counters as Prometheus metrics: every counter of "get/stats" (the pipeline's
// and the packet channel's user statistics), the DPI library's event counters, the packet
// channel's own accounting and the firewall's. Names carry their unit (_bytes) and counters end in
// _total.
#pragma once

#include <string>

#include "distdpi/dudi_stats_interface.h"
#include "slipgate/slipgate.h"
#include "tarnfw/tarnfw.h"

namespace distdpi {

struct MetricsInput {
  CounterTable pipeline;    // what the components report to a statistics request
  CounterTable dpiLibrary;  // the DPI library's event counters, by the library's names
  SlgUserStats user{};
  SlgChannelStats channel{};
  TarnFwStats firewall{};
};

// The exposition text. A pipeline counter without an entry in the table of names is still
// exported, as a gauge qor_dudi_<name>, so that nothing is lost.
std::string renderMetrics(const MetricsInput& input);

// Reads the channel's and the firewall's statistics now; `pipeline` is the components' table,
// `dpiLibrary` the DPI library's counters.
MetricsInput gatherMetrics(CounterTable pipeline, CounterTable dpiLibrary = {});

}  // namespace distdpi
