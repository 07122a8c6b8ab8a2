// What the packet channel and firewall journals of a run say, gathered for people: connections
// with their applications and attributes, the DNS view per filter, and the packet accounting.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "journal/journal_names.h"

namespace qor::report {

struct DnsRecord {
  std::string name;
  int64_t type = 0;
  int64_t rcode = 0;
  int64_t txnId = 0;
};

struct Connection {
  bool opened = false;  // a connection_opened line was seen
  std::string protocol;
  std::string src;
  int64_t srcPort = 0;
  std::string dst;
  int64_t dstPort = 0;
  bool programmed = false;  // at least one connection_attributes line
  std::vector<int64_t> appIds;
  std::map<int64_t, int64_t> intAttrs;
  std::map<int64_t, std::string> strAttrs;
  std::vector<DnsRecord> dns;
  // From the channel's flow event, once the connection ended (journals of version 2).
  bool flowSeen = false;
  int64_t packets[2] = {};  // client to server, server to client
  int64_t bytes[2] = {};
  std::string inspection;  // classified, given_up, aged, ended_before_decision
  std::string endReason;   // timeout, closed, shutdown
};

struct Domain {
  std::map<std::string, int64_t> addresses;  // address text -> latest TTL
  bool profiled = false;                     // a domain_uuids line was seen
  std::vector<std::string> uuids;
  int64_t generation = 0;
  bool queried = false;             // programmed as a query name (TTL 0)
  std::optional<int64_t> cnameTtl;  // programmed as a CNAME name, with that TTL
  // The address lists this domain was programmed with, each in order with its TTLs: a query name
  // and the CNAMEs of its answer are programmed with the same list.
  std::set<std::string> addressLists;
  int64_t cnameOrder = -1;  // when it was first programmed as a CNAME
};

struct Accounting {
  std::string ended;
  int64_t delivered = 0;
  int64_t sent = 0;
  int64_t sendFailed = 0;
  std::map<std::string, int64_t> freed;  // by reason
  int64_t doubleReleases = 0;
  int64_t unknownReleases = 0;
  int64_t outstanding = 0;
  int64_t skipped = 0;
  int64_t dropped = 0;
  int runs = 0;

  int64_t freedTotal() const;
  // Every delivered packet came back once: sent, failed to send, or freed.
  bool exactlyOnce() const;
};

// The last queue summary of a netfilter queue source, per filter.
struct QueueVerdicts {
  std::string state;
  std::string queues;
  int64_t received = 0;
  int64_t accepted = 0;
  int64_t acceptedMarked = 0;
  int64_t dropped = 0;
  int64_t failedOpen = 0;
  int64_t pending = 0;
  int64_t late = 0;
  int64_t enobufs = 0;
  int64_t netlinkErrors = 0;
  int64_t queueFull = 0;

  // Every queued packet has had its one verdict.
  bool allAnswered() const { return pending == 0 && accepted + dropped == received; }
};

class JournalReport {
 public:
  // One journal line; `where` names it in the list of malformed lines ("file:line").
  void addLine(const std::string& line, const std::string& where);

  std::string text() const;
  std::string json() const;
  // One self-contained HTML page (no other file, no network): the tables and charts of the
  // applications and of the DNS domains, drawn by its own script from the JSON form.
  std::string html() const;

  using ConnectionKey = std::pair<std::string, int64_t>;  // filter, connection id
  const std::map<ConnectionKey, Connection>& connections() const { return connections_; }
  const std::map<std::string, std::map<std::string, Domain>>& domains() const { return domains_; }
  // CNAME names of a query name's answers: the CNAME names programmed with an address list that
  // the query name was programmed with too, in the order they were first seen. A chain whose
  // answer carried no address is not found this way.
  std::vector<std::string> cnamesOf(const std::string& filter, const std::string& domain) const;
  const std::map<std::string, Accounting>& accounting() const { return accounting_; }
  const std::map<std::string, QueueVerdicts>& queueVerdicts() const { return queues_; }
  int64_t malformedCount() const { return malformedCount_; }
  // Connection ids opened more than once: the journal holds several runs, whose connections
  // are mixed up under the same ids.
  int64_t reopenedConnections() const { return reopened_; }
  const std::vector<std::string>& malformed() const { return malformed_; }

  static constexpr size_t kMalformedListed = 20;

 private:
  using Json = nlohmann::json;
  using OrderedJson = nlohmann::ordered_json;

  bool addConnectionOpened(const Json& line, const std::string& filter);
  bool addConnectionAttributes(const Json& line, const std::string& filter);
  bool addDomainAddresses(const Json& line, const std::string& filter);
  bool addDomainUuids(const Json& line, const std::string& filter);
  bool addReplaySummary(const Json& line, const std::string& filter);
  bool addQueueSummary(const Json& line, const std::string& filter);
  bool addFlow(const Json& line, const std::string& filter);
  void reject(const std::string& where, const std::string& why);

  // Parts of text().
  void textConnections(std::ostream& out) const;
  void textApplications(std::ostream& out) const;
  void textDomains(std::ostream& out) const;
  void textAccounting(std::ostream& out) const;
  void textQueues(std::ostream& out) const;
  void textRequestsAndMalformed(std::ostream& out) const;
  // Parts of json().
  OrderedJson jsonConnections() const;
  OrderedJson jsonApplications() const;
  OrderedJson jsonDomains() const;
  OrderedJson jsonAccounting() const;

  std::map<ConnectionKey, Connection> connections_;
  std::map<std::string, std::map<std::string, Domain>> domains_;
  std::map<std::string, Accounting> accounting_;
  std::map<std::string, QueueVerdicts> queues_;
  int64_t cnameSeen_ = 0;
  int64_t reopened_ = 0;
  int64_t revalidations_ = 0;
  std::map<std::string, int64_t> idsVerdicts_;  // by verdict
  int64_t malformedCount_ = 0;
  std::vector<std::string> malformed_;
};

// Names used by the report (shared with the journal writers); exposed for its tests.
using journal::names::applicationName;
using journal::names::cipherSuiteName;
using journal::names::dnsRcodeText;
using journal::names::dnsTypeText;
using journal::names::smbVersionText;
using journal::names::snmpVersionText;
using journal::names::tlsVersionText;

}  // namespace qor::report
