// Builds a benchmark capture of many concurrent connections from the recorded captures: every
// flow is a copy of a recorded connection (or a made-up one with random payload) moved to its
// own client address and port, with fresh TCP sequence numbers and DNS ids and correct
// checksums. The same seed gives the same file.
//
// Flows are tagged by their server address: 198.18.<class>.x, class as in kClasses, so that
// the pipeline benchmark can count identification per protocol without a side file.
#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/wire.h"

namespace {

// Turns the recorded captures into one larger capture in three passes. Construction splits each
// class's captures into per-connection frame lists, which stay unchanged as templates. Writing
// then builds the flows one by one, each a copied template or made-up frames with addresses,
// client port, sequence numbers and checksums rewritten, and gives each frame a time. Last, the
// frames of all flows are sorted by time and dumped, so the whole corpus sits in memory until that
// pass. One random generator feeds the choices, so the order of draws decides the output.
struct Frame {
  std::vector<uint8_t> bytes;
  bool fromClient = true;
};

using FlowTemplate = std::vector<Frame>;

struct ProtocolClass {
  const char* name;
  int weight;  // share of the flows, per thousand
  // A file listed twice has its connections loaded twice, which doubles their chance of being
  // picked within the class.
  std::vector<std::string> captures;
  // Also the filter for reading the captures: connections of the other transport in the same file
  // are skipped.
  uint8_t transport;  // IPPROTO_TCP or IPPROTO_UDP; 0: made up
};

// Proportions of a typical enterprise edge: name lookups and TLS dominate, then plain HTTP.
const ProtocolClass kClasses[] = {
    {"dns", 300, {"dns_udp_tcp.pcap"}, IPPROTO_UDP},
    {"tls", 350, {"tls12_nginx.pcap", "tls13_nginx.pcap", "tls13_nginx.pcap"}, IPPROTO_TCP},
    {"http", 150, {"http_nginx.pcap"}, IPPROTO_TCP},
    {"ssh", 20, {"ssh_openssh.pcap"}, IPPROTO_TCP},
    {"snmp", 10, {"snmp_v1_v2c_v3.pcap"}, IPPROTO_UDP},
    {"unknown_tcp", 100, {}, 0},
    {"unknown_udp", 70, {}, 0},
};
constexpr int kClassCount = sizeof(kClasses) / sizeof(kClasses[0]);
// These are positions in kClasses and must move with the table. makeFlow also relies on dns being
// entry 0.
constexpr int kUnknownTcp = 5;
constexpr int kUnknownUdp = 6;
constexpr size_t kEthLen = 14;

void wr16(uint8_t* p, uint16_t v) { p[0] = v >> 8, p[1] = uint8_t(v); }
void wr32(uint8_t* p, uint32_t v) {
  p[0] = v >> 24, p[1] = v >> 16, p[2] = v >> 8, p[3] = uint8_t(v);
}

// Adds big-endian 16-bit words to a running sum without folding, so that partial sums can be
// chained. An odd last byte counts as the high half of a word padded with zero.
uint32_t sumWords(const uint8_t* p, size_t n, uint32_t sum) {
  for (; n > 1; p += 2, n -= 2) sum += base::be16(p);
  if (n) sum += uint32_t(p[0]) << 8;
  return sum;
}

// Adds the carries back until 16 bits remain, then complements: 0x2FFFE becomes 0x10000, then 1,
// and the result is 0xFFFE. One pass would not be enough here.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

// Recomputes the IPv4 header and TCP/UDP checksums of an Ethernet frame.
void fixChecksums(std::vector<uint8_t>& f) {
  uint8_t* ip = f.data() + kEthLen;
  size_t ihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
  size_t ipLen = base::be16(ip + 2);
  // The checksum field lies inside the summed range, so it must be zero while the sum is taken.
  wr16(ip + 10, 0);
  wr16(ip + 10, fold(sumWords(ip, ihl, 0)));
  uint8_t* l4 = ip + ihl;
  // Taken from the IP total length, not the frame size, so Ethernet padding after a short packet
  // stays out of the checksum.
  size_t l4Len = ipLen - ihl;
  // The pseudo header: both addresses, the protocol and the segment length. Addresses must
  // therefore be final before this function runs.
  uint32_t pseudo = sumWords(ip + 12, 8, 0) + ip[9] + uint32_t(l4Len);
  size_t sumAt = ip[9] == IPPROTO_TCP ? 16 : 6;
  wr16(l4 + sumAt, 0);
  uint16_t sum = fold(sumWords(l4, l4Len, pseudo));
  // In UDP over IPv4 a zero checksum means that none was computed, so a computed zero is sent as
  // its equivalent 0xFFFF.
  if (ip[9] == IPPROTO_UDP && sum == 0) sum = 0xFFFF;
  wr16(l4 + sumAt, sum);
}

// IPv4 TCP and UDP connections of a capture, in the order they start.
std::vector<FlowTemplate> readTemplates(const std::string& path, uint8_t transport) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (!p) {
    std::fprintf(stderr, "corpus: cannot open %s: %s\n", path.c_str(), err);
    std::exit(1);
  }
  std::map<std::tuple<uint32_t, uint32_t, uint16_t, uint16_t>, size_t> index;
  std::vector<FlowTemplate> flows;
  pcap_pkthdr* h;
  const u_char* data;
  while (pcap_next_ex(p, &h, &data) == 1) {
    // Keeps only whole IPv4 frames with room for Ethernet, a 20-byte IP header and 8 bytes of
    // transport header. The length test comes first because the type field is read from the data.
    if (h->caplen != h->len || h->caplen < kEthLen + 28 || base::be16(data + 12) != 0x0800)
      continue;
    const uint8_t* ip = data + kEthLen;
    // The mask covers the more-fragments bit and the offset, so fragments are dropped while a
    // packet with only don't-fragment set (0x4000) passes.
    if (ip[9] != transport || (base::be16(ip + 6) & 0x3FFF) != 0) continue;
    const uint8_t* l4 = ip + static_cast<size_t>(ip[0] & 0x0F) * 4;
    uint32_t a = base::be32(ip + 12), b = base::be32(ip + 16);
    uint16_t pa = base::be16(l4), pb = base::be16(l4 + 2);
    auto key = a < b || (a == b && pa < pb) ? std::make_tuple(a, b, pa, pb)
                                            : std::make_tuple(b, a, pb, pa);
    auto [it, fresh] = index.emplace(key, flows.size());
    if (fresh) flows.emplace_back();
    FlowTemplate& flow = flows[it->second];
    Frame frame{std::vector<uint8_t>(data, data + h->caplen), true};
    // Whoever sent the first captured frame counts as the client; later frames are matched by
    // source address.
    frame.fromClient = flow.empty() || base::be32(flow[0].bytes.data() + kEthLen + 12) == a;
    flow.push_back(std::move(frame));
  }
  pcap_close(p);
  return flows;
}

class CorpusGenerator {
 public:
  CorpusGenerator(const std::string& captureDir, uint64_t seed) : rng_(seed) {
    for (int c = 0; c < kClassCount; ++c) {
      for (const std::string& file : kClasses[c].captures) {
        for (FlowTemplate& t : readTemplates(captureDir + "/" + file, kClasses[c].transport)) {
          templates_[c].push_back(std::move(t));
        }
      }
      // makeFlow draws a template index modulo the list size, so an empty list for a recorded
      // class has to stop the run here.
      if (kClasses[c].transport && templates_[c].empty()) {
        std::fprintf(stderr, "corpus: no %s connection in the captures\n", kClasses[c].name);
        std::exit(1);
      }
    }
  }

  int write(const std::string& out, uint32_t flowCount, double window) {
    std::vector<int> cumulative;
    int total = 0;
    for (const ProtocolClass& c : kClasses) cumulative.push_back(total += c.weight);

    struct Event {
      double time;
      uint32_t flow;
      uint32_t frame;
    };
    std::vector<Event> events;
    flows_.resize(flowCount);
    for (uint32_t i = 0; i < flowCount; ++i) {
      int pick = int(rng_() % uint64_t(total));
      // Finds the first running total above the pick: with totals 300, 650, 800 and so on, 299
      // gives class 0 and 300 gives class 1.
      int c =
          int(std::upper_bound(cumulative.begin(), cumulative.end(), pick) - cumulative.begin());
      flows_[i] = makeFlow(c, i);
      // Every flow starts in the first quarter and ends after it, so all are open at once.
      double start = uniform(0, window / 4);
      // With a window of 4 s, a start in 0 to 1 s plus a span of 1.5 to 3 s ends between 1.5 and 4
      // s.
      double span = uniform(0.5, 1.0) * window * 0.75;
      size_t n = flows_[i].size();
      for (size_t k = 0; k < n; ++k) {
        // Frames are spread evenly from start to start + span: five frames over 2 s are 0.5 s
        // apart. A lone frame goes at the start, which avoids dividing by zero.
        events.push_back({start + (n > 1 ? span * double(k) / double(n - 1) : 0), i, uint32_t(k)});
      }
      counts_[c]++;
    }
    // Stable, so frames of one flow that share a time keep their order.
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.time < b.time; });

    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 262144);
    pcap_dumper_t* dumper = pcap_dump_open(dead, out.c_str());
    if (!dumper) {
      std::fprintf(stderr, "corpus: cannot write %s: %s\n", out.c_str(), pcap_geterr(dead));
      return 1;
    }
    // A fixed base instead of the current time, so that timestamps repeat from run to run.
    const double base = 1767225600.0;
    uint64_t bytes = 0;
    for (const Event& e : events) {
      std::vector<uint8_t>& f = flows_[e.flow][e.frame].bytes;
      double t = base + e.time;
      pcap_pkthdr h{};
      h.ts.tv_sec = long(t);
      h.ts.tv_usec = long((t - double(long(t))) * 1e6);
      h.caplen = h.len = uint32_t(f.size());
      pcap_dump(reinterpret_cast<u_char*>(dumper), &h, f.data());
      bytes += f.size();
      // Each frame belongs to exactly one event, so its memory can go once dumped. Swapping with
      // an empty vector gives up the capacity, which clear() would keep.
      std::vector<uint8_t>().swap(f);
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
    std::printf("corpus: %s: %u flows, %zu packets, %llu bytes, all open at %.3f s\n", out.c_str(),
                flowCount, events.size(), static_cast<unsigned long long>(bytes), window / 4);
    for (int c = 0; c < kClassCount; ++c) {
      std::printf("  %-12s 198.18.%d.0/24 %u flows\n", kClasses[c].name, c + 1, counts_[c]);
    }
    return 0;
  }

 private:
  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng_);
  }
  uint32_t below(uint32_t n) { return uint32_t(rng_() % n); }

  // Distinct client per flow (10.0.0.0/8 by index); servers shared by class.
  std::vector<Frame> makeFlow(int c, uint32_t index) {
    uint32_t client = 0x0A000001u + index;
    uint32_t server = 0xC6120000u | uint32_t(c + 1) << 8 | (1 + below(250));
    uint16_t clientPort = uint16_t(1024 + below(64000));
    std::vector<Frame> frames;
    if (c == kUnknownTcp) {
      frames = madeUpTcp(uint16_t(10000 + below(50000)));
    } else if (c == kUnknownUdp) {
      frames = madeUpUdp(uint16_t(10000 + below(50000)));
    } else {
      // A copy, since the rewriting below must leave the template intact for later flows.
      frames = templates_[c][below(uint32_t(templates_[c].size()))];
    }
    uint32_t clientSeq = uint32_t(rng_()), serverSeq = uint32_t(rng_());
    uint16_t dnsId = uint16_t(rng_());
    uint32_t origClientSeq = 0, origServerSeq = 0;
    bool haveClientSeq = false, haveServerSeq = false;
    for (Frame& fr : frames) {
      uint8_t* ip = fr.bytes.data() + kEthLen;
      uint8_t* l4 = ip + static_cast<size_t>(ip[0] & 0x0F) * 4;
      wr32(ip + (fr.fromClient ? 12 : 16), client);
      wr32(ip + (fr.fromClient ? 16 : 12), server);
      wr16(l4 + (fr.fromClient ? 0 : 2), clientPort);
      if (ip[9] == IPPROTO_TCP) {
        // Shift both sequence spaces so that no two flows share numbers.
        uint32_t seq = base::be32(l4 + 4), ack = base::be32(l4 + 8);
        bool& haveOwn = fr.fromClient ? haveClientSeq : haveServerSeq;
        uint32_t& origOwn = fr.fromClient ? origClientSeq : origServerSeq;
        // The first sequence number seen in each direction becomes that side's origin.
        if (!haveOwn) haveOwn = true, origOwn = seq;
        uint32_t own = fr.fromClient ? clientSeq : serverSeq;
        // Keeps the distance from the origin: origin 1000, segment 1065 and new start 70 give 135.
        // Unsigned arithmetic keeps this right across a wrap.
        wr32(l4 + 4, seq - origOwn + own);
        bool havePeer = fr.fromClient ? haveServerSeq : haveClientSeq;
        uint32_t origPeer = fr.fromClient ? origServerSeq : origClientSeq;
        uint32_t peer = fr.fromClient ? serverSeq : clientSeq;
        // An acknowledgement counts in the peer's sequence space, so it shifts by the peer's
        // offset, once that origin is known. The opening SYN carries no ACK flag and is left
        // alone.
        if ((l4[13] & 0x10) && havePeer) wr32(l4 + 8, ack - origPeer + peer);
      } else if (c == 0 && fr.bytes.size() >= kEthLen + 20 + 8 + 12) {
        // One id for the whole flow, so responses still match their queries.
        wr16(l4 + 8, dnsId);
      }
      // Must come last, as the checksums cover everything rewritten above.
      fixChecksums(fr.bytes);
    }
    return frames;
  }

  // Builds the Ethernet and IPv4 headers around a zeroed transport part. IP addresses and
  // checksums stay zero until makeFlow fills them in.
  Frame ipFrame(bool fromClient, uint8_t proto, size_t l4Len) {
    Frame f;
    f.fromClient = fromClient;
    f.bytes.assign(kEthLen + 20 + l4Len, 0);
    uint8_t* e = f.bytes.data();
    const uint8_t cli[6] = {2, 0, 0x0a, 0x63, 0, 1}, srv[6] = {2, 0, 0x0a, 0x63, 0, 2};
    std::memcpy(e, fromClient ? srv : cli, 6);
    std::memcpy(e + 6, fromClient ? cli : srv, 6);
    wr16(e + 12, 0x0800);
    uint8_t* ip = e + kEthLen;
    ip[0] = 0x45;
    wr16(ip + 2, uint16_t(20 + l4Len));
    wr16(ip + 6, 0x4000);
    ip[8] = 64;
    ip[9] = proto;
    return f;
  }

  void randomFill(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(rng_());
  }

  // Ports are placeholders here: makeFlow writes the client's; the server's is kept.
  Frame tcpSegment(bool fromClient, uint16_t serverPort, uint8_t flags, uint32_t& seq, uint32_t ack,
                   size_t payload) {
    Frame f = ipFrame(fromClient, IPPROTO_TCP, 20 + payload);
    uint8_t* tcp = f.bytes.data() + kEthLen + 20;
    wr16(tcp + (fromClient ? 2 : 0), serverPort);
    wr32(tcp + 4, seq);
    wr32(tcp + 8, ack);
    tcp[12] = 5 << 4;
    tcp[13] = flags;
    wr16(tcp + 14, 64240);
    randomFill(tcp + 20, payload);
    // Advances the caller's counter past this segment; SYN and FIN each take one number. A SYN at
    // 1000 leaves 1001, and 64 bytes of payload then leave 1065.
    seq += uint32_t(payload) + ((flags & 0x03) ? 1 : 0);
    return f;
  }

  std::vector<Frame> madeUpTcp(uint16_t port) {
    enum : uint8_t { kFin = 1, kSyn = 2, kPsh = 8, kAck = 16 };
    // Any starting values would do, because makeFlow shifts both sides to random ones.
    uint32_t c = 1000, s = 5000;
    std::vector<Frame> out;
    out.push_back(tcpSegment(true, port, kSyn, c, 0, 0));
    // Acknowledges c as already advanced by the SYN, so the calls must stay in sending order.
    out.push_back(tcpSegment(false, port, kSyn | kAck, s, c, 0));
    out.push_back(tcpSegment(true, port, kAck, c, s, 0));
    // Gives 2 to 8 data segments of 64 to 1400 bytes, alternating from the client, so both sides
    // send at least one.
    uint32_t segments = 2 + below(7);
    for (uint32_t k = 0; k < segments; ++k) {
      bool fromClient = k % 2 == 0;
      size_t len = 64 + below(1337);
      if (fromClient) {
        out.push_back(tcpSegment(true, port, kPsh | kAck, c, s, len));
      } else {
        out.push_back(tcpSegment(false, port, kPsh | kAck, s, c, len));
      }
    }
    out.push_back(tcpSegment(true, port, kFin | kAck, c, s, 0));
    out.push_back(tcpSegment(false, port, kFin | kAck, s, c, 0));
    out.push_back(tcpSegment(true, port, kAck, c, s, 0));
    return out;
  }

  std::vector<Frame> madeUpUdp(uint16_t port) {
    std::vector<Frame> out;
    // Gives 2 to 10 datagrams of 32 to 1200 bytes, so the server replies at least once.
    uint32_t datagrams = 2 + below(9);
    for (uint32_t k = 0; k < datagrams; ++k) {
      bool fromClient = k % 2 == 0;
      size_t len = 32 + below(1169);
      Frame f = ipFrame(fromClient, IPPROTO_UDP, 8 + len);
      uint8_t* udp = f.bytes.data() + kEthLen + 20;
      wr16(udp + (fromClient ? 2 : 0), port);
      wr16(udp + 4, uint16_t(8 + len));
      randomFill(udp + 8, len);
      out.push_back(std::move(f));
    }
    return out;
  }

  // Adding, removing or reordering a draw changes the flows that follow it for a given seed.
  std::mt19937_64 rng_;
  std::vector<FlowTemplate> templates_[kClassCount];
  std::vector<std::vector<Frame>> flows_;
  uint32_t counts_[kClassCount] = {};
};

void usage() {
  std::fprintf(stderr,
               "usage: corpus_generator --out FILE [--flows N] [--seed S] [--window SECONDS]\n"
               "                        [--captures DIR]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, captures = DUDI_CAPTURE_DIR;
  uint32_t flows = 10000;
  uint64_t seed = 1;
  double window = 4.0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Every option takes a value, so a trailing name without one is an error.
    if (i + 1 >= argc) return usage(), 2;
    const char* v = argv[++i];
    if (a == "--out") {
      out = v;
    } else if (a == "--flows") {
      flows = uint32_t(std::strtoul(v, nullptr, 10));
    } else if (a == "--seed") {
      seed = std::strtoull(v, nullptr, 10);
    } else if (a == "--window") {
      window = std::strtod(v, nullptr);
    } else if (a == "--captures") {
      captures = v;
    } else {
      return usage(), 2;
    }
  }
  if (out.empty() || flows == 0 || flows > (1u << 24) - 2 || !(window > 0)) return usage(), 2;
  return CorpusGenerator(captures, seed).write(out, flows, window);
}
