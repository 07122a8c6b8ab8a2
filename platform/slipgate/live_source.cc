/*
 * Captures from one interface through libpcap and hands each frame to the sink as a Record, on the
 * thread that calls run(). Any setup failure, an undeliverable link type included, returns kFailed
 * before sourceOpened() is called. After that the loop alternates between revalidations, one batch
 * of frames and the drop counters until the sink stops it or the capture fails.
 */
#include "slipgate/live_source.h"

#include <pcap/pcap.h>

#include "slipgate/link_layer.h"

namespace slipgate {
namespace {

constexpr int kSnapLength = 65535;
constexpr int kTimeoutMs = 10;
constexpr int kBatch = 256;

struct Context {
  SourceSink* sink;
  int linkType;
};

// Runs inside pcap_dispatch(), so `data` points into libpcap's own buffer and is good only until
// this returns.
void onFrame(u_char* user, const pcap_pkthdr* header, const u_char* data) {
  auto* c = reinterpret_cast<Context*>(user);
  Record record;
  record.linkType = c->linkType;
  record.data = data;
  record.capturedLength = header->caplen;
  record.wireLength = header->len;
  record.timestampUs = static_cast<int64_t>(header->ts.tv_sec) * 1000000 + header->ts.tv_usec;
  c->sink->deliver(record);
}

}  // namespace

RunEnd LiveSource::run(SourceSink& sink) {
  char error[PCAP_ERRBUF_SIZE];
  pcap* p = pcap_create(interface_.c_str(), error);
  if (!p) {
    sink.log()(kLogError, "cannot open interface %s: %s", interface_.c_str(), error);
    return RunEnd::kFailed;
  }
  // These options must be set between pcap_create() and pcap_activate(); an active handle refuses
  // them.
  pcap_set_snaplen(p, kSnapLength);
  pcap_set_timeout(p, kTimeoutMs);
  pcap_set_immediate_mode(p, 1);
  // A positive result is only a warning, and the capture goes on.
  int rc = pcap_activate(p);
  if (rc < 0) {
    sink.log()(kLogError, "cannot capture on %s: %s", interface_.c_str(), pcap_geterr(p));
    pcap_close(p);
    return RunEnd::kFailed;
  }
  int linkType = pcap_datalink(p);
  if (!isSupportedLinkType(linkType)) {
    sink.log()(kLogError, "interface %s: link type %d is not delivered", interface_.c_str(),
               linkType);
    pcap_close(p);
    return RunEnd::kFailed;
  }
  sink.sourceOpened();
  Context context{&sink, linkType};
  RunEnd end = RunEnd::kStopped;
  while (!sink.stopped()) {
    if (!sink.deliverRevalidations()) break;
    rc = pcap_dispatch(p, kBatch, onFrame, reinterpret_cast<u_char*>(&context));
    if (rc == PCAP_ERROR_BREAK) continue;
    if (rc < 0) {
      sink.log()(kLogError, "capture on %s failed: %s", interface_.c_str(), pcap_geterr(p));
      end = RunEnd::kFailed;
      break;
    }
    pcap_stat stat{};
    if (pcap_stats(p, &stat) == 0) sink.captureDrops(stat.ps_drop, stat.ps_ifdrop);
    sink.flushOutputIfDue();
  }
  pcap_close(p);
  return end;
}

}  // namespace slipgate
