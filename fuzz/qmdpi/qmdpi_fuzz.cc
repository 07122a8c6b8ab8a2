// Arbitrary frames through one worker: qmdpi_worker_pdu_set, qmdpi_worker_process with every
// result and attribute read, and flow expiry. The engine is small so that flows are evicted.
//
// Input: a mode byte, then records of a 2-byte little-endian length and that many bytes.
// Mode 0: each record is a whole Ethernet frame. Modes 1 (TCP) and 2 (UDP): each record is a
// direction byte (bit 0: server to client), the server port (2 bytes) and a payload between two
// fixed hosts, so that mutations reach the application parsers. Mode 3: as 1, with a signed
// 2-byte sequence offset after the port, so that segments come out of order, overlap and leave
// holes (the reassembly's hold, drain and gap paths). Mode 4: each record is a link-type byte
// (0 Ethernet, 1 Linux cooked, 2 Linux cooked v2, 3 raw IP) and a frame of that type.
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qmdpi/qmdpi.h"

namespace {

struct Library {
  qmdpi_engine* engine;
  qmdpi_bundle* bundle;
  qmdpi_worker* worker;
  Library() {
    engine = qmdpi_engine_create("nb_workers=1;nb_flows=16;flow_idle_timeout=5;");
    bundle = qmdpi_bundle_create_from_file(engine, nullptr);
    qmdpi_bundle_signature_enable_all(bundle);
    qmdpi_bundle_activate(bundle);
    qmdpi_bundle_gen_attr_register(bundle, "classification_method");
    const char* const attrs[][2] = {{"dns", "query"},
                                    {"dns", "dns_query"},
                                    {"dns", "header_raw"},
                                    {"dns", "section_answer_raw"},
                                    {"dns", "ttl"},
                                    {"dns", "host_type"},
                                    {"dns", "host"},
                                    {"http", "method"},
                                    {"http", "host"},
                                    {"ftp", "method"},
                                    {"ssl", "common_name"},
                                    {"ssl", "protocol_version"},
                                    {"ssl", "cipher_suite_list"},
                                    {"ssl", "cipher_suite_id"},
                                    {"smb", "version"},
                                    {"snmp", "version"}};
    for (const auto& a : attrs) qmdpi_bundle_attr_register(bundle, a[0], a[1]);
    worker = qmdpi_worker_create(engine);
  }
};

uint8_t sink;

void consume(const uint8_t* frame, size_t len, struct timeval* tv, qmdpi_worker* w,
             int linkType = QMDPI_LINK_ETHERNET) {
  if (qmdpi_worker_pdu_set(w, frame, static_cast<int>(len), tv, linkType, QMDPI_DIR_UNKNOWN, 1) !=
      0) {
    return;
  }
  for (int i = 0; i < 4; ++i) {
    int proto = qmdpi_worker_pdu_ntuple_get_proto(w, i);
    const uint8_t* h = static_cast<const uint8_t*>(qmdpi_worker_pdu_ntuple_get_header(w, i));
    if (h != nullptr) sink ^= proto == 81 ? h[19] : proto == 82 ? h[39] : h[3];
  }
  int ret;
  do {
    qmdpi_result* r = nullptr;
    ret = qmdpi_worker_process(w, nullptr, &r);
    if (r == nullptr) continue;
    const qmdpi_path* path = qmdpi_result_path_get(r);
    char text[256];
    qmdpi_worker_data_path_to_buffer(w, nullptr, text, sizeof text, path);
    int proto, id, length, flags;
    const char* value;
    while (qmdpi_result_attr_getnext(r, &proto, &id, &value, &length, &flags) == 0) {
      for (int k = 0; k < length; ++k) sink ^= static_cast<uint8_t>(value[k]);
    }
  } while (ret == 1);
  qmdpi_result* expired;
  for (int i = 0; i < 100 && qmdpi_flow_expire_next(w, tv, &expired) == 0; ++i) {
  }
}

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// Ethernet + IPv4 + TCP/UDP around `payload`.
size_t wrap(bool tcp, bool reverse, uint16_t port, uint32_t* seq, const uint8_t* payload,
            size_t len, std::vector<uint8_t>& out) {
  size_t l4 = tcp ? 20 : 8;
  size_t total = 14 + 20 + l4 + len;
  out.assign(total, 0);
  out[12] = 0x08;
  out[14] = 0x45;
  put16(out, 16, static_cast<uint16_t>(20 + l4 + len));
  out[22] = 64;
  out[23] = tcp ? 6 : 17;
  uint8_t a[4] = {10, 0, 0, 1}, b[4] = {10, 0, 0, 2};
  std::memcpy(&out[26], reverse ? b : a, 4);
  std::memcpy(&out[30], reverse ? a : b, 4);
  put16(out, 34, reverse ? port : 40000);
  put16(out, 36, reverse ? 40000 : port);
  if (tcp) {
    uint32_t s = seq[reverse ? 1 : 0];
    out[38] = static_cast<uint8_t>(s >> 24);
    out[39] = static_cast<uint8_t>(s >> 16);
    out[40] = static_cast<uint8_t>(s >> 8);
    out[41] = static_cast<uint8_t>(s);
    seq[reverse ? 1 : 0] = s + static_cast<uint32_t>(len);
    out[46] = 0x50;
    out[47] = 0x18;
  } else {
    put16(out, 38, static_cast<uint16_t>(8 + len));
  }
  if (len > 0) std::memcpy(&out[14 + 20 + l4], payload, len);
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Library lib;
  static long clock = 1000;
  if (size < 1 || lib.worker == nullptr) return 0;
  uint8_t mode = data[0];
  size_t off = 1;
  uint32_t seq[2] = {1, 1};
  std::vector<uint8_t> frame;
  struct timeval tv = {clock, 0};
  while (off + 2 <= size) {
    size_t len = data[off] | (data[off + 1] << 8);
    off += 2;
    if (len > size - off) len = size - off;
    const uint8_t* rec = data + off;
    off += len;
    tv.tv_sec = ++clock;
    uint8_t m = mode % 5;
    if (m == 0 || m == 4) {
      static const int kLinkTypes[] = {1, 113, 276, 101};
      int linkType = 1;
      if (m == 4) {
        if (len < 1) continue;
        linkType = kLinkTypes[rec[0] & 3];
        ++rec;
        --len;
      }
      // A copy, so that a read past the record is a read past the allocation.
      frame.assign(rec, rec + len);
      consume(frame.data(), frame.size(), &tv, lib.worker, linkType);
      continue;
    }
    size_t head = m == 3 ? 5 : 3;
    if (len < head) continue;
    bool reverse = (rec[0] & 1) != 0;
    uint16_t port = static_cast<uint16_t>(rec[1] << 8 | rec[2]);
    if (m == 3) {
      auto offset = static_cast<int16_t>(rec[3] << 8 | rec[4]);
      seq[reverse ? 1 : 0] += static_cast<uint32_t>(static_cast<int32_t>(offset));
    }
    wrap(m != 2, reverse, port, seq, rec + head, len - head, frame);
    consume(frame.data(), frame.size(), &tv, lib.worker);
  }
  return 0;
}
