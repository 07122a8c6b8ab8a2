// nDPI alone on captures, connection by connection, as the pipeline benchmark's peer inspects:
// a flow goes to nDPI from its first packet until nDPI names it and has nothing more to dissect,
// or for at most 32 packets; a flow still unnamed then gets nDPI's give-up answer without
// guessing. One line per connection (both directions one connection, in order of first packet):
//   <tcp|udp> <client ip> <client port> <server ip> <server port> <master> <app>
// where client is the sender of the first packet and master/app are nDPI's names ("Unknown").
//   identify_ndpi FILE...
#include <arpa/inet.h>
#include <ndpi/ndpi_api.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kPacketBudget = 32;

struct Key {
  uint8_t proto;
  std::string a, b;  // address bytes + port, lower endpoint first
  bool operator<(const Key& o) const {
    if (proto != o.proto) return proto < o.proto;
    if (a != o.a) return a < o.a;
    return b < o.b;
  }
};

struct Flow {
  ndpi_flow_struct* ndpi = nullptr;
  std::string client, server;  // text "ip port"
  uint32_t packets = 0;
  bool done = false;
  ndpi_protocol result{};
  size_t order = 0;
};

std::string endpointText(const uint8_t* addr, int len, uint16_t port) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(len == 4 ? AF_INET : AF_INET6, addr, buf, sizeof buf);
  return std::string(buf) + " " + std::to_string(port);
}

// Offset of the IP header in a record of `linktype`, or -1.
int ipOffset(int linktype, const uint8_t* p, uint32_t len) {
  size_t off;
  uint16_t type;
  switch (linktype) {
    case DLT_EN10MB:
      if (len < 14) return -1;
      off = 14;
      type = static_cast<uint16_t>(p[12] << 8 | p[13]);
      while ((type == 0x8100 || type == 0x88A8 || type == 0x9100) && len >= off + 4) {
        type = static_cast<uint16_t>(p[off + 2] << 8 | p[off + 3]);
        off += 4;
      }
      return (type == 0x0800 || type == 0x86DD) ? static_cast<int>(off) : -1;
    case DLT_LINUX_SLL:
      if (len < 16) return -1;
      type = static_cast<uint16_t>(p[14] << 8 | p[15]);
      return (type == 0x0800 || type == 0x86DD) ? 16 : -1;
    case DLT_LINUX_SLL2:
      if (len < 20) return -1;
      type = static_cast<uint16_t>(p[0] << 8 | p[1]);
      return (type == 0x0800 || type == 0x86DD) ? 20 : -1;
    case DLT_RAW:
    case 228:  // LINKTYPE_IPV4
    case 229:  // LINKTYPE_IPV6
      return 0;
    case DLT_NULL:
    case DLT_LOOP:
      return len >= 4 ? 4 : -1;
    default:
      return -1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ndpi_detection_module_struct* ndpi = ndpi_init_detection_module(ndpi_no_prefs);
  NDPI_PROTOCOL_BITMASK all;
  NDPI_BITMASK_SET_ALL(all);
  ndpi_set_protocol_detection_bitmask2(ndpi, &all);
  ndpi_finalize_initialization(ndpi);
  for (int a = 1; a < argc; ++a) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* pc = pcap_open_offline(argv[a], err);
    if (pc == nullptr) {
      std::fprintf(stderr, "identify_ndpi: %s\n", err);
      continue;
    }
    const int linktype = pcap_datalink(pc);
    std::map<Key, Flow> flows;
    pcap_pkthdr* hdr;
    const u_char* data;
    while (pcap_next_ex(pc, &hdr, &data) == 1) {
      int off = ipOffset(linktype, data, hdr->caplen);
      if (off < 0) continue;
      const uint8_t* ip = data + off;
      uint32_t iplen = hdr->caplen - static_cast<uint32_t>(off);
      if (iplen < 20) continue;
      uint8_t proto;
      const uint8_t *src, *dst;
      int alen;
      uint32_t l4off;
      if ((ip[0] >> 4) == 4) {
        if ((ip[6] & 0x1F) != 0 || ip[7] != 0) continue;  // later fragments
        proto = ip[9];
        src = ip + 12;
        dst = ip + 16;
        alen = 4;
        l4off = (ip[0] & 15) * 4u;
      } else if ((ip[0] >> 4) == 6 && iplen >= 40) {
        proto = ip[6];
        src = ip + 8;
        dst = ip + 24;
        alen = 16;
        l4off = 40;
      } else {
        continue;
      }
      if ((proto != 6 && proto != 17) || iplen < l4off + 4) continue;
      const uint8_t* l4 = ip + l4off;
      uint16_t sp = static_cast<uint16_t>(l4[0] << 8 | l4[1]);
      uint16_t dp = static_cast<uint16_t>(l4[2] << 8 | l4[3]);
      std::string s(reinterpret_cast<const char*>(src), alen),
          d(reinterpret_cast<const char*>(dst), alen);
      s.push_back(static_cast<char>(sp >> 8));
      s.push_back(static_cast<char>(sp));
      d.push_back(static_cast<char>(dp >> 8));
      d.push_back(static_cast<char>(dp));
      Key k{proto, s < d ? s : d, s < d ? d : s};
      auto [it, fresh] = flows.try_emplace(k);
      Flow& f = it->second;
      if (fresh) {
        f.ndpi = static_cast<ndpi_flow_struct*>(ndpi_flow_malloc(SIZEOF_FLOW_STRUCT));
        std::memset(f.ndpi, 0, SIZEOF_FLOW_STRUCT);
        f.client = endpointText(src, alen, sp);
        f.server = endpointText(dst, alen, dp);
        f.order = flows.size();
      }
      if (f.done) continue;
      uint64_t ms = static_cast<uint64_t>(hdr->ts.tv_sec) * 1000 + hdr->ts.tv_usec / 1000;
      ndpi_protocol p = ndpi_detection_process_packet(
          ndpi, f.ndpi, ip, static_cast<unsigned short>(iplen > 65535 ? 65535 : iplen), ms);
      bool named =
          p.app_protocol != NDPI_PROTOCOL_UNKNOWN || p.master_protocol != NDPI_PROTOCOL_UNKNOWN;
      if (named) f.result = p;
      if ((named && !ndpi_extra_dissection_possible(ndpi, f.ndpi)) ||
          ++f.packets >= kPacketBudget) {
        f.done = true;
      }
    }
    pcap_close(pc);
    std::vector<std::pair<const Key*, Flow*>> ordered(flows.size());
    for (auto& [k, f] : flows) {
      bool named = f.result.app_protocol != NDPI_PROTOCOL_UNKNOWN ||
                   f.result.master_protocol != NDPI_PROTOCOL_UNKNOWN;
      if (!named) {
        uint8_t guessed = 0;
        f.result = ndpi_detection_giveup(ndpi, f.ndpi, 0, &guessed);
      }
      ordered[f.order - 1] = {&k, &f};
    }
    for (auto& [k, f] : ordered) {
      std::printf("%s %s %s %s %s\n", k->proto == 6 ? "tcp" : "udp", f->client.c_str(),
                  f->server.c_str(), ndpi_get_proto_name(ndpi, f->result.master_protocol),
                  ndpi_get_proto_name(ndpi, f->result.app_protocol));
    }
    for (auto& [k, f] : flows) ndpi_flow_free(f.ndpi);
  }
  ndpi_exit_detection_module(ndpi);
  return 0;
}
