// The ceiling of the pipeline: the packet channel replaying a capture to a consumer that gives
// every packet back as soon as it arrives.
#include <cstdio>

#include "slipgate/slipgate.h"

namespace {

void onPacket(void*, PacketDescriptor* d) {
  SendPkt(d->filter_hash, d->kind, d->source, d->packet, 0);
}

void onLog(int type, const char* text) {
  if (type == 2) std::fprintf(stderr, "slipgate: %s\n", text);
}

}  // namespace

int main() { return InitSlipgateUser(0, onPacket, onLog, nullptr) == 0 ? 0 : 1; }
