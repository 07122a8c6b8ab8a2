#include "slipgate/journal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

namespace slipgate {

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

bool Journal::open(const std::string& path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  return fd_ >= 0;
}

void Journal::writeLine(const std::string& line) {
  if (fd_ < 0) return;
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

std::string jsonEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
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
  char time[48];
  int64_t seconds = firstSeenUs / 1000000;
  int64_t micros = firstSeenUs % 1000000;
  if (micros < 0) {
    micros += 1000000;
    seconds -= 1;
  }
  std::snprintf(time, sizeof(time), "%" PRId64 ".%06" PRId64, seconds, micros);
  std::string line =
      "{\"event\":\"connection_opened\",\"filter\":\"" + jsonEscape(filter) +
      "\",\"conn_id\":" + std::to_string(connectionId) + ",\"protocol\":\"" + protocolText(info) +
      "\",\"src\":\"" + addressText(info.src, info.addressLength) +
      "\",\"src_port\":" + std::to_string(info.srcPort) + ",\"dst\":\"" +
      addressText(info.dst, info.addressLength) +
      "\",\"dst_port\":" + std::to_string(info.dstPort) + ",\"first_seen\":" + time + "}\n";
  writeLine(line);
}

void Journal::summary(const std::string& filter, const ReplaySummary& s) {
  if (fd_ < 0) return;
  std::string line = "{\"event\":\"replay_summary\",\"filter\":\"" + jsonEscape(filter) +
                     "\",\"ended\":\"" + s.ended +
                     "\",\"delivered\":" + std::to_string(s.delivered) +
                     ",\"sent\":" + std::to_string(s.sent) +
                     ",\"send_failed\":" + std::to_string(s.sendFailed) + ",\"freed\":{";
  for (int r = 0; r < 4; ++r)
    line += "\"" + std::to_string(r) + "\":" + std::to_string(s.freedByReason[r]) + ",";
  line += "\"other\":" + std::to_string(s.freedOtherReason) +
          "},\"double_releases\":" + std::to_string(s.doubleReleases) +
          ",\"unknown_releases\":" + std::to_string(s.unknownReleases) +
          ",\"outstanding\":" + std::to_string(s.outstanding) +
          ",\"skipped\":" + std::to_string(s.skipped) +
          ",\"dropped\":" + std::to_string(s.dropped) + "}\n";
  writeLine(line);
}

}  // namespace slipgate
