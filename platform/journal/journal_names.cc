/*
 * Turns the numbers a journal carries into display text, through stateless functions that search
 * small fixed tables or, for most application IDs, ask the DPI library. An unnamed number takes
 * one of two forms: application, cipher suite and SNMP lookups return an empty string, while the
 * TLS, SMB and DNS ones put the number into the text. The SNMP IDs 5358 to 5360 are spelled out in
 * two functions, which have to stay in step.
 */
#include "journal/journal_names.h"

#include <cstdio>

#include "qmdpi/bundle_table.h"

namespace journal::names {
namespace {

struct CipherSuite {
  uint16_t id;
  const char* name;
};

// The suites seen in practice; anything else is shown by number.
constexpr CipherSuite kCipherSuites[] = {
    {0x0004, "TLS_RSA_WITH_RC4_128_MD5"},
    {0x0005, "TLS_RSA_WITH_RC4_128_SHA"},
    {0x000A, "TLS_RSA_WITH_3DES_EDE_CBC_SHA"},
    {0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA"},
    {0x0033, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA"},
    {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA"},
    {0x0039, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA"},
    {0x003C, "TLS_RSA_WITH_AES_128_CBC_SHA256"},
    {0x003D, "TLS_RSA_WITH_AES_256_CBC_SHA256"},
    {0x0067, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA256"},
    {0x006B, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA256"},
    {0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
    {0x009D, "TLS_RSA_WITH_AES_256_GCM_SHA384"},
    {0x009E, "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256"},
    {0x009F, "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384"},
    {0x00FF, "TLS_EMPTY_RENEGOTIATION_INFO_SCSV"},
    {0x1301, "TLS_AES_128_GCM_SHA256"},
    {0x1302, "TLS_AES_256_GCM_SHA384"},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
    {0x1304, "TLS_AES_128_CCM_SHA256"},
    {0x1305, "TLS_AES_128_CCM_8_SHA256"},
    {0x5600, "TLS_FALLBACK_SCSV"},
    {0xC009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"},
    {0xC00A, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
    {0xC013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
    {0xC014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
    {0xC023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256"},
    {0xC024, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384"},
    {0xC027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"},
    {0xC028, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384"},
    {0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
    {0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
    {0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
    {0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
    {0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
    {0xCCA9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
    {0xCCAA, "TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
};

}  // namespace

// The width is a minimum, padded with zeros: 0x305 at width 4 gives "0x0305". A negative value is
// printed as its 64-bit two's complement, so -1 gives sixteen f digits.
std::string hex(int64_t value, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llx", width, static_cast<unsigned long long>(value));
  return buf;
}

std::string applicationName(int64_t id) {
  switch (id) {
    case 5358:
      return "snmp-v1";
    case 5359:
      return "snmp-v2c";
    case 5360:
      return "snmp-v3";
  }
  // Checked before the cast to 32 bits, which would otherwise wrap: 4294967301 would become 5 and
  // take that protocol's name.
  if (id < 0 || id > UINT32_MAX) return "";
  const char* name = qmdpi::protocolName(static_cast<uint32_t>(id));
  // A std::string must not be built from a null pointer, so a missing name becomes "".
  return name ? name : "";
}

std::string tlsVersionText(int64_t version) {
  switch (version) {
    case 0x0300:
      return "SSLv3";
    case 0x0301:
      return "TLSv1.0";
    case 0x0302:
      return "TLSv1.1";
    case 0x0303:
      return "TLSv1.2";
    case 0x0304:
      return "TLSv1.3";
  }
  return "unknown(" + hex(version, 4) + ")";
}

std::string cipherSuiteName(int64_t suite) {
  for (const CipherSuite& c : kCipherSuites) {
    // The 16-bit id is widened for the comparison, so 0x11301 does not match 0x1301, and negative
    // numbers match nothing.
    if (c.id == suite) return c.name;
  }
  return "";
}

std::string smbVersionText(int64_t version) {
  if (version >= 1 && version <= 3) return "SMB" + std::to_string(version);
  return "unknown(" + std::to_string(version) + ")";
}

// The first SNMP ID in list order decides: {5360, 5358} gives "v3". Other IDs are skipped.
std::string snmpVersionText(const std::vector<int64_t>& appIds) {
  for (int64_t id : appIds) {
    if (id == 5358) return "v1";
    if (id == 5359) return "v2c";
    if (id == 5360) return "v3";
  }
  return "";
}

std::string dnsTypeText(int64_t type) {
  switch (type) {
    case 0:
      return "-";
    case 1:
      return "A";
    case 5:
      return "CNAME";
    case 28:
      return "AAAA";
  }
  return "TYPE" + std::to_string(type);
}

std::string dnsRcodeText(int64_t rcode) {
  static const char* const kNames[] = {"NOERROR",  "FORMERR", "SERVFAIL",
                                       "NXDOMAIN", "NOTIMP",  "REFUSED"};
  // The code is the index into kNames, so their order matters and the bound must equal their
  // count: 3 gives "NXDOMAIN", 6 gives "RCODE6".
  if (rcode >= 0 && rcode < 6) return kNames[rcode];
  return "RCODE" + std::to_string(rcode);
}

}  // namespace journal::names
