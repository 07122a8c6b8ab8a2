// Writes a connection's mark and labels into its conntrack entry, found by tuple (and zone),
// through libnetfilter_conntrack. Thread-compatible: one updater per thread.
#pragma once

#include <cstdint>

#include "tarnfw/connection_verdict.h"

struct nfct_handle;

namespace tarnfw::nft {

// A connection as the packet channel saw it: either direction; both are looked up.
struct Tuple {
  int family = 0;  // AF_INET or AF_INET6
  uint8_t protocol = 0;
  uint8_t src[16] = {};  // network order; IPv4 in the first 4 bytes
  uint8_t dst[16] = {};
  uint16_t srcPort = 0;  // host order
  uint16_t dstPort = 0;
};

class ConntrackUpdater {
 public:
  enum class Result {
    kUpdated,
    kVanished,           // no entry for the tuple either way round
    kLabelsUnavailable,  // mark written; the entry has no room for labels (older than the table)
    kFailed,             // netlink error; `error` holds errno
  };

  explicit ConntrackUpdater(uint16_t zone);
  ~ConntrackUpdater();
  ConntrackUpdater(const ConntrackUpdater&) = delete;
  ConntrackUpdater& operator=(const ConntrackUpdater&) = delete;

  bool ready() const { return handle_ != nullptr; }
  // Writes the mark when it carries the decision bit, and the labels under their mask when any
  // is set.
  Result update(const Tuple& tuple, const ConnectionVerdict& verdict, int* error);

 private:
  int query(const Tuple& tuple, bool reversed, const ConnectionVerdict& verdict, bool labels);

  nfct_handle* handle_ = nullptr;
  uint16_t zone_;
};

}  // namespace tarnfw::nft
