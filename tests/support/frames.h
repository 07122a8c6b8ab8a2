// Frames and capture files for the packet channel's tests.
#pragma once

#include <pcap/pcap.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace slipgate_test {

using Bytes = std::vector<uint8_t>;

struct Endpoint {
  uint32_t ip;  // host order
  uint16_t port;
};

inline void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

inline void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<uint16_t>(v));
}

// Ethernet + IPv4 + TCP (protocol 6) or UDP (17), payload bytes counting up from `seed`.
inline Bytes ipv4Frame(uint8_t protocol, Endpoint src, Endpoint dst, uint8_t tcpFlags,
                       size_t payload, uint8_t seed = 0) {
  size_t transport = protocol == 6 ? 20 : 8;
  Bytes b(14 + 20 + transport + payload, 0);
  for (int i = 0; i < 6; ++i) {
    b[i] = static_cast<uint8_t>(0x02 + i);
    b[6 + i] = static_cast<uint8_t>(0x12 + i);
  }
  put16(b, 12, 0x0800);
  b[14] = 0x45;
  put16(b, 16, static_cast<uint16_t>(std::min<size_t>(20 + transport + payload, 0xFFFF)));
  b[22] = 64;
  b[23] = protocol;
  put32(b, 26, src.ip);
  put32(b, 30, dst.ip);
  put16(b, 34, src.port);
  put16(b, 36, dst.port);
  if (protocol == 6) {
    b[46] = 0x50;
    b[47] = tcpFlags;
  } else {
    put16(b, 38, static_cast<uint16_t>(8 + payload));
  }
  for (size_t i = 0; i < payload; ++i) b[14 + 20 + transport + i] = static_cast<uint8_t>(seed + i);
  return b;
}

inline Bytes tcpFrame(Endpoint src, Endpoint dst, uint8_t flags, size_t payload = 0,
                      uint8_t seed = 0) {
  return ipv4Frame(6, src, dst, flags, payload, seed);
}

inline Bytes udpFrame(Endpoint src, Endpoint dst, size_t payload = 0, uint8_t seed = 0) {
  return ipv4Frame(17, src, dst, 0, payload, seed);
}

inline void writeCapture(const std::string& path, const std::vector<Bytes>& frames,
                         int linkType = DLT_EN10MB) {
  pcap_t* dead = pcap_open_dead(linkType, 262144);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  for (size_t i = 0; i < frames.size(); ++i) {
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(1700000000 + i / 1000);
    header.ts.tv_usec = static_cast<suseconds_t>((i % 1000) * 1000);
    header.caplen = static_cast<uint32_t>(frames[i].size());
    header.len = header.caplen;
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frames[i].data());
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
}

inline std::vector<Bytes> readCapture(const std::string& path, int* linkType = nullptr) {
  char error[PCAP_ERRBUF_SIZE];
  std::vector<Bytes> frames;
  pcap_t* p = pcap_open_offline(path.c_str(), error);
  if (!p) return frames;
  if (linkType) *linkType = pcap_datalink(p);
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  while (pcap_next_ex(p, &header, &data) == 1) frames.emplace_back(data, data + header->caplen);
  pcap_close(p);
  return frames;
}

}  // namespace slipgate_test
