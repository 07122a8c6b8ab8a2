// Recorded captures (SLIPGATE_SOURCE=pcap:FILE[,FILE...], pcap or pcapng through libpcap),
// replayed in order, as fast as the service gives buffers back or at the recorded speed. The
// source is exhausted after the last record of the last file.
#pragma once

#include <string>
#include <vector>

#include "slipgate/source.h"

namespace slipgate {

class ReplaySource : public Source {
 public:
  ReplaySource(std::vector<std::string> files, ReplayMode mode)
      : files_(std::move(files)), pacer_(mode) {}

  RunEnd run(SourceSink& sink) override;
  bool waitsForBuffers() const override { return true; }

 private:
  const std::vector<std::string> files_;
  Pacer pacer_;  // receive thread only
};

}  // namespace slipgate
