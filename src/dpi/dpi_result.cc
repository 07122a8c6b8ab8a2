// Classification of one packet and the processing of the library's results for it. Runs on the
// worker thread of the flow's DPI queue only.
#include <arpa/inet.h>
#include <sys/time.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/wire.h"
#include "common/clock.h"
#include "common/logging.h"
#include "distdpi/flow.h"
#include "dpi/app_tables.h"
#include "dpi/dns_context.h"
#include "dpi/dpi_engine.h"

namespace distdpi {
namespace {

constexpr uint16_t kFlagStateBits = QMDPI_RFLAG_OFFLOADED | QMDPI_RFLAG_FINAL |
                                    QMDPI_RFLAG_CLASSIFIED | QMDPI_RFLAG_CACHED |
                                    QMDPI_RFLAG_DETECTED;
// The library reports layers from the network layer outwards; a frame has only a few.
constexpr int kMaxPrintedLayers = 8;
// Every path entry with a supplementary ID, and room for the SNMP versions of the attributes.
constexpr size_t kAppListCapacity = 2 * QMDPI_PATH_MAX + 16;

bool debugEnabled() { return qor::dudiLogEnabled(qor::LOG_LEVEL_DEBUG); }

// The two trace lines of a created or expired library flow are built only when the service's
// own threshold admits DEBUG (the logger's INFO threshold is checked by the message itself).
bool traceEnabled() {
  return _dudiLogLevel.load(std::memory_order_relaxed) >= qor::LOG_LEVEL_DEBUG;
}

std::string stateText(uint32_t state, uint64_t filterHash) {
  std::string text;
  if (state & AppDetected) text += "AppDetected:";
  if (state & Classified) text += "Classified:";
  if (state & Final) text += "Final:";
  if (state & Programmed) text += "Programmed:";
  if (state & Offloaded) text += "Offloaded:";
  text += std::to_string(filterHash);
  return text;
}

// The two trace lines of a created or an expired library flow.
void traceLibraryFlow(const FlowRecord& flow, uint16_t flags, qmdpi_flow* libraryFlow) {
  if (!traceEnabled()) return;
  if (flags & QMDPI_RFLAG_CREATED) {
    DUDI_INFO("libvdpi:dpi:process_result:[%lx] flow %lx created packet %d",
              static_cast<unsigned long>(flow.traceTag),
              static_cast<unsigned long>(qmdpi_flow_id_get(libraryFlow)),
              static_cast<int>(flow.packetCount.load(std::memory_order_relaxed)));
  }
  if (flags & QMDPI_RFLAG_EXPIRED) {
    DUDI_INFO("libvdpi:dpi:process_result:[%lx] flow %lx expired packet %d",
              static_cast<unsigned long>(flow.traceTag),
              static_cast<unsigned long>(qmdpi_flow_id_get(libraryFlow)),
              static_cast<int>(flow.packetCount.load(std::memory_order_relaxed)));
  }
}

// The library's result flags as the flow's state bits; the classification time is that of the
// last result that classified the flow.
void applyStateFlags(FlowRecord& flow, uint16_t flags, time_t now) {
  if ((flags & kFlagStateBits) == 0) {
    DUDI_DEBUG("l7dpi: no state change");
    return;
  }
  uint32_t bits = 0;
  if (flags & QMDPI_RFLAG_OFFLOADED) bits |= Offloaded;
  if (flags & QMDPI_RFLAG_FINAL) bits |= Final;
  if (flags & (QMDPI_RFLAG_CLASSIFIED | QMDPI_RFLAG_CACHED)) {
    bits |= Classified;
    flow.classificationTime = now;
  }
  if (flags & QMDPI_RFLAG_DETECTED) bits |= AppDetected;
  flow.state.fetch_or(bits);
}

// A path longer than the library's own bound is read only up to it.
uint32_t pathLengthOf(const qmdpi_path* path) {
  return path->qp_len < QMDPI_PATH_MAX ? path->qp_len : QMDPI_PATH_MAX;
}

void printPath(qmdpi_worker* worker, const qmdpi_path* path, qmdpi_flow* libraryFlow) {
  char text[DPIEngine::kPathTextSize] = {};
  qmdpi_bundle* bundle = qmdpi_flow_bundle_get(libraryFlow);
  if (bundle != nullptr) {
    qmdpi_worker_data_path_to_buffer(worker, bundle, text, DPIEngine::kPathTextSize, path);
  }
  DUDI_DEBUG("Classification path:\t%s", text);
}

// The path's application IDs, each followed by its supplementary ID where it has one. The list
// is this worker's own and reused for every result, so that a result allocates nothing once
// the worker has seen its longest list.
std::vector<int>& applicationsOf(const qmdpi_path* path) {
  thread_local std::vector<int> apps;
  if (apps.capacity() == 0) apps.reserve(kAppListCapacity);
  apps.clear();
  const uint32_t pathLength = pathLengthOf(path);
  for (uint32_t i = 0; i < pathLength; ++i) {
    const int id = static_cast<int>(path->qp_value[i]);
    apps.push_back(id);
    if (std::optional<int> supplementary = supplementaryAppId(id)) apps.push_back(*supplementary);
  }
  return apps;
}

}  // namespace

int DPIEngine::classifyPacket(qmdpi_worker* worker, FlowRecord& flow, const uint8_t* bytes,
                              int length) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  DUDI_DEBUG("l7dpi: dpi classify %zu", flow.filterHash);
  if (qmdpi_worker_pdu_set(worker, bytes, length, &now, QMDPI_LINK_ETHERNET, QMDPI_DIR_UNKNOWN,
                           flow.filterHash) != 0) {
    DUDI_ERROR("l7dpi: Classify error settig PDU for [%zu] ", flow.filterHash);
    return -1;
  }
  int rc;
  qmdpi_flow* inspected = nullptr;
  bool dnsDatagram = false;
  do {
    qmdpi_result* result = nullptr;
    rc = qmdpi_worker_process(worker, nullptr, &result);
    if (rc < 0 || result == nullptr) continue;
    const uint16_t* flags = qmdpi_result_flags_get(result);
    if (flags != nullptr && !(*flags & QMDPI_RFLAG_EXPIRED)) {
      inspected = qmdpi_result_flow_get(result);
      const qmdpi_path* path = qmdpi_result_path_get(result);
      dnsDatagram = path != nullptr && path->qp_len >= 4 &&
                    path->qp_value[2] == static_cast<uint32_t>(kProtoUdp) &&
                    path->qp_value[3] == static_cast<uint32_t>(kProtoDns);
    }
    processResult(worker, flow, result);
  } while (rc == 1);
  // The library flow is ended as soon as it holds nothing the next packet needs, rather than
  // held until it idles out: an offloaded flow's packets no longer reach the library, and a DNS
  // flow over UDP is read datagram by datagram (its transactions are the flow record's). So the
  // library keeps only the flows whose inspection spans packets.
  if (inspected != nullptr && (dnsDatagram || offloadedForGood(flow))) {
    qmdpi_worker_flow_release(worker, inspected);
  }
  // Expired library flows are only reclaimed, never processed; the bound caps the work that
  // one packet can cause.
  for (int i = 0; i < kMaxExpiriesPerPacket; ++i) {
    qmdpi_result* expired = nullptr;
    if (qmdpi_flow_expire_next(worker, &now, &expired) != 0) break;
  }
  return 0;
}

void DPIEngine::processResult(qmdpi_worker* worker, FlowRecord& flow, qmdpi_result* result) {
  applyResult(worker, flow, result, qmdpi_result_flags_get(result), qmdpi_result_path_get(result),
              qmdpi_result_flow_get(result));
}

void DPIEngine::applyResult(qmdpi_worker* worker, FlowRecord& flow, qmdpi_result* result,
                            const uint16_t* flagWord, const qmdpi_path* path,
                            qmdpi_flow* libraryFlow) {
  if (flagWord == nullptr) {
    DUDI_DEBUG("l7dpi: No Flags present in result");
    return;
  }
  if (path == nullptr || path->qp_len == 0) {
    DUDI_DEBUG("l7dpi: Invalid result in state %d ", static_cast<int>(flow.state.load()));
    return;
  }
  const time_t now = Clock::now();
  if (libraryFlow == nullptr) {
    DUDI_WARN("libvdpi:dpi:process_result:[%d] null flow ", static_cast<int>(flow.state.load()));
    return;
  }
  const uint16_t flags = *flagWord;
  traceLibraryFlow(flow, flags, libraryFlow);
  if (flags & QMDPI_RFLAG_EXPIRED) {
    flowsReused_.fetch_add(1);
    return;
  }
  applyStateFlags(flow, flags, now);

  const bool debug = debugEnabled();
  if (debug) printPath(worker, path, libraryFlow);
  std::vector<int>& apps = applicationsOf(path);
  flow.appId = apps.back();
  if (std::optional<int> appClass = appClassOf(flow.appId)) flow.attrClass.store(*appClass);
  if (debug) {
    const std::string text = stateText(flow.state.load(), flow.filterHash);
    printFlow(worker, path, text.c_str());
  }

  int protoId = 0;
  int attrId = 0;
  if (result != nullptr) extractAttributes(flow, result, apps, protoId, attrId);
  if (flow.attrClass.load(std::memory_order_relaxed) == kAppClassDns) classifyDns(flow);

  DUDI_DEBUG("l7dpi: flowtable insert proto %d attr %d", protoId, attrId);
  if (flowTable_) flowTable_->classificationResult(flow, apps);
}

void DPIEngine::extractAttributes(FlowRecord& flow, qmdpi_result* result, std::vector<int>& apps,
                                  int& lastProto, int& lastAttr) {
  int proto = 0;
  int attr = 0;
  const char* value = nullptr;
  int length = 0;
  int attrFlags = 0;
  while (qmdpi_result_attr_getnext(result, &proto, &attr, &value, &length, &attrFlags) == 0) {
    processAttribute(flow, proto, attr, value, length, apps);
    lastProto = proto;
    lastAttr = attr;
  }
}

void DPIEngine::classifyDns(FlowRecord& flow) {
  DUDI_DEBUG("qmdpi_result DNS plugin classify: %d ", static_cast<int>(flow.state.load()));
  uint32_t errors = 0;
  uint32_t timeouts = 0;
  flow.dns.classifyCallBack(flow, errors, timeouts);
  dnsIoctlErrors_.fetch_add(errors);
  dnsTxnTimeouts_.fetch_add(timeouts);
}

void DPIEngine::printFlow(qmdpi_worker* worker, const qmdpi_path* path, const char* stateText) {
  char head[128];
  std::snprintf(head, sizeof head, "L7APPID classify [%s]: Flow: ", stateText);
  std::string line = head;
  char part[160];
  for (int layer = 0; layer < kMaxPrintedLayers; ++layer) {
    const int proto = qmdpi_worker_pdu_ntuple_get_proto(worker, layer);
    if (proto < 1) break;
    const auto* header =
        static_cast<const uint8_t*>(qmdpi_worker_pdu_ntuple_get_header(worker, layer));
    if (header == nullptr) continue;
    switch (proto) {
      case kProtoIPv4: {
        char source[INET_ADDRSTRLEN] = {};
        char destination[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, header + 12, source, sizeof source);
        inet_ntop(AF_INET, header + 16, destination, sizeof destination);
        std::snprintf(part, sizeof part, "[IPv4: %s, -> %s, IP Proto:%u] ", source, destination,
                      static_cast<unsigned>(header[9]));
        break;
      }
      case kProtoIPv6: {
        char source[INET6_ADDRSTRLEN] = {};
        char destination[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, header + 8, source, sizeof source);
        inet_ntop(AF_INET6, header + 24, destination, sizeof destination);
        std::snprintf(part, sizeof part, "[IPv6: %s -> %s Next Proto:%u] ", source, destination,
                      static_cast<unsigned>(header[6]));
        break;
      }
      case kProtoTcp:
        std::snprintf(part, sizeof part, "[TCP: %u -> %u] ", base::be16(header),
                      base::be16(header + 2));
        break;
      case kProtoUdp:
        std::snprintf(part, sizeof part, "[UDP: %u -> %u] ", base::be16(header),
                      base::be16(header + 2));
        break;
      default:
        std::snprintf(part, sizeof part, "[proto -> %d] ", proto);
        break;
    }
    line += part;
  }
  line += "APP-ID's: ";
  const uint32_t pathLength = pathLengthOf(path);
  for (uint32_t i = 0; i < pathLength; ++i) {
    std::snprintf(part, sizeof part, " %u ", path->qp_value[i]);
    line += part;
  }
  DUDI_DEBUG("%s", line.c_str());
}

}  // namespace distdpi
