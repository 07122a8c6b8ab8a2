/*
 * Runs classifyCallBack from fed queries and answers through to the state of the firewall model,
 * which the tests read back through the `tt` functions. For an answered transaction the callback
 * takes four steps: domain to UUIDs, domain to addresses, CNAME to addresses, and a DNS summary on
 * the connection. A transaction handled this way leaves the table, as does one that timed out,
 * while those still waiting stay for a later call. The tests cover the normal results, the order
 * and timing among several transactions, the two flags of the context, and a failure of the
 * firewall calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "dpi/dns_context.h"
#include "support/dns_test_support.h"

namespace distdpi::dns_test {
namespace {

using dudi_test::LogCapture;

// Compares UUID lists without regard to order or repeats.
std::set<tt::Uuid> uuidSet(const std::vector<tt::Uuid>& v) { return {v.begin(), v.end()}; }

// Gives "address/ttl" strings in sorted order, so the results do not depend on the order in the
// model. A domain that is absent gives an empty list, the same as one without addresses.
std::vector<std::string> addressesOf(const std::string& domain) {
  std::vector<std::string> out;
  auto all = tt::domainAddresses(kFilter);
  auto it = all.find(domain);
  if (it == all.end()) return out;
  for (const tt::AddressState& a : it->second)
    out.push_back(a.address + "/" + std::to_string(a.ttl));
  std::sort(out.begin(), out.end());
  return out;
}

class DnsProgramming : public FirewallFixture {
 protected:
  void SetUp() override {
    FirewallFixture::SetUp();
    // The 12 comes back as the generation of the programmed UUID entries. The pattern for
    // example.net matches the alias in the chain, not the name that was asked for.
    installProfiles({{"www\\.example\\.com", uuidOf(1)},
                     {".+?\\.example\\.net", uuidOf(2)},
                     {"missing\\.example\\.com", uuidOf(3)}},
                    12);
  }

  // Query www.example.com, answered by a CNAME into example.net and two addresses.
  void feedChain(uint16_t id = 0x0101) {
    feed_.query(id, "www.example.com");
    feed_.response(id, {cname("edge.example.net", 90), a(192, 0, 2, 10, 60), a(192, 0, 2, 11, 60)});
  }
  void feedNameError(uint16_t id = 0x0202) {
    feed_.query(id, "missing.example.com");
    feed_.response(id, {}, 3);
  }

  // The counters are not cleared between calls, so a test that classifies twice sees the running
  // total.
  void classify() { flow_.dns.classifyCallBack(flow_, errors_, timeouts_); }

  // 77 is the id under which the model's connection is looked up. The feeder binds to the flow, so
  // the flow has to come first.
  FlowRecord flow_{FlowKey{77, 0}};
  DnsFeeder feed_{flow_};
  uint32_t errors_ = 0;
  uint32_t timeouts_ = 0;

 public:
  // The key is built with 0 in its filter part, and the hash is filled in here so that the
  // programming steps can find kFilter.
  DnsProgramming() { flow_.filterHash = sg::filterHash(kFilter); }
};

TEST_F(DnsProgramming, ACnameChainMapsEveryNameToTheAddressesAndProfiles) {
  feedChain();
  classify();

  EXPECT_EQ(errors_, 0u);
  EXPECT_EQ(timeouts_, 0u);
  EXPECT_TRUE(flow_.dns.transactions.empty());
  EXPECT_TRUE(flow_.dns.someProgrammed);
  EXPECT_TRUE(flow_.dns.allProgrammed);

  // The TTL of 60 is that of the address records. The CNAME's 90 appears on its UUID entry and not
  // on the addresses.
  const std::vector<std::string> both = {"192.0.2.10/60", "192.0.2.11/60"};
  EXPECT_EQ(addressesOf("www.example.com"), both);
  EXPECT_EQ(addressesOf("edge.example.net"), both);

  auto uuids = tt::domainUuids(kFilter);
  ASSERT_EQ(uuids.size(), 2u);
  const tt::UuidEntryState& domain = uuids.at("www.example.com");
  EXPECT_EQ(uuidSet(domain.uuids), uuidSet(asModel({uuidOf(1)})));
  EXPECT_EQ(domain.generation, 12u);
  // The entry of the queried name carries no TTL of its own; the one of the alias takes it from
  // the CNAME record.
  EXPECT_EQ(domain.ttl, 0u);
  const tt::UuidEntryState& alias = uuids.at("edge.example.net");
  EXPECT_EQ(uuidSet(alias.uuids), uuidSet(asModel({uuidOf(1), uuidOf(2)})))
      << "the CNAME carries the query's profiles and its own";
  EXPECT_EQ(alias.generation, 12u);
  EXPECT_EQ(alias.ttl, 90u);

  std::optional<tt::ConnectionState> conn = tt::connection(kFilter, 77);
  ASSERT_TRUE(conn.has_value());
  // One summary record for each address, both under the queried name. The CNAME adds none.
  ASSERT_EQ(conn->dns.size(), 2u);
  for (const tt::DnsRecord& r : conn->dns) {
    EXPECT_EQ(r.name, "www.example.com");
    EXPECT_EQ(r.recordType, 1u);
    EXPECT_EQ(r.responseCode, 0u);
    EXPECT_EQ(r.transactionId, 0x0101u);
  }
  // Both records must reach the connection in one set call, not in one call each.
  EXPECT_EQ(conn->setCount, 1u);
}

TEST_F(DnsProgramming, ANameErrorGetsItsProfilesAndOneErrorRecord) {
  feedNameError();
  classify();
  EXPECT_EQ(errors_, 0u);
  auto uuids = tt::domainUuids(kFilter);
  ASSERT_EQ(uuids.count("missing.example.com"), 1u);
  EXPECT_EQ(uuidSet(uuids.at("missing.example.com").uuids), uuidSet(asModel({uuidOf(3)})));
  // A name error has no addresses, so the address steps leave nothing behind. The summary still
  // gets one record, with type 0 because there was no answer record and with the response code 3.
  EXPECT_TRUE(tt::domainAddresses(kFilter).empty());
  std::optional<tt::ConnectionState> conn = tt::connection(kFilter, 77);
  ASSERT_TRUE(conn.has_value());
  ASSERT_EQ(conn->dns.size(), 1u);
  EXPECT_EQ(conn->dns[0].recordType, 0u);
  EXPECT_EQ(conn->dns[0].responseCode, 3u);
  EXPECT_EQ(conn->dns[0].transactionId, 0x0202u);
}

TEST_F(DnsProgramming, AnUnmatchedNameIsProgrammedWithoutProfiles) {
  feed_.query(9, "host.example.org");
  feed_.response(9, {aaaa(1, 300)});
  classify();
  EXPECT_EQ(errors_, 0u);
  auto uuids = tt::domainUuids(kFilter);
  // The entry must exist even though no profile matched; an empty UUID set is not the same as a
  // missing entry.
  ASSERT_EQ(uuids.count("host.example.org"), 1u);
  EXPECT_TRUE(uuids.at("host.example.org").uuids.empty());
  EXPECT_EQ(addressesOf("host.example.org"), std::vector<std::string>{"2001:db8::1/300"});
  EXPECT_EQ(tt::connection(kFilter, 77)->dns.at(0).recordType, 28u);
}

TEST_F(DnsProgramming, AnAnswerOfCnamesOnlyIsProgrammedWithoutAddressesOrSummary) {
  LogCapture log(qor::LOG_LEVEL_DEBUG);
  feed_.query(0x33, "www.example.com");
  feed_.response(0x33, {cname("edge.example.net", 90)});
  classify();
  EXPECT_EQ(errors_, 0u);
  // Two of the steps have nothing to do here, and the transaction still counts as programmed.
  EXPECT_TRUE(flow_.dns.allProgrammed);
  auto uuids = tt::domainUuids(kFilter);
  EXPECT_EQ(uuids.count("www.example.com"), 1u);
  EXPECT_EQ(uuidSet(uuids.at("edge.example.net").uuids), uuidSet(asModel({uuidOf(1), uuidOf(2)})));
  EXPECT_TRUE(tt::domainAddresses(kFilter).empty());
  // There must be no connection entry at all, not one with an empty list.
  EXPECT_FALSE(tt::connection(kFilter, 77).has_value());
  EXPECT_TRUE(log.has("DEBUG",
                      "L7DPIDNS: Only CNAME records processed for txn 51. Not "
                      "programming dns summary."));
}

TEST_F(DnsProgramming, IncompleteTransactionsWaitThreeSecondsThenTimeOut) {
  LogCapture log(qor::LOG_LEVEL_DEBUG);
  feed_.query(0x44, "slow.example.com");
  Clock::advanceForTesting(2);
  classify();
  EXPECT_EQ(flow_.dns.transactions.size(), 1u);
  EXPECT_EQ(timeouts_, 0u);
  EXPECT_TRUE(log.has("DEBUG", "L7DPIDNS: txn : 68 not complete:resp 0 size 0-0 rcode 0"));
  EXPECT_FALSE(flow_.dns.allProgrammed);
  EXPECT_FALSE(flow_.dns.someProgrammed);

  // The limit is inclusive: at an age of 2 seconds the transaction is kept, at 3 it is erased and
  // counted as a time-out, not as an error.
  Clock::advanceForTesting(1);
  classify();
  EXPECT_TRUE(flow_.dns.transactions.empty());
  EXPECT_EQ(timeouts_, 1u);
  EXPECT_EQ(errors_, 0u);
  EXPECT_TRUE(log.has("DEBUG", "L7DPIDNS: txn : 68 timed out erasing it"));
  EXPECT_TRUE(tt::domainUuids(kFilter).empty());
}

// The classify step visits answered and expired transactions only; what it does must still be
// what a walk over every transaction in creation order would do.
TEST_F(DnsProgramming, AnsweredTransactionsAreProgrammedInCreationOrderAmongWaitingOnes) {
  LogCapture log(qor::LOG_LEVEL_DEBUG);
  // 40 unanswered transactions stand in front of the two answered ones, so the callback has to
  // reach 7 and 8 past them and leave them in the table.
  for (uint16_t id = 100; id < 140; ++id) feed_.query(id, "waiting.example.com");
  feed_.query(7, "www.example.com");
  feed_.query(8, "missing.example.com");
  // Answered in the reverse order of their queries.
  feed_.response(8, {}, 3);
  feed_.response(7, {a(192, 0, 2, 7, 60)});
  // A second response header for the same id changes nothing.
  feed_.response(7, {a(192, 0, 2, 7, 60)});
  classify();
  EXPECT_EQ(flow_.dns.transactions.size(), 40u);
  EXPECT_TRUE(flow_.dns.someProgrammed);
  // The two flags part here: something was programmed, but 40 transactions still wait.
  EXPECT_FALSE(flow_.dns.allProgrammed);
  std::vector<std::string> order;
  for (const std::string& line : log.bodies("DEBUG")) {
    if (line.rfind("classifyCallBack: programmed transaction with id : ", 0) == 0) {
      // The id is the last word of the log line. The expected order 7, 8 is that of the queries,
      // although 8 was answered first.
      order.push_back(line.substr(line.rfind(' ') + 1));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"7", "8"}));
  EXPECT_EQ(tt::connection(kFilter, 77)->dns.size(), 3u) << "one A record twice, one error";
}

// A duplicate query makes a transaction young again: it expires after its refresh, and one
// created after it but not refreshed goes first.
TEST_F(DnsProgramming, ARefreshedTransactionExpiresFromItsRefresh) {
  feed_.query(1, "first.example.com");
  Clock::advanceForTesting(1);
  feed_.query(2, "second.example.com");
  Clock::advanceForTesting(1);
  feed_.query(1, "first.example.com");
  Clock::advanceForTesting(2);
  // Transaction 1 was created at second 0 and refreshed at 2, transaction 2 was created at 1, and
  // the clock now stands at 4. So 2 has reached an age of 3 and goes, while 1 is 2 seconds old and
  // stays for one more second.
  classify();
  ASSERT_EQ(flow_.dns.transactions.size(), 1u);
  EXPECT_EQ(flow_.dns.transactions.front().id, 1u);
  EXPECT_EQ(timeouts_, 1u);
  Clock::advanceForTesting(1);
  classify();
  EXPECT_TRUE(flow_.dns.transactions.empty());
  EXPECT_EQ(timeouts_, 2u);
}

// An answer noted for a transaction that is then pushed out of a full table, and the id used
// again by a new query, must not program the new, unanswered transaction.
TEST_F(DnsProgramming, AnAnswerOfAnEvictedTransactionDoesNotCarryOverToItsId) {
  feed_.query(0, "evicted.example.com");
  feed_.response(0, {a(192, 0, 2, 1, 60)});
  // Together with id 0 these are one more than the table holds, so the last of them pushes out the
  // answered transaction before it was classified.
  for (uint32_t id = 1; id <= DNSContext::kMaxTransactions; ++id) {
    feed_.query(static_cast<uint16_t>(id), "filler.example.com");
  }
  ASSERT_EQ(flow_.dns.findTransaction(0), nullptr);
  // Uses the id again and pushes out id 1 in turn, which is the second time-out counted below. If
  // the note that id 0 was answered had outlived its transaction, the callback would take this new
  // one as answered.
  feed_.query(0, "again.example.com");
  classify();
  EXPECT_EQ(flow_.dns.transactions.size(), DNSContext::kMaxTransactions);
  ASSERT_NE(flow_.dns.findTransaction(0), nullptr);
  EXPECT_FALSE(flow_.dns.findTransaction(0)->responseSeen);
  EXPECT_TRUE(tt::domainUuids(kFilter).empty());
  EXPECT_EQ(timeouts_, 2u) << "two pushed out: the answered one and the next";
}

TEST_F(DnsProgramming, AnAnswerWithoutDataIsErasedUnprogrammed) {
  feed_.query(0x55, "multi.example.com");
  // Response code 0 and no records: the response was seen but there is nothing to program. Waiting
  // longer would not help, so the transaction goes at once and without being counted as a
  // time-out.
  feed_.response(0x55, {});
  classify();
  EXPECT_TRUE(flow_.dns.transactions.empty());
  EXPECT_EQ(timeouts_, 0u);
  EXPECT_FALSE(flow_.dns.allProgrammed);
  // Looks at the calls and not just at the resulting state: the first step must not even begin.
  EXPECT_EQ(tt::callCount(tt::Call::CreateDomainUuidModifyCmd), 0u);
}

TEST_F(DnsProgramming, TheContextFlagsFollowWhatWasProgrammed) {
  flow_.dns.someProgrammed = true;
  flow_.dns.allProgrammed = true;
  classify();
  EXPECT_TRUE(flow_.dns.someProgrammed) << "no transactions: the flags are left alone";
  EXPECT_TRUE(flow_.dns.allProgrammed);

  flow_.dns.someProgrammed = false;
  flow_.dns.allProgrammed = false;
  feedChain(1);
  feedChain(2);
  feedNameError(3);
  classify();
  EXPECT_TRUE(flow_.dns.someProgrammed);
  EXPECT_TRUE(flow_.dns.allProgrammed);

  // One transaction is programmed and one keeps waiting, which clears allProgrammed and leaves
  // someProgrammed set.
  feedChain(4);
  feed_.query(5, "pending.example.com");
  classify();
  EXPECT_TRUE(flow_.dns.someProgrammed);
  EXPECT_FALSE(flow_.dns.allProgrammed);
  ASSERT_EQ(flow_.dns.transactions.size(), 1u);
  EXPECT_EQ(flow_.dns.transactions.at(0).id, 5u);

  // This call programs nothing. someProgrammed stays true from the earlier calls, while
  // allProgrammed is worked out again and stays false as long as transaction 5 waits.
  classify();
  EXPECT_TRUE(flow_.dns.someProgrammed) << "sticky";
  EXPECT_FALSE(flow_.dns.allProgrammed);
}

// Each firewall call of the four steps failing once: the step fails once, the other steps still
// program, the transaction is erased and no handle is left alive or released twice (the
// fixture's tear-down and the model, which aborts on misuse in tests, check that).
TEST_F(DnsProgramming, AFailingFirewallCallFailsItsStepOnce) {
  // The period picks the call within a step. For the chain, AddIPAddress runs twice for the domain
  // and then for the alias, so a period of 3 hits the alias; for the calls made once per name a
  // period of 2 does. The booleans tell what must be in the model afterwards. A failed release
  // comes after the mapping was set, so that mapping is still expected, and so is the domain's
  // UUID entry when adding the alias fails.
  struct Case {
    tt::Call call;
    uint32_t period;  // 0: the next call fails; n: every n-th call fails
    bool nameError;   // the transaction is a name error instead of the chain
    std::vector<std::string> errors;
    bool uuidsProgrammed;
    bool domainAddresses;
    bool cnameAddresses;
    bool summary;
  } cases[] = {
      {tt::Call::CreateDomainUuidModifyCmd,
       0,
       false,
       {"failed to create domain to uuid connection handle, returned 113",
        "failed to program domain -> uuid map for www.example.com"},
       false,
       true,
       true,
       true},
      {tt::Call::AddDomainUuidEntry,
       0,
       false,
       {"failed to add domain to uuid entry, returned 113",
        "failed to program domain -> uuid map for www.example.com"},
       false,
       true,
       true,
       true},
      {tt::Call::AddDomainUuidEntry,
       2,
       false,
       {"failed to add cname to uuid entry, returned 113",
        "failed to program domain -> uuid map for www.example.com"},
       true,
       true,
       true,
       true},
      {tt::Call::ExecuteDomainUuidModifyCmd,
       0,
       false,
       {"failed to set domain to uuid mapping, returned 113",
        "failed to program domain -> uuid map for www.example.com"},
       false,
       true,
       true,
       true},
      {tt::Call::ReleaseDomainUuidModifyCmd,
       0,
       false,
       {"failed to clean up domain uuid handle, returned 113",
        "failed to program domain -> uuid map for www.example.com"},
       true,
       true,
       true,
       true},
      {tt::Call::CreateDomain2IPHandle,
       0,
       false,
       {"failed to create domain to ip connection handle",
        "failed to program ip -> domain map for www.example.com"},
       true,
       false,
       true,
       true},
      {tt::Call::AddIPAddress,
       0,
       false,
       {"failed to add ip address to domain ip connection handle",
        "failed to program ip -> domain map for www.example.com"},
       true,
       false,
       true,
       true},
      {tt::Call::SetDomain2IP,
       0,
       false,
       {"failed to set domain to ip mapping",
        "failed to program ip -> domain map for www.example.com"},
       true,
       false,
       true,
       true},
      {tt::Call::ReleaseDomain2IPHandle,
       0,
       false,
       {"failed to set domain to ip mapping",
        "failed to program ip -> domain map for www.example.com"},
       true,
       true,
       true,
       true},
      {tt::Call::CreateDomain2IPHandle,
       2,
       false,
       {"failed to create cname to ip connection handle",
        "failed to program ip -> cname map for www.example.com"},
       true,
       true,
       false,
       true},
      {tt::Call::AddIPAddress,
       3,
       false,
       {"failed to add ip address to cname ip connection handle",
        "failed to program ip -> cname map for www.example.com"},
       true,
       true,
       false,
       true},
      {tt::Call::SetDomain2IP,
       2,
       false,
       {"failed to set cname to ip mapping",
        "failed to program ip -> cname map for www.example.com"},
       true,
       true,
       false,
       true},
      {tt::Call::CreateConnectionAttr,
       0,
       false,
       {"L7DPIDNS: failed to create attribute connection handle, returned 113",
        "failed to program dns summary information www.example.com"},
       true,
       true,
       true,
       false},
      {tt::Call::AddAttrDNS,
       0,
       false,
       {"L7DPIDNS: failed to add dns txn for A/AAAA record, returned 113",
        "failed to program dns summary information www.example.com"},
       true,
       true,
       true,
       false},
      {tt::Call::SetConnectionAttr,
       0,
       false,
       {"failed to set dns summary attributes, returned 113",
        "failed to program dns summary information www.example.com"},
       true,
       true,
       true,
       false},
      {tt::Call::AddAttrDNS,
       0,
       true,
       {"failed to add dns txn for response error, returned 113",
        "failed to program dns summary information missing.example.com"},
       true,
       false,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "call " << static_cast<int>(c.call) << " period "
                                      << c.period << (c.nameError ? " name error" : ""));
    // Drops what the case before has programmed; otherwise its entries would pass for results of
    // this one.
    tt::reset();
    FlowRecord flow(FlowKey{77, sg::filterHash(kFilter)});
    DnsFeeder feed(flow);
    if (c.nameError) {
      feed.query(0x0202, "missing.example.com");
      feed.response(0x0202, {}, 3);
    } else {
      feed.query(0x0101, "www.example.com");
      feed.response(0x0101,
                    {cname("edge.example.net", 90), a(192, 0, 2, 10, 60), a(192, 0, 2, 11, 60)});
    }
    // Armed after feeding and right before the callback, so the first matching call counted is one
    // of the four steps.
    if (c.period == 0) {
      tt::failNext(c.call, 1, kFault);
    } else {
      tt::failEvery(c.call, c.period, kFault);
    }
    uint32_t errors = 0;
    uint32_t timeouts = 0;
    // Opened after feeding, so the error lines compared below come from the callback alone.
    LogCapture log(qor::LOG_LEVEL_DEBUG);
    flow.dns.classifyCallBack(flow, errors, timeouts);
    tt::clearFaults();

    EXPECT_EQ(log.bodies("ERROR"), c.errors);
    // Two error lines but one error: the first line names the call, the second the step, and the
    // step is what counts.
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(timeouts, 0u);
    EXPECT_TRUE(flow.dns.transactions.empty());
    // The flag says that the transaction was dealt with, not that each step worked. A failed step
    // is not tried again, since the transaction is already erased.
    EXPECT_TRUE(flow.dns.allProgrammed);
    // A step that fails halfway must still release the handle it has created, and release it once.
    EXPECT_EQ(tt::handleCounters().live, 0u);
    EXPECT_EQ(tt::handleCounters().doubleReleases, 0u);

    // The name error does not use the names of the chain, so its row has the summary as the one
    // expectation that is compared.
    if (!c.nameError) {
      auto uuids = tt::domainUuids(kFilter);
      EXPECT_EQ(uuids.count("www.example.com"), c.uuidsProgrammed ? 1u : 0u);
      EXPECT_EQ(addressesOf("www.example.com").size(), c.domainAddresses ? 2u : 0u);
      EXPECT_EQ(addressesOf("edge.example.net").size(), c.cnameAddresses ? 2u : 0u);
    }
    std::optional<tt::ConnectionState> conn = tt::connection(kFilter, 77);
    // Counts as missing both when the connection has no entry and when its entry has no DNS
    // records.
    EXPECT_EQ(conn.has_value() && !conn->dns.empty(), c.summary);
  }
}

TEST_F(DnsProgramming, WithoutTheFilterEveryStepThatLooksItUpFails) {
  feedChain();
  // One failure for each of the four steps: each looks up the filter for itself, and a failed
  // lookup does not stop the next step.
  sg::failNext(sg::Operation::kGetFilterInfoFromHash, 4);
  LogCapture log(qor::LOG_LEVEL_DEBUG);
  classify();
  const std::string missing =
      "failed to find filter with hash (" + std::to_string(sg::filterHash(kFilter)) + ")";
  // The lines alternate between the cause and the step that failed, in the order in which the
  // steps run: UUIDs, domain addresses, alias addresses, summary.
  EXPECT_EQ(log.bodies("ERROR"),
            (std::vector<std::string>{
                missing, "failed to program domain -> uuid map for www.example.com", missing,
                "failed to program ip -> domain map for www.example.com", missing,
                "failed to program ip -> cname map for www.example.com", missing,
                "failed to program dns summary information www.example.com"}));
  EXPECT_EQ(errors_, 4u);
  EXPECT_TRUE(flow_.dns.transactions.empty());
  // The lookup comes before a handle is created, so a missing filter leaves nothing to release.
  EXPECT_EQ(tt::handleCounters().created, 0u);
}

}  // namespace
}  // namespace distdpi::dns_test
