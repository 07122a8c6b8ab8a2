/*
 * Turns the service's counters into Prometheus text. gatherMetrics packs the two tables it is
 * given, the packet channel's figures and the firewall's into one MetricsInput; renderMetrics
 * writes that record out and reads no live state, so a page can be rendered from made-up input as
 * well. Two constant tables supply metric names, types and help: kPipeline is searched by counter
 * name, kUser is read by position. The channel and firewall figures are named in renderMetrics
 * itself, through two small helpers that add the prefix.
 */
#include "control/metrics.h"

#include <regex>

#include "control/prometheus_text.h"

namespace distdpi {
namespace {

using Type = PrometheusText::Type;

// One row of kPipeline: how a counter of the pipeline table appears to Prometheus. A counter
// without a row is still exported, through the fallback in renderMetrics.
struct PipelineMetric {
  const char* counter;  // the get/stats name; per-queue names without "[i]"
  // The complete metric name, prefix included. In both tables the kCounter names end in _total and
  // the kGauge names do not; new rows should keep to that, and renaming a row breaks the queries
  // that use it.
  const char* metric;
  // kCounter tells Prometheus that the value only rises until a restart, so rate() takes a fall
  // for a reset. A figure that can go down, such as a queue depth, has to be kGauge.
  Type type;
  // Names the get/stats counter in parentheses, so that an operator can match the two outputs.
  const char* help;
};

// Per-queue counters ("name[i]") become one family with a "queue" label.
const PipelineMetric kPipeline[] = {
    {"dp_flows_programmed", "qor_dudi_dp_flows_programmed_total", Type::kCounter,
     "Connections programmed into the firewall without a packet to return (get/stats "
     "dp_flows_programmed)."},
    {"dp_flows_not_programmed", "qor_dudi_dp_flows_not_programmed_total", Type::kCounter,
     "Connections whose programming failed: lookup, creation, application ID or set "
     "(dp_flows_not_programmed)."},
    {"dp_packets_out", "qor_dudi_dp_packets_out_total", Type::kCounter,
     "Packets handed back to the data path (dp_packets_out)."},
    {"dp_packets_out_err", "qor_dudi_dp_packets_out_errors_total", Type::kCounter,
     "Packets whose hand-back failed (dp_packets_out_err)."},
    {"dp_update_queue", "qor_dudi_dp_update_queue_entries_total", Type::kCounter,
     "Entries taken from a data path update queue, mark and exit entries included "
     "(dp_update_queue[i])."},
    {"flows_classified", "qor_dudi_flows_classified_total", Type::kCounter,
     "A flow table counter that nothing increases: always 0 (flows_classified)."},
    {"flows_unclassified", "qor_dudi_flows_unclassified_total", Type::kCounter,
     "A flow table counter that nothing increases: always 0 (flows_unclassified)."},
    {"flows_classified_without_l7", "qor_dudi_flows_classified_without_l7_total", Type::kCounter,
     "Classification results programmed without a layer-7 application "
     "(flows_classified_without_l7)."},
    {"flows_http_time_out", "qor_dudi_flows_http_time_out_total", Type::kCounter,
     "HTTP flows offloaded by the cleanup pass's time-out (flows_http_time_out)."},
    {"flows_ftp_time_out", "qor_dudi_flows_ftp_time_out_total", Type::kCounter,
     "FTP flows offloaded by the cleanup pass's time-out (flows_ftp_time_out)."},
    {"flows_table_size", "qor_dudi_flows_table_size_bytes", Type::kGauge,
     "Flows counted by the last cleanup pass times 304, the bytes reckoned per flow entry "
     "(flows_table_size)."},
    {"flows_expired_last", "qor_dudi_flows_expired_last", Type::kGauge,
     "Flows removed by the last cleanup pass (flows_expired_last)."},
    {"dpi_engine_L7_classify_failed", "qor_dudi_dpi_engine_l7_classify_failed_total",
     Type::kCounter, "Packets the DPI library refused (dpi_engine_L7_classify_failed)."},
    {"dpi_engine_backing_buf_failed", "qor_dudi_dpi_engine_backing_buf_failed_total",
     Type::kCounter,
     "Multi-segment packets for which no heap buffer could be had "
     "(dpi_engine_backing_buf_failed)."},
    {"dpi_engine_backing_buf_pending", "qor_dudi_dpi_engine_backing_buf_pending", Type::kGauge,
     "Heap packet buffers held now (dpi_engine_backing_buf_pending)."},
    {"dpi_engine_queue", "qor_dudi_dpi_engine_queue_packets_total", Type::kCounter,
     "Packets whose bytes were obtained on a DPI queue (dpi_engine_queue[i])."},
    {"dpi_engine_mem_size", "qor_dudi_dpi_engine_mem_size_bytes", Type::kGauge,
     "Bytes of the DPI engine's memory in use (dpi_engine_mem_size)."},
    {"dpi_engine_mem_tot_size", "qor_dudi_dpi_engine_mem_tot_size_bytes", Type::kGauge,
     "Bytes reserved by the DPI engine, its bundles and workers (dpi_engine_mem_tot_size)."},
    {"dpi_engine_pool_size", "qor_dudi_dpi_engine_pool_size", Type::kGauge,
     "Objects in use in the DPI library's pools 1 to 5: flows, attributes, results, "
     "reassembly buffers, cache entries (dpi_engine_pool_size)."},
    {"dpi_flows_reused", "qor_dudi_dpi_flows_reused_total", Type::kCounter,
     "Library results that marked their library flow as expired (dpi_flows_reused)."},
    {"dpi_engine_flow_tbl_cnt", "qor_dudi_dpi_engine_flow_tbl_count", Type::kGauge,
     "Flow slots reserved by the DPI library's workers (dpi_engine_flow_tbl_cnt)."},
    {"dpi_dns_txn_duplicated", "qor_dudi_dpi_dns_txn_duplicated_total", Type::kCounter,
     "DNS queries whose id already had a transaction on the flow (dpi_dns_txn_duplicated)."},
    {"dpi_dns_txn_missing", "qor_dudi_dpi_dns_txn_missing_total", Type::kCounter,
     "DNS responses without a transaction (dpi_dns_txn_missing)."},
    {"dpi_dns_txn_timeouts", "qor_dudi_dpi_dns_txn_timeouts_total", Type::kCounter,
     "DNS transactions discarded incomplete (dpi_dns_txn_timeouts)."},
    {"dpi_dns_ioctl_errors", "qor_dudi_dpi_dns_ioctl_errors_total", Type::kCounter,
     "Failed DNS programming steps (dpi_dns_ioctl_errors)."},
    {"packets_in", "qor_dudi_packets_in_total", Type::kCounter,
     "Packets received from the packet channel (packets_in)."},
    {"packets_freed", "qor_dudi_packets_freed_total", Type::kCounter,
     "The packet channel's count of freed packets (packets_freed)."},
    {"packets_freed_in_error", "qor_dudi_packets_freed_in_error_total", Type::kCounter,
     "The packet channel's count of packets freed in error (packets_freed_in_error)."},
    {"packets_freed_in_copy_mode", "qor_dudi_packets_freed_in_copy_mode_total", Type::kCounter,
     "The packet channel's count of packets freed in copy mode (packets_freed_in_copy_mode)."},
    {"packets_max_inline", "qor_dudi_packets_max_inline", Type::kGauge,
     "The most packets held by the service seen at a packet arrival (packets_max_inline)."},
    {"packets_cur_inline", "qor_dudi_packets_cur_inline", Type::kGauge,
     "Packets held by the service at the last arrival (packets_cur_inline)."},
    {"packets_pkt_consumer_queue", "qor_dudi_packets_pkt_consumer_queue_depth", Type::kGauge,
     "Entries waiting in a packet queue now (packets_pkt_consumer_queue[i])."},
    {"log_messages_dropped", "qor_dudi_log_messages_dropped_total", Type::kCounter,
     "Log messages dropped while the log reader was stuck (log_messages_dropped)."},
    {"fqdn_regex_failures", "qor_dudi_fqdn_regex_failures_total", Type::kCounter,
     "Wildcard label matches the regular-expression library gave up on, counted as not "
     "matching (fqdn_regex_failures)."},
    {"config_objects_invalid", "qor_dudi_config_objects_invalid_total", Type::kCounter,
     "Configuration objects skipped because their body did not parse "
     "(config_objects_invalid)."},
};

// The packet channel's user statistics record, positions 0 to 23 (get/stats "slipgateuser
// statistics" and "oversubscription statistics").
struct UserMetric {
  // Repeated where several positions form one family and differ only in their label: positions 16
  // to 18 are all qor_dudi_slipgate_err_bm_full_total, with the sizes 2k, 10k and 65k.
  const char* metric;
  Type type;
  // Given on the first row of a family; its later rows leave it empty and so must stay behind the
  // first.
  const char* help;
  const char* label;  // the "size" label of the size classes, or null
};
// Row i describes counters[i], so the rows must keep the record's order: one inserted or moved
// would put other values under wrong names. The array bound makes the compiler refuse a surplus
// row, but a missing one compiles and leaves a null metric name at the end, which renderMetrics
// would hand to add.
const UserMetric kUser[SLG_USER_STATS_COUNT] = {
    {"qor_dudi_slipgate_bitmap_set", Type::kGauge,
     "Bit 0: a source is open; bit 1: the update thread is connected (bitmap_set).", nullptr},
    {"qor_dudi_slipgate_libslguser_in_total", Type::kCounter,
     "Packets delivered, revalidation requests included (libslguser_in).", nullptr},
    {"qor_dudi_slipgate_libslguser_out_total", Type::kCounter,
     "Packets back: sent, send failed or freed (libslguser_out).", nullptr},
    {"qor_dudi_slipgate_dudi_in_total", Type::kCounter,
     "Packets delivered on filters that are not IDS (dudi_in).", nullptr},
    {"qor_dudi_slipgate_dudi_out_total", Type::kCounter,
     "Packets of filters that are not IDS passed on by SendPkt (dudi_out).", nullptr},
    {"qor_dudi_slipgate_ids_in_total", Type::kCounter, "Packets delivered on IDS filters (ids_in).",
     nullptr},
    {"qor_dudi_slipgate_ids_out_total", Type::kCounter, "Packets of IDS filters back (ids_out).",
     nullptr},
    {"qor_dudi_slipgate_reject_out_total", Type::kCounter,
     "Packets of filters that are not IDS freed instead of sent (reject_out).", nullptr},
    {"qor_dudi_slipgate_err_cpu_rx_high_total", Type::kCounter,
     "Deliveries while at least 75% of the buffers were out (err_cpu_rx_high).", nullptr},
    {"qor_dudi_slipgate_err_cpu_rx_very_high_total", Type::kCounter,
     "Deliveries while at least 90% of the buffers were out (err_cpu_rx_very_high).", nullptr},
    {"qor_dudi_slipgate_err_cpu_rx_over_drop_total", Type::kCounter,
     "Live frames dropped for want of buffers (err_cpu_rx_over_drop).", nullptr},
    {"qor_dudi_slipgate_err_cpu_rx_over_bypass_total", Type::kCounter,
     "Live IDS copies skipped for want of buffers (err_cpu_rx_over_bypass).", nullptr},
    {"qor_dudi_slipgate_err_cpu_rx_drop_total", Type::kCounter,
     "Frames the live capture dropped (err_cpu_rx_drop).", nullptr},
    {"qor_dudi_slipgate_err_cpu_rx_bypass_total", Type::kCounter,
     "Records skipped: link type, truncated, too large (err_cpu_rx_bypass).", nullptr},
    {"qor_dudi_slipgate_err_net_rx_high_total", Type::kCounter,
     "Records captured shorter than on the wire (err_net_rx_high).", nullptr},
    {"qor_dudi_slipgate_err_net_rx_very_high_total", Type::kCounter,
     "Frames the interface dropped (err_net_rx_very_high).", nullptr},
    {"qor_dudi_slipgate_err_bm_full_total", Type::kCounter,
     "Live frames dropped for want of a buffer of their size class (err_bm_full_2k, _10k, "
     "_65k).",
     "2k"},
    {"qor_dudi_slipgate_err_bm_full_total", Type::kCounter, "", "10k"},
    {"qor_dudi_slipgate_err_bm_full_total", Type::kCounter, "", "65k"},
    {"qor_dudi_slipgate_libslgsend_error_total", Type::kCounter,
     "SendPkt failures (libslgsend_error).", nullptr},
    {"qor_dudi_slipgate_pkt_size_stats_total", Type::kCounter,
     "Delivered frames by length: below 128 bytes, 2 KiB, 10 KiB, 64 KiB "
     "(pkt_size_stats(< 128b) ... (< 64kb)).",
     "< 128b"},
    {"qor_dudi_slipgate_pkt_size_stats_total", Type::kCounter, "", "< 2kb"},
    {"qor_dudi_slipgate_pkt_size_stats_total", Type::kCounter, "", "< 10kb"},
    {"qor_dudi_slipgate_pkt_size_stats_total", Type::kCounter, "", "< 64kb"},
};

// "name[3]" -> ("name", "3"); other names as they are.
std::pair<std::string, std::string> splitQueue(const std::string& name) {
  // Compiled once, on the first call, because building a regex costs far more than matching with
  // it. regex_match wants the whole name to fit: at least one character other than "[", then
  // digits in brackets at the very end. "a[x]", "[3]" and "a[1]b" therefore come back unsplit.
  static const std::regex indexed(R"(([^\[]+)\[([0-9]+)\])");
  std::smatch m;
  // The sub-matches only point into name; converting them to the returned strings makes copies,
  // which outlive it.
  if (std::regex_match(name, m, indexed)) return {m[1], m[2]};
  // An empty second part means that there is no queue. Queue zero gives "0", which is not empty,
  // so it keeps its label.
  return {name, ""};
}

// Compares row by row, exactly and with case, so it needs the base name from splitQueue:
// "dp_update_queue[3]" would find nothing, "dp_update_queue" does. The result points into the
// constant table and stays valid; null means that the counter has no row.
const PipelineMetric* findPipeline(const std::string& counter) {
  for (const PipelineMetric& p : kPipeline) {
    if (counter == p.counter) return &p;
  }
  return nullptr;
}

}  // namespace

// Writes the pipeline counters, the user statistics record, the library's events, the channel and
// the firewall, in that order. An empty pipeline or library table just adds no samples, while the
// other three sections are written in full, zeros included.
std::string renderMetrics(const MetricsInput& input) {
  PrometheusText out;
  for (const auto& [name, value] : input.pipeline) {
    // For example, "packets_pkt_consumer_queue[2]" with the value 7 splits into the base name and
    // "2", and comes out as qor_dudi_packets_pkt_consumer_queue_depth with queue="2" and the value
    // 7.
    auto [base, queue] = splitQueue(name);
    PrometheusText::Labels labels;
    if (!queue.empty()) labels.emplace_back("queue", queue);
    if (const PipelineMetric* p = findPipeline(base)) {
      out.add(p->metric, p->type, p->help, value, labels);
    } else {
      // A counter without a row is exported under its own name, so a new component counter shows
      // up with no change here. It is a gauge because nothing tells whether it only rises. The
      // base goes through metricName, as Prometheus limits the characters of a metric name, while
      // the help text keeps the original spelling.
      out.add("qor_dudi_" + PrometheusText::metricName(base), Type::kGauge,
              "Statistics counter " + base + " (get/stats).", value, labels);
    }
  }
  // Only the position joins a value to its row: counters[20] goes with the row labelled "< 128b",
  // counters[23] with "< 64kb".
  for (int i = 0; i < SLG_USER_STATS_COUNT; ++i) {
    const UserMetric& u = kUser[i];
    PrometheusText::Labels labels;
    // The null check is needed: a string must not be built from a null pointer, and most rows have
    // no label.
    if (u.label) labels.emplace_back("size", u.label);
    // A family's HELP comes from its first member.
    out.add(u.metric, u.type, u.help, input.user.counters[i], labels);
  }

  // One family: the library names its counters, and a later library may add some.
  for (const auto& [name, value] : input.dpiLibrary) {
    // The library's name goes into the event label and not into the metric name, so a counter it
    // adds becomes one more series of this family and needs no table row.
    out.add("qor_dudi_dpi_library_events_total", Type::kCounter,
            "Events the DPI library counted over its workers, by the library's counter name "
            "(qmdpi_engine_counter_get).",
            value, {{"event", name}});
  }

  const SlgChannelStats& c = input.channel;
  // Adds one sample of the packet channel under the common prefix: "sent_total" becomes
  // qor_dudi_channel_sent_total. It captures out by reference, so the samples are added in the
  // order of the calls below.
  auto channel = [&out](const char* name, Type type, const char* help, uint64_t value,
                        const PrometheusText::Labels& labels = {}) {
    out.add(std::string("qor_dudi_channel_") + name, type, help, value, labels);
  };
  channel("delivered_total", Type::kCounter,
          "Packets the channel delivered, revalidation requests included.", c.delivered);
  channel("sent_total", Type::kCounter, "Packets passed on by SendPkt.", c.sent);
  channel("send_failed_total", Type::kCounter, "SendPkt calls that failed.", c.send_failed);
  // The index is the reason code and the string its label value; the array and the loop bound
  // below have to grow together.
  const char* reasons[4] = {"0", "1", "2", "3"};
  // A reason is written even while its count is zero, so its series exists from the first scrape
  // and a first increase can be seen.
  for (int r = 0; r < 4; ++r) {
    channel("freed_total", Type::kCounter,
            "Packets released by PktFree, by reason (0 handled, 1 and 2 error, 3 copy mode).",
            c.freed_by_reason[r], {{"reason", reasons[r]}});
  }
  // Belongs to the same family as the four samples of the loop, so a sum over the reason label
  // includes it. The help is empty because the loop's first call has given it.
  channel("freed_total", Type::kCounter, "", c.freed_other_reason, {{"reason", "other"}});
  // A gauge, unlike its neighbours: it falls again as packets come back.
  channel("outstanding", Type::kGauge, "Packets delivered and not back yet.", c.outstanding);
  channel("skipped_total", Type::kCounter,
          "Records not delivered: link type, truncated, too large.", c.skipped);
  channel("dropped_total", Type::kCounter, "Live frames dropped for want of buffers.", c.dropped);
  channel("pool_waits_total", Type::kCounter, "Times a replay waited for a free buffer.",
          c.pool_waits);
  channel("output_frames_total", Type::kCounter, "Frames written to the output capture.",
          c.output_frames);
  channel("revalidations_delivered_total", Type::kCounter,
          "Revalidation requests delivered to the service.", c.revalidations_delivered);
  // The kind label separates the three misuses while a sum over it gives their total. This call
  // carries the help for the family, so it has to stay ahead of the next two.
  channel("misuses_total", Type::kCounter,
          "Packet handles misused: released twice, read after release, never given out.",
          c.double_releases, {{"kind", "double_release"}});
  channel("misuses_total", Type::kCounter, "", c.uses_after_release,
          {{"kind", "use_after_release"}});
  channel("misuses_total", Type::kCounter, "", c.unknown_releases, {{"kind", "unknown_handle"}});

  const TarnFwStats& f = input.firewall;
  // The same helper for the firewall's figures, with its own prefix: "filters" becomes
  // qor_dudi_firewall_filters.
  auto firewall = [&out](const char* name, Type type, const char* help, uint64_t value,
                         const PrometheusText::Labels& labels = {}) {
    out.add(std::string("qor_dudi_firewall_") + name, type, help, value, labels);
  };
  // Shared by the five calls below, so that they can be reordered without losing the family's help
  // text.
  const char* commitsHelp = "Changes committed to the firewall, by journal event.";
  firewall("commits_total", Type::kCounter, commitsHelp, f.connection_attribute_sets,
           {{"event", "connection_attributes"}});
  // The label values are not the field names: domain_address_sets appears as domain_addresses, and
  // domain_uuid_entries below as domain_uuids.
  firewall("commits_total", Type::kCounter, commitsHelp, f.domain_address_sets,
           {{"event", "domain_addresses"}});
  firewall("commits_total", Type::kCounter, commitsHelp, f.domain_uuid_entries,
           {{"event", "domain_uuids"}});
  firewall("commits_total", Type::kCounter, commitsHelp, f.revalidations_done,
           {{"event", "revalidation_done"}});
  firewall("commits_total", Type::kCounter, commitsHelp, f.ids_verdicts,
           {{"event", "ids_verdict"}});
  firewall("injected_faults_total", Type::kCounter,
           "Firewall calls that returned an injected fault (TARNFW_FAULTS).", f.injected_faults);
  firewall("handles_created_total", Type::kCounter, "Firewall handles created.", f.handles_created);
  firewall("handles_released_total", Type::kCounter, "Firewall handles released.",
           f.handles_released);
  // The present number of handles, which can fall, beside the created and released counts, which
  // only add up; hence a gauge without _total.
  firewall("handles_live", Type::kGauge, "Firewall handles alive now.", f.handles_live);
  firewall("handle_leaks_total", Type::kCounter,
           "Firewall handles found alive when the firewall was closed.", f.handle_leaks);
  firewall("handle_misuses_total", Type::kCounter,
           "Firewall handles released twice, used after release or unknown.", f.handle_misuses);
  firewall("filters", Type::kGauge, "Filters the firewall knows.", f.filters);
  // One text for the three tables of the family, as with commitsHelp. The fields address_domains
  // and uuid_domains go out under the labels domain_addresses and domain_uuids. The values are
  // gauges, since a table can shrink; the entries lost to a full table are counted apart, in
  // evictions_total.
  const char* entriesHelp = "Entries the firewall holds now, all filters, by table.";
  firewall("entries", Type::kGauge, entriesHelp, f.connections, {{"table", "connections"}});
  firewall("entries", Type::kGauge, entriesHelp, f.address_domains,
           {{"table", "domain_addresses"}});
  firewall("entries", Type::kGauge, entriesHelp, f.uuid_domains, {{"table", "domain_uuids"}});
  firewall("evictions_total", Type::kCounter,
           "Entries the firewall forgot because their table was full.", f.evictions);
  return out.str();
}

// Takes both tables by value and moves them into the result, so a caller that passes a temporary,
// such as what snapshotCounters returns, pays for no copy. The pipeline and library figures are as
// old as the caller's tables; the other three sets are read here.
MetricsInput gatherMetrics(CounterTable pipeline, CounterTable dpiLibrary) {
  MetricsInput input;
  input.pipeline = std::move(pipeline);
  input.dpiLibrary = std::move(dpiLibrary);
  // Three reads one after the other, with no lock held across them here. A packet under way may be
  // counted in one set and not yet in the next, so figures from different sections of a page need
  // not add up exactly.
  GetSlipgateUserStats(&input.user);
  GetSlipgateChannelStats(&input.channel);
  FW_GetStats(&input.firewall);
  return input;
}

}  // namespace distdpi
