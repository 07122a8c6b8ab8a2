// How a connection's programmed attributes reach nftables rules: its connection mark (decision
// bit, application class, application ID) and its conntrack labels (TLS version, cipher suite,
// SMB version, HTTP method, FTP command class). README.md, "Connection marks and labels", is the
// operator's copy of this layout; the two must agree.
#pragma once

#include <cstdint>

#include "tarnfw/tarnfw_testing.h"

namespace tarnfw::nft {

// Mark bit 31: the service has decided; the connection is no longer diverted.
constexpr uint32_t kDecisionBit = 0x80000000u;
constexpr uint32_t kClassMask = 0x00ff0000u;
constexpr int kClassShift = 16;
constexpr uint32_t kAppMask = 0x0000ffffu;

// Label bit numbers, as nft writes them (`ct label 1`).
enum LabelBit : int {
  kLabelSsl30 = 0,
  kLabelTls10 = 1,
  kLabelTls11 = 2,
  kLabelTls12 = 3,
  kLabelTls13 = 4,
  kLabelTlsOther = 5,
  kLabelSmb1 = 8,
  kLabelSmb2 = 9,
  kLabelSmb3 = 10,
  kLabelSmbOther = 15,
  kLabelHttpGet = 16,
  kLabelHttpHead = 17,
  kLabelHttpPost = 18,
  kLabelHttpPut = 19,
  kLabelHttpDelete = 20,
  kLabelHttpConnect = 21,
  kLabelHttpOptions = 22,
  kLabelHttpTrace = 23,
  kLabelHttpPatch = 24,
  kLabelHttpOther = 31,
  kLabelFtpGet = 32,
  kLabelFtpPut = 33,
  kLabelFtpLs = 34,
  kLabelFtpUnknown = 35,
  // Set when bits 112 to 127 hold the cipher suite (bit 112 + i is bit i of the suite number).
  kLabelCipherKnown = 111,
  kLabelCipherFirst = 112,
};

// 128 label bits; bit n is bit n % 8 of byte n / 8, as conntrack stores them.
struct Labels {
  uint8_t bytes[16] = {};
  void set(int bit) { bytes[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8)); }
  bool test(int bit) const { return (bytes[bit / 8] >> (bit % 8)) & 1u; }
  bool empty() const;
  bool operator==(const Labels& other) const;
};

struct ConnectionVerdict {
  uint32_t mark = 0;
  Labels labels;
  // The bits this layout owns; labels outside it are the operator's and are left alone.
  Labels mask;
};

// The application class of an application ID (1 HTTP, 2 TLS, 3 DNS, 4 FTP, 7 SMB), 0 for none.
int applicationClass(int64_t appId);

// A connection's verdict from everything programmed on it so far. A DNS connection keeps the
// decision bit clear: each later answer on it must still reach the service.
ConnectionVerdict verdictFor(const testing::ConnectionState& state);

}  // namespace tarnfw::nft
