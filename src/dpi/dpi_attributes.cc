// Layer-7 attributes delivered with the library's results, turned into the flow's attribute
// maps, extra application IDs and DNS records. Runs on the worker thread of the flow's DPI
// queue only.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/logging.h"
#include "distdpi/flow.h"
#include "dpi/app_tables.h"
#include "dpi/dns_context.h"
#include "dpi/dpi_engine.h"
#include "tarnfw/tarnfw.h"

namespace distdpi {
namespace {

// Library attribute IDs.
constexpr int kAttrDnsHost = 9;
constexpr int kAttrDnsHostType = 14;
constexpr int kAttrDnsTtl = 17;
constexpr int kAttrDnsAnswerRaw = 90;
constexpr int kAttrDnsHeaderRaw = 91;
constexpr int kAttrDnsQueryName = 581;
constexpr int kAttrSslServerName = 10;
constexpr int kAttrSslCipherSuite = 17;
constexpr int kAttrSslVersion = 26;
constexpr int kAttrMethod = 555;
constexpr int kAttrHttpHost = 612;
constexpr int kAttrVersion = 608;

constexpr int kDnsHeaderLength = 12;
constexpr int16_t kDnsTypeA = 1;
constexpr int16_t kDnsTypeCname = 5;
constexpr int16_t kDnsTypeAaaa = 28;
// The host type once its CNAME was taken.
constexpr int16_t kDnsHostTypeUsed = static_cast<int16_t>(0xFFFF);

constexpr uint16_t kTlsVersionUnknown = 0x02FF;
// A server name as the client sent it becomes an attribute only as printable ASCII of at most
// this length (a DNS name is at most 253 bytes, a port after it 6 more).
constexpr int kMaxServerName = 260;

// Built at program start; read by every worker without a lock.
const std::unordered_set<uint16_t> kValidTlsVersions = {0x02FF, 0x0300, 0x0301,
                                                        0x0302, 0x0303, 0x0304};

// Both bytes as signed 8-bit values: FF 00 reads as -1.
int signedVersion(const uint8_t* copy) {
  return static_cast<int8_t>(copy[1]) * 256 + static_cast<int8_t>(copy[0]);
}

}  // namespace

uint16_t DPIEngine::mapTlsVersion(uint8_t high, uint8_t low) {
  const auto version = static_cast<uint16_t>(high << 8 | low);
  DUDI_DEBUG("tls version : %x : %x = %x", high, low, version);
  return kValidTlsVersions.count(version) != 0 ? version : kTlsVersionUnknown;
}

void DPIEngine::processAttribute(FlowRecord& flow, int protoId, int attrId, const char* value,
                                 int length, std::vector<int>& apps) {
  if (attrId < 0) return;
  if (!isAttributeProtocol(protoId)) {
    DUDI_DEBUG("l7dpi: attr_process ignoring proto %d unsupported", protoId);
    return;
  }
  if (value == nullptr || length < 1 || length > kMaxAttributeLength) {
    DUDI_DEBUG("l7dpi: attr_process: attr_id %d invalid length %d", attrId, length);
    return;
  }
  // Always terminated by a zero byte, so a 1-byte value reads as that byte followed by 0. On
  // the stack: attributes arrive with packets of flows under inspection, and the bound above
  // keeps the copy small.
  uint8_t copy[kMaxAttributeLength + 1];
  std::memcpy(copy, value, static_cast<size_t>(length));
  copy[length] = 0;
  DUDI_DEBUG("l7dpi: attr_process: proto %d attr %d len %d", protoId, attrId, length);

  switch (protoId) {
    case kProtoDns:
      dnsAttribute(flow, attrId, copy, length);
      break;
    case kProtoHttp:
      httpAttribute(flow, attrId, copy, length);
      break;
    case kProtoFtp:
      ftpAttribute(flow, attrId, copy, length);
      break;
    case kProtoSsl:
      sslAttribute(flow, attrId, copy, length);
      break;
    case kProtoSmb:
      smbAttribute(flow, attrId, copy, length);
      break;
    case kProtoSnmp:
      snmpAttribute(flow, attrId, copy, length, apps);
      break;
    default:
      break;
  }
}

void DPIEngine::dnsAttribute(FlowRecord& flow, int attrId, const uint8_t* copy, int length) {
  DNSContext& dns = flow.dns;
  switch (attrId) {
    case kAttrDnsAnswerRaw:
      DUDI_DEBUG("DNS answer rr");
      dns.processDNSAttribute(flow, DNSContext::kAnswerRecord, copy, length);
      break;
    case kAttrDnsHeaderRaw:
      if (length < kDnsHeaderLength) {
        DUDI_DEBUG("l7dpidns: DNS header processing, short header, skipping");
      } else if (copy[2] & 0x80) {
        DUDI_DEBUG("l7dpi: dns response header recvd");
        dns.processDNSAttribute(flow, DNSContext::kResponseHeader, copy, length);
      } else {
        DUDI_DEBUG("l7dpi dns query header recvd [%zu]", flow.filterHash);
        dns.processDNSAttribute(flow, DNSContext::kQueryHeader, copy, length);
      }
      break;
    case kAttrDnsQueryName:
      DUDI_DEBUG("l7dpiattrib: DNS query name : %s", reinterpret_cast<const char*>(copy));
      dns.processDNSAttribute(flow, DNSContext::kQueryName, copy, length);
      break;
    case kAttrDnsHostType:
      if (length >= 2) {
        uint16_t type;
        std::memcpy(&type, copy, sizeof type);
        dns.hostType = static_cast<int16_t>(type);
        if (dns.hostType == kDnsTypeAaaa) DUDI_DEBUG("l7dpiattrib: dns IPv6 resp recvd");
        if (dns.hostType == kDnsTypeA) DUDI_DEBUG("l7dpiattrib: dns IPv4 resp recvd");
        DUDI_DEBUG("l7dpiattrib: DNS host type :%d", dns.hostType);
      } else {
        DUDI_DEBUG("l7dpiattrib: DNS host type attr_length:%d too short", length);
      }
      break;
    case kAttrDnsTtl:
      if (length >= 4) std::memcpy(&dns.ttl, copy, sizeof dns.ttl);
      break;
    case kAttrDnsHost:
      if (dns.hostType == kDnsTypeCname) {
        dns.processCnameRR(flow, copy, length);
        dns.hostType = kDnsHostTypeUsed;
      }
      break;
    default:
      DUDI_DEBUG("l7dpi: dns attr not processing attr_id %d ", attrId);
      break;
  }
}

namespace {

// The server name attributes (TLS SNI, HTTP Host) are taken only as printable ASCII: they come
// from the client, and go to the firewall and its journal as text.
bool serverNameAttribute(FlowRecord& flow, uint32_t key, const uint8_t* copy, int length) {
  if (length < 1 || length > kMaxServerName) return false;
  for (int i = 0; i < length; ++i) {
    if (copy[i] <= 0x20 || copy[i] >= 0x7F) return false;
  }
  flow.strAttributes[key].assign(reinterpret_cast<const char*>(copy), static_cast<size_t>(length));
  return true;
}

}  // namespace

void DPIEngine::sslAttribute(FlowRecord& flow, int attrId, const uint8_t* copy, int length) {
  switch (attrId) {
    case kAttrSslServerName:
      if (serverNameAttribute(flow, TARNFW_KEY_TLS_SERVER_NAME, copy, length)) {
        DUDI_DEBUG("l7dpi: extracted tls server name [%s]",
                   flow.strAttributes[TARNFW_KEY_TLS_SERVER_NAME].c_str());
      } else {
        DUDI_DEBUG("l7dpi: tls server name of %d bytes not taken", length);
      }
      break;
    case kAttrSslVersion: {
      const uint16_t version = mapTlsVersion(copy[1], copy[0]);
      flow.intAttributes[TARNFW_KEY_TLS_VERSION] = version;
      DUDI_DEBUG("l7dpi: extracted attribute tls version [%d]", version);
      break;
    }
    case kAttrSslCipherSuite: {
      const int suite = copy[1] * 256 + copy[0];
      flow.intAttributes[TARNFW_KEY_TLS_CIPHER] = suite;
      DUDI_DEBUG("l7dpi: cipher suite [%x] found", suite);
      break;
    }
    default:
      DUDI_DEBUG("l7dpi: ssl attr not processing attr_id %d ", attrId);
      break;
  }
}

void DPIEngine::httpAttribute(FlowRecord& flow, int attrId, const uint8_t* copy, int length) {
  if (attrId == kAttrHttpHost) {
    if (serverNameAttribute(flow, TARNFW_KEY_HTTP_HOST, copy, length)) {
      DUDI_DEBUG("Extracted http host : %s", flow.strAttributes[TARNFW_KEY_HTTP_HOST].c_str());
    } else {
      DUDI_DEBUG("l7dpi: http host of %d bytes not taken", length);
    }
    return;
  }
  if (attrId != kAttrMethod) return;
  const char* text = reinterpret_cast<const char*>(copy);
  const void* blank = std::memchr(text, ' ', static_cast<size_t>(length));
  const size_t methodLength = blank != nullptr
                                  ? static_cast<size_t>(static_cast<const char*>(blank) - text)
                                  : static_cast<size_t>(length);
  std::string& method = flow.strAttributes[TARNFW_KEY_HTTP_METHOD];
  method.assign(text, methodLength);
  DUDI_DEBUG("Extracted http method : %s", method.c_str());
}

namespace {

// The commands that set a session up and do nothing with files: the session's class waits for
// the first command after them. Compared without regard to case, as servers take them.
bool isSessionSetupCommand(const std::string& command) {
  static const char* const kSetup[] = {"USER", "PASS", "ACCT", "AUTH", "PBSZ", "PROT", "SYST",
                                       "FEAT", "OPTS", "CLNT", "PWD",  "CWD",  "CDUP", "TYPE",
                                       "MODE", "STRU", "PASV", "EPSV", "PORT", "EPRT", "NOOP",
                                       "SIZE", "MDTM", "REST", "HELP", "STAT", "ALLO"};
  for (const char* c : kSetup) {
    if (strcasecmp(command.c_str(), c) == 0) return true;
  }
  return false;
}

}  // namespace

// The first command that does something names the session's class: RETR, STOR and LIST as
// such (case kept, as the class table compares), any other "UNKNOWN". Setting-up commands
// decide nothing; taken as "UNKNOWN", they would settle every session at its USER.
void DPIEngine::ftpAttribute(FlowRecord& flow, int attrId, const uint8_t* copy, int length) {
  if (attrId != kAttrMethod) return;
  const std::string command(reinterpret_cast<const char*>(copy), static_cast<size_t>(length));
  if (flow.strAttributes.count(TARNFW_KEY_FTP_COMMAND) != 0) return;  // decided already
  if (isSessionSetupCommand(command)) {
    DUDI_DEBUG("l7dpi: ignoring extracted ftp command [%s-%s]", command.c_str(), "");
    return;
  }
  const char* commandClass = "UNKNOWN";
  if (command == "RETR") {
    commandClass = "GET";
  } else if (command == "STOR") {
    commandClass = "PUT";
  } else if (command == "LIST") {
    commandClass = "LS";
  } else {
    DUDI_DEBUG("l7dpi: ignoring extracted ftp command [%s-%s]", command.c_str(), "");
  }
  flow.strAttributes[TARNFW_KEY_FTP_COMMAND] = commandClass;
  DUDI_DEBUG("l7dpi: extracted ftp command [%s]", commandClass);
}

void DPIEngine::smbAttribute(FlowRecord& flow, int attrId, const uint8_t* copy, int) {
  if (attrId != kAttrVersion) {
    DUDI_DEBUG("l7dpi: smb attr not processing attr_id %d ", attrId);
    return;
  }
  const int version = signedVersion(copy);
  flow.intAttributes[TARNFW_KEY_SMB_VERSION] = version;
  DUDI_DEBUG("l7dpi: extracted attribute smb version [%d]", version);
}

void DPIEngine::snmpAttribute(FlowRecord&, int attrId, const uint8_t* copy, int,
                              std::vector<int>& apps) {
  if (attrId != kAttrVersion) {
    DUDI_DEBUG("l7dpi:snmp:  attr not processing attr_id %d ", attrId);
    return;
  }
  const int version = signedVersion(copy);
  if (std::optional<int> app = snmpVersionAppId(version)) {
    apps.push_back(*app);
    DUDI_DEBUG("l7dpi:snmp: Extracted SNMP version: %d, pushing_app:%d", version, *app);
  }
}

}  // namespace distdpi
