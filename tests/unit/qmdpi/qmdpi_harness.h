// Drives the DPI library through its C API the way the service does, for the qmdpi tests:
// one engine, the built-in bundle with every attribute registered, one worker.
#pragma once

#include <pcap/pcap.h>
#include <sys/time.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "qmdpi/qmdpi.h"
#include "support/frames.h"

namespace qmdpi_test {

// Frames enter through Harness::feed, which hands each one to the worker, drains the results it
// yields and copies them into Observed values that outlast the library's own result. Only the flow
// pointer in them still refers to library memory. runCapture replays a recording through the same
// feed and folds the results by flow id into FlowSummary, which attrValues then searches by
// protocol and attribute number. A Harness keeps its flows between calls, so the order of frames
// matters and a test that needs a clean table makes a new one.
struct AttrValue {
  int proto;
  int id;
  std::string value;
};

struct Observed {
  uint16_t flags = 0;
  std::vector<uint32_t> path;
  uint64_t flowId = 0;
  std::vector<AttrValue> attrs;
  qmdpi_flow* flow = nullptr;  // valid until the next call on the worker
};

// Each row is a protocol name, then an attribute name, as the constructor passes them on.
// classification_method is not here because it belongs to no protocol and is registered through
// its own call.
inline const char* const kRegistered[][2] = {
    {"dns", "query"},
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
    {"snmp", "version"},
};

class Harness {
 public:
  explicit Harness(const char* config = "nb_workers=1;nb_flows=1000;", bool registerAll = true) {
    engine_ = qmdpi_engine_create(config);
    // Without an engine the bundle and worker stay null too, and the destructor skips whatever is
    // null.
    if (engine_ == nullptr) return;
    bundle_ = qmdpi_bundle_create_from_file(engine_, nullptr);
    qmdpi_bundle_signature_enable_all(bundle_);
    qmdpi_bundle_activate(bundle_);
    if (registerAll) {
      qmdpi_bundle_gen_attr_register(bundle_, "classification_method");
      for (const auto& a : kRegistered) qmdpi_bundle_attr_register(bundle_, a[0], a[1]);
    }
    worker_ = qmdpi_worker_create(engine_);
  }
  ~Harness() {
    if (worker_ != nullptr) qmdpi_worker_destroy(worker_);
    if (bundle_ != nullptr) qmdpi_bundle_destroy(bundle_);
    if (engine_ != nullptr) qmdpi_engine_destroy(engine_);
  }
  // A copy would hold the same three handles and destroy them a second time.
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  qmdpi_engine* engine() const { return engine_; }
  qmdpi_bundle* bundle() const { return bundle_; }
  qmdpi_worker* worker() const { return worker_; }

  // Feeds one frame; returns every result, or sets *rc to pdu_set's code when refused.
  std::vector<Observed> feed(const std::vector<uint8_t>& frame, long sec = 1000, long usec = 0,
                             uint64_t context = 7, int* rc = nullptr) {
    return feed(frame.data(), static_cast<int>(frame.size()), sec, usec, context, rc);
  }
  // Time comes from the caller: frames fed without one all carry second 1000, so no idle time
  // passes between them.
  std::vector<Observed> feed(const uint8_t* data, int len, long sec, long usec,
                             uint64_t context = 7, int* rc = nullptr) {
    std::vector<Observed> out;
    struct timeval tv;
    tv.tv_sec = sec;
    tv.tv_usec = usec;
    int r = qmdpi_worker_pdu_set(worker_, data, len, &tv, QMDPI_LINK_ETHERNET, QMDPI_DIR_UNKNOWN,
                                 context);
    if (rc != nullptr) *rc = r;
    // An empty vector also comes back when an accepted frame gives no result; only rc tells the
    // two apart.
    if (r != 0) return out;
    int ret;
    do {
      qmdpi_result* result = nullptr;
      // One frame can give several results: 1 means call again, any other code ends the loop, and
      // a negative one leaves the result unread.
      ret = qmdpi_worker_process(worker_, nullptr, &result);
      if (ret >= 0 && result != nullptr) out.push_back(read(result));
    } while (ret == 1);
    return out;
  }

  static Observed read(qmdpi_result* result) {
    Observed o;
    o.flags = *qmdpi_result_flags_get(result);
    const qmdpi_path* path = qmdpi_result_path_get(result);
    o.path.assign(path->qp_value, path->qp_value + path->qp_len);
    o.flow = qmdpi_result_flow_get(result);
    o.flowId = qmdpi_flow_id_get(o.flow);
    int proto, id, length, flags;
    const char* value;
    while (qmdpi_result_attr_getnext(result, &proto, &id, &value, &length, &flags) == 0) {
      // The length is passed explicitly so that raw attributes such as header_raw keep their zero
      // bytes.
      o.attrs.push_back(AttrValue{proto, id, std::string(value, static_cast<size_t>(length))});
    }
    return o;
  }

 private:
  qmdpi_engine* engine_ = nullptr;
  qmdpi_bundle* bundle_ = nullptr;
  qmdpi_worker* worker_ = nullptr;
};

// What a capture showed for one library flow, results in order.
struct FlowSummary {
  std::vector<uint32_t> path;  // of the last result
  // Flags of all the flow's results or-ed together, so one raised by an early result is still seen
  // at the end.
  uint16_t flagsUnion = 0;
  std::vector<AttrValue> attrs;
  int results = 0;
};

// Every packet of a recorded capture through one worker; false when the file cannot be read.
inline bool runCapture(Harness& h, const std::string& file, std::map<uint64_t, FlowSummary>* flows,
                       int* refused = nullptr) {
  const std::vector<dudi_test::Record> records =
      dudi_test::readRecords(dudi_test::fixtureCapture(file));
  for (const dudi_test::Record& r : records) {
    int rc = 0;
    for (const Observed& o : h.feed(r.frame.data(), static_cast<int>(r.frame.size()),
                                    r.microseconds / 1000000, r.microseconds % 1000000, 7, &rc)) {
      // The first result of a flow creates its entry. Path is overwritten while flags, count and
      // attributes accumulate, also across captures run into the same map.
      FlowSummary& s = (*flows)[o.flowId];
      s.path = o.path;
      s.flagsUnion |= o.flags;
      ++s.results;
      s.attrs.insert(s.attrs.end(), o.attrs.begin(), o.attrs.end());
    }
    if (rc != 0 && refused != nullptr) ++*refused;
  }
  // A capture that opens but holds no record gives false as well.
  return !records.empty();
}

inline std::vector<std::string> attrValues(const FlowSummary& s, int proto, int id) {
  std::vector<std::string> v;
  for (const AttrValue& a : s.attrs) {
    if (a.proto == proto && a.id == id) v.push_back(a.value);
  }
  return v;
}

// Low byte first: bytes 01 03 give 0x0301. The casts to uint8_t keep bytes from 0x80 up from being
// sign-extended, and a value shorter than two bytes gives 0.
inline uint16_t le16(const std::string& v) {
  return v.size() < 2 ? 0
                      : static_cast<uint16_t>(static_cast<uint8_t>(v[0]) |
                                              (static_cast<uint8_t>(v[1]) << 8));
}

}  // namespace qmdpi_test
