/*
 * Classifies the first QUIC packet of a datagram from its clear header, then, for an Initial whose
 * version has a known salt, derives the client's keys, removes the protection and collects the TLS
 * handshake bytes from the frames. decryptInitial runs quicPacket again, and its own header reads
 * rest on the bounds checked there. init has to succeed first; the cipher contexts it sets up are
 * re-keyed by each packet, so one decryptor serves one caller at a time. gatherCrypto then merges
 * the plaintext's pieces into a buffer and range list that the caller owns and may carry over
 * several packets.
 */
#include "qmdpi/quic.h"

// SHA-256's own functions, deprecated in OpenSSL 3 in favour of EVP digests, take no heap: an
// EVP digest context allocates on every initialisation, and HKDF initialises per packet.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <initializer_list>

#include "base/wire.h"

namespace qmdpi {
namespace {

constexpr uint32_t kVersion1 = 0x00000001;
constexpr uint32_t kVersion2 = 0x6b3343cf;

// Each salt is the HMAC key over the destination connection ID in decryptInitial. A salt of the
// wrong family still yields keys, but the tag check then fails.
const uint8_t kSaltV1[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                             0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
const uint8_t kSaltV2[20] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                             0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};
const uint8_t kSaltDraft29[20] = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                  0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
const uint8_t kSaltDraft23[20] = {0xc3, 0xee, 0xf7, 0x12, 0xc7, 0x2e, 0xbb, 0x5a, 0x11, 0xa7,
                                  0xd2, 0x43, 0x2b, 0xb4, 0x63, 0x65, 0xbe, 0xf9, 0xf5, 0x02};
const uint8_t kSaltDraft22[20] = {0x7f, 0xbc, 0xdb, 0x0e, 0x7c, 0x66, 0xbb, 0xe9, 0x19, 0x3a,
                                  0x96, 0xcd, 0x21, 0x51, 0x9e, 0xbd, 0x7a, 0x02, 0x64, 0x4a};
const uint8_t kSaltT050[20] = {0x7f, 0xf5, 0x79, 0xe5, 0xac, 0xd0, 0x72, 0x91, 0x55, 0x80,
                               0x30, 0x4c, 0x43, 0xa2, 0x36, 0x7c, 0x60, 0x48, 0x83, 0x10};
const uint8_t kSaltT051[20] = {0x7a, 0x4e, 0xde, 0xf4, 0xe7, 0xcc, 0xee, 0x5f, 0xa4, 0x50,
                               0x6c, 0x19, 0x12, 0x4f, 0xc8, 0xcc, 0xda, 0x6e, 0x03, 0x3d};

// The low half of each byte must be 0xA and the high halves are free: 0x1A2A3A4A masks to
// 0x0A0A0A0A.
bool isGrease(uint32_t v) { return (v & 0x0F0F0F0Fu) == 0x0A0A0A0Au; }
// The version is four ASCII characters: the letter, '0' and two digits, so 0x51303436 reads
// "Q046".
bool isGoogle(uint32_t v, char letter) {
  return (v >> 24) == static_cast<uint8_t>(letter) && ((v >> 16) & 0xFF) == '0' &&
         ((v >> 8) & 0xFF) >= '0' && ((v >> 8) & 0xFF) <= '9' && (v & 0xFF) >= '0' &&
         (v & 0xFF) <= '9';
}
bool isFacebook(uint32_t v) { return (v & 0xFFFFF000u) == 0xFACEB000u; }
bool isDraft(uint32_t v) { return (v & 0xFFFFFF00u) == 0xFF000000u; }

// The Initial salt of a version that protects its Initials with TLS keys, or null.
const uint8_t* saltOf(uint32_t v) {
  if (v == kVersion1) return kSaltV1;
  if (v == kVersion2) return kSaltV2;
  if (v == 0x54303530) return kSaltT050;
  if (v == 0x54303531) return kSaltT051;
  // The exact mvfst values have to be tested before isFacebook, which also matches them and would
  // give the v1 salt.
  if (v == 0xFACEB001) return kSaltDraft22;
  if (v == 0xFACEB002 || v == 0xFACEB00E) return kSaltDraft23;  // mvfst's draft-27 family
  if (isFacebook(v)) return kSaltV1;                            // later mvfst versions alias v1
  if (isDraft(v)) {
    // The low byte is the draft number: 0xFF00001D is draft 29.
    uint32_t d = v & 0xFF;
    if (d == 22) return kSaltDraft22;
    if (d >= 23 && d <= 28) return kSaltDraft23;
    if (d >= 29 && d <= 34) return kSaltDraft29;
  }
  // Google's Q versions, T versions other than T050 and T051, and drafts outside 22 to 34 end
  // here; quicPacket then reports their packets as kOther.
  return nullptr;
}

bool knownVersion(uint32_t v) {
  return v == kVersion1 || v == kVersion2 || isDraft(v) || isFacebook(v) || isGoogle(v, 'Q') ||
         isGoogle(v, 'T');
}

// QUIC variable-length integer at p; 0 bytes read when it does not fit.
uint32_t varint(const uint8_t* p, uint32_t len, uint64_t* v) {
  if (len < 1) return 0;
  // The top two bits give the size, 1, 2, 4 or 8 bytes, and the rest is big-endian. For 0x41 0x2C,
  // n is 2, x starts as 1 and becomes (1 << 8) | 0x2C = 300.
  uint32_t n = 1u << (p[0] >> 6);
  if (n > len) return 0;
  uint64_t x = p[0] & 0x3F;
  for (uint32_t i = 1; i < n; ++i) x = (x << 8) | p[i];
  *v = x;
  return n;
}

}  // namespace

QuicInfo quicPacket(const uint8_t* p, uint32_t len) {
  QuicInfo info;
  // Seven bytes are the least a long header takes with two empty connection IDs: flags, version
  // and two length bytes.
  if (len < 7) return info;
  // Without the long-header bit only Google's old header is recognised; an ordinary short-header
  // packet carries no version to check and stays kNotQuic.
  if (!(p[0] & 0x80)) {
    // Google QUIC's public header up to Q043: flags with the version bit, an 8-byte connection
    // id, then the version.
    if ((p[0] & 0x09) == 0x09 && !(p[0] & 0x40) && len >= 13 && isGoogle(base::be32(p + 9), 'Q')) {
      info.kind = QuicPacket::kOther;
      info.version = base::be32(p + 9);
      info.length = len;
    }
    return info;
  }
  uint32_t v = base::be32(p + 1);
  // 0x51303530 is "Q050". From there on Google's Q versions use the same header layout as IETF
  // QUIC and take the path below.
  if (isGoogle(v, 'Q') && v < 0x51303530) {
    // Q046's long header: both connection id lengths in one byte (4 bits each, 3 added).
    uint32_t d = p[5] >> 4, s = p[5] & 0x0F;
    // A zero nibble means no ID rather than one of 3 bytes: 0x50 gives 8 + 0 = 8.
    uint32_t ids = (d ? d + 3 : 0) + (s ? s + 3 : 0);
    if ((p[0] & 0x40) && 6 + ids <= len) {
      info.kind = QuicPacket::kOther;
      info.version = v;
      info.length = len;
    }
    return info;
  }
  uint32_t dcidLen = p[5];
  if (dcidLen > 20 || 6 + dcidLen + 1 > len) return info;
  uint32_t scidLen = p[6 + dcidLen];
  uint32_t off = 7 + dcidLen + scidLen;
  if (scidLen > 20 || off > len) return info;
  // Set before the kind is decided, so a kNotQuic result can carry a version and length too;
  // callers must go by kind.
  info.version = v;
  info.length = len;
  if (v == 0) {
    // The rest of the packet is a list of 4-byte versions, with at least one entry.
    info.kind = (len - off) >= 4 && (len - off) % 4 == 0 ? QuicPacket::kVersionNegotiation
                                                         : QuicPacket::kNotQuic;
    return info;
  }
  if (isGrease(v)) {
    // A client pads the datagram of its first Initial to at least 1200 bytes, so a shorter one
    // with a reserved version is not taken for QUIC.
    info.kind = len >= 1200 ? QuicPacket::kGrease : QuicPacket::kNotQuic;
    return info;
  }
  if (!knownVersion(v) || !(p[0] & 0x40)) return info;
  info.kind = QuicPacket::kOther;
  uint8_t type = (p[0] >> 4) & 3;
  // Version 2 renumbers the long packet types: first byte 0xC3 has type 0, an Initial in v1, while
  // 0xD3 has type 1, an Initial in v2.
  bool initial = v == kVersion2 ? type == 1 : type == 0;
  if (!initial || saltOf(v) == nullptr) return info;
  uint64_t tokenLen = 0, length = 0;
  uint32_t n = varint(p + off, len - off, &tokenLen);
  // The 64-bit value is compared with the bytes left before it is narrowed, so a huge token length
  // cannot wrap off.
  if (n == 0 || tokenLen > len - off - n) return info;
  off += n + static_cast<uint32_t>(tokenLen);
  n = varint(p + off, len - off, &length);
  // Length covers packet number, ciphertext and tag. Below 20 there is no room for the 16-byte
  // sample that starts 4 bytes after the packet number's start. A failure here leaves kOther with
  // the whole datagram as length.
  if (n == 0 || length > len - off - n || length < 20) return info;
  info.kind = QuicPacket::kInitial;
  // With an 8-byte and an empty ID, no token and a 2-byte length field of 1182, off is 16 and the
  // packet ends at 16 + 2 + 1182 = 1200.
  info.length = off + n + static_cast<uint32_t>(length);
  return info;
}

QuicDecryptor::~QuicDecryptor() {
  EVP_CIPHER_CTX_free(ecb_);
  EVP_CIPHER_CTX_free(gcm_);
  EVP_CIPHER_free(aesEcb_);
  EVP_CIPHER_free(aesGcm_);
}

// Run once per object, as a second call would overwrite pointers the destructor has to free. After
// a failure, whatever was obtained stays in the members until then.
bool QuicDecryptor::init() {
  ecb_ = EVP_CIPHER_CTX_new();
  gcm_ = EVP_CIPHER_CTX_new();
  aesEcb_ = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  aesGcm_ = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  if (ecb_ == nullptr || gcm_ == nullptr || aesEcb_ == nullptr || aesGcm_ == nullptr) {
    return false;
  }
  // Bound to their algorithms once; each packet only sets keys.
  uint8_t zero[16] = {};
  return EVP_EncryptInit_ex2(ecb_, aesEcb_, zero, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ecb_, 0) == 1 &&
         EVP_DecryptInit_ex2(gcm_, aesGcm_, nullptr, nullptr, nullptr) == 1;
}

// The message comes in two parts so that a caller can hash a concatenation without joining it
// first. Keys over one 64-byte block are refused instead of being hashed down; the callers here
// use 20 and 32 bytes.
bool QuicDecryptor::hmac(const uint8_t* key, uint32_t keyLen, const uint8_t* a, uint32_t aLen,
                         const uint8_t* b, uint32_t bLen, uint8_t out[32]) {
  // HMAC-SHA256 (RFC 2104).
  uint8_t k[64] = {};
  if (keyLen > 64) return false;
  std::memcpy(k, key, keyLen);
  uint8_t pad[64];
  uint8_t inner[32];
  SHA256_CTX c;
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  if (SHA256_Init(&c) != 1 || SHA256_Update(&c, pad, 64) != 1 ||
      (aLen > 0 && SHA256_Update(&c, a, aLen) != 1) ||
      (bLen > 0 && SHA256_Update(&c, b, bLen) != 1) || SHA256_Final(inner, &c) != 1) {
    return false;
  }
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5C;
  return SHA256_Init(&c) == 1 && SHA256_Update(&c, pad, 64) == 1 &&
         SHA256_Update(&c, inner, 32) == 1 && SHA256_Final(out, &c) == 1;
}

bool QuicDecryptor::expandLabel(const uint8_t secret[32], const char* label, uint8_t* out,
                                uint32_t outLen) {
  // HKDF-Expand-Label (RFC 8446 7.1) with an empty context; every output here is at most 32
  // bytes, one HMAC block.
  uint8_t info[2 + 1 + 64 + 1 + 1];
  uint32_t labelLen = static_cast<uint32_t>(std::strlen(label));
  // The label bound keeps the writes below inside info, which has room for 64 label bytes with the
  // prefix.
  if (outLen > 32 || 6 + labelLen > 64) return false;
  uint32_t n = 0;
  // For "quic key" and 16 bytes the input is 00 10, 0E, "tls13 quic key", 00, 01: 19 bytes in all.
  info[n++] = static_cast<uint8_t>(outLen >> 8);
  info[n++] = static_cast<uint8_t>(outLen);
  info[n++] = static_cast<uint8_t>(6 + labelLen);
  std::memcpy(info + n, "tls13 ", 6);
  n += 6;
  std::memcpy(info + n, label, labelLen);
  n += labelLen;
  info[n++] = 0;  // context
  info[n++] = 1;  // block counter
  uint8_t block[32];
  if (!hmac(secret, 32, info, n, nullptr, 0, block)) return false;
  std::memcpy(out, block, outLen);
  return true;
}

// The keys come from the packet's own destination ID, so only client packets that still carry the
// ID of the client's first Initial authenticate.
int QuicDecryptor::decryptInitial(const uint8_t* p, uint32_t len, uint8_t* out, uint32_t cap) {
  if (aesGcm_ == nullptr) return -1;
  QuicInfo info = quicPacket(p, len);
  const uint8_t* salt = saltOf(info.version);
  if (info.kind != QuicPacket::kInitial || salt == nullptr) return -1;
  bool v2 = info.version == kVersion2;
  uint32_t dcidLen = p[5];
  uint32_t off = 7 + dcidLen + p[6 + dcidLen];
  uint64_t tokenLen = 0, length = 0;
  off += varint(p + off, len - off, &tokenLen);
  off += static_cast<uint32_t>(tokenLen);
  off += varint(p + off, len - off, &length);
  const uint32_t pnOffset = off;
  if (length < 4 + 16 || pnOffset + 4 + 16 > len) return -1;

  uint8_t initial[32], client[32], key[16], iv[12], hp[16];
  // The extract step keys HMAC with the salt over the ID; the client secret follows from its
  // result, and key, IV and header key from the client secret.
  if (!hmac(salt, 20, p + 6, dcidLen, nullptr, 0, initial) ||
      !expandLabel(initial, "client in", client, 32) ||
      !expandLabel(client, v2 ? "quicv2 key" : "quic key", key, 16) ||
      !expandLabel(client, v2 ? "quicv2 iv" : "quic iv", iv, 12) ||
      !expandLabel(client, v2 ? "quicv2 hp" : "quic hp", hp, 16)) {
    return -1;
  }
  // Header protection: a mask from the sample 4 bytes after the packet number's start.
  uint8_t mask[16];
  int n = 0;
  if (EVP_EncryptInit_ex2(ecb_, nullptr, hp, nullptr, nullptr) != 1 ||
      EVP_EncryptUpdate(ecb_, mask, &n, p + pnOffset + 4, 16) != 1 || n != 16) {
    return -1;
  }
  // The unprotected header is authenticated along with the payload, and p is const, so it is
  // rebuilt in a copy. The sizes are the largest fields plus 1200 bytes of token; a longer header
  // gives -1.
  uint8_t header[1 + 4 + 1 + 20 + 1 + 20 + 8 + 8 + 4 + 1200];
  // In a long header only the low four bits are masked: 0xC1 with mask bits 0x3 becomes 0xC2, a
  // 3-byte packet number.
  uint8_t first = static_cast<uint8_t>(p[0] ^ (mask[0] & 0x0F));
  uint32_t pnLen = (first & 3u) + 1;
  if (pnOffset + pnLen > sizeof header || length < pnLen + 16) return -1;
  std::memcpy(header, p, pnOffset + pnLen);
  header[0] = first;
  uint64_t pn = 0;
  for (uint32_t i = 0; i < pnLen; ++i) {
    header[pnOffset + i] = static_cast<uint8_t>(p[pnOffset + i] ^ mask[1 + i]);
    pn = (pn << 8) | header[pnOffset + i];
  }
  uint32_t cipherLen = static_cast<uint32_t>(length) - pnLen - 16;
  if (cipherLen > cap) return -1;
  const uint8_t* cipher = p + pnOffset + pnLen;
  uint8_t nonce[12];
  std::memcpy(nonce, iv, 12);
  // The packet number is XORed into the nonce right-aligned, so number 2 changes only the last
  // byte.
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
  int outLen = 0, finalLen = 0;
  // GCM needs this order: key and nonce, header as associated data (null output), ciphertext,
  // expected tag, final check. out is written before the tag is checked, so its contents must be
  // ignored when -1 comes back.
  if (EVP_DecryptInit_ex2(gcm_, nullptr, key, nonce, nullptr) != 1 ||
      EVP_DecryptUpdate(gcm_, nullptr, &outLen, header, static_cast<int>(pnOffset + pnLen)) != 1 ||
      EVP_DecryptUpdate(gcm_, out, &outLen, cipher, static_cast<int>(cipherLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(gcm_, EVP_CTRL_GCM_SET_TAG, 16,
                          const_cast<uint8_t*>(cipher + cipherLen)) != 1 ||
      EVP_DecryptFinal_ex(gcm_, out + outLen, &finalLen) != 1) {
    return -1;
  }
  return outLen + finalLen;
}

// buf must hold kQuicCryptoMax bytes. Pieces merged before a malformed frame stay recorded
// although the result is false.
bool gatherCrypto(const uint8_t* frames, uint32_t len, uint8_t* buf, CryptoRanges* r) {
  uint32_t off = 0;
  while (off < len) {
    uint8_t type = frames[off];
    if (type == 0x00 || type == 0x01) {  // PADDING, PING
      ++off;
      continue;
    }
    uint64_t a = 0, b = 0, c = 0, d = 0;
    uint32_t n;
    if (type == 0x02 || type == 0x03) {  // ACK: largest, delay, range count, first range
      ++off;
      for (uint64_t* v : {&a, &b, &c, &d}) {
        if ((n = varint(frames + off, len - off, v)) == 0) return false;
        off += n;
      }
      // Each further ACK range is a gap and a length, and type 0x03 adds three ECN counts. A huge
      // count ends early, as varint fails once the bytes run out.
      for (uint64_t i = 0; i < c * 2 + (type == 0x03 ? 3 : 0); ++i) {
        if ((n = varint(frames + off, len - off, &a)) == 0) return false;
        off += n;
      }
      continue;
    }
    if (type == 0x1C) {  // CONNECTION_CLOSE: nothing more of interest
      return true;
    }
    if (type != 0x06) return false;  // no other frame may appear in an Initial
    ++off;
    if ((n = varint(frames + off, len - off, &a)) == 0) return false;
    off += n;
    if ((n = varint(frames + off, len - off, &b)) == 0) return false;
    off += n;
    if (b > len - off) return false;
    if (a < kQuicCryptoMax && b > 0) {
      uint32_t start = static_cast<uint32_t>(a);
      // A piece across the limit is cut: offset 4000 with 100 bytes ends at 4032 and copies 32.
      uint32_t end = static_cast<uint32_t>(a + b < kQuicCryptoMax ? a + b : kQuicCryptoMax);
      std::memcpy(buf + start, frames + off, end - start);
      // Merge [start, end) into the sorted, disjoint ranges.
      uint32_t i = 0;
      while (i < r->count && r->end[i] < start) ++i;
      // Ranges i to j - 1 overlap or touch the new piece. Touching counts: [0, 100) and [100, 200)
      // become [0, 200), which contiguous() relies on.
      uint32_t j = i;
      while (j < r->count && r->start[j] <= end) {
        if (r->start[j] < start) start = r->start[j];
        if (r->end[j] > end) end = r->end[j];
        ++j;
      }
      uint32_t removed = j - i;
      if (removed == 0) {
        if (r->count == CryptoRanges::kMaxRanges) return false;
        // Shifts from the top down so that no range is overwritten before it has moved.
        for (uint32_t k = r->count; k > i; --k) {
          r->start[k] = r->start[k - 1];
          r->end[k] = r->end[k - 1];
        }
        ++r->count;
      } else {
        // The merged ranges shrink to slot i and the later ones close the gap: with count 4, i = 1
        // and j = 3, range 3 moves to slot 2 and count becomes 3.
        for (uint32_t k = j; k < r->count; ++k) {
          r->start[k - removed + 1] = r->start[k];
          r->end[k - removed + 1] = r->end[k];
        }
        r->count -= removed - 1;
      }
      r->start[i] = start;
      r->end[i] = end;
    }
    off += static_cast<uint32_t>(b);
  }
  return true;
}

}  // namespace qmdpi
