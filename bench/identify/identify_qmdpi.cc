// The DPI library alone on captures (one worker, every attribute registered), connection by
// connection: what it names before the service's rules decide what is programmed.
//   <tcp|udp> <client ip> <client port> <server ip> <server port> <application> <method>
// The client is the sender of the first packet; the application is the bundle's name of the
// last one the library's results named ("-" when none), the method its classification method.
//   identify_qmdpi FILE...
#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qmdpi/bundle_table.h"
#include "qmdpi/qmdpi.h"

namespace {

struct Conn {
  std::string text;
  uint32_t app = 0;
  std::string method = "-";
};

// The record as an Ethernet frame (the library reads Ethernet only), into `out`.
bool asEthernet(int linktype, const uint8_t* p, uint32_t len, std::vector<uint8_t>* out) {
  uint16_t type = 0;
  uint32_t off = 0;
  switch (linktype) {
    case DLT_EN10MB:
      out->assign(p, p + len);
      return true;
    case DLT_LINUX_SLL:
      if (len < 16) return false;
      type = static_cast<uint16_t>(p[14] << 8 | p[15]);
      off = 16;
      break;
    case DLT_LINUX_SLL2:
      if (len < 20) return false;
      type = static_cast<uint16_t>(p[0] << 8 | p[1]);
      off = 20;
      break;
    case DLT_RAW:
    case 228:
    case 229:
      if (len < 1) return false;
      type = (p[0] >> 4) == 6 ? 0x86DD : 0x0800;
      break;
    case DLT_NULL:
    case DLT_LOOP:
      if (len < 5) return false;
      off = 4;
      type = (p[4] >> 4) == 6 ? 0x86DD : 0x0800;
      break;
    default:
      return false;
  }
  out->assign(12, 0);
  out->push_back(static_cast<uint8_t>(type >> 8));
  out->push_back(static_cast<uint8_t>(type));
  out->insert(out->end(), p + off, p + len);
  return true;
}

// "proto client server" of an IPv4/IPv6 TCP/UDP frame, or "" for anything else.
std::string tupleText(const std::vector<uint8_t>& f) {
  size_t off = 14;
  if (f.size() < off) return "";
  uint16_t type = static_cast<uint16_t>(f[12] << 8 | f[13]);
  while ((type == 0x8100 || type == 0x88A8 || type == 0x9100) && f.size() >= off + 4) {
    type = static_cast<uint16_t>(f[off + 2] << 8 | f[off + 3]);
    off += 4;
  }
  const uint8_t* ip = f.data() + off;
  size_t n = f.size() - off;
  uint8_t proto;
  int family, alen;
  size_t l4;
  if (type == 0x0800 && n >= 20) {
    proto = ip[9];
    family = AF_INET;
    alen = 4;
    l4 = static_cast<size_t>(ip[0] & 15) * 4;
  } else if (type == 0x86DD && n >= 40) {
    proto = ip[6];
    family = AF_INET6;
    alen = 16;
    l4 = 40;
  } else {
    return "";
  }
  if ((proto != 6 && proto != 17) || n < l4 + 4) return "";
  char s[INET6_ADDRSTRLEN], d[INET6_ADDRSTRLEN];
  inet_ntop(family, ip + (alen == 4 ? 12 : 8), s, sizeof s);
  inet_ntop(family, ip + (alen == 4 ? 16 : 24), d, sizeof d);
  unsigned sp = ip[l4] << 8 | ip[l4 + 1], dp = ip[l4 + 2] << 8 | ip[l4 + 3];
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s %s %u %s %u", proto == 6 ? "tcp" : "udp", s, sp, d, dp);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  qmdpi_engine* engine = qmdpi_engine_create("nb_workers=1;nb_flows=15000;");
  qmdpi_bundle* bundle = qmdpi_bundle_create_from_file(engine, nullptr);
  qmdpi_bundle_signature_enable_all(bundle);
  qmdpi_bundle_activate(bundle);
  qmdpi_bundle_gen_attr_register(bundle, "classification_method");
  qmdpi_worker* worker = qmdpi_worker_create(engine);
  if (worker == nullptr) {
    std::fprintf(stderr, "identify_qmdpi: no worker\n");
    return 1;
  }
  uint64_t context = 0;
  for (int a = 1; a < argc; ++a) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* pc = pcap_open_offline(argv[a], err);
    if (pc == nullptr) {
      std::fprintf(stderr, "identify_qmdpi: %s\n", err);
      continue;
    }
    ++context;  // flows of one file never meet those of another
    const int linktype = pcap_datalink(pc);
    std::map<uint64_t, size_t> byFlow;
    std::vector<Conn> conns;
    std::vector<uint8_t> frame;
    pcap_pkthdr* hdr;
    const u_char* data;
    while (pcap_next_ex(pc, &hdr, &data) == 1) {
      if (!asEthernet(linktype, data, hdr->caplen, &frame)) continue;
      if (qmdpi_worker_pdu_set(worker, frame.data(), static_cast<int>(frame.size()), &hdr->ts,
                               QMDPI_LINK_ETHERNET, QMDPI_DIR_UNKNOWN, context) != 0) {
        continue;
      }
      int ret;
      do {
        qmdpi_result* r = nullptr;
        ret = qmdpi_worker_process(worker, nullptr, &r);
        if (ret < 0 || r == nullptr) continue;
        if (*qmdpi_result_flags_get(r) & QMDPI_RFLAG_EXPIRED) continue;
        uint64_t id = qmdpi_flow_id_get(qmdpi_result_flow_get(r));
        auto [it, fresh] = byFlow.try_emplace(id, conns.size());
        if (fresh) conns.push_back(Conn{tupleText(frame)});
        Conn& c = conns[it->second];
        const qmdpi_path* path = qmdpi_result_path_get(r);
        if (path->qp_len >= 4) c.app = path->qp_value[path->qp_len - 1];
        int proto, attr, len, flags;
        const char* value;
        while (qmdpi_result_attr_getnext(r, &proto, &attr, &value, &len, &flags) == 0) {
          if (proto == 1 && attr == 1) c.method.assign(value, static_cast<size_t>(len));
        }
      } while (ret == 1);
    }
    pcap_close(pc);
    for (const Conn& c : conns) {
      if (c.text.empty()) continue;
      const char* name = c.app != 0 ? qmdpi::protocolName(c.app) : nullptr;
      std::printf("%s %s %s\n", c.text.c_str(), name != nullptr ? name : "-", c.method.c_str());
    }
  }
  qmdpi_worker_destroy(worker);
  qmdpi_bundle_destroy(bundle);
  qmdpi_engine_destroy(engine);
  return 0;
}
