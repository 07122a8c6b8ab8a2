// The names under which "get/stats" reports the packet channel's user statistics, in the
// channel's counter order, and the two groups of the reply they fall into. Header-only: the
// control socket's end-to-end test reads the same table.
#pragma once

#include "slipgate/slipgate.h"

namespace DpiCLI {

inline constexpr const char* kChannelStatNames[SLG_USER_STATS_COUNT] = {
    "bitmap_set",
    "libslguser_in",
    "libslguser_out",
    "dudi_in",
    "dudi_out",
    "ids_in",
    "ids_out",
    "reject_out",
    "err_cpu_rx_high",
    "err_cpu_rx_very_high",
    "err_cpu_rx_over_drop",
    "err_cpu_rx_over_bypass",
    "err_cpu_rx_drop",
    "err_cpu_rx_bypass",
    "err_net_rx_high",
    "err_net_rx_very_high",
    "err_bm_full_2k",
    "err_bm_full_10k",
    "err_bm_full_65k",
    "libslgsend_error",
    "pkt_size_stats(< 128b)",
    "pkt_size_stats(< 2kb)",
    "pkt_size_stats(< 10kb)",
    "pkt_size_stats(< 64kb)",
};

inline constexpr const char* kUserStatsGroup = "slipgateuser statistics";
inline constexpr const char* kOversubscriptionStatsGroup = "oversubscription statistics";

// Positions 8 to 15 are the oversubscription group; the rest are the user group.
constexpr bool isOversubscriptionStat(int index) { return index >= 8 && index <= 15; }

}  // namespace DpiCLI
