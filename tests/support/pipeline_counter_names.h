// The counters the service's own components report in a statistics request (flow table, DPI
// engine, data path update, packet handler), queue-indexed ones included, and the process-wide
// ones the statistics object adds (log messages dropped, FQDN expressions that failed to
// match): what both the statistics unit tests and the control socket's end-to-end test expect
// to see.
#pragma once

#include <set>
#include <string>

namespace distdpi::testing_support {

// The DPI engine's share, for `queues` DPI queues.
inline std::set<std::string> dpiEngineCounterNames(int queues) {
  std::set<std::string> names = {"dpi_engine_L7_classify_failed",
                                 "dpi_engine_backing_buf_failed",
                                 "dpi_engine_backing_buf_pending",
                                 "dpi_engine_mem_size",
                                 "dpi_engine_mem_tot_size",
                                 "dpi_engine_pool_size",
                                 "dpi_flows_reused",
                                 "dpi_engine_flow_tbl_cnt",
                                 "dpi_dns_txn_duplicated",
                                 "dpi_dns_txn_missing",
                                 "dpi_dns_txn_timeouts",
                                 "dpi_dns_ioctl_errors"};
  for (int i = 0; i < queues; ++i) names.insert("dpi_engine_queue[" + std::to_string(i) + "]");
  return names;
}

inline std::set<std::string> pipelineCounterNames() {
  std::set<std::string> names = {"dp_flows_programmed",
                                 "dp_flows_not_programmed",
                                 "dp_packets_out",
                                 "dp_packets_out_err",
                                 "flows_classified",
                                 "flows_unclassified",
                                 "flows_classified_without_l7",
                                 "flows_http_time_out",
                                 "flows_ftp_time_out",
                                 "flows_table_size",
                                 "flows_expired_last",
                                 "packets_in",
                                 "packets_freed",
                                 "packets_freed_in_error",
                                 "packets_freed_in_copy_mode",
                                 "packets_max_inline",
                                 "packets_cur_inline",
                                 "log_messages_dropped",
                                 "fqdn_regex_failures",
                                 "config_objects_invalid"};
  for (int i = 0; i < 3; ++i) {
    names.insert("dp_update_queue[" + std::to_string(i) + "]");
    names.insert("packets_pkt_consumer_queue[" + std::to_string(i) + "]");
  }
  names.merge(dpiEngineCounterNames(6));
  return names;
}

}  // namespace distdpi::testing_support
