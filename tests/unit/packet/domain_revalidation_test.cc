/*
 * Drives revalidateDomains against a model firewall and checks how it rewrites the domain entries
 * of a filter once newer rules are published. The fixture installs two name patterns at generation
 * 9, seeds entries that carry an older generation, and opens a request whose id travels in a
 * PacketEntry. The tests then read back the entries, call counts, log lines and the request's done
 * flag. The helpers and the code under test share the model's counters and faults, so entries are
 * seeded before a fault is armed. The last test sends the request through the packet channel and a
 * receiver thread.
 */
#include "packet/domain_revalidation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/dns_test_support.h"

namespace distdpi::dns_test {
namespace {

using dudi_test::LogCapture;

// Turning the list into a set drops order and repeats, so a uuid stored twice would not show in
// these comparisons.
std::set<tt::Uuid> uuidSet(const std::vector<tt::Uuid>& v) { return {v.begin(), v.end()}; }

class DomainRevalidation : public FirewallFixture {
 protected:
  void SetUp() override {
    FirewallFixture::SetUp();
    // The first pattern names one domain, the second needs at least one character before
    // .example.org, and a name under example.net fits neither. Generation 9 differs from the rule
    // generations 2 to 4 used by the requests, so a mix-up of the two would show.
    installProfiles({{"a\\.example\\.com", uuidOf(1)}, {".+?\\.example\\.org", uuidOf(2)}}, 9);
  }

  // A domain entry as DNS programming would have left it.
  void seed(const std::string& domain, std::vector<Uuid> uuids, uint64_t generation, uint32_t ttl) {
    FilterIdentity filter;
    // A failing ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(prepareFilterIdentity(filterHash_, &filter));
    TarnUuidCmd* command = nullptr;
    ASSERT_EQ(fwCreateDomainUuidModifyCmd(filter, nullptr, 0, &command), 0);
    std::vector<uint8_t> bytes;
    for (const Uuid& u : uuids) bytes.insert(bytes.end(), u.begin(), u.end());
    // An empty list still gets 16 zero bytes, so data() points at real storage while the count
    // passed below stays 0.
    bytes.resize(std::max<size_t>(bytes.size(), 16));
    // EXPECT from here on, so that a failed step still reaches the release and leaves no live
    // handle behind.
    EXPECT_EQ(fwAddDomainUuidEntry(domain.c_str(), static_cast<uint32_t>(uuids.size()),
                                   bytes.data(), generation, ttl, command),
              0);
    EXPECT_EQ(fwExecuteDomainUuidModifyCmd(filter, command, nullptr), 0);
    EXPECT_EQ(fwReleaseDomainUuidModifyCmd(command), 0);
  }

  // The request the firewall opens when rules of `generation` are published.
  PacketEntry request(uint32_t generation) {
    PacketEntry e;
    e.filterHash = filterHash_;
    // The connection id carries the request id, which is what done() is later asked about. Zero
    // would mean that no request was opened.
    e.connectionId = tt::publishRules(kFilter, generation);
    EXPECT_NE(e.connectionId, 0u);
    e.mapGeneration = generation;
    e.flags = SLG_FLAG_REVALIDATE;
    return e;
  }

  // An id that is not listed also gives false, so a false result alone does not prove that the
  // request exists.
  bool done(uint64_t requestId) {
    for (const tt::RevalidationState& r : tt::revalidations(kFilter)) {
      if (r.requestId == requestId) return r.done;
    }
    return false;
  }

  size_t countOf(const std::vector<std::string>& lines, const std::string& body) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), body));
  }
};

TEST_F(DomainRevalidation, AFilterWithoutEntriesIsMarkedDone) {
  LogCapture log(qor::LOG_LEVEL_INFO);
  PacketEntry e = request(4);
  revalidateDomains(e);
  EXPECT_TRUE(done(e.connectionId));
  // Nothing was seeded, so no entry is fetched, yet both command handles are still made and
  // released once each.
  EXPECT_EQ(tt::callCount(tt::Call::GetDomainUuidEntry), 0u);
  EXPECT_EQ(tt::callCount(tt::Call::ReleaseDomainUuidModifyCmd), 1u);
  EXPECT_EQ(tt::callCount(tt::Call::ReleaseGetDomainUuidMapCmd), 1u);
  // The number logged is the generation of the installed profiles, 9, and not the 4 of the
  // request.
  EXPECT_EQ(log.bodies("INFO"),
            std::vector<std::string>{"Revalidating domains to generation number 9"});
  EXPECT_TRUE(log.bodies("ERROR").empty());
}

TEST_F(DomainRevalidation, EachDomainGetsOnlyTheProfilesItMatchesNow) {
  seed("a.example.com", {uuidOf(7)}, 1, 50);
  // Profile 1 is still installed but its pattern does not fit this name, so it must go along with
  // the unknown 7, and profile 2 comes in.
  seed("b.example.org", {uuidOf(1), uuidOf(7)}, 1, 0);
  seed("c.example.net", {uuidOf(2)}, 1, 0);
  PacketEntry e = request(2);
  revalidateDomains(e);

  EXPECT_TRUE(done(e.connectionId));
  auto entries = tt::domainUuids(kFilter);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(uuidSet(entries.at("a.example.com").uuids), uuidSet(asModel({uuidOf(1)})));
  EXPECT_EQ(uuidSet(entries.at("b.example.org").uuids), uuidSet(asModel({uuidOf(2)})));
  // A domain without a match keeps its entry with an empty uuid list; the entry itself is not
  // deleted.
  EXPECT_TRUE(entries.at("c.example.net").uuids.empty()) << "matches nothing now";
  for (const auto& [domain, entry] : entries) {
    SCOPED_TRACE(domain);
    EXPECT_EQ(entry.generation, 9u);
  }
  EXPECT_EQ(entries.at("a.example.com").ttl, 50u) << "the entry keeps its time to live";
}

TEST_F(DomainRevalidation, AnInvalidEntryIsSkipped) {
  seed("a.example.com", {uuidOf(7)}, 1, 5);
  seed("b.example.org", {uuidOf(7)}, 1, 0);
  // Moves past the 5 of the first entry. The second was seeded with 0, which does not run out.
  tt::advanceClock(10);
  // The two seed calls have already counted as adds, so the check below is relative to this
  // figure.
  uint64_t addsBefore = tt::callCount(tt::Call::AddDomainUuidEntry);
  PacketEntry e = request(2);
  revalidateDomains(e);

  EXPECT_TRUE(done(e.connectionId));
  EXPECT_EQ(tt::callCount(tt::Call::AddDomainUuidEntry), addsBefore + 1);
  auto entries = tt::domainUuids(kFilter);
  EXPECT_EQ(entries.at("b.example.org").generation, 9u);
  // The expired entry keeps both its old generation and its old uuid, which shows that it was not
  // rewritten at all.
  EXPECT_EQ(entries.at("a.example.com").generation, 1u);
  EXPECT_EQ(uuidSet(entries.at("a.example.com").uuids), uuidSet(asModel({uuidOf(7)})));
}

TEST_F(DomainRevalidation, AnUnknownFilterEndsTheCallBeforeAnyFirewallCall) {
  LogCapture log(qor::LOG_LEVEL_INFO);
  PacketEntry e = request(2);
  sg::failNext(sg::Operation::kGetFilterInfoFromHash, 1);
  revalidateDomains(e);
  EXPECT_EQ(log.bodies("ERROR"), std::vector<std::string>{"failed to find filter with hash (" +
                                                          std::to_string(filterHash_) + ")"});
  // At this point no handle exists, so the clean-up that follows a failed firewall call is not
  // announced.
  EXPECT_EQ(countOf(log.bodies("INFO"), "Cleaning up"), 0u);
  EXPECT_EQ(tt::callCount(tt::Call::GetDomainUuidNumAndSize), 0u);
  EXPECT_FALSE(done(e.connectionId));
}

// Each firewall call failing once: its message, one "Cleaning up", every handle that was created
// released exactly once (the model aborts on a second release), and the request marked done only
// when the failure came after FW_SetDNSRevalDone.
TEST_F(DomainRevalidation, AFailingCallIsLoggedOnceAndCleanedUp) {
  struct Case {
    tt::Call call;
    const char* error;
    bool done;
  } cases[] = {
      {tt::Call::GetDomainUuidNumAndSize, "failed to get domain uuid map number and size", false},
      {tt::Call::CreateGetDomainUuidCmd, "failed to create domain to uuid map handle", false},
      {tt::Call::CreateDomainUuidModifyCmd, "failed to create domain to uuid connection handle",
       false},
      {tt::Call::ExecuteGetDomainUuidCmd, "failed to execute get domain uuid map", false},
      {tt::Call::GetDomainUuidEntry, "failed to get domain uuid entry", false},
      {tt::Call::AddDomainUuidEntry, "failed to add domain to uuid entry", false},
      {tt::Call::ExecuteDomainUuidModifyCmd, "failed to set domain to uuid mapping", false},
      {tt::Call::SetDNSRevalDone, "failed to set DNS revalidation to done.", false},
      {tt::Call::ReleaseDomainUuidModifyCmd, "failed to release domain to uuid handle", true},
      {tt::Call::ReleaseGetDomainUuidMapCmd, "failed to release domain uuid map handle", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Must come first in each pass: the map handle checks below use absolute counts and would
    // otherwise see the previous case.
    tt::reset();
    seed("a.example.com", {uuidOf(7)}, 1, 0);
    PacketEntry e = request(2);
    // Seeding makes and releases a modify command of its own, so these baselines are taken after
    // it.
    uint64_t modifyCreated = tt::callCount(tt::Call::CreateDomainUuidModifyCmd);
    uint64_t modifyReleased = tt::callCount(tt::Call::ReleaseDomainUuidModifyCmd);
    // Armed after seeding, because seed uses several of the same calls and would use up the fault.
    tt::failNext(c.call, 1, kFault);
    LogCapture log(qor::LOG_LEVEL_INFO);
    revalidateDomains(e);
    tt::clearFaults();

    EXPECT_EQ(log.bodies("ERROR"), std::vector<std::string>{c.error});
    EXPECT_EQ(countOf(log.bodies("INFO"), "Cleaning up"), 1u);
    std::vector<dudi_test::LogLine> lines = log.lines();
    auto at = [&](const std::string& body) {
      return std::find_if(lines.begin(), lines.end(),
                          [&](const dudi_test::LogLine& l) { return l.body == body; });
    };
    // A missing line would give the end iterator and could satisfy this comparison; the two checks
    // on the log above rule that out.
    EXPECT_LT(at(c.error), at("Cleaning up")) << "the failure is logged before the clean-up";
    EXPECT_EQ(done(e.connectionId), c.done);
    tt::HandleCounters handles = tt::handleCounters();
    EXPECT_EQ(handles.live, 0u);
    EXPECT_EQ(handles.doubleReleases, 0u);
    // A create call that fails is counted but yields no handle, so the case that breaks it expects
    // no release. A failing release still counts as one.
    bool commandMade = tt::callCount(tt::Call::CreateDomainUuidModifyCmd) > modifyCreated &&
                       c.call != tt::Call::CreateDomainUuidModifyCmd;
    EXPECT_EQ(tt::callCount(tt::Call::ReleaseDomainUuidModifyCmd) - modifyReleased,
              commandMade ? 1u : 0u);
    bool mapMade = tt::callCount(tt::Call::CreateGetDomainUuidCmd) > 0 &&
                   c.call != tt::Call::CreateGetDomainUuidCmd;
    EXPECT_EQ(tt::callCount(tt::Call::ReleaseGetDomainUuidMapCmd), mapMade ? 1u : 0u);
  }
}

// The firewall publishes newer rules, the packet channel delivers the request as a pseudo-packet,
// the consumer revalidates and sends it back, and the firewall records the request as done.
TEST_F(DomainRevalidation, ARequestFromTheFirewallIsAnsweredOverThePacketChannel) {
  seed("a.example.com", {uuidOf(7)}, 1, 0);
  struct Consumer {
    std::mutex mu;
    std::condition_variable cv;
    int handled = 0;
  } consumer;
  // Captures nothing so that it can be passed as a plain function; the consumer arrives through
  // the context pointer.
  auto onPacket = [](void* context, PacketDescriptor* d) {
    auto* c = static_cast<Consumer*>(context);
    PacketEntry entry = PacketEntry::fromDescriptor(*d);
    if (entry.isRevalidation()) revalidateDomains(entry);
    SendPkt(d->filter_hash, d->kind, d->source, d->packet, 1);
    // Counted only after SendPkt, so once the test sees 1 the request has been both handled and
    // sent back.
    std::lock_guard<std::mutex> lock(c->mu);
    ++c->handled;
    c->cv.notify_all();
  };
  std::thread receiver([&] {
    EXPECT_EQ(InitSlipgateUser(
                  1, onPacket, [](int, const char*) {}, &consumer),
              0);
  });
  uint64_t requestId = tt::publishRules(kFilter, 3);
  ASSERT_NE(requestId, 0u);
  {
    std::unique_lock<std::mutex> lock(consumer.mu);
    // The predicate covers a packet handled before the wait begins, and the 5 seconds keep a lost
    // request from hanging the test.
    EXPECT_TRUE(
        consumer.cv.wait_for(lock, std::chrono::seconds(5), [&] { return consumer.handled == 1; }));
  }
  // Ends the channel before the join, which waits for InitSlipgateUser to return.
  sg::endInjection();
  receiver.join();

  EXPECT_TRUE(done(requestId));
  // The map takes the generation of the rules, 3, while the entry below takes that of the
  // profiles, 9.
  EXPECT_EQ(tt::mapGeneration(kFilter), 3u);
  auto entries = tt::domainUuids(kFilter);
  EXPECT_EQ(uuidSet(entries.at("a.example.com").uuids), uuidSet(asModel({uuidOf(1)})));
  EXPECT_EQ(entries.at("a.example.com").generation, 9u);
  EXPECT_EQ(sg::counters().revalidationsDelivered, 1u);
  EXPECT_EQ(sg::counters().outstanding, 0u);
}

}  // namespace
}  // namespace distdpi::dns_test
