// Connection verdicts handed to the packet channel.
#include "tarnfw/nft_backend.h"

namespace tarnfw::nft {

std::shared_ptr<ConnectionSink> channelSink() { return nullptr; }

}  // namespace tarnfw::nft
