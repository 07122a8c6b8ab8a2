// Names of the numbers a journal carries (application IDs, TLS versions and cipher suites, DNS
// record types and response codes, SMB and SNMP versions), for the writers that put them beside
// the numbers and for the report that shows them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace journal::names {

// The DPI library's protocol name, or the SNMP version's ("snmp-v2c"); "" when the ID has none.
std::string applicationName(int64_t id);
// "TLSv1.3"; "unknown(0x0305)" for others.
std::string tlsVersionText(int64_t version);
// The IANA name of the common suites; "" when not in the table.
std::string cipherSuiteName(int64_t suite);
// "SMB2"; "unknown(N)" for others.
std::string smbVersionText(int64_t version);
// "v2c" from the SNMP version's supplementary application ID; "" when none is there.
std::string snmpVersionText(const std::vector<int64_t>& appIds);
// "A", "CNAME", "AAAA", ... or "TYPE<n>"; "-" for 0 (no record type).
std::string dnsTypeText(int64_t type);
// "NOERROR" ... "REFUSED", or "RCODE<n>".
std::string dnsRcodeText(int64_t rcode);
// "0x1302": a number in hexadecimal with `width` digits at least.
std::string hex(int64_t value, int width);

}  // namespace journal::names
