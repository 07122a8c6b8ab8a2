/*
 * Holds the protocol and attribute rows as constant data and looks them up by name or number. Each
 * lookup walks its table from the top and returns the first match, so a duplicate key would hide
 * the later row. Protocol lookups give a pointer to static data, while attribute lookups give a
 * row position that has meaning only as an index into kAttributes.
 */
#include "qmdpi/bundle_table.h"

#include <cstring>

namespace qmdpi {

// Rows need no particular order for the lookups. Names and ids must each be unique, since both
// serve as keys.
const ProtocolEntry kProtocols[] = {
    {kProtoGeneric, "generic", "generic attributes (never in a path)"},
    {kProtoUnknown, "unknown", "application not recognised within the packet budget"},
    {kProtoEth, "eth", "Ethernet II, with 802.1Q/802.1ad tags"},
    {kProtoDns, "dns", "DNS over UDP or TCP, any port"},
    {kProtoBittorrent, "bittorrent", "BitTorrent peer wire handshake"},
    {kProtoFtp, "ftp", "FTP control connection"},
    {kProtoHttp, "http", "HTTP/1.x"},
    {kProtoHttps, "https", "TLS carrying HTTP (ALPN http/1.1 or h2, or port 443 without ALPN)"},
    {kProtoIp, "ip", "IPv4"},
    {kProtoIp6, "ip6", "IPv6"},
    {kProtoImap, "imap", "IMAP4"},
    {kProtoRtsp, "rtsp", "RTSP/1.0"},
    {kProtoSip, "sip", "SIP/2.0"},
    {kProtoStun, "stun", "STUN (RFC 5389 magic cookie)"},
    {kProtoSmb, "smb", "SMB1/SMB2/SMB3 over NetBIOS session service or direct TCP"},
    {kProtoSnmp, "snmp", "SNMP v1, v2c, v3"},
    {kProtoSsl, "ssl", "TLS / SSL 3.0"},
    {kProtoTcp, "tcp", "TCP"},
    {kProtoSmtp, "smtp", "SMTP"},
    {kProtoPop3, "pop3", "POP3"},
    {kProtoUdp, "udp", "UDP"},
    {kProtoSsh, "ssh", "SSH (version exchange)"},
    {kProtoQuic, "quic", "QUIC long header (v1, v2, drafts)"},
    {kProtoNtp, "ntp", "NTP v3/v4 client-server"},
    {kProtoDhcp, "dhcp", "DHCP / BOOTP"},
    {kProtoDhcp6, "dhcp6", "DHCPv6"},
    {kProtoSubmission, "submission", "SMTP message submission (SMTP on port 587)"},
    {kProtoNetbios, "netbios", "NetBIOS name service (UDP 137)"},
    {kProtoXmpp, "xmpp", "XMPP client and server streams"},
    {kProtoPostgresql, "postgresql", "PostgreSQL frontend/backend protocol"},
};
// The header declares the array without a size, so the count has to be computed here, where the
// rows are visible; it follows when a row is added.
const size_t kProtocolCount = sizeof(kProtocols) / sizeof(kProtocols[0]);

// An attribute id is unique only within its protocol: 17 is the TTL for dns and the cipher suite
// for ssl. Moving a row changes the index that the lookups below return for it.
const AttributeEntry kAttributes[] = {
    {kProtoDns, "header_raw", kAttrDnsHeaderRaw, "the 12-byte DNS header as in the message"},
    {kProtoDns, "query", kAttrDnsQuery,
     "the first question as in the message: name bytes, type, class (pointers not followed)"},
    {kProtoDns, "dns_query", kAttrDnsQueryName, "first question name, dotted text"},
    {kProtoDns, "section_answer_raw", kAttrDnsSectionAnswerRaw,
     "one answer RR as in the message: owner name bytes, type, class, TTL, rdlength, rdata"},
    {kProtoDns, "host_type", kAttrDnsHostType, "answer type, uint16 host order"},
    {kProtoDns, "ttl", kAttrDnsTtl, "answer TTL, uint32 host order"},
    {kProtoDns, "host", kAttrDnsHost, "CNAME target, dotted text (CNAME answers only)"},
    {kProtoSsl, "protocol_version", kAttrSslProtocolVersion,
     "negotiated version, 2 bytes little-endian (03 03 TLS 1.2, 04 03 TLS 1.3)"},
    {kProtoSsl, "cipher_suite_id", kAttrSslCipherSuiteId,
     "negotiated cipher suite, 2 bytes little-endian"},
    {kProtoSsl, "common_name", kAttrSslCommonName, "server name from the ClientHello SNI, text"},
    {kProtoSsl, "cipher_suite_list", kAttrSslCipherSuiteList,
     "cipher suites offered by the ClientHello, as in the message (2 bytes each, network order)"},
    {kProtoHttp, "method", kAttrMethod, "request method text"},
    {kProtoFtp, "method", kAttrMethod, "client command verb as sent (e.g. RETR)"},
    {kProtoSmb, "version", kAttrVersion, "2 bytes little-endian: 1 SMB1, 2 SMB 2.x, 3 SMB 3.x"},
    {kProtoSnmp, "version", kAttrVersion, "2 bytes little-endian: 0 v1, 1 v2c, 3 v3"},
    {kProtoGeneric, "classification_method", kAttrClassificationMethod,
     "how the application was found: \"payload\" or \"budget\" (unknown after the packet budget)"},
};
const size_t kAttributeCount = sizeof(kAttributes) / sizeof(kAttributes[0]);

const ProtocolEntry* findProtocol(const char* name) {
  // strcmp must not be given null, so a null name is answered as not found. The comparison is
  // exact, including case.
  if (name == nullptr) return nullptr;
  for (const ProtocolEntry& p : kProtocols) {
    if (std::strcmp(p.name, name) == 0) return &p;
  }
  return nullptr;
}

const char* protocolName(uint32_t id) {
  for (const ProtocolEntry& p : kProtocols) {
    // `id` is 32 bits wide and is compared without narrowing, so 65603 (65536 + 67) does not turn
    // into http.
    if (p.id == id) return p.name;
  }
  return nullptr;
}

// Index 0 is a valid result, so callers must compare with -1 and not test for zero. For dns, "ttl"
// gives 5, while "method" gives -1 because those rows belong to http and ftp.
int findAttribute(uint16_t protoId, const char* name) {
  if (name == nullptr) return -1;
  for (size_t i = 0; i < kAttributeCount; ++i) {
    if (kAttributes[i].protoId == protoId && std::strcmp(kAttributes[i].name, name) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Both numbers must match: attribute 17 gives row 5 with dns and row 8 with ssl.
int findAttributeById(uint16_t protoId, uint16_t attrId) {
  for (size_t i = 0; i < kAttributeCount; ++i) {
    if (kAttributes[i].protoId == protoId && kAttributes[i].attrId == attrId) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace qmdpi
