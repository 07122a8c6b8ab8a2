// A live interface (SLIPGATE_SOURCE=live:IFACE) in copy mode through libpcap: not promiscuous,
// immediate mode. Its frames are copies whose originals already went on; with no buffer free a
// frame is dropped and counted. A live source never ends by itself.
#pragma once

#include <string>

#include "slipgate/source.h"

namespace slipgate {

class LiveSource : public Source {
 public:
  explicit LiveSource(std::string interface) : interface_(std::move(interface)) {}

  RunEnd run(SourceSink& sink) override;
  bool waitsForBuffers() const override { return false; }

 private:
  const std::string interface_;
};

}  // namespace slipgate
