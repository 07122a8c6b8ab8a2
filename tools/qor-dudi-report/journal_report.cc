#include "journal_report.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "json_value.h"
#include "qmdpi/bundle_table.h"

namespace qor::report {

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

// Firewall attribute keys.
constexpr int64_t kKeyTlsVersion = 1;
constexpr int64_t kKeyTlsCipher = 2;
constexpr int64_t kKeySmbVersion = 3;
constexpr int64_t kKeyHttpMethod = 4;
constexpr int64_t kKeyFtpCommand = 6;

std::string hex(int64_t value, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llx", width, static_cast<unsigned long long>(value));
  return buf;
}

// Frames that are not IP are connections of MAC addresses, without ports.
std::string endpoint(const std::string& protocol, const std::string& address, int64_t port) {
  if (protocol.rfind("eth:", 0) == 0) return address;
  if (address.find(':') != std::string::npos) {
    return "[" + address + "]:" + std::to_string(port);
  }
  return address + ":" + std::to_string(port);
}

// IPv4 before IPv6, each in numeric order; text that is no address sorts last, as text.
bool addressLess(const std::string& a, const std::string& b) {
  auto rank = [](const std::string& s, unsigned char* bytes) {
    if (inet_pton(AF_INET, s.c_str(), bytes) == 1) return 0;
    if (inet_pton(AF_INET6, s.c_str(), bytes) == 1) return 1;
    return 2;
  };
  unsigned char ba[16] = {};
  unsigned char bb[16] = {};
  int ra = rank(a, ba);
  int rb = rank(b, bb);
  if (ra != rb) return ra < rb;
  if (ra == 2) return a < b;
  return std::lexicographical_compare(ba, ba + 16, bb, bb + 16);
}

std::vector<std::pair<std::string, int64_t>> sortedAddresses(const Domain& d) {
  std::vector<std::pair<std::string, int64_t>> out(d.addresses.begin(), d.addresses.end());
  std::sort(out.begin(), out.end(),
            [](const auto& x, const auto& y) { return addressLess(x.first, y.first); });
  return out;
}

std::string applicationLabel(int64_t id) {
  std::string name = applicationName(id);
  return name.empty() ? std::to_string(id) : name + "(" + std::to_string(id) + ")";
}

std::string dnsRecordText(const DnsRecord& r) {
  return r.name + " " + dnsTypeText(r.type) + " " + dnsRcodeText(r.rcode) + " id " +
         hex(r.txnId, 4);
}

// Consecutive equal records (one per address of an answer) are shown once with their count.
std::vector<std::pair<DnsRecord, int>> groupedDns(const std::vector<DnsRecord>& records) {
  std::vector<std::pair<DnsRecord, int>> out;
  for (const DnsRecord& r : records) {
    if (!out.empty() && out.back().first.name == r.name && out.back().first.type == r.type &&
        out.back().first.rcode == r.rcode && out.back().first.txnId == r.txnId) {
      ++out.back().second;
    } else {
      out.push_back({r, 1});
    }
  }
  return out;
}

// Names in a journal come from network traffic: control bytes in them must not reach a terminal.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\n') || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string applicationName(int64_t id) {
  switch (id) {
    case 5358:
      return "snmp-v1";
    case 5359:
      return "snmp-v2c";
    case 5360:
      return "snmp-v3";
  }
  if (id < 0 || id > UINT32_MAX) return "";
  const char* name = qmdpi::protocolName(static_cast<uint32_t>(id));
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
    if (c.id == suite) return c.name;
  }
  return "";
}

std::string smbVersionText(int64_t version) {
  if (version >= 1 && version <= 3) return "SMB" + std::to_string(version);
  return "unknown(" + std::to_string(version) + ")";
}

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
  if (rcode >= 0 && rcode < 6) return kNames[rcode];
  return "RCODE" + std::to_string(rcode);
}

int64_t Accounting::freedTotal() const {
  int64_t total = 0;
  for (const auto& [reason, n] : freed) total += n;
  return total;
}

bool Accounting::exactlyOnce() const {
  return sent + sendFailed + freedTotal() == delivered && outstanding == 0 && doubleReleases == 0 &&
         unknownReleases == 0;
}

void JournalReport::reject(const std::string& where, const std::string& why) {
  ++malformedCount_;
  if (malformed_.size() < kMalformedListed) malformed_.push_back(where + ": " + why);
}

void JournalReport::addLine(const std::string& raw, const std::string& where) {
  std::string line = raw;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.find_first_not_of(" \t") == std::string::npos) return;
  std::optional<JsonValue> value = JsonValue::parse(line);
  if (!value) return reject(where, "not JSON");
  if (!value->isObject()) return reject(where, "not a JSON object");
  std::optional<std::string> event = value->string("event");
  if (!event) return reject(where, "no event");
  std::optional<std::string> filter = value->string("filter");
  const JsonValue* filterValue = value->find("filter");
  if (*event == "ids_verdict") {
    std::optional<std::string> verdict = value->string("verdict");
    if (!verdict) return reject(where, "ids_verdict without verdict");
    ++idsVerdicts_[*verdict];
    return;
  }
  if (!filter) {
    return reject(where, filterValue ? "filter is not text" : "no filter");
  }
  bool ok = true;
  if (*event == "connection_opened") {
    ok = addConnectionOpened(*value, *filter);
  } else if (*event == "connection_attributes") {
    ok = addConnectionAttributes(*value, *filter);
  } else if (*event == "domain_addresses") {
    ok = addDomainAddresses(*value, *filter);
  } else if (*event == "domain_uuids") {
    ok = addDomainUuids(*value, *filter);
  } else if (*event == "replay_summary") {
    ok = addReplaySummary(*value, *filter);
  } else if (*event == "revalidation_done") {
    ++revalidations_;
  } else {
    return reject(where, "unknown event " + *event);
  }
  if (!ok) reject(where, "bad or missing fields in " + *event);
}

bool JournalReport::addConnectionOpened(const JsonValue& v, const std::string& filter) {
  auto id = v.integer("conn_id");
  auto protocol = v.string("protocol");
  auto src = v.string("src");
  auto dst = v.string("dst");
  auto srcPort = v.integer("src_port");
  auto dstPort = v.integer("dst_port");
  if (!id || !protocol || !src || !dst || !srcPort || !dstPort) return false;
  Connection& c = connections_[{filter, *id}];
  if (c.opened) ++reopened_;
  c.opened = true;
  c.protocol = *protocol;
  c.src = *src;
  c.dst = *dst;
  c.srcPort = *srcPort;
  c.dstPort = *dstPort;
  return true;
}

bool JournalReport::addConnectionAttributes(const JsonValue& v, const std::string& filter) {
  auto id = v.integer("conn_id");
  const JsonValue* apps = v.find("app_ids");
  const JsonValue* ints = v.find("int_attrs");
  const JsonValue* strs = v.find("str_attrs");
  const JsonValue* dns = v.find("dns");
  if (!id || !apps || !apps->isArray() || !ints || !ints->isObject() || !strs ||
      !strs->isObject() || !dns || !dns->isArray()) {
    return false;
  }
  // Check everything before changing anything: a bad line leaves no half of itself behind.
  std::vector<int64_t> appIds;
  for (const JsonValue& a : apps->items()) {
    auto n = a.asInteger();
    if (!n) return false;
    appIds.push_back(*n);
  }
  std::vector<std::pair<int64_t, int64_t>> intAttrs;
  std::vector<std::pair<int64_t, std::string>> strAttrs;
  auto keyOf = [](const std::string& text) -> std::optional<int64_t> {
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return std::stoll(text);
  };
  for (const auto& [key, value] : ints->members()) {
    auto k = keyOf(key);
    auto n = value.asInteger();
    if (!k || !n) return false;
    intAttrs.push_back({*k, *n});
  }
  for (const auto& [key, value] : strs->members()) {
    auto k = keyOf(key);
    auto s = value.asString();
    if (!k || !s) return false;
    strAttrs.push_back({*k, *s});
  }
  std::vector<DnsRecord> records;
  for (const JsonValue& d : dns->items()) {
    auto name = d.string("name");
    auto type = d.integer("type");
    auto rcode = d.integer("rcode");
    auto txn = d.integer("txn_id");
    if (!name || !type || !rcode || !txn) return false;
    records.push_back({*name, *type, *rcode, *txn});
  }
  Connection& c = connections_[{filter, *id}];
  c.programmed = true;
  // As the firewall keeps it: a set with applications replaces them, keys are overwritten,
  // DNS records accumulate.
  if (!appIds.empty()) c.appIds = appIds;
  for (const auto& [k, n] : intAttrs) c.intAttrs[k] = n;
  for (const auto& [k, s] : strAttrs) c.strAttrs[k] = s;
  c.dns.insert(c.dns.end(), records.begin(), records.end());
  return true;
}

bool JournalReport::addDomainAddresses(const JsonValue& v, const std::string& filter) {
  auto domain = v.string("domain");
  const JsonValue* addresses = v.find("addresses");
  if (!domain || !addresses || !addresses->isArray()) return false;
  std::vector<std::pair<std::string, int64_t>> entries;
  for (const JsonValue& a : addresses->items()) {
    auto address = a.string("address");
    auto ttl = a.integer("ttl");
    if (!address || !ttl) return false;
    entries.push_back({*address, *ttl});
  }
  Domain& d = domains_[filter][*domain];
  std::string list;
  for (const auto& [address, ttl] : entries) {
    d.addresses[address] = ttl;
    list += address + "/" + std::to_string(ttl) + " ";
  }
  if (!list.empty()) d.addressLists.insert(list);
  return true;
}

bool JournalReport::addDomainUuids(const JsonValue& v, const std::string& filter) {
  auto domain = v.string("domain");
  const JsonValue* uuids = v.find("uuids");
  auto generation = v.integer("generation");
  auto ttl = v.integer("ttl");
  if (!domain || !uuids || !uuids->isArray() || !generation || !ttl) return false;
  std::vector<std::string> texts;
  for (const JsonValue& u : uuids->items()) {
    auto text = u.asString();
    if (!text) return false;
    texts.push_back(*text);
  }
  std::sort(texts.begin(), texts.end());
  Domain& d = domains_[filter][*domain];
  d.profiled = true;
  d.uuids = texts;
  d.generation = *generation;
  // A query name is programmed with TTL 0, the CNAME names of its answer with theirs.
  if (*ttl == 0) {
    d.queried = true;
  } else {
    d.cnameTtl = *ttl;
    if (d.cnameOrder < 0) d.cnameOrder = cnameSeen_++;
  }
  return true;
}

std::vector<std::string> JournalReport::cnamesOf(const std::string& filter,
                                                 const std::string& domain) const {
  std::vector<std::pair<int64_t, std::string>> found;
  auto domains = domains_.find(filter);
  if (domains == domains_.end()) return {};
  auto query = domains->second.find(domain);
  if (query == domains->second.end() || !query->second.queried) return {};
  for (const auto& [name, d] : domains->second) {
    if (!d.cnameTtl || name == domain) continue;
    for (const std::string& list : d.addressLists) {
      if (query->second.addressLists.count(list)) {
        found.push_back({d.cnameOrder, name});
        break;
      }
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& [order, name] : found) names.push_back(std::move(name));
  return names;
}

bool JournalReport::addReplaySummary(const JsonValue& v, const std::string& filter) {
  auto ended = v.string("ended");
  auto delivered = v.integer("delivered");
  auto sent = v.integer("sent");
  auto sendFailed = v.integer("send_failed");
  const JsonValue* freed = v.find("freed");
  auto doubles = v.integer("double_releases");
  auto unknowns = v.integer("unknown_releases");
  auto outstanding = v.integer("outstanding");
  auto skipped = v.integer("skipped");
  auto dropped = v.integer("dropped");
  if (!ended || !delivered || !sent || !sendFailed || !freed || !freed->isObject() || !doubles ||
      !unknowns || !outstanding || !skipped || !dropped) {
    return false;
  }
  std::vector<std::pair<std::string, int64_t>> reasons;
  for (const auto& [reason, n] : freed->members()) {
    auto count = n.asInteger();
    if (!count) return false;
    reasons.push_back({reason, *count});
  }
  // Several runs appended to one journal add up.
  Accounting& a = accounting_[filter];
  a.ended = a.ended.empty() ? *ended : a.ended + "," + *ended;
  a.delivered += *delivered;
  a.sent += *sent;
  a.sendFailed += *sendFailed;
  for (const auto& [reason, n] : reasons) a.freed[reason] += n;
  a.doubleReleases += *doubles;
  a.unknownReleases += *unknowns;
  a.outstanding += *outstanding;
  a.skipped += *skipped;
  a.dropped += *dropped;
  ++a.runs;
  return true;
}

std::string JournalReport::text() const {
  std::ostringstream out;
  size_t classified = 0;
  for (const auto& [key, c] : connections_) classified += c.appIds.empty() ? 0 : 1;
  out << "Connections: " << connections_.size() << " (" << classified << " classified)\n";
  if (reopened_ > 0) {
    out << "  warning: " << reopened_
        << " connection id(s) opened again: the journal holds several runs, give each run its "
           "own journal\n";
  }
  std::string filter;
  bool firstFilter = true;
  for (const auto& [key, c] : connections_) {
    if (firstFilter || key.first != filter) {
      firstFilter = false;
      filter = key.first;
      out << "  filter " << filter << "\n";
    }
    out << "    #" << key.second << " ";
    if (c.opened) {
      out << c.protocol << " " << endpoint(c.protocol, c.src, c.srcPort) << " -> "
          << endpoint(c.protocol, c.dst, c.dstPort);
    } else {
      out << "(not seen opening)";
    }
    std::vector<std::string> fields;
    if (!c.appIds.empty()) {
      std::vector<std::string> names;
      for (int64_t id : c.appIds) names.push_back(applicationLabel(id));
      fields.push_back("apps=" + joined(names, ","));
    } else {
      fields.push_back(c.programmed ? "apps=none" : "not programmed");
    }
    for (const auto& [k, n] : c.intAttrs) {
      if (k == kKeyTlsVersion) {
        fields.push_back("tls=" + tlsVersionText(n));
      } else if (k == kKeyTlsCipher) {
        std::string name = cipherSuiteName(n);
        fields.push_back("cipher=" + (name.empty() ? hex(n, 4) : name + "(" + hex(n, 4) + ")"));
      } else if (k == kKeySmbVersion) {
        fields.push_back("smb=" + smbVersionText(n));
      } else {
        fields.push_back("attr" + std::to_string(k) + "=" + std::to_string(n));
      }
    }
    for (const auto& [k, s] : c.strAttrs) {
      if (k == kKeyHttpMethod) {
        fields.push_back("http=" + s);
      } else if (k == kKeyFtpCommand) {
        fields.push_back("ftp=" + s);
      } else {
        fields.push_back("attr" + std::to_string(k) + "=" + jsonQuote(s));
      }
    }
    std::string snmp = snmpVersionText(c.appIds);
    if (!snmp.empty()) fields.push_back("snmp=" + snmp);
    for (const auto& [r, n] : groupedDns(c.dns)) {
      fields.push_back("dns=[" + dnsRecordText(r) + (n > 1 ? " x" + std::to_string(n) : "") + "]");
    }
    out << "  " << joined(fields, " ") << "\n";
  }

  for (const auto& [filterName, domains] : domains_) {
    out << "\nDNS domains: " << domains.size() << " (filter " << filterName << ")\n";
    for (const auto& [name, d] : domains) {
      out << "  " << name;
      if (d.queried) out << "  queried";
      if (d.cnameTtl) out << "  cname ttl " << *d.cnameTtl;
      out << "\n";
      std::vector<std::string> cnames = cnamesOf(filterName, name);
      if (!cnames.empty()) out << "      cnames: " << joined(cnames, ", ") << "\n";
      std::vector<std::string> addrs;
      for (const auto& [address, ttl] : sortedAddresses(d)) {
        addrs.push_back(address + " ttl " + std::to_string(ttl));
      }
      out << "      addresses: " << (addrs.empty() ? "none" : joined(addrs, ", ")) << "\n";
      if (d.profiled) {
        out << "      profiles: " << (d.uuids.empty() ? "none" : joined(d.uuids, ", "))
            << " (generation " << d.generation << ")\n";
      }
    }
  }

  out << "\nPacket accounting\n";
  if (accounting_.empty()) out << "  no replay summary in the journal\n";
  for (const auto& [filterName, a] : accounting_) {
    out << "  filter " << filterName << " (ended " << a.ended << ")\n"
        << "    delivered " << a.delivered << ", sent on " << a.sent << ", send failed "
        << a.sendFailed << ", freed " << a.freedTotal();
    std::vector<std::string> reasons;
    for (const auto& [reason, n] : a.freed) reasons.push_back(reason + ": " + std::to_string(n));
    out << " (" << joined(reasons, ", ") << ")\n"
        << "    outstanding " << a.outstanding << ", double releases " << a.doubleReleases
        << ", unknown releases " << a.unknownReleases << ", skipped " << a.skipped << ", dropped "
        << a.dropped << "\n"
        << "    "
        << (a.exactlyOnce() ? "every packet came back exactly once"
                            : "NOT every packet came back exactly once")
        << "\n";
  }
  if (revalidations_ > 0 || !idsVerdicts_.empty()) {
    out << "\nFirewall requests\n";
    if (revalidations_ > 0) out << "  revalidations done: " << revalidations_ << "\n";
    for (const auto& [verdict, n] : idsVerdicts_) {
      out << "  IDS verdicts " << verdict << ": " << n << "\n";
    }
  }
  if (malformedCount_ > 0) {
    out << "\nMalformed lines: " << malformedCount_ << "\n";
    for (const std::string& m : malformed_) out << "  " << m << "\n";
    if (malformedCount_ > static_cast<int64_t>(malformed_.size())) out << "  ...\n";
  }
  return printable(out.str());
}

std::string JournalReport::json() const {
  std::ostringstream out;
  out << "{\"connections\":[";
  bool first = true;
  for (const auto& [key, c] : connections_) {
    out << (first ? "" : ",") << "{\"filter\":" << jsonQuote(key.first)
        << ",\"conn_id\":" << key.second;
    first = false;
    if (c.opened) {
      out << ",\"protocol\":" << jsonQuote(c.protocol) << ",\"src\":" << jsonQuote(c.src)
          << ",\"src_port\":" << c.srcPort << ",\"dst\":" << jsonQuote(c.dst)
          << ",\"dst_port\":" << c.dstPort;
    }
    out << ",\"programmed\":" << (c.programmed ? "true" : "false") << ",\"applications\":[";
    for (size_t i = 0; i < c.appIds.size(); ++i) {
      out << (i ? "," : "") << "{\"id\":" << c.appIds[i]
          << ",\"name\":" << jsonQuote(applicationName(c.appIds[i])) << "}";
    }
    out << "]";
    for (const auto& [k, n] : c.intAttrs) {
      if (k == kKeyTlsVersion) {
        out << ",\"tls_version\":{\"value\":" << n << ",\"text\":" << jsonQuote(tlsVersionText(n))
            << "}";
      } else if (k == kKeyTlsCipher) {
        out << ",\"cipher_suite\":{\"value\":" << n << ",\"name\":" << jsonQuote(cipherSuiteName(n))
            << "}";
      } else if (k == kKeySmbVersion) {
        out << ",\"smb_version\":" << n;
      }
    }
    for (const auto& [k, s] : c.strAttrs) {
      if (k == kKeyHttpMethod) out << ",\"http_method\":" << jsonQuote(s);
      if (k == kKeyFtpCommand) out << ",\"ftp_command_class\":" << jsonQuote(s);
    }
    std::string snmp = snmpVersionText(c.appIds);
    if (!snmp.empty()) out << ",\"snmp_version\":" << jsonQuote(snmp);
    out << ",\"int_attrs\":{";
    bool f = true;
    for (const auto& [k, n] : c.intAttrs) {
      out << (f ? "" : ",") << "\"" << k << "\":" << n;
      f = false;
    }
    out << "},\"str_attrs\":{";
    f = true;
    for (const auto& [k, s] : c.strAttrs) {
      out << (f ? "" : ",") << "\"" << k << "\":" << jsonQuote(s);
      f = false;
    }
    out << "},\"dns\":[";
    for (size_t i = 0; i < c.dns.size(); ++i) {
      const DnsRecord& r = c.dns[i];
      out << (i ? "," : "") << "{\"name\":" << jsonQuote(r.name) << ",\"type\":" << r.type
          << ",\"rcode\":" << r.rcode << ",\"txn_id\":" << r.txnId << "}";
    }
    out << "]}";
  }
  out << "],\"domains\":[";
  first = true;
  for (const auto& [filterName, domains] : domains_) {
    for (const auto& [name, d] : domains) {
      out << (first ? "" : ",") << "{\"filter\":" << jsonQuote(filterName)
          << ",\"domain\":" << jsonQuote(name) << ",\"queried\":" << (d.queried ? "true" : "false");
      first = false;
      if (d.cnameTtl) out << ",\"cname_ttl\":" << *d.cnameTtl;
      out << ",\"cnames\":[";
      std::vector<std::string> cnames = cnamesOf(filterName, name);
      for (size_t i = 0; i < cnames.size(); ++i) out << (i ? "," : "") << jsonQuote(cnames[i]);
      out << "],\"addresses\":[";
      bool f = true;
      for (const auto& [address, ttl] : sortedAddresses(d)) {
        out << (f ? "" : ",") << "{\"address\":" << jsonQuote(address) << ",\"ttl\":" << ttl << "}";
        f = false;
      }
      out << "]";
      if (d.profiled) {
        out << ",\"profiles\":{\"uuids\":[";
        for (size_t i = 0; i < d.uuids.size(); ++i) out << (i ? "," : "") << jsonQuote(d.uuids[i]);
        out << "],\"generation\":" << d.generation << "}";
      }
      out << "}";
    }
  }
  out << "],\"accounting\":[";
  first = true;
  for (const auto& [filterName, a] : accounting_) {
    out << (first ? "" : ",") << "{\"filter\":" << jsonQuote(filterName)
        << ",\"ended\":" << jsonQuote(a.ended) << ",\"runs\":" << a.runs
        << ",\"delivered\":" << a.delivered << ",\"sent\":" << a.sent
        << ",\"send_failed\":" << a.sendFailed << ",\"freed\":{";
    first = false;
    bool f = true;
    for (const auto& [reason, n] : a.freed) {
      out << (f ? "" : ",") << jsonQuote(reason) << ":" << n;
      f = false;
    }
    out << "},\"freed_total\":" << a.freedTotal() << ",\"outstanding\":" << a.outstanding
        << ",\"double_releases\":" << a.doubleReleases
        << ",\"unknown_releases\":" << a.unknownReleases << ",\"skipped\":" << a.skipped
        << ",\"dropped\":" << a.dropped
        << ",\"exactly_once\":" << (a.exactlyOnce() ? "true" : "false") << "}";
  }
  out << "],\"reopened_connections\":" << reopened_ << ",\"revalidations_done\":" << revalidations_
      << ",\"ids_verdicts\":{";
  first = true;
  for (const auto& [verdict, n] : idsVerdicts_) {
    out << (first ? "" : ",") << jsonQuote(verdict) << ":" << n;
    first = false;
  }
  out << "},\"malformed\":{\"count\":" << malformedCount_ << ",\"lines\":[";
  for (size_t i = 0; i < malformed_.size(); ++i) out << (i ? "," : "") << jsonQuote(malformed_[i]);
  out << "]}}\n";
  return out.str();
}

}  // namespace qor::report
