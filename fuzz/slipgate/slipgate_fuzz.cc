// Captured records of any link type through the packet channel's link layer and connection
// table, as its receive loop takes them: toEthernet into storage of a chosen size, parseFrame on
// what came out, then the connection lookup for both directions.
//
// Input: records of a link-type byte, a capacity byte, a 2-byte little-endian length and that
// many bytes. Every record and every output buffer is a heap block of exactly its size, so that
// a read or write past either end is caught.
#include <pcap/dlt.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "base/wire.h"
#include "slipgate/connection_table.h"
#include "slipgate/link_layer.h"

namespace {

// DLT_LINUX_SLL2, DLT_IPV4, DLT_IPV6 and the file value of raw IP, for headers without them.
const int kLinkTypes[] = {DLT_EN10MB, DLT_LINUX_SLL, 276,      DLT_RAW, 101,
                          228,        229,           DLT_NULL, DLT_LOOP};
constexpr size_t kLinkTypeCount = sizeof kLinkTypes / sizeof kLinkTypes[0];

[[noreturn]] void fail() { abort(); }

void checkInfo(const slipgate::FrameInfo& info) {
  if (info.ipVersion != 0 && info.ipVersion != 4 && info.ipVersion != 6) fail();
  if (info.ipVersion == 4 && info.addressLength != 4) fail();
  if (info.ipVersion == 6 && info.addressLength != 16) fail();
  if (info.ipVersion == 0 && info.addressLength != 6) fail();
  bool ports = info.protocol == 6 || info.protocol == 17;
  if (!ports && (info.srcPort != 0 || info.dstPort != 0)) fail();
  if (info.hasTcpFlags && info.protocol != 6) fail();
  for (size_t i = info.addressLength; i < sizeof info.src; ++i) {
    if (info.src[i] != 0 || info.dst[i] != 0) fail();
  }
}

// Both directions of a connection share its id.
void checkBothDirections(slipgate::ConnectionTable& table, const slipgate::FrameInfo& info,
                         int64_t nowUs) {
  slipgate::ConnectionTable::Result forward = table.lookup(1, info, nowUs);
  if (forward.id == 0 || forward.outQueue < 0 || forward.outQueue > 2) fail();
  slipgate::FrameInfo reverse = info;
  std::memcpy(reverse.src, info.dst, sizeof reverse.src);
  std::memcpy(reverse.dst, info.src, sizeof reverse.dst);
  std::swap(reverse.srcPort, reverse.dstPort);
  reverse.hasTcpFlags = false;
  reverse.tcpFlags = 0;
  slipgate::ConnectionTable::Result back = table.lookup(1, reverse, nowUs);
  if (back.id != forward.id || back.created || back.outQueue != forward.outQueue) fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  slipgate::ConnectionTable table;
  int64_t nowUs = 1000000;
  size_t pos = 0;
  while (size - pos >= 4) {
    uint8_t typeByte = data[pos];
    // Mostly the supported types; now and then the byte itself, to reach the refusal.
    int linkType = typeByte < 0xF0 ? kLinkTypes[typeByte % kLinkTypeCount] : typeByte;
    size_t capacity = 64 + static_cast<size_t>(data[pos + 1]) * 8;
    size_t length = base::le16(data + pos + 2);
    pos += 4;
    if (length > size - pos) length = size - pos;
    std::unique_ptr<uint8_t[]> record(new uint8_t[length ? length : 1]);
    std::memcpy(record.get(), data + pos, length);
    pos += length;
    nowUs += 1 + typeByte * 100000LL;

    std::unique_ptr<uint8_t[]> frame(new uint8_t[capacity]);
    size_t frameLength = 99999;
    slipgate::LinkStatus status =
        slipgate::toEthernet(linkType, record.get(), length, frame.get(), capacity, &frameLength);
    if (slipgate::linkStatusText(status) == nullptr) fail();
    if (status != slipgate::LinkStatus::kOk) {
      if (frameLength != 0) fail();
      if (status == slipgate::LinkStatus::kUnsupportedLinkType &&
          slipgate::isSupportedLinkType(linkType))
        fail();
      continue;
    }
    if (!slipgate::isSupportedLinkType(linkType)) fail();
    if (frameLength < slipgate::kEthernetHeaderLength || frameLength > capacity) fail();
    if (linkType == DLT_EN10MB &&
        (frameLength != length || std::memcmp(frame.get(), record.get(), length) != 0))
      fail();
    if ((linkType == DLT_RAW || linkType == 101) &&
        (frameLength != length + slipgate::kEthernetHeaderLength ||
         std::memcmp(frame.get() + slipgate::kEthernetHeaderLength, record.get(), length) != 0))
      fail();

    // The parse sees only the bytes written, in a block of exactly that size.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[frameLength]);
    std::memcpy(exact.get(), frame.get(), frameLength);
    slipgate::FrameInfo info;
    if (!slipgate::parseFrame(exact.get(), frameLength, &info)) fail();
    checkInfo(info);
    checkBothDirections(table, info, nowUs);
  }
  return 0;
}
