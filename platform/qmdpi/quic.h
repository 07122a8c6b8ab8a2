// QUIC: the version families clients send (IETF v1 and v2, drafts, Facebook's mvfst, Google's
// Q0xx and T05x, reserved GREASE versions, version negotiation) and the client Initial's
// protection (RFC 9001, RFC 9369 and the drafts' salts), removed with OpenSSL's libcrypto so that
// the ClientHello in its CRYPTO frames can be read. Everything reads hostile input with bounds
// checks; nothing allocates after `QuicDecryptor::init`.
#pragma once

#include <cstdint>

using EVP_CIPHER_CTX = struct evp_cipher_ctx_st;
using EVP_CIPHER = struct evp_cipher_st;

namespace qmdpi {

enum class QuicPacket {
  kNotQuic,
  kInitial,             // a long-header Initial of a version whose keys are known
  kOther,               // another QUIC packet (other long types, unknown keys, gQUIC headers)
  kVersionNegotiation,  // version 0
  kGrease,              // a reserved version 0x?a?a?a?a: the client asks for negotiation
};

struct QuicInfo {
  QuicPacket kind = QuicPacket::kNotQuic;
  uint32_t version = 0;
  uint32_t length = 0;  // of this packet in the datagram (coalesced packets follow)
};

// Classifies the first packet of a UDP datagram.
QuicInfo quicPacket(const uint8_t* p, uint32_t len);

// Removes the protection of client Initial packets. One per worker.
class QuicDecryptor {
 public:
  QuicDecryptor() = default;
  ~QuicDecryptor();
  QuicDecryptor(const QuicDecryptor&) = delete;
  QuicDecryptor& operator=(const QuicDecryptor&) = delete;

  // False when libcrypto cannot give the algorithms; decryption then never succeeds.
  bool init();
  // The plaintext frames of the client Initial at p (a packet quicPacket called kInitial):
  // their length in out, or -1 when the packet does not authenticate or does not fit `cap`.
  int decryptInitial(const uint8_t* p, uint32_t len, uint8_t* out, uint32_t cap);

 private:
  bool hmac(const uint8_t* key, uint32_t keyLen, const uint8_t* a, uint32_t aLen, const uint8_t* b,
            uint32_t bLen, uint8_t out[32]);
  bool expandLabel(const uint8_t secret[32], const char* label, uint8_t* out, uint32_t outLen);

  EVP_CIPHER_CTX* ecb_ = nullptr;
  EVP_CIPHER_CTX* gcm_ = nullptr;
  EVP_CIPHER* aesEcb_ = nullptr;
  EVP_CIPHER* aesGcm_ = nullptr;
};

// Pieces of the CRYPTO stream of Initial packets, gathered in a buffer of `kQuicCryptoMax`
// bytes; at most `kMaxRanges` separate pieces.
constexpr uint32_t kQuicCryptoMax = 4032;
struct CryptoRanges {
  static constexpr uint32_t kMaxRanges = 7;
  uint32_t count = 0;
  uint32_t start[kMaxRanges] = {};
  uint32_t end[kMaxRanges] = {};
  // Bytes from offset 0 on that are all present.
  uint32_t contiguous() const { return count > 0 && start[0] == 0 ? end[0] : 0; }
};

// Copies the CRYPTO frames of decrypted Initial frames into buf (offsets past kQuicCryptoMax
// are cut). False when the frames are malformed or the pieces are too many.
bool gatherCrypto(const uint8_t* frames, uint32_t len, uint8_t* buf, CryptoRanges* ranges);

}  // namespace qmdpi
