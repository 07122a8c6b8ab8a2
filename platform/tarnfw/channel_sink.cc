// Connection verdicts handed to the packet channel, which knows each connection's tuple and
// puts the mark on the verdicts of its queued packets.
#include <sys/socket.h>

#include <cstring>

#include "tarnfw/nft_backend.h"

#ifdef TARNFW_WITH_SLIPGATE
#include "slipgate/slipgate.h"
#endif

namespace tarnfw::nft {

#ifdef TARNFW_WITH_SLIPGATE
namespace {

class ChannelSink : public ConnectionSink {
 public:
  Carried deliver(uint64_t filterHash, uint64_t connectionId,
                  const ConnectionVerdict& verdict) override {
    // Only a decided connection's mark rides on its verdicts; a DNS connection's stays 0.
    const uint32_t mark = (verdict.mark & kDecisionBit) ? verdict.mark : 0;
    int rc = SlgSetConnectionVerdict(filterHash, connectionId, mark, verdict.labels.bytes,
                                     verdict.mask.bytes);
    Carried carried;
    if (rc < 0) return carried;
    carried.mark = mark != 0 && (rc & SLG_VERDICT_CARRIES_MARK) != 0;
    carried.labels = (rc & SLG_VERDICT_CARRIES_LABELS) != 0;
    return carried;
  }

  bool tuple(uint64_t filterHash, uint64_t connectionId, Tuple* out) override {
    SlgConnectionTuple t;
    if (SlgGetConnectionTuple(filterHash, connectionId, &t) != 0) return false;
    out->family = t.family == 6 ? AF_INET6 : AF_INET;
    out->protocol = t.protocol;
    std::memcpy(out->src, t.src, sizeof out->src);
    std::memcpy(out->dst, t.dst, sizeof out->dst);
    out->srcPort = t.src_port;
    out->dstPort = t.dst_port;
    return true;
  }
};

}  // namespace

std::shared_ptr<ConnectionSink> channelSink() { return std::make_shared<ChannelSink>(); }

#else

std::shared_ptr<ConnectionSink> channelSink() { return nullptr; }

#endif

}  // namespace tarnfw::nft
