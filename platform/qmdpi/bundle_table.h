// The built-in signature bundle: protocol and attribute IDs. The IDs are part of the library's
// contract with its users; README.md lists the same table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmdpi {

enum ProtoId : uint16_t {
  kProtoGeneric = 1,  // holder of generic attributes, never in a path
  kProtoUnknown = 2,
  kProtoEth = 3,
  kProtoDns = 32,
  kProtoBittorrent = 37,
  kProtoFtp = 45,
  kProtoHttp = 67,
  kProtoHttps = 68,
  kProtoIp = 81,
  kProtoIp6 = 82,
  kProtoImap = 100,
  kProtoRtsp = 174,
  kProtoSip = 176,
  kProtoStun = 182,
  kProtoSmb = 185,
  kProtoSnmp = 190,
  kProtoSsl = 199,
  kProtoTcp = 205,
  kProtoSmtp = 208,
  kProtoPop3 = 213,
  kProtoUdp = 216,
  kProtoSsh = 596,
  kProtoQuic = 2372,
  kProtoNtp = 3920,
  kProtoDhcp = 3955,
  kProtoDhcp6 = 4074,
  kProtoSubmission = 4357,
  kProtoNetbios = 5400,
  kProtoXmpp = 5401,
  kProtoPostgresql = 5402,
  kProtoOpenvpn = 6159,  // named by nDPI, and by the own signature when nDPI cannot
  kProtoMdns = 6008,     // after dns in the path of a DNS flow on port 5353
  kProtoFtpData = 6175,  // announced by its control connection, or named by nDPI
  kProtoLlmnr = 6154,    // after dns in the path of a DNS flow on port 5355
};

enum AttrId : uint16_t {
  kAttrDnsHost = 9,
  kAttrDnsHostType = 14,
  kAttrDnsTtl = 17,
  kAttrDnsSectionAnswerRaw = 90,
  kAttrDnsHeaderRaw = 91,
  kAttrDnsQuery = 580,
  kAttrDnsQueryName = 581,
  kAttrSslCommonName = 10,
  kAttrSslCipherSuiteId = 17,
  kAttrSslProtocolVersion = 26,
  kAttrSslCipherSuiteList = 30,
  kAttrMethod = 555,  // http and ftp
  kAttrHttpHost = 612,
  kAttrVersion = 608,  // smb and snmp
  kAttrClassificationMethod = 1,
};

struct ProtocolEntry {
  uint16_t id;
  const char* name;
  const char* description;
};

struct AttributeEntry {
  uint16_t protoId;
  const char* name;
  uint16_t attrId;
  const char* value;  // what the value carries
};

extern const ProtocolEntry kProtocols[];
extern const size_t kProtocolCount;

// nDPI's protocol names, each with the bundle ID the library reports it under. Keyed by name, so
// that the IDs stay when a later nDPI numbers its protocols differently; a name nDPI adds later
// gets a new row and a new ID, and an ID once given is never reused.
struct NdpiName {
  const char* ndpiName;
  uint16_t id;
  // A site or service that nDPI names inside a carrier protocol (TLS, HTTP, DNS, QUIC): such a
  // flow is named by its carrier.
  bool service;
};

extern const NdpiName kNdpiNames[];
extern const size_t kNdpiNameCount;

// Null when the name is not in the table.
const NdpiName* findNdpiName(const char* ndpiName);
extern const AttributeEntry kAttributes[];
extern const size_t kAttributeCount;

const ProtocolEntry* findProtocol(const char* name);
const char* protocolName(uint32_t id);  // null when not in the bundle
// Index into kAttributes, or -1.
int findAttribute(uint16_t protoId, const char* name);
int findAttributeById(uint16_t protoId, uint16_t attrId);

}  // namespace qmdpi
