/*
 * Feeds DNS attributes into a flow's DNSContext and checks the transactions that come out: how
 * query headers create, refresh and push them out, how responses find them by id, and how names
 * and records are parsed or refused. The fixture owns one flow, which the feeder and the `dns_`
 * reference both point into, so a test feeds header, name and answers in order and then reads the
 * table directly. The transaction table is also tested alone against a plain list. Clock and
 * configuration are shared by the whole process and are therefore reset around each fixture test.
 */
#include "dpi/dns_context.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/dns_test_support.h"

namespace distdpi::dns_test {
namespace {

using dudi_test::LogCapture;

class DnsTransactions : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigStore::instance().resetForTesting();
    // With the clock fixed, created times can be compared exactly and move when a test advances
    // them.
    Clock::setForTesting(kStart);
  }
  void TearDown() override {
    ConfigStore::instance().resetForTesting();
    Clock::setForTesting(0);
  }

  // 0xABCDEF is 11259375 in decimal, the number at the end of the expected log lines. The flow
  // must be declared before the feeder and the reference, which bind to it.
  FlowRecord flow_{FlowKey{7, 0xABCDEF}};
  DnsFeeder feed_{flow_};
  DNSContext& dns_ = flow_.dns;
};

TEST_F(DnsTransactions, ADuplicateQueryIdRefreshesTheTransactionAndIsCounted) {
  LogCapture log(qor::LOG_LEVEL_DEBUG);
  // The counter belongs to the class and not to the flow, so other tests may have raised it; the
  // difference is what is checked.
  uint64_t before = DNSContext::duplicatedTransactions();
  feed_.attr(DNSContext::kQueryHeader, header(0x1111, kQueryFlags));
  feed_.attr(DNSContext::kQueryHeader, header(0x2222, kQueryFlags));
  Clock::advanceForTesting(2);
  // The same id as the first header, two seconds later. It must refresh the entry in place:
  // position 0 stays, the created time becomes kStart + 2 and no third entry appears.
  feed_.attr(DNSContext::kQueryHeader, header(0x1111, kQueryFlags));

  ASSERT_EQ(dns_.transactions.size(), 2u);
  EXPECT_EQ(dns_.transactions.at(0).id, 0x1111u);
  EXPECT_EQ(dns_.transactions.at(0).created, kStart + 2);
  EXPECT_EQ(dns_.transactions.at(1).created, kStart);
  EXPECT_EQ(DNSContext::duplicatedTransactions(), before + 1);
  EXPECT_EQ(dns_.currentTransactionId, 0x2222u) << "a duplicate does not move the current id";
  // Ids are logged in decimal: 4369 is 0x1111 and 8738 is 0x2222.
  EXPECT_TRUE(log.has("DEBUG", "L7DPIDNS: duplicate transaction : 4369 : 11259375"));
  EXPECT_TRUE(log.has("DEBUG", "L7DPIDNS: creating transaction : 8738 11259375"));
}

TEST_F(DnsTransactions, AFullTableGivesWayOldestFirstAndCountsItAsATimeOut) {
  // Feeds ids 0 to kMaxTransactions + 1, two more than fit, so ids 0 and 1 are pushed out and id 2
  // becomes the front.
  for (uint32_t id = 0; id < DNSContext::kMaxTransactions + 2; ++id) {
    feed_.attr(DNSContext::kQueryHeader, header(static_cast<uint16_t>(id), kQueryFlags));
  }
  ASSERT_EQ(dns_.transactions.size(), DNSContext::kMaxTransactions);
  EXPECT_EQ(dns_.transactions.front().id, 2u);
  EXPECT_EQ(dns_.transactions.back().id, DNSContext::kMaxTransactions + 1);
  EXPECT_EQ(dns_.currentTransactionId, DNSContext::kMaxTransactions + 1);

  uint32_t errors = 0;
  uint32_t timeouts = 0;
  // The pushing out happened while feeding, but it is reported by the next callback. The clock has
  // not moved, so none of the held transactions can have expired and both time-outs come from the
  // full table.
  dns_.classifyCallBack(flow_, errors, timeouts);
  EXPECT_EQ(timeouts, 2u) << "the two pushed out are reported once";
  // The callback adds to the counters it is given, so the count is cleared to show that the second
  // call adds nothing.
  timeouts = 0;
  dns_.classifyCallBack(flow_, errors, timeouts);
  EXPECT_EQ(timeouts, 0u);
}

// Few transactions are found by walking them, more through an index built on the way: the
// same answers on both sides of that change, against a plain list of what was added.
TEST(DnsTransactionTable, FindEraseRefreshAndAnsweredAgreeWithAListAtEverySize) {
  for (uint32_t count : {1u, 8u, 9u, 40u}) {
    SCOPED_TRACE(count);
    DNSTransactionTable table;
    std::vector<uint32_t> held;  // creation order
    for (uint32_t i = 0; i < count; ++i) {
      // Ids step by 7 from 0x100, so an id does not equal its position, and a lookup that mixed up
      // the two would fail. With a count of 9 they run from 0x100 to 0x138.
      uint32_t id = 0x100 + i * 7;
      table.add(id, static_cast<time_t>(i)).queryName = "q" + std::to_string(id);
      held.push_back(id);
    }
    // Erases every second entry, beginning with the first. The list marks them with 0, which is no
    // id used here, and is compacted after the loop; removing at once would shift the positions
    // that the loop still needs.
    for (uint32_t i = 0; i < count; i += 2) {
      table.erase(held[i]);
      held[i] = 0;
    }
    held.erase(std::remove(held.begin(), held.end(), 0u), held.end());
    table.erase(0xFFFF);     // never held: nothing happens
    uint32_t again = 0x100;  // erased above (i = 0), added anew at the end
    // Its created time of 100 is later than that of the entries still held, which is at most 39,
    // so the id is the youngest by time as well as the last by position.
    table.add(again, 100);
    held.push_back(again);
    ASSERT_EQ(table.size(), held.size());
    for (size_t i = 0; i < held.size(); ++i) {
      EXPECT_EQ(table.at(i).id, held[i]);
      DNSTransaction* t = table.find(held[i]);
      ASSERT_NE(t, nullptr) << held[i];
      EXPECT_EQ(t->id, held[i]);
    }
    if (count > 2) {
      // Position 2, id 0x10E, was erased by the loop above and not added again. With a count of 1
      // it did not exist in the first place.
      EXPECT_EQ(table.find(0x100 + 2 * 7), nullptr) << "erased";
    }
    // The oldest by created time moves to the back when refreshed.
    if (held.size() > 1) {
      // Needs two entries, because a single one stays the oldest whatever its time. With a count
      // of 8 the oldest is 0x107, created at 1; refreshed to 200, it gives way to 0x115, created
      // at 3. Refreshing changes the time and not the position, which the order of the answered
      // ids below confirms.
      uint32_t first = table.oldest()->id;
      table.refresh(first, 200);
      EXPECT_NE(table.oldest()->id, first);
    }
    // Answered ids come back in creation order, each once.
    for (auto it = held.rbegin(); it != held.rend(); ++it) table.noteResponse(*it);
    table.noteResponse(held.front());
    std::vector<uint32_t> answered;
    table.takeAnswered(answered);
    EXPECT_EQ(answered, held);
    // The vector still holds the ids of the first call. That it comes back empty shows two things:
    // the table forgets the ids it has handed over, and the call replaces the content of the
    // vector instead of appending to it.
    table.takeAnswered(answered);
    EXPECT_TRUE(answered.empty());
  }
}

TEST_F(DnsTransactions, AResponseWithoutItsQueryIsMissingAndItsAnswersAreDropped) {
  LogCapture log(qor::LOG_LEVEL_DEBUG);
  uint64_t before = DNSContext::missingTransactions();
  feed_.query(0x0001, "a.example.com");
  feed_.response(0x0009, {a(192, 0, 2, 1, 60)});

  EXPECT_EQ(DNSContext::missingTransactions(), before + 1);
  // The response header moves the current id even though no transaction has it. That keeps the A
  // record that follows away from transaction 1: it looks for id 9, finds nothing and is dropped.
  EXPECT_EQ(dns_.currentTransactionId, 9u);
  ASSERT_EQ(dns_.transactions.size(), 1u);
  EXPECT_FALSE(dns_.transactions.at(0).responseSeen);
  EXPECT_TRUE(dns_.transactions.at(0).ipRecords.empty());
  EXPECT_TRUE(log.has("DEBUG", "processDNSResponseHeader: failed to find transaction with id : 9"));
  EXPECT_TRUE(log.has("DEBUG", "processIPv4RR: failed to find transaction with id : 9"));
}

TEST_F(DnsTransactions, TheResponseHeaderSetsTheResponseCode) {
  feed_.query(0x00AA, "missing.example.com");
  // The last argument is the response code, 3 for a name that does not exist. There are no
  // records, so the header alone must mark the response as seen.
  feed_.response(0x00AA, {}, 3);
  ASSERT_EQ(dns_.transactions.size(), 1u);
  EXPECT_TRUE(dns_.transactions.at(0).responseSeen);
  EXPECT_EQ(dns_.transactions.at(0).responseCode, 3u);
}

TEST_F(DnsTransactions, QueryNamesAreLowerCasedAndMatchedAgainstTheProfiles) {
  installProfiles({{"www\\.example-1\\.com", uuidOf(1)}, {"[^.]+\\.example\\.org", uuidOf(2)}}, 5);
  // The profile patterns are written in lower case, so a match on the mixed-case names shows that
  // the name is lowered before it is matched. In the last case the length of 23 is given
  // explicitly to keep the NUL inside the string; the name must end at that NUL for storing and
  // matching alike.
  struct Case {
    std::string given;
    std::string stored;
    std::vector<Uuid> uuids;
  } cases[] = {
      {"WWW.Example-1.COM", "www.example-1.com", {uuidOf(1)}},
      {"Mail.EXAMPLE.org", "mail.example.org", {uuidOf(2)}},
      {"host9.example.net", "host9.example.net", {}},
      {std::string("www.example-1.com\0.evil", 23), "www.example-1.com", {uuidOf(1)}},
  };
  uint16_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    feed_.query(id, c.given);
    DNSTransaction* txn = dns_.findTransaction(id++);
    ASSERT_NE(txn, nullptr);
    EXPECT_EQ(txn->queryName, c.stored);
    EXPECT_EQ(txn->uuids, UuidSet(c.uuids.begin(), c.uuids.end()));
  }
}

TEST_F(DnsTransactions, ASecondQueryNameKeepsTheUuidsOfTheFirst) {
  installProfiles({{"a\\.example\\.com", uuidOf(1)}, {"b\\.example\\.com", uuidOf(2)}}, 1);
  feed_.query(1, "a.example.com");
  // Sent as a bare attribute without a new query header, so it goes to the current transaction, 1.
  // The name is replaced, while the UUIDs of both names are joined.
  feed_.attr(DNSContext::kQueryName,
             Bytes{'b', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm'});
  DNSTransaction* txn = dns_.findTransaction(1);
  ASSERT_NE(txn, nullptr);
  EXPECT_EQ(txn->queryName, "b.example.com");
  EXPECT_EQ(txn->uuids, (UuidSet{uuidOf(1), uuidOf(2)}));
}

TEST_F(DnsTransactions, AnswerRecordsAreParsedOrRefused) {
  const Bytes label = {3, 'w', 'w', 'w', 0};
  const Bytes v4 = {192, 0, 2, 10};
  const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  // 40 letters and the closing zero, then 4 of the 10 fixed bytes. At 45 bytes it passes a check
  // of the total length, so the refusal must come from a check of what is left after the name.
  Bytes longName(40, 'x');
  longName.push_back(0);
  longName.insert(longName.end(), {0, 1, 0, 1});  // type and class, then nothing
  // After the owner name a record has 10 fixed bytes: type 2, class 2, TTL 4 and data length 2. A
  // full A record therefore has 14 bytes there and an AAAA record 26; the cases with 13 and 25 are
  // one byte short.
  struct Case {
    const char* what;
    Bytes rr;
    int family;  // of the one record expected, 0 for none
    const char* error;
    const char* debug;
  } cases[] = {
      {"pointer owner, A", record(kPointer, 1, 300, v4), 1, nullptr,
       "L7DPIDNS: need to add ipv4 address"},
      {"label owner, A", record(label, 1, 300, v4), 1, nullptr, nullptr},
      {"pointer owner, AAAA", record(kPointer, 28, 300, v6), 2, nullptr,
       "L7DPIDNS: need to add ipv6 address"},
      {"A with 13 bytes after the name", record(kPointer, 1, 300, {192, 0, 2}), 0, "invalid input",
       nullptr},
      {"AAAA with 25 bytes after the name",
       record(kPointer, 28, 300, Bytes(v6.begin(), v6.end() - 1)), 0, "invalid input", nullptr},
      {"shorter than 12 bytes", Bytes{0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 1, 0, 0}, 0, "invalid input",
       nullptr},
      {"name without an end", Bytes(20, 'a'), 0, "failed to skip name field", nullptr},
      {"pointer cut after its first byte",
       [] {
         // 14 bytes in all, enough for the minimum of 12, so the failure comes from the pointer's
         // missing second byte.
         Bytes b(13, 'a');
         b.push_back(0xC0);
         return b;
       }(),
       0, "failed to skip name field", nullptr},
      {"fixed fields cut off after a long name", longName, 0, "invalid input", nullptr},
      {"CNAME record", record(kPointer, 5, 120, {4, 'e', 'd', 'g', 'e', 0}), 0, nullptr,
       "L7DPIDNS: rr type cname, not handling here"},
      {"TXT record", record(kPointer, 16, 120, {2, 'h', 'i'}), 0, nullptr,
       "L7DPIDNS: not handling response type : 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A flow of its own for each case keeps transactions.at(0) the one fed here.
    FlowRecord flow(FlowKey{1, 2});
    DnsFeeder feed(flow);
    feed.query(0x4242, "www.example.com");
    feed.attr(DNSContext::kResponseHeader, header(0x4242, kAnswerFlags, 1));
    // Starts after the query and the response header, so the errors compared below come from the
    // answer record alone.
    LogCapture log(qor::LOG_LEVEL_DEBUG);
    feed.attr(DNSContext::kAnswerRecord, c.rr);
    const DNSTransaction& txn = flow.dns.transactions.at(0);
    if (c.family == 0) {
      EXPECT_TRUE(txn.ipRecords.empty());
    } else {
      ASSERT_EQ(txn.ipRecords.size(), 1u);
      const DNSIPRecord& r = txn.ipRecords[0];
      EXPECT_EQ(r.ttl, 300u);
      EXPECT_EQ(r.family, c.family);
      // Two numberings are in play: the record type is 1 for A and 28 for AAAA, while the family
      // is 1 or 2.
      EXPECT_EQ(r.type, c.family == 1 ? 1 : 28);
      const Bytes& address = c.family == 1 ? v4 : v6;
      EXPECT_EQ(0, memcmp(r.address, address.data(), address.size()));
      // An IPv4 address fills 4 of the 16 bytes. The other 12, the padding and the reserved field
      // must be zero, not left over from memory.
      EXPECT_TRUE(std::all_of(r.address + address.size(), r.address + 16,
                              [](uint8_t b) { return b == 0; }));
      EXPECT_TRUE(
          std::all_of(r.padding, r.padding + sizeof r.padding, [](uint8_t b) { return b == 0; }));
      EXPECT_EQ(r.reserved, 0);
    }
    std::vector<std::string> errors = log.bodies("ERROR");
    if (c.error) {
      EXPECT_EQ(errors, std::vector<std::string>{c.error});
    } else {
      EXPECT_TRUE(errors.empty());
    }
    if (c.debug) {
      EXPECT_TRUE(log.has("DEBUG", c.debug));
    }
  }
}

TEST_F(DnsTransactions, TheAddressBlockIsWhatTheFirewallExpects) {
  feed_.query(1, "host.example.com");
  feed_.response(1, {a(192, 0, 2, 1, 300)});
  const DNSIPRecord& r = dns_.transactions.at(0).ipRecords.at(0);
  // The block lies inside the record, 6 bytes from its start, so the pointer is good only as long
  // as the record is. The family takes its first two bytes and the address begins at byte 4, which
  // puts 192 at index 4 and the last octet at index 7.
  const auto* block = static_cast<const uint8_t*>(r.addressBlock());
  EXPECT_EQ(block - reinterpret_cast<const uint8_t*>(&r), 6);
  uint16_t family;
  // memcpy reads the two bytes without asking for alignment or for a matching type.
  memcpy(&family, block, 2);
  EXPECT_EQ(family, 1);
  EXPECT_EQ(block[4], 192);
  EXPECT_EQ(block[7], 1);
}

TEST_F(DnsTransactions, CompletenessAndRequiredData) {
  DNSIPRecord address;
  DNSCnameRecord alias;
  alias.name = "edge.example.net";
  // A transaction is complete once a response was seen and brought addresses, CNAMEs or a name
  // error. It lacks required data when the response came without a query name or with nothing to
  // use. The two are separate: addresses without a query name are complete and still lack data, so
  // a caller has to ask both.
  struct Case {
    const char* what;
    bool response;
    std::string name;
    bool hasAddress;
    bool hasCname;
    uint32_t rcode;
    bool complete;
    bool lacks;
  } cases[] = {
      {"no response yet, addresses already", false, "a.test", true, false, 0, false, false},
      {"no response, nothing", false, "", false, false, 0, false, false},
      {"addresses", true, "a.test", true, false, 0, true, false},
      {"name error", true, "a.test", false, false, 3, true, false},
      {"no data", true, "a.test", false, false, 0, false, true},
      {"CNAMEs only", true, "a.test", false, true, 0, true, false},
      {"addresses but no query name", true, "", true, false, 0, true, true},
      {"CNAMEs but no query name", true, "", false, true, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DNSTransaction txn;
    txn.responseSeen = c.response;
    txn.queryName = c.name;
    if (c.hasAddress) txn.ipRecords.push_back(address);
    if (c.hasCname) txn.respRecordsCname.push_back(alias);
    txn.responseCode = c.rcode;
    EXPECT_EQ(txn.isComplete(), c.complete);
    EXPECT_EQ(txn.lacksRequiredData(), c.lacks);
  }
}

TEST_F(DnsTransactions, SkipDnsNameFindsTheEndOfTheOwnerName) {
  struct Case {
    Bytes buffer;
    bool found;
    size_t offset;  // of the record after the name
  } cases[] = {
      {{0xC0, 0x0C, 0, 1}, true, 2},
      {{3, 'w', 'w', 'w', 0, 0, 1}, true, 5},
      {{1, 'a', 0xC0, 0x10, 0, 5}, true, 4},
      {{0}, true, 1},
      {{0xC0, 0x0C}, true, 2},
      {{3, 'w', 'w'}, false, 0},
      {{1, 'a', 0xC0}, false, 0},
      {{}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.buffer));
    const uint8_t* start = nullptr;
    // Preset to a value that none of the buffers can produce, so a call that succeeds without
    // setting it is noticed.
    uint32_t remaining = 99;
    bool found = DNSContext::skipDNSName(c.buffer.data(), static_cast<uint32_t>(c.buffer.size()),
                                         &start, &remaining);
    ASSERT_EQ(found, c.found);
    // The outputs are compared after success alone. When the name takes up the whole buffer, as
    // {0xC0, 0x0C} does, `remaining` is 0 and `start` is one past the end, so a caller must look
    // at `remaining` before reading.
    if (found) {
      EXPECT_EQ(start, c.buffer.data() + c.offset);
      EXPECT_EQ(remaining, c.buffer.size() - c.offset);
    }
  }
}

TEST_F(DnsTransactions, SkipDnsNameTracesEachStepOnlyAtTrace) {
  const Bytes buffer = {1, 'a', 0xC0, 0x10};
  const uint8_t* start = nullptr;
  uint32_t remaining = 0;
  {
    // Lives in a block of its own, so the capture at DEBUG below begins after this one has ended.
    LogCapture log(qor::LOG_LEVEL_TRACE);
    ASSERT_TRUE(DNSContext::skipDNSName(buffer.data(), 4, &start, &remaining));
    ASSERT_FALSE(DNSContext::skipDNSName(buffer.data(), 2, &start, &remaining));
    std::vector<std::string> traces = log.bodies("TRACE");
    auto count = [&](const std::string& prefix) {
      return std::count_if(traces.begin(), traces.end(),
                           [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(count("skipDNSName: buffer addr "), 2);
    // The name is walked byte by byte. With length 4 the bytes at 0, 1 and 2 are looked at and the
    // pointer mark at 2 ends the walk; with length 2 the bytes at 0 and 1 are, and then the buffer
    // ends. That makes five checks, one of them at 2.
    EXPECT_EQ(count("skipDNSName: Checking addr "), 5);
    EXPECT_EQ(count("skipDNSName: Checking addr 2 "), 1);
    EXPECT_EQ(count("skipDNSName: Found 0xc0, returning new addr 4 "), 1);
    EXPECT_EQ(count("skipDNSName: End of buffer. Return Null"), 1);
  }
  LogCapture debugOnly(qor::LOG_LEVEL_DEBUG);
  DNSContext::skipDNSName(buffer.data(), 4, &start, &remaining);
  EXPECT_TRUE(debugOnly.bodies("TRACE").empty());
}

TEST_F(DnsTransactions, CnamesTakeTheContextTtlTheirOwnProfilesAndLowerCase) {
  // Matches the second alias alone; the query name and the first alias stay without profiles.
  installProfiles({{".+?\\.beta\\.test", uuidOf(9)}}, 3);
  LogCapture log(qor::LOG_LEVEL_DEBUG);
  feed_.query(5, "www.alpha.test");
  feed_.response(5, {cname("Edge.Alpha.TEST", 120), cname("cdn.beta.test", 90)});
  const DNSTransaction& txn = dns_.transactions.at(0);
  ASSERT_EQ(txn.respRecordsCname.size(), 2u);
  EXPECT_EQ(txn.respRecordsCname[0].name, "edge.alpha.test");
  // Each alias keeps the TTL that arrived with it, 120 here and 90 for the next.
  EXPECT_EQ(txn.respRecordsCname[0].ttl, 120u);
  EXPECT_EQ(txn.respRecordsCname[0].type, 5);
  EXPECT_TRUE(txn.respRecordsCname[0].uuids.empty());
  EXPECT_EQ(txn.respRecordsCname[1].uuids, UuidSet{uuidOf(9)});
  EXPECT_TRUE(txn.uuids.empty()) << "the query name's own profiles stay its own";
  EXPECT_TRUE(log.has("DEBUG",
                      "L7DPIDNS: cname: adding to respRecordsCname set cname : "
                      "cdn.beta.test, with ttl : 90,to txnid: 5"));
  EXPECT_TRUE(log.has("DEBUG", "L7DPIDNS: cname: processing done"));
}

TEST_F(DnsTransactions, BadInputIsLoggedAndIgnored) {
  feed_.query(5, "www.alpha.test");
  const uint8_t nul = 0;
  const Bytes shortHeader = header(1, 0);
  // The null pointers come with a plausible length and the empty values with a valid pointer, so
  // both halves of the input check are exercised. The short header passes 11 of the 12 bytes that
  // a DNS header has.
  struct Case {
    const char* what;
    int kind;  // -1: a CNAME host name
    const uint8_t* value;
    int length;
    const char* error;
  } cases[] = {
      {"unknown kind", 7, &nul, 1, "Unknown DNS attribute 7"},
      {"short query header", DNSContext::kQueryHeader, shortHeader.data(), 11, "invalid input"},
      {"null response header", DNSContext::kResponseHeader, nullptr, 12, "invalid input"},
      {"empty query name", DNSContext::kQueryName, &nul, 0, "invalid input query name buffer"},
      {"null answer", DNSContext::kAnswerRecord, nullptr, 40, "invalid input"},
      {"empty CNAME", -1, &nul, 0, "invalid input"},
      {"CNAME that is only a NUL", -1, &nul, 1, "failed to find cname info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(qor::LOG_LEVEL_DEBUG);
    // CNAME host names have their own entry point that takes no kind, so -1 only selects the call.
    if (c.kind == -1) {
      dns_.processCnameRR(flow_, c.value, c.length);
    } else {
      dns_.processDNSAttribute(flow_, c.kind, c.value, c.length);
    }
    EXPECT_EQ(log.bodies("ERROR"), std::vector<std::string>{c.error});
  }
  // After all the bad inputs the transaction from before must be as it was: same name, no alias
  // and no response.
  ASSERT_EQ(dns_.transactions.size(), 1u);
  EXPECT_EQ(dns_.transactions.at(0).queryName, "www.alpha.test");
  EXPECT_TRUE(dns_.transactions.at(0).respRecordsCname.empty());
  EXPECT_FALSE(dns_.transactions.at(0).responseSeen);
}

TEST_F(DnsTransactions, NamesWithControlBytesAreEscapedInLogLines) {
  LogCapture log(qor::LOG_LEVEL_DEBUG);
  // The stored name keeps its raw bytes, since matching and programming need the real name;
  // escaping belongs to the log text. A raw newline would split the log line. The backslash is
  // escaped too, so that an escape in the log cannot be confused with the same characters in a
  // name.
  feed_.query(5, "a\nb\\c.test");
  EXPECT_EQ(dns_.transactions.at(0).queryName, "a\nb\\c.test");
  EXPECT_TRUE(
      log.has("DEBUG", "L7DPIDNS: adding qname : a\\x0ab\\x5cc.test, to txnid: 5-11259375"));
}

}  // namespace
}  // namespace distdpi::dns_test
