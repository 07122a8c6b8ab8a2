// Per-flow DNS state: the transactions of a DNS flow, from query to answer, and the flags that
// the flow table and DNS programming hand each other. Owned by the flow record and touched only
// by the DPI worker of the flow's queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "config/uuid.h"

namespace distdpi {

// From byte 6 on, the firewall's address block for FW_AddIPAddress.
#pragma pack(push, 1)
struct DNSIPRecord {
  uint32_t ttl = 0;
  uint16_t type = 0;    // 1 A, 28 AAAA
  uint16_t family = 0;  // 1 IPv4, 2 IPv6
  uint16_t reserved = 0;
  uint8_t address[16] = {};  // network order; IPv4 in the first 4 bytes
  uint8_t padding[124] = {};
};
#pragma pack(pop)
static_assert(sizeof(DNSIPRecord) == 150, "firewall address record");

struct DNSCnameRecord {
  uint32_t ttl = 0;
  uint16_t type = 5;
  std::string name;  // lower case
};

struct DNSTransaction {
  uint32_t id = 0;  // host order
  std::string queryName;  // lower case; empty until the query name arrives
  bool responseSeen = false;
  uint32_t responseCode = 0;
  time_t created = 0;
  UuidSet uuids;
  std::vector<DNSIPRecord> ipRecords;
  std::vector<DNSCnameRecord> respRecordsCname;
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
  std::vector<DNSTransaction> transactions;

  // Process-wide totals for the statistics report.
  static inline std::atomic<uint64_t> txnDuplicated{0};
  static inline std::atomic<uint64_t> txnMissing{0};
};

}  // namespace distdpi
