/*
 * Writes a connection's mark and labels into its existing kernel conntrack entry through
 * libnetfilter_conntrack. update tries the tuple as given, then reversed, and falls back to the
 * mark alone when the labels are refused for lack of space; query performs one such attempt and
 * returns 0 or an errno value. The handle opened at construction serves all the queries.
 */
#include "tarnfw/conntrack_updater.h"

#include <arpa/inet.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace tarnfw::nft {
namespace {

nfct_bitmask* bitmask(const Labels& labels) {
  // The argument is the highest bit number, not a count: 127 makes room for 128 bits.
  nfct_bitmask* b = nfct_bitmask_new(127);
  if (!b) return nullptr;
  for (int bit = 0; bit < 128; ++bit) {
    if (labels.test(bit)) nfct_bitmask_set_bit(b, static_cast<unsigned>(bit));
  }
  return b;
}

}  // namespace

ConntrackUpdater::ConntrackUpdater(uint16_t zone) : zone_(zone) {
  // A failed open leaves a null handle, which update reports as EBADF.
  handle_ = nfct_open(CONNTRACK, 0);
}

ConntrackUpdater::~ConntrackUpdater() {
  if (handle_) nfct_close(handle_);
}

int ConntrackUpdater::query(const Tuple& t, bool reversed, const ConnectionVerdict& verdict,
                            bool labels) {
  nf_conntrack* ct = nfct_new();
  if (!ct) return ENOMEM;
  const uint8_t* src = reversed ? t.dst : t.src;
  const uint8_t* dst = reversed ? t.src : t.dst;
  const uint16_t srcPort = reversed ? t.dstPort : t.srcPort;
  const uint16_t dstPort = reversed ? t.srcPort : t.dstPort;
  nfct_set_attr_u8(ct, ATTR_L3PROTO, static_cast<uint8_t>(t.family));
  if (t.family == AF_INET) {
    uint32_t a;
    uint32_t b;
    // Addresses are copied byte for byte, already in network order, while the ports come in host
    // order and need htons.
    std::memcpy(&a, src, 4);
    std::memcpy(&b, dst, 4);
    nfct_set_attr_u32(ct, ATTR_IPV4_SRC, a);
    nfct_set_attr_u32(ct, ATTR_IPV4_DST, b);
  } else {
    nfct_set_attr(ct, ATTR_IPV6_SRC, src);
    nfct_set_attr(ct, ATTR_IPV6_DST, dst);
  }
  nfct_set_attr_u8(ct, ATTR_L4PROTO, t.protocol);
  if (t.protocol == IPPROTO_TCP || t.protocol == IPPROTO_UDP) {
    nfct_set_attr_u16(ct, ATTR_PORT_SRC, htons(srcPort));
    nfct_set_attr_u16(ct, ATTR_PORT_DST, htons(dstPort));
  }
  nfct_set_attr_u16(ct, ATTR_ZONE, zone_);
  // Without the decision bit no mark is sent, so the update leaves the entry's mark as it is.
  if (verdict.mark & kDecisionBit) nfct_set_attr_u32(ct, ATTR_MARK, verdict.mark);
  if (labels) {
    // The entry takes both bitmasks over.
    nfct_bitmask* value = bitmask(verdict.labels);
    nfct_bitmask* mask = bitmask(verdict.mask);
    if (value) nfct_set_attr(ct, ATTR_CONNLABELS, value);
    if (mask) nfct_set_attr(ct, ATTR_CONNLABELS_MASK, mask);
  }
  // errno is read before nfct_destroy, which could change it.
  int rc = nfct_query(handle_, NFCT_Q_UPDATE, ct) == 0 ? 0 : errno;
  nfct_destroy(ct);
  return rc;
}

ConntrackUpdater::Result ConntrackUpdater::update(const Tuple& tuple,
                                                  const ConnectionVerdict& verdict, int* error) {
  *error = 0;
  if (!handle_) {
    *error = EBADF;
    return Result::kFailed;
  }
  // With no label set, neither labels nor mask is sent, so the entry's existing labels stay.
  const bool labels = !verdict.labels.empty();
  // A connection translated on its way in shows the channel its reply tuple's inverse.
  int rc = query(tuple, false, verdict, labels);
  if (rc == ENOENT) rc = query(tuple, true, verdict, labels);
  if (rc == 0) return Result::kUpdated;
  if (rc == ENOENT) return Result::kVanished;
  if (rc == ENOSPC && labels) {
    // The mark is written before the labels are refused; write it alone to be sure.
    if ((verdict.mark & kDecisionBit) == 0) return Result::kLabelsUnavailable;
    rc = query(tuple, false, verdict, false);
    if (rc == ENOENT) rc = query(tuple, true, verdict, false);
    if (rc == 0) return Result::kLabelsUnavailable;
  }
  *error = rc;
  // The entry can disappear between the two rounds of queries.
  return rc == ENOENT ? Result::kVanished : Result::kFailed;
}

}  // namespace tarnfw::nft
