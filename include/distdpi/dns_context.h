// Per-flow DNS state, part of every flow record: the transactions of a DNS flow, from query to
// answer, and the flags that the flow table and DNS programming hand each other. Owned by the
// flow record and touched only by the DPI worker of the flow's queue; only the two process-wide
// counters are shared. The operations are the DPI workers' own (defined in src/dpi, the only
// folder that calls them); the flow table reads the flags alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "distdpi/uuid.h"

namespace distdpi {

struct FlowRecord;

// From byte 6 on, the firewall's address block for FW_AddIPAddress.
#pragma pack(push, 1)
struct DNSIPRecord {
  uint32_t ttl = 0;
  uint16_t type = 0;    // 1 A, 28 AAAA
  uint16_t family = 0;  // 1 IPv4, 2 IPv6
  uint16_t reserved = 0;
  uint8_t address[16] = {};  // network order; IPv4 in the first 4 bytes
  uint8_t padding[124] = {};

  // The part handed to the firewall (144 bytes).
  const void* addressBlock() const { return &family; }
};
#pragma pack(pop)
static_assert(sizeof(DNSIPRecord) == 150, "firewall address record");

struct DNSCnameRecord {
  uint32_t ttl = 0;
  uint16_t type = 5;
  std::string name;  // lower case
  // Profiles whose patterns match this CNAME itself, so that a rule written for the target of a
  // CNAME chain finds the target's domain entry.
  UuidSet uuids;
};

struct DNSTransaction {
  uint32_t id = 0;        // host order
  std::string queryName;  // lower case; empty until the query name arrives
  bool responseSeen = false;
  uint32_t responseCode = 0;
  time_t created = 0;
  UuidSet uuids;
  std::vector<DNSIPRecord> ipRecords;
  std::vector<DNSCnameRecord> respRecordsCname;

  // Response seen with something to program: addresses, CNAMEs or an error code.
  bool isComplete() const;
  // Response seen but nothing worth programming. An answer made of CNAMEs only is kept: its
  // names still get their profile entries.
  bool lacksRequiredData() const;
};

// The transactions of one flow, in creation order and indexed by DNS id once there are more
// than a few, so that what one packet costs does not grow with the number of transactions
// waiting for an answer: a lookup is a short walk or one hash probe, and the classify step
// visits only the transactions answered since the previous step and those that have just
// expired. Nothing is allocated before the first query; what is allocated then stays with the
// flow record.
class DNSTransactionTable {
 public:
  DNSTransactionTable() = default;
  DNSTransactionTable(DNSTransactionTable&&) = default;
  DNSTransactionTable& operator=(DNSTransactionTable&&) = default;

  size_t size() const { return storage_ ? storage_->order.size() : 0; }
  bool empty() const { return size() == 0; }

  DNSTransaction* find(uint32_t id);
  // Appends a transaction with an id not held yet.
  DNSTransaction& add(uint32_t id, time_t created);
  // A duplicate query: the transaction counts as created now.
  void refresh(uint32_t id, time_t now);
  // Queues the transaction for the next classify step (its response header came).
  void noteResponse(uint32_t id);
  void erase(uint32_t id);

  // Creation order.
  const DNSTransaction& front() const { return storage_->order.front().txn; }
  const DNSTransaction& back() const { return storage_->order.back().txn; }
  // Walks to the i-th transaction: for tests and diagnostics, never for the packet path.
  const DNSTransaction& at(size_t i) const;
  template <class Visit>
  void forEach(Visit&& visit) const {
    if (!storage_) return;
    for (const Slot& slot : storage_->order) visit(slot.txn);
  }

  // The transaction whose created time is the oldest, or null.
  DNSTransaction* oldest();
  // The ids of the transactions whose response came since the previous call, in creation
  // order, into `ids` (emptied first).
  void takeAnswered(std::vector<uint32_t>& ids);

 private:
  struct Slot;
  using Order = std::list<Slot>;
  struct Slot {
    DNSTransaction txn;
    uint64_t sequence = 0;  // creation order
    std::list<Slot*>::iterator age;
    bool answered = false;
  };
  struct Storage {
    Order order;
    std::list<Slot*> byAge;  // oldest created time first
    // Built once the flow holds more than kWalkedAtMost transactions: most DNS flows hold one
    // or two, and a hash index would cost them more memory than their transactions.
    std::unordered_map<uint32_t, Order::iterator> index;
    bool indexed = false;
    std::vector<uint32_t> answered;
    // Scratch space of takeAnswered, kept to spare an allocation per classify step.
    std::vector<std::pair<uint64_t, uint32_t>> sorting;
    uint64_t nextSequence = 0;
  };

  static constexpr size_t kWalkedAtMost = 8;

  Slot* slot(uint32_t id);
  // The transaction's place in `order`, or its end.
  Order::iterator position(uint32_t id);

  std::unique_ptr<Storage> storage_;
};

struct DNSContext {
  uint32_t currentTransactionId = 0;
  uint32_t ttl = 0;
  int16_t hostType = 0;
  // Written by DNS programming; read by the flow table's classification decision.
  bool someProgrammed = false;
  bool allProgrammed = false;
  // The flow table's own note that a DNS result was seen.
  bool pendingNoted = false;
  DNSTransactionTable transactions;
  // Transactions pushed out by a full table since the last classify step; reported there as
  // time-outs.
  uint32_t evicted = 0;

  // A flow keeps at most this many transactions, so that a flood of unanswered queries cannot
  // grow its state without end. The first created gives way.
  static constexpr size_t kMaxTransactions = 4096;

  // Kinds of processDNSAttribute.
  enum AttributeKind : int {
    kQueryHeader = 0,
    kQueryName = 1,
    kResponseHeader = 2,
    kAnswerRecord = 3,
  };

  void processDNSAttribute(FlowRecord& flow, int kind, const uint8_t* value, int length);
  // The host name of an answer whose type is CNAME.
  void processCnameRR(FlowRecord& flow, const uint8_t* value, int length);
  // Programs every complete transaction into the firewall and erases it, erases those without
  // data and those older than 3 seconds; adds failed programming steps to `errors` and expired
  // transactions to `timeouts`.
  void classifyCallBack(FlowRecord& flow, uint32_t& errors, uint32_t& timeouts);

  DNSTransaction* findTransaction(uint32_t id);

  // Skips the owner name at the start of a resource record: *start points at the byte after
  // it and *remaining counts the bytes from there. False when the buffer ends first.
  static bool skipDNSName(const uint8_t* buffer, uint32_t length, const uint8_t** start,
                          uint32_t* remaining);

  // The four programming steps of one transaction; true on success.
  static bool programDomainUuid(const FlowRecord& flow, const DNSTransaction& txn);
  static bool programIpDomain(const FlowRecord& flow, const DNSTransaction& txn);
  static bool programIpCname(const FlowRecord& flow, const DNSTransaction& txn);
  static bool programDnsSummary(const FlowRecord& flow, const DNSTransaction& txn);

  static uint64_t duplicatedTransactions() { return txnDuplicated.load(); }
  static uint64_t missingTransactions() { return txnMissing.load(); }

  // Process-wide totals for the statistics report ("dpi_dns_txn_duplicated",
  // "dpi_dns_txn_missing").
  static inline std::atomic<uint64_t> txnDuplicated{0};
  static inline std::atomic<uint64_t> txnMissing{0};

 private:
  void processDNSQueryHeader(FlowRecord& flow, const uint8_t* header, int length);
  void processDNSQueryName(FlowRecord& flow, const uint8_t* name, int length);
  void processDNSResponseHeader(FlowRecord& flow, const uint8_t* header, int length);
  void processDNSAnswerRR(FlowRecord& flow, const uint8_t* record, int length);
  void processIPv4RR(FlowRecord& flow, const uint8_t* rr, uint32_t length);
  void processIPv6RR(FlowRecord& flow, const uint8_t* rr, uint32_t length);
  void addIPRecord(const char* caller, const DNSIPRecord& record);
};

}  // namespace distdpi
