/*
 * Reads a journal line by line, gathers what it says into per-filter records and renders them as
 * text or JSON. addLine checks a line, picks the handler for its event and counts the line as
 * malformed if that handler refuses it; handlers validate all fields before they touch a record.
 * Records are joined by filter and connection id or by filter and domain, so lines about one
 * connection may come in different orders. text() and json() are const and draw on the same
 * records and helpers, so a change to a shared helper shows in both forms.
 */
#include "journal_report.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "journal/journal_context.h"
#include "journal/journal_format.h"
#include "tarnfw/tarnfw.h"

namespace qor::report {

namespace {

using journal::names::hex;

// Frames that are not IP are connections of MAC addresses, without ports.
std::string endpoint(const std::string& protocol, const std::string& address, int64_t port) {
  // rfind with position 0 is a prefix test: it looks at the start of the text and nowhere else.
  if (protocol.rfind("eth:", 0) == 0) return address;
  // A colon marks an IPv6 address, which needs brackets so that the port can be told from its last
  // group.
  if (address.find(':') != std::string::npos) {
    return "[" + address + "]:" + std::to_string(port);
  }
  return address + ":" + std::to_string(port);
}

// IPv4 before IPv6, each in numeric order; text that is no address sorts last, as text.
bool addressLess(const std::string& a, const std::string& b) {
  // Fills `bytes` in network order and returns the sort class: 0 for IPv4, 1 for IPv6, 2 for
  // neither.
  auto rank = [](const std::string& s, unsigned char* bytes) {
    if (inet_pton(AF_INET, s.c_str(), bytes) == 1) return 0;
    if (inet_pton(AF_INET6, s.c_str(), bytes) == 1) return 1;
    return 2;
  };
  unsigned char ba[16] = {};
  unsigned char bb[16] = {};
  int ra = rank(a, ba);
  int rb = rank(b, bb);
  // The class is compared first, so that the bytes of an IPv4 address are never weighed against
  // those of an IPv6 one. std::sort needs this consistent order.
  if (ra != rb) return ra < rb;
  if (ra == 2) return a < b;
  // Network byte order makes byte comparison numeric: a last byte of 9 sorts before 10, where text
  // order would put "10" first. IPv4 fills four bytes, and the rest are zero on both sides.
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
    // Compares with the last group only, so equal records that are not neighbours stay apart: A,
    // A, B, A gives A twice, B once, A once. The order of the journal is kept.
    if (!out.empty() && out.back().first.name == r.name && out.back().first.type == r.type &&
        out.back().first.rcode == r.rcode && out.back().first.txnId == r.txnId) {
      ++out.back().second;
    } else {
      out.emplace_back(r, 1);
    }
  }
  return out;
}

// Names in a journal come from network traffic: control bytes in them must not reach a terminal.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // The newline is let through because this runs over the finished report, whose own line breaks
    // must survive. An escape byte comes out as the four characters \x1b.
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

namespace jf = journal::field;
namespace je = journal::event;
using Json = nlohmann::json;

// Checked lookups: a journal may be cut short or edited by hand.
const Json* member(const Json& object, const char* key) {
  // find on a value that is no object must not be reached with a key; this test lets callers pass
  // whatever JSON they hold. The pointer leads into `object` and is good only as long as that
  // lives unchanged. A key holding null is found and gives a pointer, not nullptr.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> asText(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// Only integral numbers that fit; 1.5 or "7" give nothing.
std::optional<int64_t> asInteger(const Json& value) {
  // The parser stores non-negative integers as unsigned, so this branch takes the usual counts.
  // 9223372036854775808, one more than INT64_MAX, is refused here instead of turning negative in
  // the cast.
  if (value.is_number_unsigned()) {
    const auto n = value.get<uint64_t>();
    if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

std::optional<std::string> textOf(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v ? asText(*v) : std::nullopt;
}

std::optional<int64_t> integerOf(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v ? asInteger(*v) : std::nullopt;
}

// A JSON string literal of `text`, for values shown in the text form.
std::string quoted(const std::string& text) {
  // The replace handler matters: by default dump throws on bytes that are not valid UTF-8, and one
  // odd value would end the whole report.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

int64_t Accounting::freedTotal() const {
  int64_t total = 0;
  for (const auto& [reason, n] : freed) total += n;
  return total;
}

bool Accounting::exactlyOnce() const {
  // Every delivered packet must be accounted for by one way out: 10 delivered with 7 sent, 1
  // failed and 2 freed balances. The release counters are checked separately, because a double
  // release could otherwise hide a packet that is missing elsewhere in the sum.
  return sent + sendFailed + freedTotal() == delivered && outstanding == 0 && doubleReleases == 0 &&
         unknownReleases == 0;
}

void JournalReport::reject(const std::string& where, const std::string& why) {
  // The count covers all bad lines, while the list stops at kMalformedListed, so a badly damaged
  // journal cannot fill memory or the report with messages.
  ++malformedCount_;
  if (malformed_.size() < kMalformedListed) malformed_.push_back(where + ": " + why);
}

void JournalReport::addLine(const std::string& raw, const std::string& where) {
  std::string line = raw;
  // Removes what a CRLF line ending leaves after splitting at the newline. Lines of blanks are
  // then skipped without counting as malformed.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.find_first_not_of(" \t") == std::string::npos) return;
  std::optional<Json> value = journal::parseLine(line);
  if (!value) return reject(where, "not JSON");
  if (!value->is_object()) return reject(where, "not a JSON object");
  std::optional<std::string> event = textOf(*value, jf::kEvent);
  if (!event) return reject(where, "no event");
  std::optional<std::string> filter = textOf(*value, jf::kFilter);
  const Json* filterValue = member(*value, jf::kFilter);
  // Handled ahead of the filter check because these lines are counted by verdict alone and need no
  // filter.
  if (*event == je::kIdsVerdict) {
    std::optional<std::string> verdict = textOf(*value, jf::kVerdict);
    if (!verdict) return reject(where, "ids_verdict without verdict");
    ++idsVerdicts_[*verdict];
    return;
  }
  // The member itself was looked up as well, so that a filter of the wrong type is reported
  // differently from an absent one. A revalidation line needs a filter too, although its count is
  // not split by filter.
  if (!filter) {
    return reject(where, filterValue ? "filter is not text" : "no filter");
  }
  bool ok = true;
  if (*event == je::kConnectionOpened) {
    ok = addConnectionOpened(*value, *filter);
  } else if (*event == je::kConnectionAttributes) {
    ok = addConnectionAttributes(*value, *filter);
  } else if (*event == je::kDomainAddresses) {
    ok = addDomainAddresses(*value, *filter);
  } else if (*event == je::kDomainUuids) {
    ok = addDomainUuids(*value, *filter);
  } else if (*event == je::kReplaySummary) {
    ok = addReplaySummary(*value, *filter);
  } else if (*event == je::kQueueSummary) {
    ok = addQueueSummary(*value, *filter);
  } else if (*event == je::kFlow) {
    ok = addFlow(*value, *filter);
  } else if (*event == je::kRevalidationDone) {
    ++revalidations_;
  } else {
    return reject(where, "unknown event " + *event);
  }
  // A handler reports failure by its return value only; this is the one place that records it, so
  // a bad line is counted once.
  if (!ok) reject(where, "bad or missing fields in " + *event);
}

bool JournalReport::addConnectionOpened(const Json& v, const std::string& filter) {
  auto id = integerOf(v, jf::kConnId);
  auto protocol = textOf(v, jf::kProtocol);
  auto src = textOf(v, jf::kSrc);
  auto dst = textOf(v, jf::kDst);
  auto srcPort = integerOf(v, jf::kSrcPort);
  auto dstPort = integerOf(v, jf::kDstPort);
  // Must stay ahead of the map access below, which creates the record if there is none: a refused
  // line would otherwise leave an empty connection in the report.
  if (!id || !protocol || !src || !dst || !srcPort || !dstPort) return false;
  // The record may already exist from an attributes or flow line. That alone is no reopening; only
  // a second opened line for the same filter and id counts as one.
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

bool JournalReport::addFlow(const Json& v, const std::string& filter) {
  auto id = integerOf(v, jf::kConnId);
  const Json* flow = member(v, jf::kFlow);
  if (!id || !flow || !flow->is_object()) return false;
  auto toServer = integerOf(*flow, jf::kPktsToServer);
  auto toClient = integerOf(*flow, jf::kPktsToClient);
  auto bytesToServer = integerOf(*flow, jf::kBytesToServer);
  auto bytesToClient = integerOf(*flow, jf::kBytesToClient);
  auto inspection = textOf(*flow, jf::kInspection);
  auto reason = textOf(*flow, jf::kReason);
  // `reason` is left out of this check on purpose of the format: a flow line without it is
  // accepted and the reason stays empty.
  if (!toServer || !toClient || !bytesToServer || !bytesToClient || !inspection) return false;
  Connection& c = connections_[{filter, *id}];
  // The totals are overwritten, not added, so the last flow line of a connection stands. Index 0
  // is towards the server and index 1 towards the client, here and where they are printed.
  c.flowSeen = true;
  c.packets[0] = *toServer;
  c.packets[1] = *toClient;
  c.bytes[0] = *bytesToServer;
  c.bytes[1] = *bytesToClient;
  c.inspection = *inspection;
  c.endReason = reason.value_or("");
  return true;
}

bool JournalReport::addConnectionAttributes(const Json& v, const std::string& filter) {
  auto id = integerOf(v, jf::kConnId);
  const Json* apps = member(v, jf::kAppIds);
  const Json* ints = member(v, jf::kIntAttrs);
  const Json* strs = member(v, jf::kStrAttrs);
  const Json* dns = member(v, jf::kDns);
  // All four containers must be present, even when empty; a line that leaves out `dns` is refused
  // rather than read as having no records.
  if (!id || !apps || !apps->is_array() || !ints || !ints->is_object() || !strs ||
      !strs->is_object() || !dns || !dns->is_array()) {
    return false;
  }
  // Check everything before changing anything: a bad line leaves no half of itself behind.
  std::vector<int64_t> appIds;
  for (const Json& a : *apps) {
    auto n = asInteger(a);
    if (!n) return false;
    appIds.push_back(*n);
  }
  std::vector<std::pair<int64_t, int64_t>> intAttrs;
  std::vector<std::pair<int64_t, std::string>> strAttrs;
  // Attribute keys are numbers written as JSON object keys, hence text. At most nine digits keeps
  // std::stoll from overflowing; "-1", "1a" and "" are refused.
  auto keyOf = [](const std::string& text) -> std::optional<int64_t> {
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return std::stoll(text);
  };
  for (const auto& [key, value] : ints->items()) {
    auto k = keyOf(key);
    auto n = asInteger(value);
    if (!k || !n) return false;
    intAttrs.emplace_back(*k, *n);
  }
  for (const auto& [key, value] : strs->items()) {
    auto k = keyOf(key);
    auto s = asText(value);
    if (!k || !s) return false;
    strAttrs.emplace_back(*k, *s);
  }
  std::vector<DnsRecord> records;
  // An element that is no object needs no test of its own: the lookups then find nothing and the
  // line is refused.
  for (const Json& d : *dns) {
    auto name = textOf(d, jf::kName);
    auto type = integerOf(d, jf::kType);
    auto rcode = integerOf(d, jf::kRcode);
    auto txn = integerOf(d, jf::kTxnId);
    if (!name || !type || !rcode || !txn) return false;
    records.push_back({*name, *type, *rcode, *txn});
  }
  Connection& c = connections_[{filter, *id}];
  c.programmed = true;
  // As the firewall keeps it: a set with applications replaces them, keys are overwritten,
  // DNS records accumulate.
  if (!appIds.empty()) c.appIds = appIds;
  // Merges by key. If one line sets keys 1 and 2 and a later one sets 2 and 3, the connection ends
  // with 1 from the first and 2 and 3 from the second.
  for (const auto& [k, n] : intAttrs) c.intAttrs[k] = n;
  for (const auto& [k, s] : strAttrs) c.strAttrs[k] = s;
  c.dns.insert(c.dns.end(), records.begin(), records.end());
  return true;
}

bool JournalReport::addDomainAddresses(const Json& v, const std::string& filter) {
  auto domain = textOf(v, jf::kDomain);
  const Json* addresses = member(v, jf::kAddresses);
  if (!domain || !addresses || !addresses->is_array()) return false;
  std::vector<std::pair<std::string, int64_t>> entries;
  for (const Json& a : *addresses) {
    auto address = textOf(a, jf::kAddress);
    auto ttl = integerOf(a, jf::kTtl);
    if (!address || !ttl) return false;
    entries.emplace_back(*address, *ttl);
  }
  // Created even when the line lists no address, so the domain still appears, with "none" for its
  // addresses.
  Domain& d = domains_[filter][*domain];
  std::string list;
  for (const auto& [address, ttl] : entries) {
    // Addresses add up over the lines of a domain, and for a repeated address the latest TTL
    // stands.
    d.addresses[address] = ttl;
    // Builds a fingerprint of the line, such as "a/60 b/60 " for two addresses. It depends on
    // order and TTL. cnamesOf compares these texts to find names that were given the same answer,
    // so the format must be the same for all domains.
    list += address + "/" + std::to_string(ttl) + " ";
  }
  // An empty list is not kept: two names without addresses would otherwise seem to share an
  // answer.
  if (!list.empty()) d.addressLists.insert(list);
  return true;
}

bool JournalReport::addDomainUuids(const Json& v, const std::string& filter) {
  auto domain = textOf(v, jf::kDomain);
  const Json* uuids = member(v, jf::kUuids);
  auto generation = integerOf(v, jf::kGeneration);
  auto ttl = integerOf(v, jf::kTtl);
  if (!domain || !uuids || !uuids->is_array() || !generation || !ttl) return false;
  std::vector<std::string> texts;
  for (const Json& u : *uuids) {
    auto text = asText(u);
    if (!text) return false;
    texts.push_back(*text);
  }
  // Sorted so that the order in which a line happens to list the profiles does not show in the
  // report.
  std::sort(texts.begin(), texts.end());
  Domain& d = domains_[filter][*domain];
  d.profiled = true;
  // Replaces the profiles of earlier lines, unlike addresses, which accumulate. The generation
  // printed beside them thus belongs to this very list.
  d.uuids = texts;
  d.generation = *generation;
  // A query name is programmed with TTL 0, the CNAME names of its answer with theirs.
  if (*ttl == 0) {
    d.queried = true;
  } else {
    d.cnameTtl = *ttl;
    // The order is taken at the first sighting and kept, while the TTL above follows the latest
    // line. A name can be both queried and a CNAME, as neither branch clears the other's marks.
    if (d.cnameOrder < 0) d.cnameOrder = cnameSeen_++;
  }
  return true;
}

// The journal does not link a query to its CNAMEs, so the link is inferred: names under the same
// filter belong together if they share at least one complete address list. If a query and a CNAME
// were both given "a/60 b/60 ", the CNAME is reported; a list differing in one TTL does not match.
std::vector<std::string> JournalReport::cnamesOf(const std::string& filter,
                                                 const std::string& domain) const {
  std::vector<std::pair<int64_t, std::string>> found;
  auto domains = domains_.find(filter);
  if (domains == domains_.end()) return {};
  auto query = domains->second.find(domain);
  // A name that was never queried itself gets no CNAMEs, so the relation is shown from the query's
  // side only.
  if (query == domains->second.end() || !query->second.queried) return {};
  for (const auto& [name, d] : domains->second) {
    // Skips names never seen as a CNAME, and the queried name itself, whose lists would trivially
    // match.
    if (!d.cnameTtl || name == domain) continue;
    for (const std::string& list : d.addressLists) {
      if (query->second.addressLists.count(list)) {
        found.emplace_back(d.cnameOrder, name);
        // One shared list is enough; going on would add the same name once per further match.
        break;
      }
    }
  }
  // Pairs compare by order of first sighting, which restores the sequence of the journal in place
  // of the order of the map.
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  names.reserve(found.size());
  for (auto& [order, name] : found) names.push_back(std::move(name));
  return names;
}

bool JournalReport::addQueueSummary(const Json& v, const std::string& filter) {
  const Json* verdicts = member(v, jf::kVerdicts);
  auto state = textOf(v, jf::kState);
  auto queues = textOf(v, jf::kQueues);
  auto received = integerOf(v, jf::kReceived);
  auto failedOpen = integerOf(v, jf::kFailedOpen);
  auto pending = integerOf(v, jf::kPending);
  auto late = integerOf(v, jf::kLate);
  auto enobufs = integerOf(v, jf::kEnobufs);
  auto netlinkErrors = integerOf(v, jf::kNetlinkErrors);
  auto queueFull = integerOf(v, jf::kQueueFull);
  // Zero counts must be written out in the journal: a field that is absent makes the line
  // malformed rather than counting as 0.
  if (!verdicts || !verdicts->is_object() || !state || !queues || !received || !failedOpen ||
      !pending || !late || !enobufs || !netlinkErrors || !queueFull)
    return false;
  auto accepted = integerOf(*verdicts, jf::kAccept);
  auto marked = integerOf(*verdicts, jf::kAcceptMarked);
  auto dropped = integerOf(*verdicts, jf::kDrop);
  if (!accepted || !marked || !dropped) return false;
  // Each line counts from the start of its run: the last one stands.
  QueueVerdicts& q = queues_[filter];
  // Filled by position, so the values must stay in the order in which the type declares its
  // members. Most of them are plain integers, and two swapped ones would still compile.
  q = {*state,      *queues,  *received, *accepted, *marked,        *dropped,
       *failedOpen, *pending, *late,     *enobufs,  *netlinkErrors, *queueFull};
  return true;
}

bool JournalReport::addReplaySummary(const Json& v, const std::string& filter) {
  auto ended = textOf(v, jf::kEnded);
  auto delivered = integerOf(v, jf::kDelivered);
  auto sent = integerOf(v, jf::kSent);
  auto sendFailed = integerOf(v, jf::kSendFailed);
  const Json* freed = member(v, jf::kFreed);
  auto doubles = integerOf(v, jf::kDoubleReleases);
  auto unknowns = integerOf(v, jf::kUnknownReleases);
  auto outstanding = integerOf(v, jf::kOutstanding);
  auto skipped = integerOf(v, jf::kSkipped);
  auto dropped = integerOf(v, jf::kDropped);
  if (!ended || !delivered || !sent || !sendFailed || !freed || !freed->is_object() || !doubles ||
      !unknowns || !outstanding || !skipped || !dropped) {
    return false;
  }
  // Collected aside first: a bad count among the reasons refuses the line before any total has
  // been changed.
  std::vector<std::pair<std::string, int64_t>> reasons;
  for (const auto& [reason, n] : freed->items()) {
    auto count = asInteger(n);
    if (!count) return false;
    reasons.emplace_back(reason, *count);
  }
  // Several runs appended to one journal add up.
  Accounting& a = accounting_[filter];
  // Keeps the ending of each run in order, joined by commas, beside totals that are sums. Two runs
  // of 5 and 7 delivered packets show as 12.
  a.ended = a.ended.empty() ? *ended : a.ended + "," + *ended;
  a.delivered += *delivered;
  a.sent += *sent;
  a.sendFailed += *sendFailed;
  // A reason not met before starts from 0, so runs that freed packets for different reasons merge
  // into one table.
  for (const auto& [reason, n] : reasons) a.freed[reason] += n;
  a.doubleReleases += *doubles;
  a.unknownReleases += *unknowns;
  // Summed like the rest, so a single run that left packets outstanding keeps the filter from
  // passing exactlyOnce, however well the other runs ended.
  a.outstanding += *outstanding;
  a.skipped += *skipped;
  a.dropped += *dropped;
  ++a.runs;
  return true;
}

std::string JournalReport::text() const {
  std::ostringstream out;
  textConnections(out);
  textApplications(out);
  textDomains(out);
  textAccounting(out);
  textQueues(out);
  textRequestsAndMalformed(out);
  // Applied once to the complete text, so the section writers can stream names as they are. Output
  // that bypasses this function does not get the escaping.
  return printable(out.str());
}

namespace {

// Why a connection was left unprogrammed, in words.
std::string inspectionText(const std::string& inspection) {
  if (inspection == journal::kInspectionAged) return "idle before a decision";
  if (inspection == journal::kInspectionEndedBeforeDecision) return "ended before a decision";
  if (inspection == journal::kInspectionGivenUp) return "the DPI library gave up";
  if (inspection == journal::kInspectionClassified) return "classified";
  // A state without wording here is shown as the journal spells it, so a new one still appears in
  // the report.
  return inspection;
}

// The application a connection is counted under: its most specific named one, "unprogrammed"
// when the firewall was never told.
std::string summaryApplication(const Connection& c) {
  // "none" means the firewall was told about the connection but given no application;
  // "unprogrammed" means no attributes line was seen.
  if (c.appIds.empty()) return c.programmed ? "none" : "unprogrammed";
  // The last named one: supplementary IDs that the bundle does not name (versions) come after
  // the protocol they refine.
  for (auto it = c.appIds.rbegin(); it != c.appIds.rend(); ++it) {
    std::string name = applicationName(*it);
    if (!name.empty()) return name;
  }
  return std::to_string(c.appIds.back());
}

struct AppTotals {
  int64_t connections = 0;
  int64_t withFlow = 0;  // connections whose flow event was seen
  int64_t packets = 0;
  int64_t bytes = 0;
};

std::map<std::string, AppTotals> applicationTotals(
    const std::map<JournalReport::ConnectionKey, Connection>& connections) {
  std::map<std::string, AppTotals> totals;
  for (const auto& [key, c] : connections) {
    AppTotals& t = totals[summaryApplication(c)];
    ++t.connections;
    // A connection without a flow line counts as a connection but adds no traffic. Of three
    // connections with two flow lines, `connections` is 3 and `withFlow` 2, and the sums cover
    // those two.
    if (!c.flowSeen) continue;
    ++t.withFlow;
    t.packets += c.packets[0] + c.packets[1];
    t.bytes += c.bytes[0] + c.bytes[1];
  }
  return totals;
}

// The applications and attributes of a connection, as "key=value" words.
std::vector<std::string> connectionFields(const Connection& c) {
  std::vector<std::string> fields;
  if (!c.appIds.empty()) {
    std::vector<std::string> names;
    for (int64_t id : c.appIds) names.push_back(applicationLabel(id));
    fields.push_back("apps=" + joined(names, ","));
  } else {
    // Three cases: programmed without applications, not programmed with no flow line to say why,
    // and not programmed with the recorded state in words.
    fields.push_back(c.programmed ? "apps=none"
                     : c.inspection.empty()
                         ? "not programmed"
                         : "not programmed (" + inspectionText(c.inspection) + ")");
  }
  for (const auto& [k, n] : c.intAttrs) {
    if (k == TARNFW_KEY_TLS_VERSION) {
      fields.push_back("tls=" + tlsVersionText(n));
    } else if (k == TARNFW_KEY_TLS_CIPHER) {
      std::string name = cipherSuiteName(n);
      // The number is shown even when the suite has a name; an unknown suite appears as its four
      // hex digits alone.
      fields.push_back("cipher=" + (name.empty() ? hex(n, 4) : name + "(" + hex(n, 4) + ")"));
    } else if (k == TARNFW_KEY_SMB_VERSION) {
      fields.push_back("smb=" + smbVersionText(n));
    } else {
      fields.push_back("attr" + std::to_string(k) + "=" + std::to_string(n));
    }
  }
  for (const auto& [k, s] : c.strAttrs) {
    if (k == TARNFW_KEY_HTTP_METHOD) {
      fields.push_back("http=" + s);
    } else if (k == TARNFW_KEY_FTP_COMMAND) {
      fields.push_back("ftp=" + s);
    } else if (k == TARNFW_KEY_TLS_SERVER_NAME) {
      fields.push_back("sni=" + s);
    } else if (k == TARNFW_KEY_HTTP_HOST) {
      fields.push_back("host=" + s);
    } else {
      // Values under unknown keys are quoted, so that blanks inside them cannot be taken for the
      // gap between two fields.
      fields.push_back("attr" + std::to_string(k) + "=" + quoted(s));
    }
  }
  // SNMP has no attribute of its own here: the version is derived from the application IDs and
  // left out when they give none.
  std::string snmp = snmpVersionText(c.appIds);
  if (!snmp.empty()) fields.push_back("snmp=" + snmp);
  for (const auto& [r, n] : groupedDns(c.dns)) {
    fields.push_back("dns=[" + dnsRecordText(r) + (n > 1 ? " x" + std::to_string(n) : "") + "]");
  }
  return fields;
}

}  // namespace

void JournalReport::textConnections(std::ostream& out) const {
  size_t classified = 0;
  // Counts connections with at least one application ID; one that was programmed without any is
  // not included.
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
    // The map is ordered by filter and then id, so the connections of a filter are neighbours and
    // one heading per filter suffices. The flag forces the first heading, as `filter` starts out
    // empty and an empty name would compare equal to it.
    if (firstFilter || key.first != filter) {
      firstFilter = false;
      filter = key.first;
      out << "  filter " << filter << "\n";
    }
    out << "    #" << key.second << " ";
    if (c.opened) {
      // Shown only after an opened line. Without it the protocol, addresses and ports were never
      // set, though attributes or a flow may still be known.
      out << c.protocol << " " << endpoint(c.protocol, c.src, c.srcPort) << " -> "
          << endpoint(c.protocol, c.dst, c.dstPort);
    } else {
      out << "(not seen opening)";
    }
    out << "  " << joined(connectionFields(c), " ") << "\n";
  }
}

void JournalReport::textApplications(std::ostream& out) const {
  const std::map<std::string, AppTotals> totals = applicationTotals(connections_);
  if (totals.empty()) return;
  out << "\nApplications (most specific of each connection; packets and bytes of the connections "
         "whose end was journaled)\n";
  char line[160];
  std::snprintf(line, sizeof line, "  %-20s %11s %10s %12s\n", "application", "connections",
                "packets", "bytes");
  out << line;
  for (const auto& [name, t] : totals) {
    // int64_t is not long long on every platform; the casts make the arguments fit %lld.
    std::snprintf(line, sizeof line, "  %-20s %11lld %10lld %12lld\n", name.c_str(),
                  static_cast<long long>(t.connections), static_cast<long long>(t.packets),
                  static_cast<long long>(t.bytes));
    out << line;
  }
  std::map<std::string, int64_t> reasons;
  for (const auto& [key, c] : connections_) {
    // Connections with no recorded state are gathered under "unknown", which the loop below turns
    // into "reason not journaled".
    if (!c.programmed) ++reasons[c.inspection.empty() ? "unknown" : c.inspection];
  }
  for (const auto& [reason, n] : reasons) {
    out << "  unprogrammed, "
        << (reason == "unknown" ? "reason not journaled" : inspectionText(reason)) << ": " << n
        << "\n";
  }
}

void JournalReport::textDomains(std::ostream& out) const {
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
      // Separates a domain whose profiles were set to nothing, shown as "none", from one for which
      // no profile line was seen, which gets no such line at all.
      if (d.profiled) {
        out << "      profiles: " << (d.uuids.empty() ? "none" : joined(d.uuids, ", "))
            << " (generation " << d.generation << ")\n";
      }
    }
  }
}

void JournalReport::textAccounting(std::ostream& out) const {
  out << "\nPacket accounting\n";
  // Says so outright, as the absence of a summary means the packet counts were not checked; the
  // queue section, by contrast, is simply omitted when empty.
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
}

void JournalReport::textQueues(std::ostream& out) const {
  // Queue lines are present only for some journals, so the heading is left out with them.
  if (queues_.empty()) return;
  out << "\nNetfilter queue verdicts\n";
  for (const auto& [filterName, q] : queues_) {
    out << "  filter " << filterName << ", queues " << q.queues << " (" << q.state << ")\n"
        << "    received " << q.received << ", accepted " << q.accepted << " (with a mark "
        << q.acceptedMarked << ", without the service " << q.failedOpen << "), dropped "
        << q.dropped << ", pending " << q.pending << ", late " << q.late << "\n"
        << "    socket overruns " << q.enobufs << ", netlink errors " << q.netlinkErrors
        << ", queue full " << q.queueFull << "\n"
        << "    "
        << (q.allAnswered() ? "every queued packet got one verdict"
                            : "NOT every queued packet got its verdict yet")
        << "\n";
  }
}

void JournalReport::textRequestsAndMalformed(std::ostream& out) const {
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
    // The dots show that more lines were counted than were kept for listing.
    if (malformedCount_ > static_cast<int64_t>(malformed_.size())) out << "  ...\n";
  }
}

std::string JournalReport::json() const {
  // The ordered form keeps keys as inserted, so the sequence of assignments in these functions is
  // the sequence in the output.
  OrderedJson report;
  report["connections"] = jsonConnections();
  report["applications"] = jsonApplications();
  report["domains"] = jsonDomains();
  report["accounting"] = jsonAccounting();
  // The key is absent, not an empty list, when no queue line was read; a consumer has to allow for
  // that.
  if (!queues_.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& [filterName, q] : queues_) {
      OrderedJson o;
      o["filter"] = filterName;
      o["queues"] = q.queues;
      o["state"] = q.state;
      o["received"] = q.received;
      o["accepted"] = q.accepted;
      o["accepted_marked"] = q.acceptedMarked;
      o["dropped"] = q.dropped;
      o["failed_open"] = q.failedOpen;
      o["pending"] = q.pending;
      o["late"] = q.late;
      o["enobufs"] = q.enobufs;
      o["netlink_errors"] = q.netlinkErrors;
      o["queue_full"] = q.queueFull;
      o["all_answered"] = q.allAnswered();
      list.push_back(std::move(o));
    }
    report["queues"] = std::move(list);
  }
  report["reopened_connections"] = reopened_;
  report["revalidations_done"] = revalidations_;
  // Set to an object first, so that with no verdicts it prints as {} and the key is still there.
  report["ids_verdicts"] = OrderedJson::object();
  for (const auto& [verdict, n] : idsVerdicts_) report["ids_verdicts"][verdict] = n;
  report["malformed"]["count"] = malformedCount_;
  report["malformed"]["lines"] = malformed_;
  // Invalid UTF-8 from network names is replaced instead of making dump throw. The escaping of
  // control bytes is left to JSON itself, which is why printable is not used here.
  return report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

namespace {

using OrderedJson = nlohmann::ordered_json;

// The attributes of a connection that the report names, beside their raw form.
void namedAttributes(const Connection& c, OrderedJson& out) {
  for (const auto& [k, n] : c.intAttrs) {
    if (k == TARNFW_KEY_TLS_VERSION) {
      // A braced list whose entries are all pairs starting with a string becomes a JSON object,
      // here {"value": ..., "text": ...}. An entry of another shape would silently turn the whole
      // into an array.
      out["tls_version"] = {{"value", n}, {"text", tlsVersionText(n)}};
    } else if (k == TARNFW_KEY_TLS_CIPHER) {
      out["cipher_suite"] = {{"value", n}, {"name", cipherSuiteName(n)}};
    } else if (k == TARNFW_KEY_SMB_VERSION) {
      out["smb_version"] = n;
    }
  }
  for (const auto& [k, s] : c.strAttrs) {
    if (k == TARNFW_KEY_HTTP_METHOD) out["http_method"] = s;
    if (k == TARNFW_KEY_FTP_COMMAND) out["ftp_command_class"] = s;
    if (k == TARNFW_KEY_TLS_SERVER_NAME) out["tls_server_name"] = s;
    if (k == TARNFW_KEY_HTTP_HOST) out["http_host"] = s;
  }
  std::string snmp = snmpVersionText(c.appIds);
  if (!snmp.empty()) out["snmp_version"] = snmp;
}

}  // namespace

JournalReport::OrderedJson JournalReport::jsonConnections() const {
  OrderedJson list = OrderedJson::array();
  for (const auto& [key, c] : connections_) {
    OrderedJson o;
    o["filter"] = key.first;
    o["conn_id"] = key.second;
    // The keys are left out for a connection not seen opening, so that default values cannot be
    // mistaken for real addresses or port 0.
    if (c.opened) {
      o["protocol"] = c.protocol;
      o["src"] = c.src;
      o["src_port"] = c.srcPort;
      o["dst"] = c.dst;
      o["dst_port"] = c.dstPort;
    }
    o["programmed"] = c.programmed;
    o["applications"] = OrderedJson::array();
    for (int64_t id : c.appIds) {
      // An ID without a name is still listed, with whatever applicationName returns for it, so no
      // ID is lost.
      o["applications"].push_back({{"id", id}, {"name", applicationName(id)}});
    }
    namedAttributes(c, o);
    o["int_attrs"] = OrderedJson::object();
    // JSON object keys must be text, hence the conversion. Attributes also reported by name above
    // are repeated here, so this map is complete.
    for (const auto& [k, n] : c.intAttrs) o["int_attrs"][std::to_string(k)] = n;
    o["str_attrs"] = OrderedJson::object();
    for (const auto& [k, s] : c.strAttrs) o["str_attrs"][std::to_string(k)] = s;
    o["dns"] = OrderedJson::array();
    // Records are listed one by one in journal order, without the grouping that the text form
    // applies.
    for (const DnsRecord& r : c.dns) {
      o["dns"].push_back({{"name", r.name},
                          {"type", r.type},
                          {"type_name", dnsTypeText(r.type)},
                          {"rcode", r.rcode},
                          {"rcode_name", dnsRcodeText(r.rcode)},
                          {"txn_id", r.txnId}});
    }
    // The same choice that the totals are counted under, so a reader can match a connection to its
    // row in "applications".
    o["application"] = summaryApplication(c);
    if (c.flowSeen) {
      o["flow"] = {{"pkts_toserver", c.packets[0]}, {"pkts_toclient", c.packets[1]},
                   {"bytes_toserver", c.bytes[0]},  {"bytes_toclient", c.bytes[1]},
                   {"inspection", c.inspection},    {"reason", c.endReason}};
    }
    // Given only when a flow line told the state. The raw word is kept for programs, where the
    // text form puts it into a sentence.
    if (!c.programmed && !c.inspection.empty()) o["unprogrammed_reason"] = c.inspection;
    list.push_back(std::move(o));
  }
  return list;
}

JournalReport::OrderedJson JournalReport::jsonApplications() const {
  OrderedJson list = OrderedJson::array();
  for (const auto& [name, t] : applicationTotals(connections_)) {
    list.push_back({{"application", name},
                    {"connections", t.connections},
                    {"connections_ended", t.withFlow},
                    {"packets", t.packets},
                    {"bytes", t.bytes}});
  }
  return list;
}

JournalReport::OrderedJson JournalReport::jsonDomains() const {
  OrderedJson list = OrderedJson::array();
  for (const auto& [filterName, domains] : domains_) {
    for (const auto& [name, d] : domains) {
      OrderedJson o;
      o["filter"] = filterName;
      o["domain"] = name;
      o["queried"] = d.queried;
      if (d.cnameTtl) o["cname_ttl"] = *d.cnameTtl;
      // Always present, as an empty list for a name that was not queried or matched nothing,
      // unlike `cname_ttl` and `profiles`.
      o["cnames"] = cnamesOf(filterName, name);
      o["addresses"] = OrderedJson::array();
      for (const auto& [address, ttl] : sortedAddresses(d)) {
        o["addresses"].push_back({{"address", address}, {"ttl", ttl}});
      }
      if (d.profiled) o["profiles"] = {{"uuids", d.uuids}, {"generation", d.generation}};
      list.push_back(std::move(o));
    }
  }
  return list;
}

JournalReport::OrderedJson JournalReport::jsonAccounting() const {
  OrderedJson list = OrderedJson::array();
  for (const auto& [filterName, a] : accounting_) {
    OrderedJson o;
    o["filter"] = filterName;
    o["ended"] = a.ended;
    // A value above 1 tells that the counts below are sums over several runs and that `ended`
    // holds as many endings.
    o["runs"] = a.runs;
    o["delivered"] = a.delivered;
    o["sent"] = a.sent;
    o["send_failed"] = a.sendFailed;
    o["freed"] = OrderedJson::object();
    for (const auto& [reason, n] : a.freed) o["freed"][reason] = n;
    o["freed_total"] = a.freedTotal();
    o["outstanding"] = a.outstanding;
    o["double_releases"] = a.doubleReleases;
    o["unknown_releases"] = a.unknownReleases;
    o["skipped"] = a.skipped;
    o["dropped"] = a.dropped;
    // Computed from the summed counters, so it speaks for all runs of the filter together.
    o["exactly_once"] = a.exactlyOnce();
    list.push_back(std::move(o));
  }
  return list;
}

}  // namespace qor::report
