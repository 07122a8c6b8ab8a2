// What follows the removal of a QUIC Initial's protection, which mutations of protected packets
// rarely reach: the decrypted frames (CRYPTO pieces gathered over several packets) and the
// ClientHello they put together. Input: records of a 2-byte little-endian length and that many
// bytes, each the plaintext frames of one Initial of the same flow.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qmdpi/quic.h"
#include "qmdpi/tls_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> buf(qmdpi::kQuicCryptoMax);
  qmdpi::CryptoRanges ranges;
  size_t off = 0;
  while (off + 2 <= size) {
    size_t len = data[off] | (data[off + 1] << 8);
    off += 2;
    if (len > size - off) len = size - off;
    // A copy, so that a read past the record is a read past the allocation.
    std::vector<uint8_t> frames(data + off, data + off + len);
    off += len;
    if (!qmdpi::gatherCrypto(frames.data(), static_cast<uint32_t>(frames.size()), buf.data(),
                             &ranges)) {
      break;
    }
  }
  uint32_t have = ranges.contiguous();
  std::vector<uint8_t> hello(buf.begin(), buf.begin() + have);
  qmdpi::ClientHelloInfo ch;
  volatile uint32_t sink = 0;
  if (qmdpi::parseClientHelloMessage(hello.data(), have, &ch)) {
    sink = sink + ch.serverNameLen + ch.cipherSuitesLen;
    for (uint32_t i = 0; i < ch.serverNameLen; ++i) sink = sink + ch.serverName[i];
  }
  return 0;
}
