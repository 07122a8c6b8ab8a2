/*
 * Builds test packets as byte vectors and moves them to and from capture files through libpcap. A
 * frame is assembled from the inside out: the transport header is joined to its payload, then
 * wrapped in IPv4 and Ethernet, so that length fields come from finished inner bytes. The Endpoint
 * overloads generate a payload and pass it to the Endpoints ones. Reading goes through
 * readRecords, from which readCapture keeps only the bytes.
 */
#include "support/frames.h"

#include <algorithm>

namespace dudi_test {

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes counting(size_t length, uint8_t seed) {
  Bytes b(length);
  // The value wraps at 256: seed 250 and length 8 give 250 to 255, then 0 and 1.
  for (size_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(seed + i);
  return b;
}

Bytes ethernet(uint16_t etherType, const std::vector<uint16_t>& vlanTpids) {
  Bytes e = {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1};
  for (uint16_t tpid : vlanTpids) {
    put16(e, tpid);
    put16(e, 100);
  }
  put16(e, etherType);
  return e;
}

Bytes ipv4(const Endpoints& ep, uint8_t proto, const Bytes& l4, const Bytes& options,
           uint16_t fragField) {
  Bytes ip;
  // The header length is in 32-bit words, so 8 bytes of options give 0x47; a remainder below 4
  // bytes would not be counted.
  ip.push_back(static_cast<uint8_t>(0x40 | (5 + options.size() / 4)));
  ip.push_back(0);
  // Capped rather than wrapped: 20 + 65530 bytes would otherwise be announced as 14. The packet
  // itself keeps all its bytes, so it is then longer than this field says.
  put16(ip, static_cast<uint16_t>(std::min<size_t>(20 + options.size() + l4.size(), 0xFFFF)));
  put16(ip, 1);
  put16(ip, fragField);
  ip.push_back(64);
  ip.push_back(proto);
  put16(ip, 0);
  put32(ip, ep.src4);
  put32(ip, ep.dst4);
  ip.insert(ip.end(), options.begin(), options.end());
  ip.insert(ip.end(), l4.begin(), l4.end());
  return ip;
}

Bytes ipv6(uint8_t firstNext, const Bytes& ext, const Bytes& l4, uint8_t srcLast, uint8_t dstLast) {
  Bytes ip = {0x60, 0, 0, 0};
  // Extension headers count as payload here; the fixed 40-byte header does not.
  put16(ip, static_cast<uint16_t>(ext.size() + l4.size()));
  ip.push_back(firstNext);
  ip.push_back(64);
  for (int side = 0; side < 2; ++side) {
    ip.push_back(0xfd);
    ip.push_back(0x99);
    for (int i = 0; i < 13; ++i) ip.push_back(0);
    ip.push_back(side == 0 ? srcLast : dstLast);
  }
  ip.insert(ip.end(), ext.begin(), ext.end());
  ip.insert(ip.end(), l4.begin(), l4.end());
  return ip;
}

Bytes tcpHeader(const Endpoints& ep, uint32_t seq, uint8_t flags) {
  Bytes t;
  put16(t, ep.sport);
  put16(t, ep.dport);
  put32(t, seq);
  put32(t, 0);
  t.push_back(0x50);
  t.push_back(flags);
  put16(t, 65535);
  put32(t, 0);
  return t;
}

Bytes udpHeader(const Endpoints& ep, size_t payloadLen) {
  Bytes u;
  put16(u, ep.sport);
  put16(u, ep.dport);
  put16(u, static_cast<uint16_t>(8 + payloadLen));
  put16(u, 0);
  return u;
}

Bytes tcpFrame(const Endpoints& ep, uint32_t seq, uint8_t flags, const Bytes& payload,
               const std::vector<uint16_t>& vlans) {
  return cat(ethernet(0x0800, vlans), ipv4(ep, 6, cat(tcpHeader(ep, seq, flags), payload)));
}

Bytes udpFrame(const Endpoints& ep, const Bytes& payload) {
  return cat(ethernet(0x0800), ipv4(ep, 17, cat(udpHeader(ep, payload.size()), payload)));
}

Bytes tcpFrame(Endpoint src, Endpoint dst, uint8_t flags, size_t payload, uint8_t seed) {
  // The sequence number is 0 in each frame built this way; use the other overload where it
  // matters.
  return tcpFrame(Endpoints{src.ip, dst.ip, src.port, dst.port}, 0, flags, counting(payload, seed));
}

Bytes udpFrame(Endpoint src, Endpoint dst, size_t payload, uint8_t seed) {
  return udpFrame(Endpoints{src.ip, dst.ip, src.port, dst.port}, counting(payload, seed));
}

Bytes dnsQuery(const std::string& name, uint16_t id) {
  Bytes m;
  put16(m, id);
  put16(m, 0x0100);
  put16(m, 1);
  put16(m, 0);
  put16(m, 0);
  put16(m, 0);
  size_t start = 0;
  // `<=` lets the last label through: for "a.bc" the second pass finds no dot, takes size 4 as the
  // end, writes 2 'b' 'c' and sets start to 5, which ends the loop.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(static_cast<uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start),
             name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  m.push_back(0);
  put16(m, 1);
  put16(m, 1);
  return m;
}

void writeCapture(const std::string& path, const std::vector<Bytes>& frames, int linkType,
                  const std::vector<int64_t>& microseconds) {
  // No device is opened; this handle only supplies the link type and snapshot length for the file
  // header.
  pcap_t* dead = pcap_open_dead(linkType, 262144);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  for (size_t i = 0; i < frames.size(); ++i) {
    // A short `microseconds` covers just the first frames. The others are placed by their own
    // index: frame 1500 gets 1700000001 s and 500000 us.
    const int64_t us = i < microseconds.size()
                           ? microseconds[i]
                           : 1700000000ll * 1000000 + static_cast<int64_t>(i) * 1000;
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(us / 1000000);
    header.ts.tv_usec = static_cast<suseconds_t>(us % 1000000);
    header.caplen = static_cast<uint32_t>(frames[i].size());
    // Equal lengths mark the frame as captured whole.
    header.len = header.caplen;
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frames[i].data());
  }
  // Closing the dumper writes out what is still buffered, so the file is complete before a test
  // reads it.
  pcap_dump_close(dumper);
  pcap_close(dead);
}

std::vector<Record> readRecords(const std::string& path, int* linkType) {
  char error[PCAP_ERRBUF_SIZE];
  std::vector<Record> records;
  pcap_t* p = pcap_open_offline(path.c_str(), error);
  // `linkType` is left untouched when the file cannot be opened.
  if (!p) return records;
  if (linkType) *linkType = pcap_datalink(p);
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  // Both the end of the file and a read error end the loop; records read before an error are kept.
  while (pcap_next_ex(p, &header, &data) == 1) {
    // The bytes are copied because libpcap may reuse its buffer on the next call. caplen, not len,
    // bounds the copy: a record cut short on capture holds fewer bytes than were on the wire.
    records.push_back(Record{Bytes(data, data + header->caplen),
                             int64_t{header->ts.tv_sec} * 1000000 + header->ts.tv_usec,
                             header->len});
  }
  pcap_close(p);
  return records;
}

std::vector<Bytes> readCapture(const std::string& path, int* linkType) {
  std::vector<Bytes> frames;
  for (Record& r : readRecords(path, linkType)) frames.push_back(std::move(r.frame));
  return frames;
}

std::string fixtureCapture(const std::string& name) {
  return std::string(DUDI_FIXTURES) + "/captures/" + name;
}

}  // namespace dudi_test
