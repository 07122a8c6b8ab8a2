#include "slipgate/journal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace slipgate {

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

bool Journal::open(const std::string& path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  return fd_ >= 0;
}

void Journal::writeLine(const std::string& line) {
  if (fd_ < 0 || journal::writeLine(fd_, line) || writeFailureReported_) return;
  writeFailureReported_ = true;
  std::fprintf(stderr, "slipgate: journal line not written whole: %s\n",
               errno ? std::strerror(errno) : "short write");
}

std::string protocolText(const FrameInfo& info) {
  char buf[24];
  if (info.ipVersion == 0) {
    std::snprintf(buf, sizeof(buf), "eth:0x%04x", info.etherType);
    return buf;
  }
  switch (info.protocol) {
    case 6:
      return "tcp";
    case 17:
      return "udp";
    case 1:
      return "icmp";
    case 58:
      return "icmp6";
    default:
      std::snprintf(buf, sizeof(buf), "ip:%u", info.protocol);
      return buf;
  }
}

std::string addressText(const uint8_t* address, uint8_t length) {
  char buf[INET6_ADDRSTRLEN];
  if (length == 4 && inet_ntop(AF_INET, address, buf, sizeof(buf))) return buf;
  if (length == 16 && inet_ntop(AF_INET6, address, buf, sizeof(buf))) return buf;
  std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1],
                address[2], address[3], address[4], address[5]);
  return buf;
}

void Journal::connectionOpened(const std::string& filter, uint64_t connectionId,
                               const FrameInfo& info, int64_t firstSeenUs) {
  if (fd_ < 0) return;
  namespace jf = journal::field;
  journal::Object fields;
  fields[jf::kEvent] = journal::event::kConnectionOpened;
  fields[jf::kFilter] = filter;
  fields[jf::kConnId] = connectionId;
  fields[jf::kProtocol] = protocolText(info);
  fields[jf::kSrc] = addressText(info.src, info.addressLength);
  fields[jf::kSrcPort] = info.srcPort;
  fields[jf::kDst] = addressText(info.dst, info.addressLength);
  fields[jf::kDstPort] = info.dstPort;
  // The time stamp keeps all six decimals, which the JSON library would shorten.
  int64_t seconds = firstSeenUs / 1000000;
  int64_t micros = firstSeenUs % 1000000;
  if (micros < 0) {
    micros += 1000000;
    seconds -= 1;
  }
  char time[64];
  std::snprintf(time, sizeof(time), ",\"%s\":%" PRId64 ".%06" PRId64 "}", jf::kFirstSeen, seconds,
                micros);
  std::string line = journal::line(std::move(fields));
  line.replace(line.size() - 2, 1, time);
  writeLine(line);
}

void Journal::summary(const std::string& filter, const ReplaySummary& s) {
  if (fd_ < 0) return;
  namespace jf = journal::field;
  const testing::Counters& c = s.counters;
  journal::Object freed;
  for (int r = 0; r < 4; ++r) freed[std::to_string(r)] = c.freedByReason[r];
  freed[jf::kFreedOther] = c.freedOtherReason;
  journal::Object fields;
  fields[jf::kEvent] = journal::event::kReplaySummary;
  fields[jf::kFilter] = filter;
  fields[jf::kEnded] = s.ended;
  fields[jf::kDelivered] = c.delivered;
  fields[jf::kSent] = c.sent;
  fields[jf::kSendFailed] = c.sendFailed;
  fields[jf::kFreed] = std::move(freed);
  fields[jf::kDoubleReleases] = s.misuse.doubleRelease;
  fields[jf::kUnknownReleases] = s.misuse.unknownHandle;
  fields[jf::kOutstanding] = c.outstanding;
  fields[jf::kSkipped] = c.skipped;
  fields[jf::kDropped] = c.dropped;
  writeLine(journal::line(std::move(fields)));
}

}  // namespace slipgate
