/*
 * Assembles DNS transactions from attributes that arrive one at a time. processDNSAttribute hands
 * each to its handler: the header of a new query or of a response selects the current transaction
 * by its ID, and the names and records that follow are stored there, so the order of the calls
 * matters. DNSTransactionTable keeps the transactions in creation order, beside a second list
 * ordered by age and, once there are many, an index by ID. IDs with a response are queued until
 * takeAnswered collects them.
 */
#include "dpi/dns_context.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "base/wire.h"
#include "common/clock.h"
#include "common/logging.h"
#include "config/config_store.h"
#include "distdpi/flow.h"

namespace distdpi {

namespace {

// Six 16-bit fields, beginning with the transaction ID.
constexpr int kDnsHeaderLength = 12;
// Type, class, TTL and data length between the owner name and the data.
constexpr uint32_t kRecordFixedLength = 10;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kTypeAaaa = 28;

// Names arrive as text of a given length; the firewall takes them NUL-terminated, so a name
// ends at its first NUL byte.
std::string lowerCaseName(const uint8_t* value, int length) {
  const auto* text = reinterpret_cast<const char*>(value);
  std::string name(text, strnlen(text, static_cast<size_t>(length)));
  for (char& c : name) {
    // Changes ASCII letters only, whatever the locale; other bytes stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

}  // namespace

// Makes a name fit for a log line: a newline becomes \x0a. The backslash is escaped too, as \x5c,
// so that an escape cannot be confused with text from the name.
std::string printableName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      // Four characters and the terminating NUL. The loop variable is unsigned, so %02x never
      // prints more than two digits.
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A response header with code 0 is not enough by itself, because the records arrive after it. An
// error code completes the transaction without any.
bool DNSTransaction::isComplete() const {
  return responseSeen && (!ipRecords.empty() || !respRecordsCname.empty() || responseCode != 0);
}

// Not the opposite of isComplete: it is false before a response, and it also asks for the query
// name. A response with code 3 and a known name lacks nothing, even without records.
bool DNSTransaction::lacksRequiredData() const {
  bool lacks =
      responseSeen &&
      (queryName.empty() || (ipRecords.empty() && responseCode == 0 && respRecordsCname.empty()));
  if (lacks) {
    DUDI_DEBUG("L7DPIDNS: txn : %u is not having required data in DNS response record", id);
  }
  return lacks;
}

// Walks the list while the table is small and uses the index once add has built it. The caller
// must make sure that storage_ exists.
DNSTransactionTable::Order::iterator DNSTransactionTable::position(uint32_t id) {
  Storage& st = *storage_;
  if (st.indexed) {
    auto it = st.index.find(id);
    return it == st.index.end() ? st.order.end() : it->second;
  }
  return std::find_if(st.order.begin(), st.order.end(),
                      [id](const Slot& s) { return s.txn.id == id; });
}

DNSTransactionTable::Slot* DNSTransactionTable::slot(uint32_t id) {
  if (!storage_) return nullptr;
  auto it = position(id);
  return it == storage_->order.end() ? nullptr : &*it;
}

DNSTransaction* DNSTransactionTable::find(uint32_t id) {
  Slot* s = slot(id);
  return s ? &s->txn : nullptr;
}

// Does not look for an existing entry with this ID, so the caller must do that first, as
// processDNSQueryHeader does.
DNSTransaction& DNSTransactionTable::add(uint32_t id, time_t created) {
  if (!storage_) storage_ = std::make_unique<Storage>();
  Storage& st = *storage_;
  Slot& s = st.order.emplace_back();
  s.txn.id = id;
  s.txn.created = created;
  s.sequence = st.nextSequence++;
  // byAge keeps a pointer to the slot and the index an iterator to it, so `order` must not move
  // its elements when others are added or erased. The slot remembers its own place in byAge, which
  // lets refresh and erase reach it without a search.
  s.age = st.byAge.insert(st.byAge.end(), &s);
  if (st.indexed) {
    st.index.emplace(id, std::prev(st.order.end()));
  } else if (st.order.size() > kWalkedAtMost) {
    // Runs once, when the table first outgrows walking, and takes in the slot just added.
    for (auto it = st.order.begin(); it != st.order.end(); ++it) st.index.emplace(it->txn.id, it);
    st.indexed = true;
  }
  return s.txn;
}

void DNSTransactionTable::refresh(uint32_t id, time_t now) {
  Slot* s = slot(id);
  if (!s) return;
  s->txn.created = now;
  // splice moves the node without invalidating s->age. The place in `order` stays: with 1 and 2
  // added and 1 refreshed, oldest() gives 2 while at(0) is still 1.
  storage_->byAge.splice(storage_->byAge.end(), storage_->byAge, s->age);
}

void DNSTransactionTable::noteResponse(uint32_t id) {
  Slot* s = slot(id);
  // The flag keeps a repeated response header from queuing the ID again before takeAnswered has
  // run.
  if (!s || s->answered) return;
  s->answered = true;
  storage_->answered.push_back(id);
}

void DNSTransactionTable::erase(uint32_t id) {
  if (!storage_) return;
  Storage& st = *storage_;
  auto it = position(id);
  if (it == st.order.end()) return;
  // The age entry goes first, because its iterator is stored in the slot that the next line
  // destroys. An ID still in the answered queue is left there for takeAnswered to sort out.
  st.byAge.erase(it->age);
  st.order.erase(it);
  if (st.indexed) st.index.erase(id);
}

// Counts in creation order and walks there from the front, so the cost grows with i.
const DNSTransaction& DNSTransactionTable::at(size_t i) const {
  if (i >= size()) throw std::out_of_range("DNSTransactionTable::at");
  auto it = storage_->order.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(i));
  return it->txn;
}

// Oldest by the last add or refresh, not by creation; null when the table is empty.
DNSTransaction* DNSTransactionTable::oldest() {
  return storage_ && !storage_->byAge.empty() ? &storage_->byAge.front()->txn : nullptr;
}

// Replaces the contents of `ids` and empties the queue, so a transaction is reported again only
// after another noteResponse.
void DNSTransactionTable::takeAnswered(std::vector<uint32_t>& ids) {
  ids.clear();
  if (!storage_) return;
  Storage& st = *storage_;
  // Kept in creation order (by sequence); usually one id, so the sort costs nothing.
  st.sorting.clear();
  for (uint32_t id : st.answered) {
    // An id may have been erased, or erased and created again, since it was queued.
    Slot* s = slot(id);
    if (s && s->answered) {
      // Clearing the flag also drops double entries: an ID answered, erased, added and answered
      // again is queued twice but returned once.
      s->answered = false;
      st.sorting.emplace_back(s->sequence, id);
    }
  }
  st.answered.clear();
  // Pairs compare by sequence first. If ID 9 was created before ID 4 and the answers came as 4, 9,
  // the result is 9, 4.
  if (st.sorting.size() > 1) std::sort(st.sorting.begin(), st.sorting.end());
  for (const auto& entry : st.sorting) ids.push_back(entry.second);
}

DNSTransaction* DNSContext::findTransaction(uint32_t id) { return transactions.find(id); }

void DNSContext::processDNSAttribute(FlowRecord& flow, int kind, const uint8_t* value, int length) {
  DUDI_DEBUG("Processing DNS attribute %d", kind);
  switch (kind) {
    case kQueryHeader:
      processDNSQueryHeader(flow, value, length);
      break;
    case kQueryName:
      processDNSQueryName(flow, value, length);
      break;
    case kResponseHeader:
      processDNSResponseHeader(flow, value, length);
      break;
    case kAnswerRecord:
      processDNSAnswerRR(flow, value, length);
      break;
    default:
      DUDI_ERROR("Unknown DNS attribute %d", kind);
      break;
  }
}

void DNSContext::processDNSQueryHeader(FlowRecord& flow, const uint8_t* header, int length) {
  if (!header || length < kDnsHeaderLength) {
    DUDI_ERROR("invalid input");
    return;
  }
  // The ID is the header's first two bytes in network order.
  uint32_t id = base::be16(header);
  // A query whose ID is still open keeps its transaction and what was gathered in it; only its age
  // starts anew.
  if (findTransaction(id)) {
    txnDuplicated.fetch_add(1);
    transactions.refresh(id, Clock::now());
    DUDI_DEBUG("L7DPIDNS: duplicate transaction : %u : %zu", id,
               static_cast<size_t>(flow.filterHash));
    return;
  }
  // Makes room before adding, so the table does not grow past the limit. The one to go is the
  // first created, even if it was refreshed since.
  if (transactions.size() >= kMaxTransactions) {
    DUDI_DEBUG("L7DPIDNS: transaction table full, dropping txn : %u for %zu",
               transactions.front().id, static_cast<size_t>(flow.filterHash));
    // erase takes the ID by value, so it does not depend on the slot it is destroying.
    transactions.erase(transactions.front().id);
    ++evicted;
  }
  transactions.add(id, Clock::now());
  currentTransactionId = id;
  DUDI_DEBUG("L7DPIDNS: creating transaction : %u %zu", id, static_cast<size_t>(flow.filterHash));
}

void DNSContext::processDNSResponseHeader(FlowRecord& flow, const uint8_t* header, int length) {
  if (!header || length < kDnsHeaderLength) {
    DUDI_ERROR("invalid input");
    return;
  }
  uint32_t id = base::be16(header);
  // Set even if the ID turns out to be unknown, so that the records that follow are dropped
  // instead of landing in the previous transaction.
  currentTransactionId = id;
  DNSTransaction* txn = findTransaction(id);
  if (!txn) {
    DUDI_DEBUG("%s: failed to find transaction with id : %u", "processDNSResponseHeader", id);
    txnMissing.fetch_add(1);
    return;
  }
  txn->responseSeen = true;
  // The response code is the low four bits of the second flags byte: flags 0x8183 give 3, a name
  // that does not exist.
  txn->responseCode = header[3] & 0x0F;
  transactions.noteResponse(id);
  DUDI_DEBUG("L7DPIDNS: response header received ans_count: %u txnid: %d for %zu",
             static_cast<unsigned>(base::be16(header + 6)), static_cast<int>(id),
             static_cast<size_t>(flow.filterHash));
}

void DNSContext::processDNSQueryName(FlowRecord& flow, const uint8_t* name, int length) {
  if (!name || length <= 0) {
    DUDI_ERROR("invalid input query name buffer");
    return;
  }
  DNSTransaction* txn = findTransaction(currentTransactionId);
  if (!txn) {
    DUDI_DEBUG("%s: failed to find transaction with id : %u", "processDNSQueryName",
               currentTransactionId);
    return;
  }
  // Stored in lower case before matching, so the spelling in the query makes no difference to the
  // name the matcher is given.
  txn->queryName = lowerCaseName(name, length);
  ConfigStore::instance().getMatcher()->get(txn->queryName, txn->uuids);
  DUDI_DEBUG("L7DPIDNS: adding qname : %s, to txnid: %u-%zu", printableName(txn->queryName).c_str(),
             txn->id, static_cast<size_t>(flow.filterHash));
}

// Sets `start` to the first byte after the owner name and `remaining` to the bytes left from
// there; both stay untouched on failure. A 16-byte record that begins with the pointer C0 0C gives
// buffer + 2 and 14, which is just enough for the fixed fields and an IPv4 address.
bool DNSContext::skipDNSName(const uint8_t* buffer, uint32_t length, const uint8_t** start,
                             uint32_t* remaining) {
  // Checked once: this runs for every answer record, and the per-byte lines are rarely wanted.
  const bool trace = qor::dudiLogEnabled(qor::LOG_LEVEL_TRACE);
  if (trace) {
    DUDI_TRACE("%s: buffer addr %p and length %u and walker addr %p", "skipDNSName",
               static_cast<const void*>(buffer), length, static_cast<const void*>(buffer));
  }
  if (!buffer) return false;
  for (uint32_t offset = 0; offset < length; ++offset) {
    const uint8_t* walker = buffer + offset;
    if (trace) {
      DUDI_TRACE("%s: Checking addr %d %p", "skipDNSName", static_cast<int>(offset),
                 static_cast<const void*>(walker));
    }
    if (*walker == 0) {
      *start = walker + 1;
      *remaining = length - offset - 1;
      return true;
    }
    if (*walker >= 0xC0) {
      // A pointer is two bytes; one cut off after its first byte is no name.
      if (length - offset < 2) break;
      *start = walker + 2;
      *remaining = length - offset - 2;
      if (trace) {
        DUDI_TRACE("%s: Found 0xc0, returning new addr %d %p", "skipDNSName",
                   static_cast<int>(offset + 2), static_cast<const void*>(*start));
      }
      return true;
    }
  }
  if (trace) DUDI_TRACE("%s: End of buffer. Return Null", "skipDNSName");
  return false;
}

void DNSContext::processDNSAnswerRR(FlowRecord& flow, const uint8_t* record, int length) {
  if (!record || length < kDnsHeaderLength) {
    DUDI_ERROR("invalid input");
    return;
  }
  const uint8_t* rr = nullptr;
  uint32_t remaining = 0;
  if (!skipDNSName(record, static_cast<uint32_t>(length), &rr, &remaining)) {
    DUDI_ERROR("failed to skip name field");
    return;
  }
  // A long owner name can leave less than the fixed fields; nothing after it may be read then.
  if (remaining < kRecordFixedLength) {
    DUDI_ERROR("invalid input");
    return;
  }
  DUDI_DEBUG("L7DPIDNS: RR ttl value is : %u for %zu", base::be32(rr + 4),
             static_cast<size_t>(flow.filterHash));
  // From rr on, the type is at 0, the class at 2, the TTL at 4, the data length at 8 and the data
  // at 10, all in network order.
  uint16_t type = base::be16(rr);
  switch (type) {
    // The CNAME's target is stored by processCnameRR, which takes the name as text.
    case kTypeCname:
      DUDI_DEBUG("L7DPIDNS: rr type cname, not handling here");
      break;
    case kTypeAaaa:
      DUDI_DEBUG("L7DPIDNS: need to add ipv6 address");
      processIPv6RR(flow, rr, remaining);
      break;
    case kTypeA:
      DUDI_DEBUG("L7DPIDNS: need to add ipv4 address");
      processIPv4RR(flow, rr, remaining);
      break;
    default:
      DUDI_DEBUG("L7DPIDNS: not handling response type : %u", static_cast<unsigned>(type));
      break;
  }
}

void DNSContext::processIPv4RR(FlowRecord& /*flow*/, const uint8_t* rr, uint32_t length) {
  // The copy below reads bytes 10 to 13, so at least 14 are needed.
  if (!rr || length <= 13) {
    DUDI_ERROR("invalid input");
    return;
  }
  DNSIPRecord record;
  record.ttl = base::be32(rr + 4);
  record.type = base::be16(rr);
  // 1 stands for IPv4 and 2 for IPv6; addIPRecord chooses the address format by it.
  record.family = 1;
  memcpy(record.address, rr + 10, 4);
  addIPRecord("processIPv4RR", record);
}

void DNSContext::processIPv6RR(FlowRecord& /*flow*/, const uint8_t* rr, uint32_t length) {
  // Ten fixed bytes and sixteen of address make 26.
  if (!rr || length <= 25) {
    DUDI_ERROR("invalid input");
    return;
  }
  DNSIPRecord record;
  record.ttl = base::be32(rr + 4);
  record.type = base::be16(rr);
  record.family = 2;
  memcpy(record.address, rr + 10, 16);
  addIPRecord("processIPv6RR", record);
}

// Files the record under the current transaction, or drops it if that one is unknown or has been
// evicted.
void DNSContext::addIPRecord(const char* caller, const DNSIPRecord& record) {
  DNSTransaction* txn = findTransaction(currentTransactionId);
  if (!txn) {
    DUDI_DEBUG("%s: failed to find transaction with id : %u", caller, currentTransactionId);
    return;
  }
  txn->ipRecords.push_back(record);
  // Spares the formatting of the address when the line would not be logged. The buffer is large
  // enough for both families.
  if (qor::dudiLogEnabled(qor::LOG_LEVEL_DEBUG)) {
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(record.family == 2 ? AF_INET6 : AF_INET, record.address, text, sizeof text);
    DUDI_DEBUG(
        "L7DPIDNS: adding ip address : %s, with ttl : %u, to txnid: %u resp size %d "
        "isComplete %d",
        text, record.ttl, txn->id, static_cast<int>(txn->ipRecords.size()),
        txn->isComplete() ? 1 : 0);
  }
}

void DNSContext::processCnameRR(FlowRecord& /*flow*/, const uint8_t* value, int length) {
  DUDI_DEBUG("L7DPIDNS: cname: processing start, cname_buf_len:%d", length);
  if (!value || length <= 0) {
    DUDI_ERROR("invalid input");
    return;
  }
  DNSTransaction* txn = findTransaction(currentTransactionId);
  if (!txn) {
    DUDI_DEBUG("%s: failed to find transaction with id : %u", "processCnameRR",
               currentTransactionId);
    return;
  }
  DUDI_DEBUG("L7DPIDNS: cname: found transaction with id: %u", txn->id);
  DNSCnameRecord record;
  // The value holds only the name, so the TTL comes from the context's own field, which must be
  // set before this call.
  record.ttl = ttl;
  record.type = kTypeCname;
  record.name = lowerCaseName(value, length);
  // A name that begins with a NUL byte ends up empty. Storing it would make the transaction count
  // as complete without a usable answer.
  if (record.name.empty()) {
    DUDI_ERROR("failed to find cname info");
    return;
  }
  ConfigStore::instance().getMatcher()->get(record.name, record.uuids);
  if (qor::dudiLogEnabled(qor::LOG_LEVEL_DEBUG)) {
    std::string name = printableName(record.name);
    DUDI_DEBUG("L7DPIDNS: cname rr_ttl:%u, rr_type:%d", record.ttl, record.type);
    DUDI_DEBUG("L7DPIDNS: cname: cname str: %s, length:%d", name.c_str(),
               static_cast<int>(record.name.size()));
    DUDI_DEBUG(
        "L7DPIDNS: cname: adding to respRecordsCname set cname : %s, with ttl : %u,to "
        "txnid: %u",
        name.c_str(), record.ttl, txn->id);
  }
  // Moved from only here, after the log lines above have read the record.
  txn->respRecordsCname.push_back(std::move(record));
  DUDI_DEBUG("L7DPIDNS: cname: processing done");
}

}  // namespace distdpi
