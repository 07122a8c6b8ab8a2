// The FW_ calls over the in-memory model. Every call takes the model lock for its whole run;
// the only call out of the library (a revalidation request) is made without it.
#include "tarnfw/tarnfw.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "journal/journal_context.h"
#include "journal/journal_names.h"
#include "qmdpi/bundle_table.h"
#include "tarnfw/firewall_model.h"
#include "tarnfw/nft_backend.h"

using namespace tarnfw;

namespace {

namespace jf = journal::field;

constexpr uint32_t kMaxStringAttr = 65535;
// Bounds the allocation and copy in FW_AddDomainUuidEntry: at 16 bytes each, the largest accepted
// entry holds 1 MiB of UUIDs.
constexpr uint32_t kMaxUuidsPerEntry = 65536;
constexpr uint32_t kMaxVerboseLevel = 4;  // off, debug, verbose, noise, trace

// A name's position is its component number: it indexes Model::verbose and is what
// FW_StringToComponent returns. The Component values below repeat some positions by hand
// ("connection" is 4, "ids" is 10), so inserting a name in the middle means changing them too. The
// list must also fill the array, since missing names would be null pointers that strcasecmp cannot
// take.
const char* const kComponents[TARNFW_COMPONENT_COUNT] = {
    "core",   "device", "filter",       "rule",   "connection", "attribute", "dns",
    "domain", "uuid",   "revalidation", "ids",    "journal",    "memory",    "handle",
    "hash",   "timer",  "stats",        "config", "ioctl"};

enum Component : uint32_t { kConnection = 4, kDomain = 7, kUuid = 8, kRevalidation = 9, kIds = 10 };

using Lock = std::unique_lock<std::mutex>;

// Debug output of the model itself, gated by the component's verbosity.
void trace(Model& m, uint32_t component, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Reads the model's verbosity, so the caller holds the model lock. The message is cut at 511
// characters; prefix and newline are added afterwards, so a cut message still ends its line. The
// line goes out in a single write, and a failed write is ignored.
void trace(Model& m, uint32_t component, const char* format, ...) {
  if (m.verbose[component] == 0) return;
  char buf[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return;
  std::string line = std::string("tarnfw: ") + kComponents[component] + ": " + buf + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

// The filter block is read as a 64-byte name field, a 32-byte text field and a 32-bit word at
// offset 96, so the caller must supply 100 readable bytes. A name has 1 to 63 bytes: a strnlen
// result of 64 means that the field has no NUL. On failure `out` may already be partly written
// only after both fields passed, so a false return leaves it as it was.
bool parseFilter(const void* filter, FilterRecord* out) {
  if (!filter) return false;
  const auto* p = static_cast<const uint8_t*>(filter);
  size_t n = strnlen(reinterpret_cast<const char*>(p), 64);
  if (n == 0 || n == 64) return false;
  // This text is not kept; it only has to end within its 32 bytes, and it may be empty.
  if (strnlen(reinterpret_cast<const char*>(p + 64), 32) == 32) return false;
  out->name.assign(reinterpret_cast<const char*>(p), n);
  // Assembled byte by byte as little-endian, which works for an unaligned block on a host of
  // either byte order: bytes 01 02 00 00 give 0x0201, or 513.
  out->word = static_cast<uint32_t>(p[96]) | static_cast<uint32_t>(p[97]) << 8 |
              static_cast<uint32_t>(p[98]) << 16 | static_cast<uint32_t>(p[99]) << 24;
  return true;
}

// Stale or foreign handles count as misuse inside find(); a null one is just a bad argument.
int handleError(const void* handle) { return handle ? kErrBadHandle : kErrInvalid; }

FirewallObject* firewall(Model& m, TarnFwHandle* handle, const char* call) {
  return m.find<FirewallObject>(handle, Kind::Firewall, call);
}

journal::Object uuidArray(const std::vector<Uuid>& uuids) {
  journal::Object texts = journal::Object::array();
  for (const Uuid& u : uuids) texts.push_back(uuidText(u));
  return texts;
}

// An expiry of 0 means that the entry does not run out. Otherwise the moment of expiry already
// counts as expired: with expiry 100, the entry is valid at 99 and expired at 100.
bool expired(int64_t expiry, int64_t now) { return expiry != 0 && expiry <= now; }

// Shared body of FW_BypassIDSFlow and FW_SetIDSFlowAttr. The flow pointer is recorded as a number
// and not dereferenced, so null is accepted as well. `argument` holds the bypass argument in one
// case and the state id in the other, and `kind` decides under which field it is journalled.
int recordIdsVerdict(TarnFwHandle* handle, Call call, const char* name, IdsVerdict::Kind kind,
                     void* flow, uint64_t argument, uint32_t value) {
  Model& m = Model::instance();
  Lock lock(m.mu);
  if (!firewall(m, handle, name)) return handleError(handle);
  // The calls that take a handle ask for an injected fault after the handle check and before they
  // judge the other arguments. A bad handle is therefore reported as such even while a fault is
  // set, and outside the release calls an injected fault returns before the model's records
  // change.
  if (int rc = m.injected(call)) return rc;
  IdsVerdict v;
  v.kind = kind;
  v.flow = reinterpret_cast<uintptr_t>(flow);
  v.argument = argument;
  v.value = value;
  m.addIdsVerdict(v);
  ++m.commits.idsVerdicts;
  char flowText[32];
  snprintf(flowText, sizeof flowText, "%#lx", static_cast<unsigned long>(v.flow));
  bool bypass = kind == IdsVerdict::Bypass;
  if (m.journal().enabled()) {
    journal::Object fields;
    // These calls carry no filter, so the field is written as null rather than left out.
    fields[jf::kFilter] = nullptr;
    fields[jf::kVerdict] = bypass ? "bypass" : "flow_attr";
    fields[jf::kFlow] = flowText;
    fields[bypass ? jf::kArgument : jf::kStateId] = argument;
    fields[jf::kValue] = value;
    m.journal().append(journal::event::kIdsVerdict, fields);
  }
  trace(m, kIds, "%s flow %s %s %lu value %u", bypass ? "bypass" : "attribute of", flowText,
        bypass ? "argument" : "state", static_cast<unsigned long>(argument), value);
  return 0;
}

// Whether the applications name more than the carriers and "unknown": the DPI library gave a
// decision rather than giving up.
bool knownApplication(const std::vector<int64_t>& appIds) {
  // One id outside the list is enough, wherever it stands: Ethernet, IP and TCP alone give false,
  // and one further application makes it true. An empty list gives false.
  for (int64_t id : appIds) {
    switch (id) {
      case qmdpi::kProtoUnknown:
      case qmdpi::kProtoEth:
      case qmdpi::kProtoIp:
      case qmdpi::kProtoIp6:
      case qmdpi::kProtoTcp:
      case qmdpi::kProtoUdp:
        break;
      default:
        return true;
    }
  }
  return false;
}

// The names beside the numbers of a connection_attributes line: the connection's flow id and
// addresses as the packet channel saw them, the applications' names, and one object per
// protocol with its attributes as texts.
void addConnectionNames(const std::string& filter, uint64_t connId, const ConnectionState& c,
                        journal::Object& fields) {
  namespace names = journal::names;
  fields[jf::kFlowId] = journal::flowId(filter, connId);
  // The tuple may be unknown to the context; the five address fields are then left out, while the
  // flow id above is written either way.
  if (auto tuple = journal::ConnectionContext::instance().tuple(filter, connId)) {
    fields[jf::kSrcIp] = tuple->srcIp;
    fields[jf::kSrcPort] = tuple->srcPort;
    fields[jf::kDestIp] = tuple->destIp;
    fields[jf::kDestPort] = tuple->destPort;
    fields[jf::kProto] = tuple->proto;
  }
  if (!c.appIds.empty()) {
    journal::Object protos = journal::Object::array();
    for (int64_t id : c.appIds) {
      // An id without a name is written as its decimal digits instead of being skipped, so the
      // list keeps the length and order of `appIds`.
      std::string name = names::applicationName(id);
      protos.push_back(name.empty() ? std::to_string(id) : name);
    }
    // The most specific application is the last of the path.
    fields[jf::kAppProto] = protos.back();
    // The move has to follow the read of protos.back() above, because it empties the list.
    fields[jf::kAppProtos] = std::move(protos);
  }
  // The protocol objects are filled first and attached at the end only when something went into
  // them, so a connection without FTP attributes gets no empty FTP object. TLS is fed from both
  // loops: version and cipher are integers, the server name is a text.
  journal::Object tls = journal::Object::object();
  journal::Object http = journal::Object::object();
  journal::Object ftp = journal::Object::object();
  journal::Object smb = journal::Object::object();
  for (const auto& [key, value] : c.intAttrs) {
    if (key == TARNFW_KEY_TLS_VERSION) {
      tls[jf::kVersion] = names::tlsVersionText(value);
      tls[jf::kVersionId] = value;
    } else if (key == TARNFW_KEY_TLS_CIPHER) {
      const std::string name = names::cipherSuiteName(value);
      // A cipher suite without a known name is shown in hexadecimal, and its number is written
      // beside it in both cases.
      tls[jf::kCipherSuite] = name.empty() ? names::hex(value, 4) : name;
      tls[jf::kCipherSuiteId] = value;
    } else if (key == TARNFW_KEY_SMB_VERSION) {
      smb[jf::kVersion] = names::smbVersionText(value);
      smb[jf::kVersionId] = value;
    }
  }
  // Keys not matched here are passed over without loss: FW_SetConnectionAttr journals the complete
  // integer and text attributes under their key numbers.
  for (const auto& [key, text] : c.strAttrs) {
    if (key == TARNFW_KEY_HTTP_METHOD) http[jf::kHttpMethod] = text;
    if (key == TARNFW_KEY_HTTP_HOST) http[jf::kHostname] = text;
    if (key == TARNFW_KEY_TLS_SERVER_NAME) tls[jf::kServerName] = text;
    if (key == TARNFW_KEY_FTP_COMMAND) ftp[jf::kCommand] = text;
  }
  // The SNMP version is derived from the application ids, not from an attribute, which is why
  // neither loop above handles it.
  const std::string snmp = names::snmpVersionText(c.appIds);
  if (!tls.empty()) fields[jf::kTls] = std::move(tls);
  if (!http.empty()) fields[jf::kHttp] = std::move(http);
  if (!ftp.empty()) fields[jf::kFtp] = std::move(ftp);
  if (!smb.empty()) fields[jf::kSmb] = std::move(smb);
  if (!snmp.empty()) fields[jf::kSnmp] = journal::Object{{jf::kVersion, snmp}};
}

}  // namespace

extern "C" {

// Options are name and value pairs, so an odd count is refused, and with a count of 2 the loop
// reads options[0] and options[1] once. FWIODeviceName is the one accepted name; if it is
// repeated, the last value stands. `*handle` is written only on success, and `info` may be null.
int FW_Initialize(uint32_t max_entries, uint32_t* info, uint32_t mode, uint32_t option_count,
                  const char* const* options, TarnFwHandle** handle) {
  (void)mode;
  if (!handle) return kErrInvalid;
  Model& m = Model::instance();
  Lock lock(m.mu);
  if (int rc = m.injected(Call::Initialize)) return rc;
  if (m.failInitFromEnvironment()) return kErrNoDevice;
  if (max_entries == 0 || option_count % 2 != 0 || (option_count > 0 && !options)) {
    return kErrInvalid;
  }
  auto fw = std::make_unique<FirewallObject>();
  fw->device = "/dev/qor-tarn";
  for (uint32_t i = 0; i < option_count; i += 2) {
    if (!options[i] || !options[i + 1]) return kErrInvalid;
    if (strcmp(options[i], "FWIODeviceName") != 0) {
      fprintf(stderr, "tarnfw: FW_Initialize: unknown option %s\n", options[i]);
      return kErrInvalid;
    }
    fw->device = options[i + 1];
  }
  // The backend is shared by all open firewalls, so only the first one starts it. This happens
  // before the handle is issued: if the start fails, the unique pointer frees the new object and
  // the caller receives no handle to close.
  if (m.counters().openFirewalls == 0) {
    std::string error;
    if (int rc = m.openBackend(&error)) {
      fprintf(stderr, "tarnfw: FW_Initialize: the nftables backend cannot start: %s\n",
              error.c_str());
      return rc;
    }
  }
  if (info) *info = 1;
  // The limit is set on the model and not on this firewall, so it applies to the tables of every
  // open firewall.
  m.setMaxEntries(max_entries);
  *handle = reinterpret_cast<TarnFwHandle*>(m.issue(std::move(fw)));
  m.firewallOpened();
  return 0;
}

int FW_Exit(TarnFwHandle* handle) {
  Model& m = Model::instance();
  Lock lock(m.mu);
  // The calls that give up a handle pass true here; the calls that merely use one leave the
  // argument at its default.
  if (!m.find<FirewallObject>(handle, Kind::Firewall, "FW_Exit", true)) {
    return handleError(handle);
  }
  // An injected fault changes the return code but does not stop the release. The handle is gone
  // even when the call reports an error, so the caller must not try again with it. The other four
  // release calls follow the same rule.
  int rc = m.injected(Call::Exit);
  m.release(handle);
  // Tested after the release so that this firewall no longer counts. The closing reports and the
  // end of the backend wait for the last firewall; while another one is open, its objects and the
  // backend stay in use.
  if (m.counters().openFirewalls == 0) {
    m.reapLeaks("FW_Exit");
    m.reportFaults();
    m.journal().reportLosses();
    m.closeBackend();
  }
  m.firewallClosed();
  return rc;
}

int FW_CreateConnectionAttr(TarnFwHandle* handle, const void* filter, uint32_t flags,
                            uint32_t reserved, uint64_t connection_id, TarnAttr** attr) {
  (void)flags;
  (void)reserved;
  Model& m = Model::instance();
  Lock lock(m.mu);
  if (!firewall(m, handle, "FW_CreateConnectionAttr")) return handleError(handle);
  if (int rc = m.injected(Call::CreateConnectionAttr)) return rc;
  // The unique pointer owns the object until issue() takes it over, so the error return below
  // frees it. The filter is parsed straight into the object, where FW_SetConnectionAttr later
  // compares its name.
  std::unique_ptr<AttrObject> a = m.newAttr();
  if (!attr || !parseFilter(filter, &a->filter)) return kErrInvalid;
  a->connectionId = connection_id;
  *attr = reinterpret_cast<TarnAttr*>(m.issue(std::move(a)));
  return 0;
}

// Changes only the attribute object; the stored connection is untouched until
// FW_SetConnectionAttr. Application ids are appended in call order with repeats kept, since their
// order is the application path. DNS records have a call of their own, so their key is refused
// here.
int FW_AddAttrINT(TarnAttr* attr, uint32_t key_id, int64_t value) {
  Model& m = Model::instance();
  Lock lock(m.mu);
  auto* a = m.find<AttrObject>(attr, Kind::Attr, "FW_AddAttrINT");
  if (!a) return handleError(attr);
  if (int rc = m.injected(Call::AddAttrINT)) return rc;
  if (key_id == TARNFW_KEY_DNS) return kErrInvalid;
  if (key_id == TARNFW_KEY_APP_ID) {
    a->content.appIds.push_back(value);
  } else {
    a->setInt(key_id, value);
  }
  return 0;
}

int FW_AddAttrSTR(TarnAttr* attr, uint32_t key_id, const char* text, uint32_t length) {
  Model& m = Model::instance();
  Lock lock(m.mu);
  auto* a = m.find<AttrObject>(attr, Kind::Attr, "FW_AddAttrSTR");
  if (!a) return handleError(attr);
  if (int rc = m.injected(Call::AddAttrSTR)) return rc;
  // A null text is accepted with length 0, which sets an empty value. DNS and application ids are
  // refused because they are not kept as texts.
  if (key_id == TARNFW_KEY_DNS || key_id == TARNFW_KEY_APP_ID || (!text && length > 0) ||
      length > kMaxStringAttr) {
    return kErrInvalid;
  }
  a->setString(key_id, text, length);
  return 0;
}

int FW_AddAttrDNS(TarnAttr* attr, uint32_t key_id, const char* domain, uint32_t domain_length,
                  uint32_t record_type, uint32_t response_code, uint32_t transaction_id) {
  Model& m = Model::instance();
  Lock lock(m.mu);
  auto* a = m.find<AttrObject>(attr, Kind::Attr, "FW_AddAttrDNS");
  if (!a) return handleError(attr);
  if (int rc = m.injected(Call::AddAttrDNS)) return rc;
  if (key_id != TARNFW_KEY_DNS || (!domain && domain_length > 0) ||
      domain_length > kMaxDomainLength) {
    return kErrInvalid;
  }
  DnsRecord r;
  // The name ends at the first NUL within the given length, so "abc" with length 3 and "abc" plus
  // its NUL with length 4 store the same three characters. Length 0 leaves the name empty.
  if (domain_length) r.name.assign(domain, strnlen(domain, domain_length));
  r.recordType = record_type;
  r.responseCode = response_code;
  r.transactionId = transaction_id;
  a->content.dns.push_back(std::move(r));
  return 0;
}

// Merges the attribute object into the stored connection, journals what this call brought, and
// hands the merged state to the backend. The object's content is not cleared, so the caller can
// set it again and still has to release it. The connection id comes from the object, as fixed when
// it was created.
int FW_SetConnectionAttr(TarnFwHandle* handle, const void* filter, uint32_t flags, TarnAttr* attr,
                         uint32_t* result) {
  (void)flags;
  Model& m = Model::instance();
  Lock lock(m.mu);
  if (!firewall(m, handle, "FW_SetConnectionAttr")) return handleError(handle);
  auto* a = m.find<AttrObject>(attr, Kind::Attr, "FW_SetConnectionAttr");
  if (!a) return handleError(attr);
  if (int rc = m.injected(Call::SetConnectionAttr)) return rc;
  FilterRecord record;
  // The filter must have the name the object was created with. The word is not compared, and the
  // record passed to the model is the one from this call.
  if (!parseFilter(filter, &record) || record.name != a->filter.name) return kErrInvalid;

  const ConnectionState& c = a->content;
  StoredConnection& target = m.filter(record).connections.get(a->connectionId, m.maxEntries());
  target.merge(c);
  ++m.commits.connectionAttributes;
  if (result) *result = 0;

  if (m.journal().enabled()) {
    journal::Object ints = journal::Object::object();
    for (const auto& [key, value] : c.intAttrs) ints[std::to_string(key)] = value;
    journal::Object strs = journal::Object::object();
    for (const auto& [key, text] : c.strAttrs) strs[std::to_string(key)] = text;
    journal::Object dns = journal::Object::array();
    for (const auto& r : c.dns) {
      // Inside this loop `record` is the journal entry of one DNS record and hides the filter
      // record of the same name, which is used again below the loop.
      journal::Object record;
      record[jf::kName] = r.name;
      record[jf::kType] = r.recordType;
      record[jf::kRcode] = r.responseCode;
      record[jf::kTxnId] = r.transactionId;
      // Name and type are written a second time under other field names, the type now as text, and
      // the response code gets a text beside its number.
      record[jf::kRrname] = r.name;
      record[jf::kRrtype] = journal::names::dnsTypeText(r.recordType);
      record[jf::kRcodeName] = journal::names::dnsRcodeText(r.responseCode);
      dns.push_back(std::move(record));
    }
    journal::Object fields;
    fields[jf::kFilter] = record.name;
    fields[jf::kConnId] = a->connectionId;
    fields[jf::kAppIds] = c.appIds;
    fields[jf::kIntAttrs] = std::move(ints);
    fields[jf::kStrAttrs] = std::move(strs);
    fields[jf::kDns] = std::move(dns);
    addConnectionNames(record.name, a->connectionId, c, fields);
    m.journal().append(journal::event::kConnectionAttributes, fields);
    // The question is put to the merged state in `target`, not just to the ids of this call.
    journal::ConnectionContext::instance().programmed(record.name, a->connectionId,
                                                      knownApplication(target.appIds));
  }
  trace(m, kConnection, "filter %s connection %lu: %zu app ids, %zu int, %zu str, %zu dns",
        record.name.c_str(), static_cast<unsigned long>(a->connectionId), c.appIds.size(),
        c.intAttrs.size(), c.strAttrs.size(), c.dns.size());
  if (std::shared_ptr<nft::NftBackend> backend = m.backend()) {
    // Everything the backend needs is copied before the lock is dropped. From then on another
    // thread may release `a` or change the stored connection, so neither `a` nor `target` may be
    // touched after the unlock. Unlike the address and UUID calls, this one returns 0 without
    // passing on a result from the backend.
    const uint64_t connectionId = a->connectionId;
    ConnectionState merged = target.view();
    lock.unlock();
    backend->connectionSet(record.name, connectionId, merged);
  }
  return 0;
}

int FW_ReleaseConnectionAttr(TarnAttr* attr) {
  Model& m = Model::instance();
  Lock lock(m.mu);
  if (!m.find<AttrObject>(attr, Kind::Attr, "FW_ReleaseConnectionAttr", true)) {
    return handleError(attr);
  }
  int rc = m.injected(Call::ReleaseConnectionAttr);
  m.release(attr);
  return rc;
}

int FW_CreateDomain2IPHandle(TarnFwHandle* handle, const void* filter, const char* domain,
                             uint32_t length_with_nul, TarnDomain** domain_handle) {
  Model& m = Model::instance();
  Lock lock(m.mu);
  if (!firewall(m, handle, "FW_CreateDomain2IPHandle")) return handleError(handle);
  if (int rc = m.injected(Call::CreateDomain2IPHandle)) return rc;
  auto d = std::make_unique<DomainObject>();
  // The length must count the terminating NUL exactly: "abc" needs 4. With 3 no NUL is found in
  // range, and with 5 strnlen still gives 3 instead of 4; both are refused. Zero is tested before
  // the subtraction, which would otherwise wrap around.
  if (!domain_handle || !domain || length_with_nul == 0 || length_with_nul - 1 > kMaxDomainLength ||
      strnlen(domain, length_with_nul) != length_with_nul - 1 || !parseFilter(filter, &d->filter)) {
    return kErrInvalid;
  }
  d->domain.assign(domain, length_with_nul - 1);
  *domain_handle = reinterpret_cast<TarnDomain*>(m.issue(std::move(d)));
  return 0;
}

// The block holds a 16-bit family in host byte order at offset 0 and the address from offset 4, so
// 8 bytes are read for family 1 and 20 for family 2. These are the block's own codes: 2 means IPv6
// here, whereas AF_INET is 2 on Linux, so the two must not be mixed.
int FW_AddIPAddress(TarnDomain* domain_handle, const void* address, uint32_t ttl) {
  Model& m = Model::instance();
  Lock lock(m.mu);
  auto* d = m.find<DomainObject>(domain_handle, Kind::Domain, "FW_AddIPAddress");
  if (!d) return handleError(domain_handle);
  if (int rc = m.injected(Call::AddIPAddress)) return rc;
  if (!address) return kErrInvalid;
  const auto* block = static_cast<const uint8_t*>(address);
  uint16_t family;
  // Copied rather than read through a cast, because the caller's block need not be aligned.
  memcpy(&family, block, sizeof family);
  char text[INET6_ADDRSTRLEN];
  if (family == 1) {
    inet_ntop(AF_INET, block + 4, text, sizeof text);
  } else if (family == 2) {
    inet_ntop(AF_INET6, block + 4, text, sizeof text);
  } else {
    return kErrInvalid;
  }
  AddressState a;
  a.address = text;
  a.ttl = ttl;
  // The lifetime starts when the address is added, not when FW_SetDomain2IP stores it: a TTL of 60
  // added at 1000 ends at 1060 however late the set comes. A TTL of 0 ends at once, unlike the
  // UUID entries, where 0 means no expiry.
  a.expiry = m.now() + ttl;
  d->addresses.push_back(std::move(a));
  return 0;
}

int FW_SetDomain2IP(TarnFwHandle* handle, TarnDomain* domain_handle) {
  Model& m = Model::instance();
  Lock lock(m.mu);
  if (!firewall(m, handle, "FW_SetDomain2IP")) return handleError(handle);
  auto* d = m.find<DomainObject>(domain_handle, Kind::Domain, "FW_SetDomain2IP");
  if (!d) return handleError(domain_handle);
  if (int rc = m.injected(Call::SetDomain2IP)) return rc;

  int64_t now = m.now();
  std::vector<AddressState>& stored = m.filter(d->filter).addresses.get(d->domain, m.maxEntries());
  // Indexed by address so that a domain holding many addresses costs one lookup per address
  // added, not a pass over all it holds.
  std::vector<AddressState> kept;
  // This reserve is needed for correctness, not just speed. The index below holds string views
  // into the strings of `kept`, and a reallocation would move short strings and leave the views
  // dangling. The sum covers the worst case: 3 stored and 2 new addresses need at most 5 places.
  kept.reserve(stored.size() + d->addresses.size());
  std::unordered_map<std::string_view, size_t> position;
  position.reserve(kept.capacity());
  for (AddressState& a : stored) {
    // Only addresses stored earlier are tested, so a new one is stored even with a TTL of 0 and
    // falls out when the domain is next set.
    if (expired(a.expiry, now)) continue;
    kept.push_back(std::move(a));
  }
  for (size_t i = 0; i < kept.size(); ++i) position.emplace(kept[i].address, i);
  for (const AddressState& a : d->addresses) {
    // A known address takes the new TTL and expiry, even when they are shorter, and keeps its
    // place. New addresses enter the index too, so an address listed twice in the handle is stored
    // once with its last values.
    auto it = position.find(a.address);
    if (it != position.end()) {
      kept[it->second].ttl = a.ttl;
      kept[it->second].expiry = a.expiry;
    } else {
      kept.push_back(a);
      position.emplace(kept.back().address, kept.size() - 1);
    }
  }
  stored = std::move(kept);
  ++m.commits.domainAddresses;

  if (m.journal().enabled()) {
    journal::Object list = journal::Object::array();
    // The journal gets the addresses of this handle, not the merged list. They also stay in the
    // handle, so setting it again applies them again with the same expiry times.
    for (const auto& address : d->addresses) {
      journal::Object entry;
      entry[jf::kAddress] = address.address;
      entry[jf::kTtl] = address.ttl;
      list.push_back(std::move(entry));
    }
    journal::Object fields;
    fields[jf::kFilter] = d->filter.name;
    fields[jf::kDomain] = d->domain;
    fields[jf::kAddresses] = std::move(list);
    m.journal().append(journal::event::kDomainAddresses, fields);
  }
  trace(m, kDomain, "filter %s domain %s: %zu addresses", d->filter.name.c_str(), d->domain.c_str(),
        d->addresses.size());
  // The addresses are in the kernel's sets before the call returns, so before the DNS
  // response that carried them is given its verdict.
  if (std::shared_ptr<nft::NftBackend> backend = m.backend()) {
    // Planning reads the domain object and therefore runs under the lock; execution works on the
    // finished batch without it. If execution fails, the caller gets its error code although the
    // model and the journal already hold the addresses.
    nft::NftBackend::Batch batch = backend->planAddresses(d->filter.name, d->domain, d->addresses);
    lock.unlock();
    return backend->execute(std::move(batch));
  }
  return 0;
}

int FW_ReleaseDomain2IPHandle(TarnFwHandle* handle, TarnDomain* domain_handle) {
  Model& m = Model::instance();
  Lock lock(m.mu);
  if (!firewall(m, handle, "FW_ReleaseDomain2IPHandle")) return handleError(handle);
  if (!m.find<DomainObject>(domain_handle, Kind::Domain, "FW_ReleaseDomain2IPHandle", true)) {
    return handleError(domain_handle);
  }
  int rc = m.injected(Call::ReleaseDomain2IPHandle);
  m.release(domain_handle);
  return rc;
}

int FW_CreateDomainUuidModifyCmd(TarnFwHandle* handle, const void* filter, void* reserved,
                                 uint8_t flag, TarnUuidCmd** command) {
  (void)reserved;
  (void)flag;
  Model& m = Model::instance();
  Lock lock(m.mu);
  if (!firewall(m, handle, "FW_CreateDomainUuidModifyCmd")) return handleError(handle);
  if (int rc = m.injected(Call::CreateDomainUuidModifyCmd)) return rc;
  auto c = std::make_unique<UuidCmdObject>();
  if (!command || !parseFilter(filter, &c->filter)) return kErrInvalid;
  *command = reinterpret_cast<TarnUuidCmd*>(m.issue(std::move(c)));
  return 0;
}

int FW_AddDomainUuidEntry(const char* domain, uint32_t uuid_count, const uint8_t* uuids,
                          uint64_t generation, uint32_t ttl, TarnUuidCmd* command) {
  Model& m = Model::instance();
  Lock lock(m.mu);
  auto* c = m.find<UuidCmdObject>(command, Kind::UuidCmd, "FW_AddDomainUuidEntry");
  if (!c) return handleError(command);
  if (int rc = m.injected(Call::AddDomainUuidEntry)) return rc;
  // Scanning one byte past the limit tells a name of exactly the maximum length, which is
  // accepted, from a longer or unterminated one, and keeps the scan bounded. No UUIDs at all is
  // valid, and the pointer may then be null.
  if (!domain || strnlen(domain, kMaxDomainLength + 1) > kMaxDomainLength ||
      (uuid_count > 0 && !uuids) || uuid_count > kMaxUuidsPerEntry) {
    return kErrInvalid;
  }
  PendingUuidEntry e;
  e.domain = domain;
  e.uuids.resize(uuid_count);
  // The UUIDs lie back to back, 16 bytes each, so the one with index 2 starts at byte 32.
  for (size_t i = 0; i < uuid_count; ++i) memcpy(e.uuids[i].data(), uuids + 16 * i, 16);
  e.generation = generation;
  e.ttl = ttl;
  c->entries.push_back(std::move(e));
  return 0;
}

int FW_ExecuteDomainUuidModifyCmd(TarnFwHandle* handle, const void* filter, TarnUuidCmd* command,
                                  void* reserved) {
  (void)reserved;
  Model& m = Model::instance();
  Lock lock(m.mu);
  if (!firewall(m, handle, "FW_ExecuteDomainUuidModifyCmd")) return handleError(handle);
  auto* c = m.find<UuidCmdObject>(command, Kind::UuidCmd, "FW_ExecuteDomainUuidModifyCmd");
  if (!c) return handleError(command);
  if (int rc = m.injected(Call::ExecuteDomainUuidModifyCmd)) return rc;
  FilterRecord record;
  if (!parseFilter(filter, &record) || record.name != c->filter.name) return kErrInvalid;

  FilterState& state = m.filter(record);
  int64_t now = m.now();
  std::shared_ptr<nft::NftBackend> backend = m.backend();
  std::vector<nft::NftBackend::UuidChange> changes;
  // Entries added since the last execution are applied; the command then starts empty again.
  for (PendingUuidEntry& e : c->entries) {
    if (backend) changes.push_back({e.domain, e.uuids});
    UuidEntryRecord& r = state.uuids.get(e.domain, m.maxEntries());
    // An entry replaces the domain's UUIDs, generation and TTL instead of adding to them, so of
    // two entries for one domain the later one stands. An empty list leaves the domain in the
    // table with no UUIDs; it does not remove it.
    r.state.uuids = e.uuids;
    r.state.generation = e.generation;
    r.state.ttl = e.ttl;
    // A TTL of 0 is stored as expiry 0, which expired() treats as no end. A TTL of 30 at time 1000
    // gives 1030.
    r.expiry = e.ttl ? now + e.ttl : 0;
    ++m.commits.domainUuids;
    if (m.journal().enabled()) {
      journal::Object fields;
      fields[jf::kFilter] = record.name;
      fields[jf::kDomain] = e.domain;
      fields[jf::kUuids] = uuidArray(e.uuids);
      fields[jf::kGeneration] = e.generation;
      fields[jf::kTtl] = e.ttl;
      m.journal().append(journal::event::kDomainUuids, fields);
    }
    trace(m, kUuid, "filter %s domain %s: %zu uuids, generation %lu", record.name.c_str(),
          e.domain.c_str(), e.uuids.size(), static_cast<unsigned long>(e.generation));
  }
  // Cleared before the backend runs, so executing the command again after a backend error does not
  // repeat these entries; the caller has to add them anew.
  c->entries.clear();
  if (backend) {
    nft::NftBackend::Batch batch = backend->planUuids(record.name, changes);
    lock.unlock();
    return backend->execute(std::move(batch));
  }
  return 0;
}

int FW_ReleaseDomainUuidModifyCmd(TarnUuidCmd* command) {
  Model& m = Model::instance();
  Lock lock(m.mu);
  if (!m.find<UuidCmdObject>(command, Kind::UuidCmd, "FW_ReleaseDomainUuidModifyCmd", true)) {
    return handleError(command);
  }
  int rc = m.injected(Call::ReleaseDomainUuidModifyCmd);
  m.release(command);
  return rc;
}

namespace {
// A domain of 3 characters with 2 UUIDs takes 24 + 3 + 1 + 32 = 60 bytes.
uint32_t listedSize(const std::string& domain, size_t uuids) {
  // Fixed part (generation, TTL, count, flags) plus the name with its NUL and the UUIDs.
  return static_cast<uint32_t>(24 + domain.size() + 1 + 16 * uuids);
}
}  // namespace

int FW_GetDomainUuidNumAndSize(TarnFwHandle* handle, const void* filter, uint32_t reserved,
                               uint8_t kind, uint32_t generation, uint32_t next_generation,
                               uint32_t* count, uint32_t* size) {
  (void)reserved;
  (void)kind;
  (void)generation;
  (void)next_generation;
  Model& m = Model::instance();
  Lock lock(m.mu);
  if (!firewall(m, handle, "FW_GetDomainUuidNumAndSize")) return handleError(handle);
  if (int rc = m.injected(Call::GetDomainUuidNumAndSize)) return rc;
  FilterRecord record;
  if (!count || !size || !parseFilter(filter, &record)) return kErrInvalid;
  *count = 0;
  *size = 0;
  // A filter without a record is no error and leaves count and size at 0. Expired entries are
  // counted as well, in line with FW_ExecuteGetDomainUuidCmd, which lists them too.
  if (FilterState* state = m.existingFilter(record.name)) {
    for (const auto& [domain, entry] : state->uuids.map()) {
      ++*count;
      *size += listedSize(domain, entry.state.uuids.size());
    }
  }
  return 0;
}

int FW_CreateGetDomainUuidCmd(TarnFwHandle* handle, const void* filter, uint32_t reserved,
                              uint8_t kind, uint8_t mode, uint32_t size, uint64_t generation,
                              uint64_t next_generation, TarnUuidMap** map) {
  (void)reserved;
  (void)kind;
  (void)mode;
  (void)generation;
  (void)next_generation;
  Model& m = Model::instance();
  Lock lock(m.mu);
  if (!firewall(m, handle, "FW_CreateGetDomainUuidCmd")) return handleError(handle);
  if (int rc = m.injected(Call::CreateGetDomainUuidCmd)) return rc;
  auto object = std::make_unique<UuidMapObject>();
  if (!map || !parseFilter(filter, &object->filter)) return kErrInvalid;
  object->size = size;
  *map = reinterpret_cast<TarnUuidMap*>(m.issue(std::move(object)));
  return 0;
}

int FW_ExecuteGetDomainUuidCmd(TarnFwHandle* handle, uint32_t reserved, TarnUuidMap* map,
                               void** data) {
  (void)reserved;
  Model& m = Model::instance();
  Lock lock(m.mu);
  if (!firewall(m, handle, "FW_ExecuteGetDomainUuidCmd")) return handleError(handle);
  auto* object = m.find<UuidMapObject>(map, Kind::UuidMap, "FW_ExecuteGetDomainUuidCmd");
  if (!object) return handleError(map);
  if (int rc = m.injected(Call::ExecuteGetDomainUuidCmd)) return rc;
  if (!data) return kErrInvalid;
  // Each execution takes a fresh snapshot of the table. FW_GetDomainUuidEntry reads from this
  // copy, so later changes to the table do not shift the indexes while a caller walks through it.
  object->listing.clear();
  int64_t now = m.now();
  if (FilterState* state = m.existingFilter(object->filter.name)) {
    for (const auto& [domain, entry] : state->uuids.map()) {
      ListedEntry e;
      e.domain = domain;
      e.state = entry.state;
      // Validity is settled at the time of the listing. An expired entry stays in the list with
      // the mark off, and the reader decides what to do with it.
      e.state.valid = !expired(entry.expiry, now);
      object->listing.push_back(std::move(e));
    }
  }
  object->executed = true;
  // The token is made once and kept over repeated executions. It is a number in the form of a
  // pointer, which the release call compares and the caller must not dereference.
  if (!object->dataToken) object->dataToken = m.token(Kind::MapData);
  *data = reinterpret_cast<void*>(object->dataToken);
  return 0;
}

int FW_GetDomainUuidEntry(TarnUuidMap* map, uint8_t kind, uint32_t index, char* name,
                          uint32_t name_size, uint32_t* uuid_count, uint8_t* uuids,
                          uint32_t uuid_capacity, uint64_t* generation, uint32_t* ttl,
                          uint32_t* value, uint8_t* valid) {
  (void)kind;
  Model& m = Model::instance();
  Lock lock(m.mu);
  auto* object = m.find<UuidMapObject>(map, Kind::UuidMap, "FW_GetDomainUuidEntry");
  if (!object) return handleError(map);
  if (int rc = m.injected(Call::GetDomainUuidEntry)) return rc;
  if (!object->executed || !name || name_size == 0) return kErrInvalid;
  // A caller can count up from 0 until this code comes back; an empty listing gives it at once.
  if (index >= object->listing.size()) return kErrNoEntry;
  const ListedEntry& e = object->listing[index];
  // The name needs room for its NUL, so 3 characters require a size of 4. Nothing has been written
  // yet at this point, and the same index can be asked for again with a larger buffer.
  if (e.domain.size() + 1 > name_size) return kErrNoSpace;
  memcpy(name, e.domain.c_str(), e.domain.size() + 1);
  // Reports the full number even when fewer fit: with 5 UUIDs and a capacity of 2, two are copied
  // and the count says 5, which tells the caller that the list was cut.
  if (uuid_count) *uuid_count = static_cast<uint32_t>(e.state.uuids.size());
  if (uuids) {
    size_t n = std::min<size_t>(uuid_capacity, e.state.uuids.size());
    for (size_t i = 0; i < n; ++i) memcpy(uuids + 16 * i, e.state.uuids[i].data(), 16);
  }
  if (generation) *generation = e.state.generation;
  if (ttl) *ttl = e.state.ttl;
  // Handed back unchanged as the TTL of the re-programmed entry.
  if (value) *value = e.state.ttl;
  if (valid) *valid = e.state.valid ? 1 : 0;
  return 0;
}

int FW_ReleaseGetDomainUuidMapCmd(TarnFwHandle* handle, TarnUuidMap* map, void* data) {
  Model& m = Model::instance();
  Lock lock(m.mu);
  if (!firewall(m, handle, "FW_ReleaseGetDomainUuidMapCmd")) return handleError(handle);
  auto* object = m.find<UuidMapObject>(map, Kind::UuidMap, "FW_ReleaseGetDomainUuidMapCmd", true);
  if (!object) return handleError(map);
  int rc = m.injected(Call::ReleaseGetDomainUuidMapCmd);
  // Null data is accepted. A value that is not this map's token counts as misuse and makes the
  // call fail, but the map is released all the same, and the code of an injected fault takes
  // precedence.
  if (data && reinterpret_cast<uintptr_t>(data) != object->dataToken) {
    m.countUnknownHandle();
    m.misuse("FW_ReleaseGetDomainUuidMapCmd: data %p does not belong to the map", data);
    if (!rc) rc = kErrInvalid;
  }
  m.release(map);
  return rc;
}

int FW_SetDNSRevalDone(TarnFwHandle* handle, const void* filter, uint64_t request_id) {
  Model& m = Model::instance();
  Lock lock(m.mu);
  if (!firewall(m, handle, "FW_SetDNSRevalDone")) return handleError(handle);
  if (int rc = m.injected(Call::SetDNSRevalDone)) return rc;
  FilterRecord record;
  if (!parseFilter(filter, &record)) return kErrInvalid;
  FilterState& state = m.filter(record);
  RevalidationState* mark = nullptr;
  for (RevalidationState& r : state.revalidations) {
    // The search runs to the end without stopping, so if an id occurs twice, the entry added last
    // is marked.
    if (r.requestId == request_id) mark = &r;
  }
  if (!mark) {
    // A request that did not come from a publication (injected straight into the channel).
    RevalidationState r;
    r.requestId = request_id;
    r.generation = state.mapGeneration;
    state.revalidations.push_back(r);
    // The list is bounded by dropping the oldest entry at the front. Both the append and the erase
    // can invalidate pointers into the vector, so `mark` is taken only after them.
    if (state.revalidations.size() > kMaxRevalidations) {
      state.revalidations.erase(state.revalidations.begin());
    }
    mark = &state.revalidations.back();
  }
  mark->done = true;
  ++m.commits.revalidationsDone;
  journal::Object fields;
  fields[jf::kFilter] = record.name;
  fields[jf::kRequestId] = request_id;
  fields[jf::kGeneration] = mark->generation;
  m.journal().append(journal::event::kRevalidationDone, fields);
  trace(m, kRevalidation, "filter %s request %lu done", record.name.c_str(),
        static_cast<unsigned long>(request_id));
  return 0;
}

int FW_BypassIDSFlow(TarnFwHandle* handle, void* flow, uint64_t argument, uint8_t value) {
  return recordIdsVerdict(handle, Call::BypassIDSFlow, "FW_BypassIDSFlow", IdsVerdict::Bypass, flow,
                          argument, value);
}

int FW_SetIDSFlowAttr(TarnFwHandle* handle, void* flow, uint64_t state_id, uint32_t value) {
  return recordIdsVerdict(handle, Call::SetIDSFlowAttr, "FW_SetIDSFlowAttr", IdsVerdict::FlowAttr,
                          flow, state_id, value);
}

// Case is ignored, so "DNS" finds "dns". Neither name lookup takes the model lock, because the
// table is constant.
uint32_t FW_StringToComponent(const char* name) {
  if (!name) return TARNFW_COMPONENT_UNKNOWN;
  for (uint32_t i = 0; i < TARNFW_COMPONENT_COUNT; ++i) {
    if (strcasecmp(name, kComponents[i]) == 0) return i;
  }
  return TARNFW_COMPONENT_UNKNOWN;
}

const char* FW_ComponentToString(uint32_t component) {
  // The result is a static string in both cases, which the caller must not free.
  return component < TARNFW_COMPONENT_COUNT ? kComponents[component] : "unknown";
}

int FW_GetLibVerboseLevel(uint32_t component, uint32_t* level) {
  Model& m = Model::instance();
  Lock lock(m.mu);
  if (int rc = m.injected(Call::GetLibVerboseLevel)) return rc;
  if (component >= TARNFW_COMPONENT_COUNT || !level) return kErrInvalid;
  *level = m.verbose[component];
  return 0;
}

int FW_SetLibVerboseLevel(uint32_t component, uint32_t level) {
  Model& m = Model::instance();
  Lock lock(m.mu);
  if (int rc = m.injected(Call::SetLibVerboseLevel)) return rc;
  // Levels 0 to 4 are accepted. trace() only tells 0 from the rest, so its own output is the same
  // at 1 and at 4.
  if (component >= TARNFW_COMPONENT_COUNT || level > kMaxVerboseLevel) return kErrInvalid;
  m.verbose[component] = level;
  return 0;
}

// Needs no firewall handle. All numbers are gathered in a local copy during one hold of the lock,
// so they belong to the same moment, and `stats` is written once at the end.
int FW_GetStats(TarnFwStats* stats) {
  if (!stats) return kErrInvalid;
  Model& m = Model::instance();
  Lock lock(m.mu);
  TarnFwStats out{};
  out.connection_attribute_sets = m.commits.connectionAttributes;
  out.domain_address_sets = m.commits.domainAddresses;
  out.domain_uuid_entries = m.commits.domainUuids;
  out.revalidations_done = m.commits.revalidationsDone;
  out.ids_verdicts = m.commits.idsVerdicts;
  for (size_t i = 0; i < kCallCount; ++i)
    out.injected_faults += m.fault(static_cast<Call>(i)).injected();
  const HandleCounters handles = m.counters();
  out.handles_created = handles.created;
  out.handles_released = handles.released;
  out.handles_live = handles.live;
  out.handle_leaks = handles.leaks;
  out.handle_misuses = handles.doubleReleases + handles.useAfterRelease + handles.unknownHandles;
  for (const auto& [name, state] : m.filters()) {
    ++out.filters;
    // These are the table sizes as stored, without a test for expired entries. Evictions are
    // summed over the three tables of each filter.
    out.connections += state.connections.map().size();
    out.address_domains += state.addresses.map().size();
    out.uuid_domains += state.uuids.map().size();
    out.evictions +=
        state.connections.evicted() + state.addresses.evicted() + state.uuids.evicted();
  }
  *stats = out;
  return 0;
}

}  // extern "C"
