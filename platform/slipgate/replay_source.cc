/*
 * Replays capture files through libpcap into a SourceSink, on the thread that calls run. All files
 * are opened before sourceOpened is called, so one that cannot be opened ends the run before any
 * record is delivered. After that, a read error costs only the rest of its own file, while a stop
 * seen by the sink or the pacer ends the whole run.
 */
#include "slipgate/replay_source.h"

#include <pcap/pcap.h>

#include <memory>

#include "slipgate/link_layer.h"

namespace slipgate {

RunEnd ReplaySource::run(SourceSink& sink) {
  // Closes every opened file on each return path, including a failed open halfway through the
  // list.
  struct Closer {
    void operator()(pcap* p) const { pcap_close(p); }
  };
  std::vector<std::unique_ptr<pcap, Closer>> files;
  char error[PCAP_ERRBUF_SIZE];
  for (const std::string& path : files_) {
    pcap* p =
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_MICRO, error);
    if (!p) {
      sink.log()(kLogError, "cannot open capture %s: %s", path.c_str(), error);
      return RunEnd::kCannotStart;
    }
    files.emplace_back(p);
  }
  sink.sourceOpened();
  for (size_t f = 0; f < files.size(); ++f) {
    pcap* p = files[f].get();
    int linkType = pcap_datalink(p);
    if (!isSupportedLinkType(linkType)) {
      const char* name = pcap_datalink_val_to_name(linkType);
      sink.log()(kLogError,
                 "capture %s: link type %d (%s) is not delivered; its frames are skipped",
                 files_[f].c_str(), linkType, name ? name : "unknown");
    }
    while (true) {
      if (sink.stopped()) return RunEnd::kStopped;
      // Done before each read, so queued requests go out between records.
      if (!sink.deliverRevalidations()) return RunEnd::kStopped;
      pcap_pkthdr* header = nullptr;
      const u_char* data = nullptr;
      int rc = pcap_next_ex(p, &header, &data);
      // For a capture file this code means the end was reached, not an error.
      if (rc == PCAP_ERROR_BREAK) break;
      if (rc != 1) {
        sink.log()(kLogError, "capture %s: %s; going on with the next file", files_[f].c_str(),
                   pcap_geterr(p));
        break;
      }
      Record record;
      record.linkType = linkType;
      // Points into libpcap's own buffer, which stays valid only until the next read from this
      // file.
      record.data = data;
      record.capturedLength = header->caplen;
      record.wireLength = header->len;
      // tv_usec holds microseconds because the file was opened with that precision.
      record.timestampUs = static_cast<int64_t>(header->ts.tv_sec) * 1000000 + header->ts.tv_usec;
      record.more = pacer_.immediate();
      if (!pacer_.wait(record.timestampUs, sink)) return RunEnd::kStopped;
      if (sink.deliver(record) == Delivery::kStopped) return RunEnd::kStopped;
    }
  }
  return RunEnd::kExhausted;
}

}  // namespace slipgate
