/*
 * Drives the firewall model through its C calls and reads the outcome back through the
 * tarnfw::testing functions. Most tests follow one path: create a handle, add entries to it,
 * commit it with a set or execute call, and release it; entries reach the model's tables only at
 * the commit. The testing functions take no firewall handle, so counters, clock, injected faults
 * and the abort setting are state that tests share. Tests without the fixture therefore reset the
 * model themselves, and tests that misuse handles on purpose first turn the abort off.
 */
#include "tarnfw/firewall_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tarnfw_test_support.h"

namespace {

using namespace tarnfw_test;
namespace tt = tarnfw::testing;

// Expected for malformed arguments; kBadHandle is expected for handles that are released, of the
// wrong kind or never given out.
constexpr int kInvalid = 22;
constexpr int kBadHandle = 9;

class ConnectionAttributes : public FirewallTest {
 protected:
  // Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failed
  // creation the caller gets whatever the call left in the pointer, which starts as null.
  TarnAttr* create(uint64_t conn) {
    TarnAttr* a = nullptr;
    EXPECT_EQ(FW_CreateConnectionAttr(fw_, filter_.data(), 0, 0, conn, &a), 0);
    return a;
  }
  // Hands back the code unchecked, so that each test can decide whether a failure ends it.
  int set(TarnAttr* a) {
    uint32_t result = 99;
    return FW_SetConnectionAttr(fw_, filter_.data(), 0, a, &result);
  }
};

TEST_F(ConnectionAttributes, CommittedSetsMergeIntoTheConnection) {
  TarnAttr* a = create(42);
  // Key 0 collects application IDs in the order they are added, while other integer keys hold one
  // value each.
  ASSERT_EQ(FW_AddAttrINT(a, 0, 81), 0);
  ASSERT_EQ(FW_AddAttrINT(a, 0, 205), 0);
  ASSERT_EQ(FW_AddAttrINT(a, 0, 199), 0);
  ASSERT_EQ(FW_AddAttrINT(a, 1, 771), 0);
  ASSERT_EQ(FW_AddAttrINT(a, 2, -5), 0);
  // The length decides, not the terminator: 3 of the 4 letters are stored, as "GET".
  ASSERT_EQ(FW_AddAttrSTR(a, 4, "GETX", 3), 0);
  EXPECT_FALSE(tt::connection("web-filter", 42)) << "nothing is visible before the set";
  ASSERT_EQ(set(a), 0);
  ASSERT_EQ(FW_ReleaseConnectionAttr(a), 0);

  // A second set for the same connection brings no application IDs, so those of the first must
  // survive it.
  TarnAttr* b = create(42);
  ASSERT_EQ(FW_AddAttrDNS(b, 17, "example.com", 11, 1, 0, 0x1234), 0);
  // Eleven characters are taken, which cuts off the XX. The record has the same name and
  // transaction ID as the one before and is still kept as a second one.
  ASSERT_EQ(FW_AddAttrDNS(b, 17, "example.comXX", 11, 0, 3, 0x1234), 0);
  // Replaces the 771 of the first set, while key 2 keeps its -5.
  ASSERT_EQ(FW_AddAttrINT(b, 1, 772), 0);
  ASSERT_EQ(set(b), 0);
  ASSERT_EQ(FW_ReleaseConnectionAttr(b), 0);

  auto c = tt::connection("web-filter", 42);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->appIds, (std::vector<int64_t>{81, 205, 199}));
  EXPECT_EQ(c->intAttrs, (std::map<uint32_t, int64_t>{{1, 772}, {2, -5}}));
  EXPECT_EQ(c->strAttrs, (std::map<uint32_t, std::string>{{4, "GET"}}));
  ASSERT_EQ(c->dns.size(), 2u);
  EXPECT_EQ(c->dns[0].name, "example.com");
  EXPECT_EQ(c->dns[1].name, "example.com");
  EXPECT_EQ(c->dns[1].recordType, 0u);
  EXPECT_EQ(c->dns[1].responseCode, 3u);
  EXPECT_EQ(c->dns[1].transactionId, 0x1234u);
  EXPECT_EQ(c->setCount, 2u);
  EXPECT_EQ(tt::filterWord("web-filter"), 0x07123456u);
  // A lookup needs both the filter and the connection ID to match.
  EXPECT_FALSE(tt::connection("web-filter", 43));
  EXPECT_FALSE(tt::connection("other", 42));
}

// The model's own store of a connection: later sets replace what they name, in whatever order
// their keys come; the connection reads back as the sets merged; DNS records keep the latest.
TEST(StoredConnectionTest, SetsMergeByKeyAndReadBackAsOne) {
  tarnfw::StoredConnection stored;
  tt::ConnectionState tls;
  tls.appIds = {3, 81, 205, 199};
  tls.intAttrs = {{9, 1}, {2, 20}};
  tls.strAttrs = {{7, "x"}};
  // Key 2 exists and is replaced, key 5 falls between 2 and 9, and key 1 goes in front of them
  // all, so the merge has to insert at different places.
  tt::ConnectionState more;
  more.intAttrs = {{2, 21}, {5, 50}, {1, 10}};
  more.strAttrs = {{3, "c"}, {7, "y"}};
  tt::ConnectionState apps;
  // The new list takes the place of the old one as a whole: appending would repeat 3 and put 68 at
  // the end instead of before 199.
  apps.appIds = {3, 81, 205, 68, 199};
  for (const tt::ConnectionState* set : {&tls, &more, &apps}) stored.merge(*set);

  const tt::ConnectionState view = stored.view();
  EXPECT_EQ(view.appIds, (std::vector<int64_t>{3, 81, 205, 68, 199}));
  EXPECT_EQ(view.intAttrs, (std::map<uint32_t, int64_t>{{1, 10}, {2, 21}, {5, 50}, {9, 1}}));
  EXPECT_EQ(view.strAttrs, (std::map<uint32_t, std::string>{{3, "c"}, {7, "y"}}));
  EXPECT_EQ(view.setCount, 3u);
  ASSERT_EQ(stored.intAttrs.size(), 4u);
  // Strictly rising keys, here 1, 2, 5 and 9, show both that the stored list is sorted and that no
  // key is in it twice.
  for (size_t i = 1; i < stored.intAttrs.size(); ++i) {
    EXPECT_LT(stored.intAttrs[i - 1].first, stored.intAttrs[i].first);
  }

  tt::ConnectionState answer;
  answer.dns.resize(1);
  // Each merge adds one record with the next ID, and the oldest leave once the limit is reached.
  // With a limit of 100, for example, IDs 200 to 299 would remain. The limit has to stay below 300
  // for this to test anything.
  for (uint32_t i = 0; i < 300; ++i) {
    answer.dns[0].transactionId = i;
    stored.merge(answer);
  }
  ASSERT_EQ(stored.view().dns.size(), tarnfw::kMaxDnsRecordsPerConnection);
  EXPECT_EQ(stored.view().dns.front().transactionId, 300u - tarnfw::kMaxDnsRecordsPerConnection);
  EXPECT_EQ(stored.view().dns.back().transactionId, 299u);
  EXPECT_EQ(stored.view().appIds, apps.appIds) << "an empty application list replaces nothing";
}

TEST_F(ConnectionAttributes, MalformedArgumentsAreRefused) {
  TarnAttr* a = create(1);
  EXPECT_EQ(FW_AddAttrINT(a, 17, 1), kInvalid) << "key 17 holds DNS records only";
  EXPECT_EQ(FW_AddAttrSTR(a, 0, "x", 1), kInvalid) << "key 0 holds application IDs only";
  EXPECT_EQ(FW_AddAttrSTR(a, 4, nullptr, 3), kInvalid);
  EXPECT_EQ(FW_AddAttrDNS(a, 16, "a.b", 3, 1, 0, 1), kInvalid);
  EXPECT_EQ(FW_AddAttrDNS(a, 17, nullptr, 3, 1, 0, 1), kInvalid);

  // The set is refused although the handle itself is valid, and nothing of it may be stored, which
  // the last check of this test confirms.
  auto other = filterRecord("other-filter");
  uint32_t result = 0;
  EXPECT_EQ(FW_SetConnectionAttr(fw_, other.data(), 0, a, &result), kInvalid)
      << "an attribute set belongs to the filter it was created for";

  // A filter record whose name has no terminating NUL anywhere must be refused, not read past its
  // end.
  std::array<uint8_t, 100> unterminated;
  unterminated.fill('a');
  auto empty = filterRecord("");
  TarnAttr* none = nullptr;
  EXPECT_EQ(FW_CreateConnectionAttr(fw_, unterminated.data(), 0, 0, 1, &none), kInvalid);
  EXPECT_EQ(FW_CreateConnectionAttr(fw_, empty.data(), 0, 0, 1, &none), kInvalid);
  EXPECT_EQ(FW_CreateConnectionAttr(fw_, nullptr, 0, 0, 1, &none), kInvalid);
  EXPECT_EQ(FW_CreateConnectionAttr(nullptr, filter_.data(), 0, 0, 1, &none), kInvalid);
  // One pointer serves all four refused creations, so this shows that none of them wrote a handle.
  EXPECT_EQ(none, nullptr);
  // The refused calls above leave the handle itself intact, so it is still released normally.
  EXPECT_EQ(FW_ReleaseConnectionAttr(a), 0);
  EXPECT_TRUE(tt::connections("web-filter").empty());
}

TEST_F(FirewallTest, DomainAddressesMergeAndExpire) {
  // The first argument selects the address family: 1 goes with 4 address bytes and 2 with 16.
  auto v4 = addressBlock(1, {192, 0, 2, 7});
  auto v4b = addressBlock(1, {192, 0, 2, 8});
  auto v6 = addressBlock(2, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

  TarnDomain* d = nullptr;
  ASSERT_EQ(FW_CreateDomain2IPHandle(fw_, filter_.data(), "example.com", 12, &d), 0);
  // Counted from the start of the test's clock, this address expires at 30 and the IPv6 one at
  // 300.
  ASSERT_EQ(FW_AddIPAddress(d, v4.data(), 30), 0);
  ASSERT_EQ(FW_AddIPAddress(d, v6.data(), 300), 0);
  ASSERT_EQ(FW_SetDomain2IP(fw_, d), 0);
  ASSERT_EQ(FW_ReleaseDomain2IPHandle(fw_, d), 0);

  // At 60 the first IPv4 address is past its expiry. The second commit for the same domain adds to
  // what is left instead of replacing it.
  tt::advanceClock(60);
  ASSERT_EQ(FW_CreateDomain2IPHandle(fw_, filter_.data(), "example.com", 12, &d), 0);
  ASSERT_EQ(FW_AddIPAddress(d, v4b.data(), 10), 0);
  ASSERT_EQ(FW_SetDomain2IP(fw_, d), 0);
  ASSERT_EQ(FW_ReleaseDomain2IPHandle(fw_, d), 0);

  auto map = tt::domainAddresses("web-filter");
  ASSERT_EQ(map.count("example.com"), 1u);
  const auto& list = map["example.com"];
  ASSERT_EQ(list.size(), 2u) << "the expired IPv4 address is gone, the IPv6 one stays";
  EXPECT_EQ(list[0].address, "2001:db8::1");
  EXPECT_EQ(list[0].ttl, 300u);
  EXPECT_EQ(list[1].address, "192.0.2.8");
  EXPECT_EQ(list[1].ttl, 10u);
  // The new address expires at 60 + 10 = 70 and the older one at 300, so the difference is -230.
  // Expiry counts from the commit, not from a common start.
  EXPECT_EQ(list[1].expiry - list[0].expiry, 10 + 60 - 300);

  // Family 3 is neither of the two known ones, so the block is refused even though it has four
  // bytes.
  auto bad = addressBlock(3, {1, 2, 3, 4});
  ASSERT_EQ(FW_CreateDomain2IPHandle(fw_, filter_.data(), "example.com", 12, &d), 0);
  EXPECT_EQ(FW_AddIPAddress(d, bad.data(), 10), kInvalid);
  EXPECT_EQ(FW_AddIPAddress(d, nullptr, 10), kInvalid);
  EXPECT_EQ(FW_ReleaseDomain2IPHandle(fw_, d), 0);

  TarnDomain* none = nullptr;
  EXPECT_EQ(FW_CreateDomain2IPHandle(fw_, filter_.data(), "example.com", 11, &none), kInvalid)
      << "the length counts the terminating NUL";
  EXPECT_EQ(FW_CreateDomain2IPHandle(fw_, filter_.data(), "example.com", 0, &none), kInvalid);
  // The length is right here, 255 letters and the NUL, so the refusal is about size alone.
  std::string tooLong(255, 'a');
  EXPECT_EQ(FW_CreateDomain2IPHandle(fw_, filter_.data(), tooLong.c_str(), 256, &none), kInvalid);
  EXPECT_EQ(none, nullptr);
}

TEST_F(FirewallTest, DomainUuidCommandsApplyWhatWasAddedSinceTheLastExecution) {
  // Two UUIDs of 16 bytes back to back. Every byte holds its own index, so the first byte of a
  // stored UUID tells where it was read from.
  uint8_t uuids[32];
  for (int i = 0; i < 32; ++i) uuids[i] = static_cast<uint8_t>(i);
  TarnUuidCmd* c = nullptr;
  // One command is executed three times, with one new entry before each execution, and is released
  // only at the end.
  ASSERT_EQ(FW_CreateDomainUuidModifyCmd(fw_, filter_.data(), nullptr, 0, &c), 0);
  ASSERT_EQ(FW_AddDomainUuidEntry("example.com", 2, uuids, 9, 0, c), 0);
  ASSERT_EQ(FW_ExecuteDomainUuidModifyCmd(fw_, filter_.data(), c, nullptr), 0);
  ASSERT_EQ(FW_AddDomainUuidEntry("cdn.example.net", 1, uuids + 16, 9, 30, c), 0);
  ASSERT_EQ(FW_ExecuteDomainUuidModifyCmd(fw_, filter_.data(), c, nullptr), 0);
  // A null array is fine with a count of 0: the domain is stored with an empty list. With a count
  // of 2, further down, the same null is refused.
  ASSERT_EQ(FW_AddDomainUuidEntry("nomatch.org", 0, nullptr, 9, 0, c), 0);
  ASSERT_EQ(FW_ExecuteDomainUuidModifyCmd(fw_, filter_.data(), c, nullptr), 0);
  EXPECT_EQ(FW_AddDomainUuidEntry(nullptr, 0, nullptr, 9, 0, c), kInvalid);
  EXPECT_EQ(FW_AddDomainUuidEntry("x.org", 2, nullptr, 9, 0, c), kInvalid);
  ASSERT_EQ(FW_ReleaseDomainUuidModifyCmd(c), 0);

  auto map = tt::domainUuids("web-filter");
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map["example.com"].uuids.size(), 2u);
  // The second UUID must start at byte 16, which checks the step between entries.
  EXPECT_EQ(map["example.com"].uuids[1][0], 16);
  EXPECT_EQ(map["example.com"].generation, 9u);
  EXPECT_EQ(map["cdn.example.net"].ttl, 30u);
  EXPECT_TRUE(map["nomatch.org"].uuids.empty());
  // One second past the TTL of 30. An expired entry stays in the table but is no longer marked
  // valid.
  tt::advanceClock(31);
  // Read again, because the map still holds the state from before the clock moved.
  map = tt::domainUuids("web-filter");
  EXPECT_FALSE(map["cdn.example.net"].valid);
  EXPECT_TRUE(map["example.com"].valid) << "TTL 0 never expires";
}

TEST_F(FirewallTest, TablesKeepTheirNewestEntriesUpToTheConfiguredSize) {
  TarnFwHandle* small = nullptr;
  // Opens a second firewall next to the fixture's, with room for two entries per table.
  ASSERT_EQ(FW_Initialize(2, nullptr, 1, 0, nullptr, &small), 0);
  for (uint64_t conn : {1, 2, 3}) {
    TarnAttr* a = nullptr;
    ASSERT_EQ(FW_CreateConnectionAttr(small, filter_.data(), 0, 0, conn, &a), 0);
    // A set without any attributes still creates an entry for its connection, which is all this
    // test needs. The result pointer may be null.
    ASSERT_EQ(FW_SetConnectionAttr(small, filter_.data(), 0, a, nullptr), 0);
    ASSERT_EQ(FW_ReleaseConnectionAttr(a), 0);
  }
  for (const char* domain : {"a.example", "b.example", "c.example"}) {
    TarnUuidCmd* c = nullptr;
    ASSERT_EQ(FW_CreateDomainUuidModifyCmd(small, filter_.data(), nullptr, 0, &c), 0);
    ASSERT_EQ(FW_AddDomainUuidEntry(domain, 0, nullptr, 1, 0, c), 0);
    ASSERT_EQ(FW_ExecuteDomainUuidModifyCmd(small, filter_.data(), c, nullptr), 0);
    ASSERT_EQ(FW_ReleaseDomainUuidModifyCmd(c), 0);
  }
  auto conns = tt::connections("web-filter");
  ASSERT_EQ(conns.size(), 2u);
  // Connection 1 was the oldest and had to make room, so 2 and 3 remain. The UUID table keeps its
  // own count and likewise loses a.example.
  EXPECT_EQ(conns.begin()->first, 2u);
  auto uuids = tt::domainUuids("web-filter");
  ASSERT_EQ(uuids.size(), 2u);
  EXPECT_EQ(uuids.begin()->first, "b.example");
  EXPECT_EQ(FW_Exit(small), 0);
}

TEST_F(FirewallTest, IdsVerdictsAreRecorded) {
  // The variables only lend their addresses as two distinct flow identities; their values play no
  // part.
  int flowA = 0, flowB = 0;
  ASSERT_EQ(FW_BypassIDSFlow(fw_, &flowA, 77, 1), 0);
  ASSERT_EQ(FW_SetIDSFlowAttr(fw_, &flowB, 12345, 1), 0);
  auto v = tt::idsVerdicts();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].kind, tt::IdsVerdict::Bypass);
  EXPECT_EQ(v[0].flow, reinterpret_cast<uintptr_t>(&flowA));
  EXPECT_EQ(v[0].argument, 77u);
  EXPECT_EQ(v[1].kind, tt::IdsVerdict::FlowAttr);
  EXPECT_EQ(v[1].argument, 12345u);
  EXPECT_EQ(v[1].value, 1u);
}

TEST_F(FirewallTest, HandleMisuseIsDetectedAndCounted) {
  // With the abort left on, the first misuse below would end the test process instead of returning
  // a code.
  tt::setAbortOnMisuse(false);
  TarnAttr* a = nullptr;
  ASSERT_EQ(FW_CreateConnectionAttr(fw_, filter_.data(), 0, 0, 1, &a), 0);
  EXPECT_EQ(tt::handleCounters().live, 1u);
  ASSERT_EQ(FW_ReleaseConnectionAttr(a), 0);
  EXPECT_EQ(FW_ReleaseConnectionAttr(a), kBadHandle);
  EXPECT_EQ(FW_AddAttrINT(a, 0, 1), kBadHandle);
  EXPECT_EQ(FW_SetConnectionAttr(fw_, filter_.data(), 0, a, nullptr), kBadHandle);
  TarnDomain* d = nullptr;
  ASSERT_EQ(FW_CreateDomain2IPHandle(fw_, filter_.data(), "a.b", 4, &d), 0);
  EXPECT_EQ(FW_ReleaseConnectionAttr(reinterpret_cast<TarnAttr*>(d)), kBadHandle)
      << "a handle of another kind is not an attribute handle";
  EXPECT_EQ(FW_ReleaseDomain2IPHandle(fw_, d), 0);
  // An address the model never gave out, which must be recognised as unknown without being treated
  // as a command.
  int junk;
  EXPECT_EQ(FW_ReleaseDomainUuidModifyCmd(reinterpret_cast<TarnUuidCmd*>(&junk)), kBadHandle);

  // Two handles were created and released. The second release of the attribute is the one double
  // release, the add and the set after it are the two uses after release, and the unknown ones are
  // the domain handle passed as an attribute and the stack address.
  auto n = tt::handleCounters();
  EXPECT_EQ(n.created, 2u);
  EXPECT_EQ(n.released, 2u);
  EXPECT_EQ(n.live, 0u);
  EXPECT_EQ(n.doubleReleases, 1u);
  EXPECT_EQ(n.useAfterRelease, 2u);
  EXPECT_EQ(n.unknownHandles, 2u);
}

TEST_F(FirewallTest, LeaksAreReportedAtExit) {
  tt::setAbortOnMisuse(false);
  TarnAttr* a = nullptr;
  TarnUuidCmd* c = nullptr;
  ASSERT_EQ(FW_CreateConnectionAttr(fw_, filter_.data(), 0, 0, 1, &a), 0);
  ASSERT_EQ(FW_CreateDomainUuidModifyCmd(fw_, filter_.data(), nullptr, 0, &c), 0);
  ::testing::internal::CaptureStderr();
  // Leaks don't make the exit fail: they are reported on stderr, which is why the output is
  // captured around this call.
  ASSERT_EQ(FW_Exit(fw_), 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The handle is dead after FW_Exit, so the fixture's pointer must not keep it.
  fw_ = nullptr;
  EXPECT_NE(err.find("FW_Exit: handles never released: 1 connection attribute, 1 domain-to-UUID "
                     "command"),
            std::string::npos)
      << err;
  auto n = tt::handleCounters();
  // The leaked handles are counted as leaks and no longer as live, because the exit takes them
  // down with the firewall.
  EXPECT_EQ(n.leaks, 2u);
  EXPECT_EQ(n.live, 0u);
  EXPECT_EQ(n.openFirewalls, 0u);
  EXPECT_EQ(FW_AddAttrINT(a, 0, 1), kBadHandle) << "a leaked handle is dead after FW_Exit";
}

TEST_F(FirewallTest, MisuseAbortsInTestBuilds) {
  // The threadsafe style runs the test binary again for the child instead of only forking, so
  // threads in the parent can't disturb it. The statement's handles exist in the child alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TarnAttr* a = nullptr;
        FW_CreateConnectionAttr(fw_, filter_.data(), 0, 0, 1, &a);
        FW_ReleaseConnectionAttr(a);
        FW_ReleaseConnectionAttr(a);
      },
      "double release of connection attribute handle");
}

TEST_F(FirewallTest, InjectedFailuresReturnTheirCodeAndChangeNothing) {
  // Arguments are the call, how many times it fails and the code. Two sets return 5, then the
  // third succeeds with the same handle, so a failed set doesn't use the attributes up.
  tt::failNext(tt::Call::SetConnectionAttr, 2, 5);
  TarnAttr* a = nullptr;
  ASSERT_EQ(FW_CreateConnectionAttr(fw_, filter_.data(), 0, 0, 8, &a), 0);
  ASSERT_EQ(FW_AddAttrINT(a, 0, 67), 0);
  EXPECT_EQ(FW_SetConnectionAttr(fw_, filter_.data(), 0, a, nullptr), 5);
  EXPECT_EQ(FW_SetConnectionAttr(fw_, filter_.data(), 0, a, nullptr), 5);
  EXPECT_FALSE(tt::connection("web-filter", 8));
  EXPECT_EQ(FW_SetConnectionAttr(fw_, filter_.data(), 0, a, nullptr), 0);
  EXPECT_TRUE(tt::connection("web-filter", 8));

  // The caller gets an error, but the handle is gone all the same, so a release must not be tried
  // again after a failure.
  tt::failNext(tt::Call::ReleaseConnectionAttr, 1, 4);
  EXPECT_EQ(FW_ReleaseConnectionAttr(a), 4);
  EXPECT_EQ(tt::handleCounters().live, 0u) << "a failing release still releases";

  // Every third call fails: of the seven adds below, the third and the sixth return 7.
  tt::failEvery(tt::Call::AddAttrINT, 3, 7);
  ASSERT_EQ(FW_CreateConnectionAttr(fw_, filter_.data(), 0, 0, 9, &a), 0);
  std::vector<int> codes;
  for (int i = 0; i < 7; ++i) codes.push_back(FW_AddAttrINT(a, 0, i));
  EXPECT_EQ(codes, (std::vector<int>{0, 0, 7, 0, 0, 7, 0}));
  tt::clearFaults();
  EXPECT_EQ(FW_AddAttrINT(a, 0, 1), 0);
  EXPECT_EQ(FW_ReleaseConnectionAttr(a), 0);

  // The options are valid, so the code can only come from the injected failure. The output pointer
  // stays null, and the fixture's firewall remains the one that is open.
  tt::failNext(tt::Call::Initialize, 1, 19);
  TarnFwHandle* second = nullptr;
  const char* options[] = {"FWIODeviceName", "/dev/qor-tarn"};
  EXPECT_EQ(FW_Initialize(65536, nullptr, 1, 2, options, &second), 19);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(tt::handleCounters().openFirewalls, 1u);
}

TEST(FirewallInitialize, OptionsAreChecked) {
  // There is no fixture here, so counters left by earlier tests have to be cleared before they are
  // compared.
  tt::reset();
  // In turn: a name without a value, a name the model doesn't know, and a known name whose value
  // is null. The table size of 0 further down is refused as well.
  const char* odd[] = {"FWIODeviceName"};
  const char* unknown[] = {"Colour", "blue"};
  const char* missing[] = {"FWIODeviceName", nullptr};
  TarnFwHandle* h = nullptr;
  EXPECT_EQ(FW_Initialize(65536, nullptr, 1, 1, odd, &h), kInvalid);
  EXPECT_EQ(FW_Initialize(65536, nullptr, 1, 2, unknown, &h), kInvalid);
  EXPECT_EQ(FW_Initialize(65536, nullptr, 1, 2, missing, &h), kInvalid);
  EXPECT_EQ(FW_Initialize(0, nullptr, 1, 0, nullptr, &h), kInvalid);
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(FW_Initialize(65536, nullptr, 1, 0, nullptr, &h), 0) << "no device is needed";
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(FW_Exit(h), 0);
  tt::setAbortOnMisuse(false);
  EXPECT_EQ(FW_Exit(h), kBadHandle);
  EXPECT_EQ(tt::handleCounters().doubleReleases, 1u);
  // The setting outlives the test, and tests that expect an abort depend on it being on.
  tt::setAbortOnMisuse(true);
}

TEST(FirewallInitialize, EnvironmentCanMakeItFailLikeAHostWithoutTheDevice) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process runs the binary afresh and reads the environment when the model starts.
  setenv("TARNFW_FAIL_INIT", "1", 1);
  // Packs the outcome into the exit status, the one result the parent checks. _exit ends the child
  // at once, without running exit handlers.
  auto open = [] {
    const char* options[] = {"FWIODeviceName", "/dev/qor-tarn"};
    TarnFwHandle* h = nullptr;
    int rc = FW_Initialize(65536, nullptr, 1, 2, options, &h);
    _exit(rc == 19 && h == nullptr ? 0 : 1);
  };
  EXPECT_EXIT(open(), ::testing::ExitedWithCode(0), "");
  // Removed again so that later child processes don't inherit the failure.
  unsetenv("TARNFW_FAIL_INIT");
}

TEST(FirewallLogLevels, NineteenNamedComponentsWithALevelEach) {
  tt::reset();
  // Turning each number into its name and back also proves the names distinct, since a shared name
  // could return only one number.
  for (uint32_t c = 0; c < TARNFW_COMPONENT_COUNT; ++c) {
    const char* name = FW_ComponentToString(c);
    EXPECT_EQ(FW_StringToComponent(name), c) << name;
  }
  EXPECT_EQ(FW_StringToComponent("DNS"), FW_StringToComponent("dns"));
  EXPECT_EQ(FW_StringToComponent("nonesuch"), 64u);
  EXPECT_EQ(FW_StringToComponent(""), 64u);
  EXPECT_EQ(FW_StringToComponent(nullptr), 64u);

  // Starts at a value the test doesn't expect, so the 0 below must have been written by the call.
  uint32_t level = 9;
  ASSERT_EQ(FW_GetLibVerboseLevel(3, &level), 0);
  EXPECT_EQ(level, 0u);
  ASSERT_EQ(FW_SetLibVerboseLevel(3, 4), 0);
  ASSERT_EQ(FW_GetLibVerboseLevel(3, &level), 0);
  EXPECT_EQ(level, 4u);
  EXPECT_EQ(tt::verboseLevel(4), 0u) << "levels are per component";
  // 4 is accepted above and 5 is refused, so levels end at 4. Components run from 0 to 18, which
  // makes 19 the first invalid one.
  EXPECT_EQ(FW_SetLibVerboseLevel(3, 5), kInvalid);
  EXPECT_EQ(FW_SetLibVerboseLevel(19, 1), kInvalid);
  EXPECT_EQ(FW_GetLibVerboseLevel(19, &level), kInvalid);
  // Puts the level set for component 3 back, so that it doesn't carry over into later tests.
  tt::reset();
}

TEST_F(FirewallTest, ConcurrentCallersKeepEveryHandleAndCommit) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        TarnAttr* a = nullptr;
        // Each thread has its own range of connection IDs, from 0 to 199 for the first and up to
        // 1199 for the last, so no two commits merge. A failed creation is skipped here and shows
        // up as a missing connection below.
        if (FW_CreateConnectionAttr(fw_, filter_.data(), 0, 0, t * kPerThread + i, &a) != 0)
          continue;
        FW_AddAttrINT(a, 0, t);
        FW_SetConnectionAttr(fw_, filter_.data(), 0, a, nullptr);
        FW_ReleaseConnectionAttr(a);
      }
    });
  }
  // The counts are final only when every thread has finished: 6 times 200 gives 1200 connections
  // and as many released handles.
  for (auto& th : threads) th.join();
  EXPECT_EQ(tt::connections("web-filter").size(), static_cast<size_t>(kThreads * kPerThread));
  auto n = tt::handleCounters();
  EXPECT_EQ(n.live, 0u);
  EXPECT_EQ(n.released, static_cast<uint64_t>(kThreads * kPerThread));
}

}  // namespace
