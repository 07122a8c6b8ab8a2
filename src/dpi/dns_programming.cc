// The DNS classify step: complete transactions become the firewall's domain-to-profile,
// domain-to-address and CNAME-to-address maps and DNS summary attributes on the connection.
// Runs on the flow's DPI worker; every firewall handle is released before its step returns.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/clock.h"
#include "common/logging.h"
#include "config/config_store.h"
#include "connector/filter_connector.h"
#include "distdpi/flow.h"
#include "dpi/dns_context.h"
#include "tarnfw/tarnfw.h"

namespace distdpi {

namespace {

// Measured against a transaction's creation time with a strict less-than: one created at second
// 100 is still kept by a step at 102 and is expired by a step at 103.
constexpr time_t kTransactionTimeout = 3;

// Logs the failure itself, so the programming steps only have to return false. Each step that
// reaches the firewall looks the filter up by the flow's hash again.
bool findFilter(const FlowRecord& flow, FilterIdentity* filter) {
  if (prepareFilterIdentity(flow.filterHash, filter)) return true;
  DUDI_ERROR("failed to find filter with hash (%lu)", static_cast<unsigned long>(flow.filterHash));
  return false;
}

// 16 bytes per UUID of `first` and of those in `second` that `first` lacks; 16 zero bytes when
// there is none, so the firewall always gets a buffer. Null when memory ran out.
std::unique_ptr<uint8_t[]> uuidBuffer(const UuidSet& first, const UuidSet* second, uint32_t* count,
                                      bool logEach) {
  size_t n = first.size();
  // This count must use the same test as the copy loop below, or the copies would run past the
  // buffer. With `first` {A, B} and `second` {B, C}, n is 2 + 1 = 3, which makes 48 bytes.
  if (second) {
    for (const Uuid& uuid : *second) n += first.count(uuid) == 0 ? 1 : 0;
  }
  // The trailing parentheses zero the memory, and nothrow turns a failed allocation into the null
  // that callers test for. With n at 0 one zeroed block is allocated, yet the count handed back
  // stays 0.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[(n == 0 ? 1 : n) * kUuidSize]());
  if (!buffer) return nullptr;
  uint8_t* out = buffer.get();
  // Moves `out` on by one UUID per call, so entries lie back to back: those of `first`, then the
  // additions from `second`.
  auto put = [&](const Uuid& uuid) {
    memcpy(out, uuid.data(), kUuidSize);
    out += kUuidSize;
    if (logEach) DUDI_DEBUG("L7DPIDNS: uuid info : %s", uuidToText(uuid).c_str());
  };
  for (const Uuid& uuid : first) put(uuid);
  if (second) {
    for (const Uuid& uuid : *second) {
      if (first.count(uuid) == 0) put(uuid);
    }
  }
  *count = static_cast<uint32_t>(n);
  return buffer;
}

// Steps 4 to 6 of an address mapping, shared by the query name and its CNAMEs.
struct AddressMessages {
  // Callers fill these by position, so the order create, add, set must stay as it is.
  const char* create;
  const char* add;
  const char* set;
};

// Stops at the first failing call: if one address is refused, fwSetDomain2IP is not reached for
// this name.
bool programAddresses(const FilterIdentity& filter, const std::string& name,
                      const std::vector<DNSIPRecord>& records, const AddressMessages& messages) {
  TarnDomain* handle = nullptr;
  // The length passed here counts the terminating zero, unlike the one given to fwAddAttrDns in
  // the summary step.
  if (fwCreateDomain2IPHandle(filter, name.c_str(), static_cast<uint32_t>(name.size() + 1),
                              &handle) != 0) {
    DUDI_ERROR("%s", messages.create);
    return false;
  }
  for (const DNSIPRecord& record : records) {
    if (fwAddIPAddress(handle, record.addressBlock(), record.type, record.ttl) != 0) {
      DUDI_ERROR("%s", messages.add);
      fwReleaseDomain2IPHandle(handle);
      return false;
    }
  }
  if (fwSetDomain2IP(handle) != 0) {
    DUDI_ERROR("%s", messages.set);
    return false;
  }
  return true;
}

}  // namespace

// Adds to `errors` and `timeouts` without resetting them. A failed programming step is counted but
// not retried, since the transaction is erased either way; one transaction can add up to four
// errors.
void DNSContext::classifyCallBack(FlowRecord& flow, uint32_t& errors, uint32_t& timeouts) {
  // Taken before anything is erased, because the final comparison needs the number held at the
  // start of the step.
  const int total = static_cast<int>(transactions.size());
  DUDI_DEBUG("L7DPIDNS: dns classify txns %d for %zu", total,
             static_cast<size_t>(flow.connectionId));
  // Evicted transactions are reported as timeouts, then cleared so that they count once. This
  // stands before the empty check so that evictions are reported even when no transaction is left.
  timeouts += evicted;
  evicted = 0;
  if (total == 0) return;
  const time_t now = Clock::now();
  int programmed = 0;
  // Only a transaction with its response can be programmed or lack data, and each such one
  // does one or the other; the rest can only expire. So the step visits the transactions
  // answered since the previous step, in creation order, and then the expired ones, oldest
  // first, instead of every transaction the flow holds.
  // Per worker thread: spares an allocation per step.
  thread_local std::vector<uint32_t> answered;
  transactions.takeAnswered(answered);
  for (uint32_t id : answered) {
    // The list holds ids, not pointers, so an id whose transaction is gone is simply skipped.
    DNSTransaction* found = transactions.find(id);
    if (!found) continue;
    DNSTransaction& txn = *found;
    // Dropped without counting as an error or a timeout. It is still part of `total`, so this step
    // ends with allProgrammed false.
    if (txn.lacksRequiredData()) {
      transactions.erase(id);
      continue;
    }
    // An incomplete transaction stays held, and the expiry loop below removes it once it is old
    // enough.
    if (!txn.isComplete()) continue;
    // All four run whatever the others return.
    if (!programDomainUuid(flow, txn)) {
      ++errors;
      DUDI_ERROR("failed to program domain -> uuid map for %s",
                 printableName(txn.queryName).c_str());
    }
    if (!programIpDomain(flow, txn)) {
      ++errors;
      DUDI_ERROR("failed to program ip -> domain map for %s", printableName(txn.queryName).c_str());
    }
    if (!programIpCname(flow, txn)) {
      ++errors;
      DUDI_ERROR("failed to program ip -> cname map for %s", printableName(txn.queryName).c_str());
    }
    if (!programDnsSummary(flow, txn)) {
      ++errors;
      DUDI_ERROR("failed to program dns summary information %s",
                 printableName(txn.queryName).c_str());
    }
    // Counts transactions that went through the four steps, including those where a step failed.
    ++programmed;
    DUDI_DEBUG("%s: programmed transaction with id : %u", "classifyCallBack", txn.id);
    // `txn` refers to the stored transaction, so the erase has to follow its last use.
    transactions.erase(id);
  }
  // Runs after the programming loop, so a complete answer is still programmed even if its
  // transaction is past the timeout. Oldest first means the loop can stop at the first one still
  // young enough; the erase is what brings up the next.
  while (DNSTransaction* txn = transactions.oldest()) {
    if (now - txn->created < kTransactionTimeout) break;
    ++timeouts;
    DUDI_DEBUG("L7DPIDNS: txn : %u timed out erasing it", txn->id);
    transactions.erase(txn->id);
  }
  // One line per waiting transaction: only when asked for, since a flow may hold thousands.
  if (qor::dudiLogEnabled(qor::LOG_LEVEL_DEBUG)) {
    transactions.forEach([](const DNSTransaction& txn) {
      DUDI_DEBUG("L7DPIDNS: txn : %u not complete:resp %d size %d-%d rcode %d", txn.id,
                 txn.responseSeen ? 1 : 0, static_cast<int>(txn.ipRecords.size()),
                 static_cast<int>(txn.respRecordsCname.size()), static_cast<int>(txn.responseCode));
    });
  }
  DUDI_DEBUG("L7DPIDNS: %d dns txns  programmed total %d", programmed, total);
  // someProgrammed stays set once true, while allProgrammed is overwritten by each step that held
  // transactions. With 3 held, 2 programmed and 1 waiting, the first becomes true and the second
  // false. A step that held none leaves both alone.
  if (programmed > 0) someProgrammed = true;
  allProgrammed = programmed == total;
}

// One command serves the query name and its CNAMEs in turn: add an entry, execute, go on to the
// next name. A failure at a later CNAME returns false, but the names before it have already been
// executed.
bool DNSContext::programDomainUuid(const FlowRecord& flow, const DNSTransaction& txn) {
  const bool debug = qor::dudiLogEnabled(qor::LOG_LEVEL_DEBUG);
  DUDI_DEBUG("L7DPIDNS: Program domain uuid mapping");
  DUDI_DEBUG("L7DPIDNS: transaction id : %u, qname : %s, number of uuids : %lu", txn.id,
             printableName(txn.queryName).c_str(), static_cast<unsigned long>(txn.uuids.size()));
  // Read once, so the query name and its CNAMEs carry the same generation even if the
  // configuration changes meanwhile.
  const uint64_t generation = ConfigStore::instance().getMatcher()->generation();
  DUDI_DEBUG("L7DPIDNS: Got generation number %lu", static_cast<unsigned long>(generation));

  FilterIdentity filter;
  if (!findFilter(flow, &filter)) return false;

  TarnUuidCmd* command = nullptr;
  std::unique_ptr<uint8_t[]> buffer;
  // Returns false so that error paths can release the command and leave in one statement. The null
  // check covers a command that was never created.
  auto cleanUp = [&] {
    DUDI_DEBUG("L7DPIDNS: Cleaning up after programming domain to uuid map");
    if (command) {
      int rc = fwReleaseDomainUuidModifyCmd(command);
      if (rc != 0) DUDI_ERROR("failed to clean up domain uuid handle, returned %d", rc);
    }
    return false;
  };

  int rc = fwCreateDomainUuidModifyCmd(filter, nullptr, 0, &command);
  if (rc != 0) {
    // Keeps cleanUp from releasing a command whose creation failed.
    command = nullptr;
    DUDI_ERROR("failed to create domain to uuid connection handle, returned %d", rc);
    return cleanUp();
  }
  uint32_t count = 0;
  // Has to live until the CNAME loop ends, because CNAMEs without profiles of their own send this
  // same buffer.
  buffer = uuidBuffer(txn.uuids, nullptr, &count, debug);
  if (!buffer) {
    DUDI_ERROR("could not allocate space for uuids");
    return cleanUp();
  }
  // A name without profiles is still entered, with count 0. The query name passes 0 where CNAMEs
  // pass their TTL.
  rc = fwAddDomainUuidEntry(txn.queryName.c_str(), count, buffer.get(), generation, 0, command);
  if (rc != 0) {
    DUDI_ERROR("failed to add domain to uuid entry, returned %d", rc);
    return cleanUp();
  }
  rc = fwExecuteDomainUuidModifyCmd(filter, command, nullptr);
  if (rc != 0) {
    DUDI_ERROR("failed to set domain to uuid mapping, returned %d", rc);
    return cleanUp();
  }
  for (const DNSCnameRecord& cname : txn.respRecordsCname) {
    DUDI_DEBUG("L7DPIDNS: transaction id : %u, cname : %s, ttl:%u ", txn.id,
               printableName(cname.name).c_str(), cname.ttl);
    // The CNAME carries the query name's profiles and those that match the CNAME itself.
    uint32_t cnameCount = count;
    const uint8_t* uuids = buffer.get();
    // Declared outside the if so that a merged buffer outlives the add and execute calls that
    // follow; `uuids` points into it.
    std::unique_ptr<uint8_t[]> own;
    if (!cname.uuids.empty()) {
      own = uuidBuffer(txn.uuids, &cname.uuids, &cnameCount, false);
      if (!own) {
        DUDI_ERROR("could not allocate space for uuids");
        return cleanUp();
      }
      uuids = own.get();
    }
    rc =
        fwAddDomainUuidEntry(cname.name.c_str(), cnameCount, uuids, generation, cname.ttl, command);
    if (rc != 0) {
      DUDI_ERROR("failed to add cname to uuid entry, returned %d", rc);
      return cleanUp();
    }
    rc = fwExecuteDomainUuidModifyCmd(filter, command, nullptr);
    if (rc != 0) {
      DUDI_ERROR("failed to set domain to uuid mapping, returned %d", rc);
      return cleanUp();
    }
  }
  // Released directly rather than through cleanUp, which would return false; on a failure here the
  // command is not released a second time.
  rc = fwReleaseDomainUuidModifyCmd(command);
  if (rc != 0) {
    DUDI_ERROR("failed to clean up domain uuid handle, returned %d", rc);
    return false;
  }
  return true;
}

bool DNSContext::programIpDomain(const FlowRecord& flow, const DNSTransaction& txn) {
  DUDI_DEBUG("L7DPIDNS: transaction id : %u, qname : %s, number of ips : %lu", txn.id,
             printableName(txn.queryName).c_str(),
             static_cast<unsigned long>(txn.ipRecords.size()));
  // Nothing to map counts as success: the caller adds no error and the filter is not looked up.
  if (txn.ipRecords.empty()) return true;
  FilterIdentity filter;
  if (!findFilter(flow, &filter)) return false;
  return programAddresses(filter, txn.queryName, txn.ipRecords,
                          {"failed to create domain to ip connection handle",
                           "failed to add ip address to domain ip connection handle",
                           "failed to set domain to ip mapping"});
}

bool DNSContext::programIpCname(const FlowRecord& flow, const DNSTransaction& txn) {
  // Without addresses a CNAME has nothing to map; its profile entry is made all the same.
  if (txn.respRecordsCname.empty() || txn.ipRecords.empty()) return true;
  FilterIdentity filter;
  if (!findFilter(flow, &filter)) return false;
  // Every CNAME is given the full address list of the transaction. The first failure ends the
  // loop, leaving later CNAMEs unmapped.
  for (const DNSCnameRecord& cname : txn.respRecordsCname) {
    if (!programAddresses(filter, cname.name, txn.ipRecords,
                          {"failed to create cname to ip connection handle",
                           "failed to add ip address to cname ip connection handle",
                           "failed to set cname to ip mapping"})) {
      return false;
    }
  }
  return true;
}

// Adds one DNS entry per address record, plus one of type 0 when the response code is not 0. Two
// addresses with code 0 give two entries; code 3 without addresses gives just the type 0 entry.
bool DNSContext::programDnsSummary(const FlowRecord& flow, const DNSTransaction& txn) {
  DUDI_DEBUG("L7DPIDNS: Program DNS summary information");
  DUDI_DEBUG(
      "L7DPIDNS: transaction id : %u, qname : %s, # A/AAAA response records : %u, rcode : "
      "%u, rrtype : %u",
      txn.id, printableName(txn.queryName).c_str(), static_cast<unsigned>(txn.ipRecords.size()),
      txn.responseCode, 0u);
  // An error response without addresses passes this check, because its code alone is worth
  // reporting.
  if (txn.ipRecords.empty() && txn.responseCode == 0) {
    if (txn.respRecordsCname.empty()) {
      DUDI_DEBUG(
          "L7DPIDNS: No response records processed for txn %u. Not programming dns "
          "summary.",
          txn.id);
    } else {
      DUDI_DEBUG(
          "L7DPIDNS: Only CNAME records processed for txn %u. Not programming dns "
          "summary.",
          txn.id);
    }
    return true;
  }
  FilterIdentity filter;
  if (!findFilter(flow, &filter)) return false;
  TarnAttr* attr = nullptr;
  int rc = fwCreateConnectionAttr(flow.connectionId, filter, &attr);
  if (rc != 0) {
    DUDI_ERROR("L7DPIDNS: failed to create attribute connection handle, returned %u",
               static_cast<unsigned>(rc));
    return false;
  }
  const char* name = txn.queryName.c_str();
  const auto length = static_cast<uint32_t>(txn.queryName.size());
  // From here on failures are recorded instead of returned, so that control always reaches the
  // release of `attr` at the end.
  bool result = true;
  for (size_t i = 0; i < txn.ipRecords.size(); ++i) {
    const DNSIPRecord& record = txn.ipRecords[i];
    DUDI_DEBUG("L7DPIDNS: A/AAAA response record %d rrtype : %u", static_cast<int>(i),
               static_cast<unsigned>(record.type));
    rc = fwAddAttrDns(attr, TARNFW_KEY_DNS, name, length, record.type, txn.responseCode, txn.id);
    if (rc != 0) {
      DUDI_ERROR("L7DPIDNS: failed to add dns txn for A/AAAA record, returned %u",
                 static_cast<unsigned>(rc));
      result = false;
      break;
    }
  }
  if (result && txn.responseCode != 0) {
    DUDI_DEBUG("L7DPIDNS: response code %u", txn.responseCode);
    rc = fwAddAttrDns(attr, TARNFW_KEY_DNS, name, length, 0, txn.responseCode, txn.id);
    if (rc != 0) {
      DUDI_ERROR("failed to add dns txn for response error, returned %u",
                 static_cast<unsigned>(rc));
      result = false;
    }
  }
  // Attributes are set only if every entry was added, so a partly filled summary never reaches the
  // connection.
  if (result) {
    rc = fwSetConnectionAttr(filter, 0, attr);
    if (rc != 0) {
      DUDI_ERROR("failed to set dns summary attributes, returned %u", static_cast<unsigned>(rc));
      result = false;
    }
  }
  fwReleaseConnectionAttr(attr);
  return result;
}

}  // namespace distdpi
