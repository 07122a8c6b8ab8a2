// The nftables backend against the running kernel, inside a network namespace of the test's
// own (made with unshare at the first test, so the host's ruleset is never touched): the table's
// life, DNS programming into the profile sets, revalidation, an operator deleting parts of the
// table, the heartbeat, operator rules, and connection verdicts written into conntrack.
// Skipped where the test cannot make a network namespace or nf_tables is missing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tarnfw/nft_runner.h"
#include "tarnfw/nft_testing.h"
#include "tarnfw_test_support.h"

namespace {

using namespace tarnfw::nft;
using tarnfw::testing::Uuid;
using tarnfw_test::addressBlock;
using tarnfw_test::filterRecord;
namespace tt = tarnfw::testing;

constexpr char kTable[] = "qd_test";

// profile(7) prints as a0000000-0000-0000-0000-000000000007, which is the form the operator rules
// test writes out by hand in its rules file.
Uuid profile(uint8_t n) {
  Uuid u{};
  u[0] = 0xa0;
  u[15] = n;
  return u;
}

// The name is built by the backend's own SetName, so the tests look for whatever name the backend
// would use.
std::string setOf(const std::string& filter, uint8_t n, bool v6 = false) {
  return SetName{filter, profile(n), v6}.str();
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string list(const std::string& command) {
  Runner runner;
  return runner.list(command);
}

// A failure is recorded here with the script and nft's message. The result is returned as well, so
// that a caller can stop when the rest of its test depends on the script.
bool run(const std::string& script) {
  Runner runner;
  std::string error;
  bool ok = runner.run(script, &error);
  if (!ok) ADD_FAILURE() << script << ": " << error;
  return ok;
}

// The elements of a set and their timeouts in seconds; empty when the set does not exist.
std::map<std::string, uint32_t> elements(const std::string& set) {
  std::map<std::string, uint32_t> out;
  std::string text = list(std::string("list set inet ") + kTable + " " + set);
  // Matches timeouts listed as plain seconds, "600s" and not "10m". The timeout is the value the
  // element was added with and does not count down, so tests can compare it exactly.
  static const std::regex element("([0-9a-f:.]+) timeout ([0-9]+)s");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), element);
       it != std::sregex_iterator(); ++it)
    out[(*it)[1]] = static_cast<uint32_t>(std::stoul((*it)[2]));
  return out;
}

// Seconds left per element of a set.
std::map<std::string, uint32_t> expiries(const std::string& set) {
  std::map<std::string, uint32_t> out;
  std::string text = list(std::string("list set inet ") + kTable + " " + set);
  // The character class runs to z, unlike the one in elements(), because the heartbeat set holds
  // the elements "ipv4" and "ipv6", whose letters lie outside a to f. The captured number is the
  // time left, not the timeout before it.
  static const std::regex element("([0-9a-z:.]+) timeout [0-9]+s expires ([0-9]+)s");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), element);
       it != std::sregex_iterator(); ++it)
    out[(*it)[1]] = static_cast<uint32_t>(std::stoul((*it)[2]));
  return out;
}

size_t tableCount(const std::string& name) {
  std::string tables = list("list tables");
  size_t n = 0;
  // The newline at the end keeps a table whose name only begins with this one from being counted.
  const std::string want = "table inet " + name + "\n";
  for (size_t at = tables.find(want); at != std::string::npos; at = tables.find(want, at + 1)) ++n;
  return n;
}

// For effects that show up some time after the call that causes them. It polls every 20 ms for up
// to ten seconds, on the steady clock so that a change of the wall clock does not move the
// deadline. The last look after the loop counts a condition that came true during the final sleep.
template <typename F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// A UDP conntrack entry made through ctnetlink, and its mark and labels read back.
struct CtEntry {
  std::string src;
  std::string dst;
  uint16_t sport;
  uint16_t dport;

  // The entry's original tuple; the caller destroys it.
  nf_conntrack* base() const {
    nf_conntrack* ct = nfct_new();
    nfct_set_attr_u8(ct, ATTR_L3PROTO, AF_INET);
    nfct_set_attr_u32(ct, ATTR_IPV4_SRC, inet_addr(src.c_str()));
    nfct_set_attr_u32(ct, ATTR_IPV4_DST, inet_addr(dst.c_str()));
    nfct_set_attr_u8(ct, ATTR_L4PROTO, IPPROTO_UDP);
    // Ports need htons, while the addresses above are already in network byte order as inet_addr
    // returns them.
    nfct_set_attr_u16(ct, ATTR_PORT_SRC, htons(sport));
    nfct_set_attr_u16(ct, ATTR_PORT_DST, htons(dport));
    return ct;
  }

  bool create() const {
    nfct_handle* h = nfct_open(CONNTRACK, 0);
    if (!h) return false;
    nf_conntrack* ct = base();
    // Fills in the reply tuple by turning the original round. The kernel wants both directions
    // before it creates an entry.
    nfct_setobjopt(ct, NFCT_SOPT_SETUP_REPLY);
    // An entry made this way needs a timeout of its own; 120 seconds is well beyond the ten that
    // eventually() may wait.
    nfct_set_attr_u32(ct, ATTR_TIMEOUT, 120);
    bool ok = nfct_query(h, NFCT_Q_CREATE, ct) == 0;
    nfct_destroy(ct);
    nfct_close(h);
    return ok;
  }

  // False when there is no entry.
  bool read(uint32_t* mark, Labels* labels) const {
    nfct_handle* h = nfct_open(CONNTRACK, 0);
    if (!h) return false;
    nf_conntrack* ct = base();
    struct Out {
      uint32_t mark = 0;
      Labels labels;
      bool found = false;
    } out;
    // The callback runs inside nfct_query below, on this thread, so it can write to a struct on
    // this stack frame. The lambda captures nothing, because the library takes a plain function
    // pointer; the struct comes in through data.
    nfct_callback_register(
        h, NFCT_T_ALL,
        [](enum nf_conntrack_msg_type, struct nf_conntrack* found, void* data) -> int {
          auto* o = static_cast<Out*>(data);
          o->found = true;
          o->mark = nfct_get_attr_u32(found, ATTR_MARK);
          // The attribute is null for an entry without labels, and the labels then stay empty.
          if (const auto* b =
                  static_cast<const nfct_bitmask*>(nfct_get_attr(found, ATTR_CONNLABELS))) {
            for (int bit = 0; bit < 128; ++bit)
              if (nfct_bitmask_test_bit(b, bit)) o->labels.set(bit);
          }
          return NFCT_CB_CONTINUE;
        },
        &out);
    // The result is not looked at: when there is no entry the callback does not run and found
    // stays false.
    nfct_query(h, NFCT_Q_GET, ct);
    nfct_destroy(ct);
    nfct_close(h);
    *mark = out.mark;
    *labels = out.labels;
    return out.found;
  }

  Tuple tuple() const {
    Tuple t;
    t.family = AF_INET;
    t.protocol = IPPROTO_UDP;
    inet_pton(AF_INET, src.c_str(), t.src);
    inet_pton(AF_INET, dst.c_str(), t.dst);
    // Ports stay in host byte order in a Tuple, while the addresses are in network order. base()
    // needs both in network order.
    t.srcPort = sport;
    t.dstPort = dport;
    return t;
  }
};

// Stands in for the channel that carries verdicts. It notes the mark delivered for each connection
// id, answers with whatever the test put in carried, and knows a tuple only for ids the test has
// entered. The mutex keeps the maps whole when calls come in from other threads.
class FakeSink : public ConnectionSink {
 public:
  Carried deliver(uint64_t, uint64_t connectionId, const ConnectionVerdict& v) override {
    std::lock_guard<std::mutex> g(mu);
    delivered[connectionId] = v.mark;
    // What is returned here tells the backend which parts the channel transports itself. With
    // carried.mark set, a verdict that has no labels leaves nothing for conntrack to do.
    return carried;
  }
  bool tuple(uint64_t, uint64_t connectionId, Tuple* out) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = tuples.find(connectionId);
    // An id without a tuple is a connection that cannot be placed, which the backend counts as
    // ctUnlocated.
    if (it == tuples.end()) return false;
    *out = it->second;
    return true;
  }
  std::mutex mu;
  std::map<uint64_t, uint32_t> delivered;
  std::map<uint64_t, Tuple> tuples;
  Carried carried;
};

class NftBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static, so a repeated run of the suite keeps the first answer and does not move into yet
    // another namespace.
    static int state = 0;  // 0 untried, 1 usable, 2 not
    if (state == 0) {
      // Set to unusable first, so that a failure at any step below leaves it that way.
      state = 2;
      // unshare moves only the calling thread. Threads started from it afterwards inherit the new
      // namespace, so this has to happen before any test starts threads that talk to the kernel.
      if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0) {
        Runner r;
        std::string error;
        // Adding and deleting a probe table shows whether nf_tables really works here, and leaves
        // nothing behind.
        if (r.ready() && r.run("add table inet qd_probe\ndelete table inet qd_probe\n", &error))
          state = 1;
      }
    }
    usable_ = state == 1;
  }

  void SetUp() override {
    // The skip leaves SetUp at once, so the options below stay unset. TearDown still runs.
    if (!usable_) GTEST_SKIP() << "needs root, a network namespace of its own and nf_tables";
    tt::setJournalPath("");
    tt::reset();
    options_.table = kTable;
    options_.hooks = {Hook::kForward, Hook::kInput};
    // Answer TTLs are held between these bounds: with them a TTL of 1 becomes 5 and one of 100000
    // becomes 600. A test that needs other options changes them before open(), which hands them to
    // the backend.
    options_.ttlMin = 5;
    options_.ttlMax = 600;
  }

  void TearDown() override {
    // fw_ is null after a skip, after an open() that failed and after closeFirewall(), and there
    // is then nothing to exit.
    if (fw_) {
      EXPECT_EQ(FW_Exit(fw_), 0);
    }
    tt::useModelOnly();
    tt::reset();
  }

  int open(std::shared_ptr<ConnectionSink> sink = nullptr) {
    tt::useNftables(options_, std::move(sink));
    const char* opts[] = {"FWIODeviceName", "/dev/qor-tarn"};
    uint32_t info = 0;
    int rc = FW_Initialize(65536, &info, 1, 2, opts, &fw_);
    // A failed start must not leave a handle that TearDown would try to exit.
    if (rc != 0) fw_ = nullptr;
    return rc;
  }

  void closeFirewall() {
    ASSERT_EQ(FW_Exit(fw_), 0);
    // Cleared so that TearDown does not exit the same firewall a second time, and so that open()
    // can be called again.
    fw_ = nullptr;
  }

  // Gives the domain exactly these profiles in place of the ones it had. An empty list takes them
  // all away, which the revalidation tests use.
  int uuids(const std::string& domain, const std::vector<Uuid>& profiles,
            const std::string& filter = "web") {
    auto record = filterRecord(filter);
    TarnUuidCmd* cmd = nullptr;
    // The helper returns the result code, and a fatal ASSERT compiles only in a function returning
    // void, so the steps around the call use EXPECT.
    EXPECT_EQ(FW_CreateDomainUuidModifyCmd(fw_, record.data(), nullptr, 0, &cmd), 0);
    std::vector<uint8_t> bytes;
    // The UUIDs go in back to back, 16 bytes each, and the entry gets their number beside them.
    for (const Uuid& u : profiles) bytes.insert(bytes.end(), u.begin(), u.end());
    EXPECT_EQ(FW_AddDomainUuidEntry(domain.c_str(), static_cast<uint32_t>(profiles.size()),
                                    bytes.data(), 3, 0, cmd),
              0);
    int rc = FW_ExecuteDomainUuidModifyCmd(fw_, record.data(), cmd, nullptr);
    EXPECT_EQ(FW_ReleaseDomainUuidModifyCmd(cmd), 0);
    return rc;
  }

  int addresses(const std::string& domain, const std::vector<std::pair<std::string, uint32_t>>& as,
                const std::string& filter = "web") {
    auto record = filterRecord(filter);
    TarnDomain* d = nullptr;
    EXPECT_EQ(FW_CreateDomain2IPHandle(fw_, record.data(), domain.c_str(),
                                       static_cast<uint32_t>(domain.size() + 1), &d),
              0);
    for (const auto& [text, ttl] : as) {
      // The address block holds the family in its first two bytes, in host order, 1 for IPv4 and 2
      // for IPv6. The address starts at offset 4 in network order, and the rest stays zero.
      std::array<uint8_t, 144> block{};
      // A colon appears in the text of an IPv6 address but not in a dotted IPv4 one, so it is
      // enough to tell them apart.
      bool v6 = text.find(':') != std::string::npos;
      uint16_t family = v6 ? 2 : 1;
      memcpy(block.data(), &family, 2);
      EXPECT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), block.data() + 4), 1);
      EXPECT_EQ(FW_AddIPAddress(d, block.data(), ttl), 0);
    }
    int rc = FW_SetDomain2IP(fw_, d);
    EXPECT_EQ(FW_ReleaseDomain2IPHandle(fw_, d), 0);
    return rc;
  }

  // Key 0 is added once per application, in the order given; the order counts, since the expected
  // marks in these tests end in the last of them. Number and text attributes follow, the texts
  // with their length and no terminating zero.
  int setConnection(uint64_t id, std::vector<int64_t> apps,
                    std::map<uint32_t, std::string> strs = {},
                    std::map<uint32_t, int64_t> ints = {}) {
    auto record = filterRecord("web");
    TarnAttr* a = nullptr;
    EXPECT_EQ(FW_CreateConnectionAttr(fw_, record.data(), 0, 0, id, &a), 0);
    for (int64_t app : apps) EXPECT_EQ(FW_AddAttrINT(a, 0, app), 0);
    for (const auto& [k, v] : ints) EXPECT_EQ(FW_AddAttrINT(a, k, v), 0);
    for (const auto& [k, v] : strs)
      EXPECT_EQ(FW_AddAttrSTR(a, k, v.c_str(), static_cast<uint32_t>(v.size())), 0);
    uint32_t result = 0;
    int rc = FW_SetConnectionAttr(fw_, record.data(), 0, a, &result);
    EXPECT_EQ(FW_ReleaseConnectionAttr(a), 0);
    return rc;
  }

  // Static because SetUpTestSuite runs before any fixture object exists.
  static bool usable_;
  Options options_;
  TarnFwHandle* fw_ = nullptr;
};

bool NftBackendTest::usable_ = false;

TEST_F(NftBackendTest, StartReplacesAnEarlierTableAndExitRemovesIt) {
  // A table of the same name with a chain and a set of its own: if the start only added to it,
  // "stale" and "leftover" would still be listed.
  ASSERT_TRUE(run(std::string("add table inet ") + kTable + "\nadd chain inet " + kTable +
                  " stale\nadd set inet " + kTable + " leftover { type ipv4_addr; }\n"));
  ASSERT_EQ(open(), 0);
  std::string table = list(std::string("list table inet ") + kTable);
  EXPECT_EQ(tableCount(kTable), 1u);
  EXPECT_FALSE(has(table, "stale")) << table;
  EXPECT_FALSE(has(table, "leftover")) << table;
  for (const char* chain :
       {"divert_forward", "divert_input", "mark_forward", "mark_input", "reserve_labels"})
    EXPECT_TRUE(has(table, chain)) << chain << "\n" << table;
  EXPECT_FALSE(has(table, "divert_output")) << "only the hooks asked for";
  auto features = tt::nftFeatures();
  ASSERT_TRUE(features);
  // Either form diverts: the nft statement where the kernel has it, else the xt target.
  EXPECT_TRUE(has(table, "queue") || has(table, "NFQUEUE")) << table;
  std::string beat = list(std::string("list set inet ") + kTable + " heartbeat");
  EXPECT_TRUE(has(beat, "ipv4 timeout 10s") && has(beat, "ipv6 timeout 10s")) << beat;
  // Time left is listed in whole seconds, so the wait is a little over two of them. Out of 10
  // seconds at most 8 are left by now, and the refresh must lift that visibly.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const uint32_t before = expiries("heartbeat")["ipv4"];
  tt::nftTick();
  EXPECT_GT(expiries("heartbeat")["ipv4"], before) << "a refresh renews the heartbeat";

  closeFirewall();
  EXPECT_EQ(tableCount(kTable), 0u) << "FW_Exit removes the table";
  ASSERT_EQ(open(), 0);
  const char* opts[] = {"FWIODeviceName", "/dev/qor-tarn"};
  uint32_t info = 0;
  TarnFwHandle* second = nullptr;
  // The second handle shares the one table. Closing it must leave the table for the first, which
  // is still open until TearDown.
  ASSERT_EQ(FW_Initialize(65536, &info, 1, 2, opts, &second), 0) << "a second firewall";
  EXPECT_EQ(tableCount(kTable), 1u);
  ASSERT_EQ(FW_Exit(second), 0);
  EXPECT_EQ(tableCount(kTable), 1u) << "the table stays while a firewall is open";
}

TEST_F(NftBackendTest, AStartTakesOverTheAddressesAnEarlierRunLeft) {
  // What a killed service leaves: its table, with live addresses in its profile sets.
  const std::string t = kTable;
  ASSERT_TRUE(run(
      "add table inet " + t + "\nadd set inet " + t + " " + setOf("web", 1) +
      " { type ipv4_addr; flags timeout; }\nadd element inet " + t + " " + setOf("web", 1) +
      " { 10.11.0.1 timeout 300s expires 250s, 10.11.0.2 timeout 300s expires 40s "
      "}\nadd set inet " +
      t + " " + setOf("web", 2, true) + " { type ipv6_addr; flags timeout; }\nadd element inet " +
      t + " " + setOf("web", 2, true) + " { 2001:db8::77 timeout 90s expires 90s }\n" +
      "add set inet " + t + " junk { type ipv4_addr; flags timeout; }\n" + "add element inet " + t +
      " junk { 10.11.0.9 timeout 60s }\n"));
  ASSERT_EQ(open(), 0);
  std::map<std::string, uint32_t> left = expiries(setOf("web", 1));
  ASSERT_EQ(left.size(), 2u);
  // The lower bound allows five seconds for the start. The upper one shows the element was not
  // renewed to its full 300 seconds.
  EXPECT_GE(left["10.11.0.1"], 245u);
  EXPECT_LE(left["10.11.0.1"], 250u) << "with the time it had left, not a fresh one";
  EXPECT_LE(left["10.11.0.2"], 40u);
  EXPECT_EQ(expiries(setOf("web", 2, true)).count("2001:db8::77"), 1u);
  // Two IPv4 addresses and one IPv6 address; the one in "junk" is not counted.
  EXPECT_EQ(tt::nftCounters().inherited, 3u);
  EXPECT_FALSE(has(list("list table inet " + t), "junk")) << "only the backend's own sets";
  // A revalidation cannot take away what no domain of this run holds.
  ASSERT_EQ(uuids("x.test", {profile(1)}), 0);
  // x.test gets profile 1 and loses it again without ever having an address. Only what a domain of
  // this run put there may go, so both inherited addresses stay.
  ASSERT_EQ(uuids("x.test", {}), 0);
  EXPECT_EQ(elements(setOf("web", 1)).size(), 2u);
}

TEST_F(NftBackendTest, DnsAnswerFillsTheProfileSetsBeforeTheCallReturns) {
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(uuids("www.alpha.test", {profile(1), profile(2)}), 0);
  EXPECT_TRUE(elements(setOf("web", 1)).empty()) << "no addresses yet";
  ASSERT_EQ(
      addresses("www.alpha.test", {{"10.1.0.1", 1}, {"10.1.0.2", 100000}, {"2001:db8::5", 30}}), 0);
  for (uint8_t p : {1, 2}) {
    // elements() gives the timeout as it was set, so the exact comparisons below hold even though
    // the time left is already running down.
    std::map<std::string, uint32_t> v4 = elements(setOf("web", p));
    ASSERT_EQ(v4.size(), 2u) << "profile " << int(p);
    EXPECT_EQ(v4["10.1.0.1"], 5u) << "a TTL below the minimum is raised";
    EXPECT_EQ(v4["10.1.0.2"], 600u) << "a TTL above the maximum is cut";
    std::map<std::string, uint32_t> v6 = elements(setOf("web", p, true));
    EXPECT_EQ(v6["2001:db8::5"], 30u);
  }
  EXPECT_TRUE(elements(setOf("web", 3)).empty());
  tarnfw::nft::NftCounters c = tt::nftCounters();
  EXPECT_EQ(c.batches, 1u) << "one transaction for the answer";
  // Three addresses in each of two profiles.
  EXPECT_EQ(c.elementsAdded, 6u);

  // The CNAME mappings of the same answer repeat its addresses: nothing more is sent.
  ASSERT_EQ(uuids("edge.cdn.test", {profile(1), profile(2)}), 0);
  ASSERT_EQ(
      addresses("edge.cdn.test", {{"10.1.0.1", 1}, {"10.1.0.2", 100000}, {"2001:db8::5", 30}}), 0);
  // The second domain has the same profiles, addresses and TTLs, so its six elements are found
  // unchanged and no transaction is sent for them.
  EXPECT_EQ(tt::nftCounters().batches, 1u);
  EXPECT_EQ(tt::nftCounters().elementsUnchanged, 6u);
  // A domain without profiles adds nothing; the model still has it.
  ASSERT_EQ(addresses("plain.test", {{"10.1.0.9", 60}}), 0);
  EXPECT_EQ(tt::nftCounters().batches, 1u);
  EXPECT_EQ(tt::domainAddresses("web").count("plain.test"), 1u);
}

TEST_F(NftBackendTest, ExpiredElementsLeaveTheKernelAndComeBackWithTheNextAnswer) {
  // Without this the TTL of 1 would be raised to 5. It has to be set before open().
  options_.ttlMin = 1;
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(uuids("short.alpha.test", {profile(1)}), 0);
  ASSERT_EQ(addresses("short.alpha.test", {{"10.3.0.1", 1}}), 0);
  // The listing has to come within the single second the element lives.
  EXPECT_EQ(elements(setOf("web", 1)).count("10.3.0.1"), 1u);
  EXPECT_TRUE(eventually([&] { return elements(setOf("web", 1)).empty(); }))
      << "the kernel expires the element after its TTL";
  ASSERT_EQ(addresses("short.alpha.test", {{"10.3.0.1", 60}}), 0);
  EXPECT_EQ(elements(setOf("web", 1))["10.3.0.1"], 60u);
  // A later answer renews the element.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  // After 3.1 seconds at most 57 of the 60 are left. The same answer again must bring it back to
  // 59 or more, one second being allowed for rounding and the call itself.
  EXPECT_LE(expiries(setOf("web", 1))["10.3.0.1"], 57u);
  ASSERT_EQ(addresses("short.alpha.test", {{"10.3.0.1", 60}}), 0);
  EXPECT_GE(expiries(setOf("web", 1))["10.3.0.1"], 59u);
}

TEST_F(NftBackendTest, RevalidationMovesAddressesBetweenProfiles) {
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(uuids("a.test", {profile(1)}), 0);
  ASSERT_EQ(addresses("a.test", {{"10.2.0.1", 300}}), 0);
  ASSERT_EQ(uuids("b.test", {profile(1)}), 0);
  ASSERT_EQ(addresses("b.test", {{"10.2.0.1", 100}, {"10.2.0.2", 100}}), 0);

  // New rules: a.test now matches profile 2 only.
  ASSERT_EQ(uuids("a.test", {profile(2)}), 0);
  // a.test leaves profile 1, but its address there has a second holder and must stay. The time
  // left has to drop to what b.test gave it, so the element is set again and not merely kept.
  std::map<std::string, uint32_t> p1 = elements(setOf("web", 1));
  EXPECT_EQ(p1.size(), 2u) << "b.test still holds 10.2.0.1 in profile 1";
  EXPECT_LE(p1["10.2.0.1"], 100u) << "with b.test's time left, not a.test's";
  EXPECT_EQ(elements(setOf("web", 2)).count("10.2.0.1"), 1u);
  EXPECT_EQ(elements(setOf("web", 2)).count("10.2.0.2"), 0u);

  ASSERT_EQ(uuids("b.test", {}), 0);
  EXPECT_TRUE(elements(setOf("web", 1)).empty());
  EXPECT_EQ(elements(setOf("web", 2)).size(), 1u);
  EXPECT_EQ(tt::nftCounters().failed, 0u);
}

TEST_F(NftBackendTest, ASetTheOperatorDeletedComesBackWhole) {
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(uuids("a.test", {profile(1)}), 0);
  ASSERT_EQ(addresses("a.test", {{"10.4.0.1", 300}}), 0);
  // Deleted behind the backend's back, so it still believes the set exists when the next answer
  // comes.
  ASSERT_TRUE(run(std::string("delete set inet ") + kTable + " " + setOf("web", 1) + "\n"));
  ASSERT_EQ(addresses("a.test", {{"10.4.0.2", 300}}), 0);
  std::map<std::string, uint32_t> p1 = elements(setOf("web", 1));
  EXPECT_EQ(p1.size(), 2u) << "the re-declared set holds every element it should";
  tarnfw::nft::NftCounters c = tt::nftCounters();
  // One batch refused because the set was missing, one retry that declared it again, and no
  // failure left over.
  EXPECT_EQ(c.refused, 1u);
  EXPECT_EQ(c.retried, 1u);
  EXPECT_EQ(c.failed, 0u);
}

TEST_F(NftBackendTest, ALostTableIsRebuiltByTheHeartbeat) {
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(uuids("a.test", {profile(1)}), 0);
  ASSERT_EQ(addresses("a.test", {{"10.5.0.1", 300}, {"2001:db8::9", 300}}), 0);
  ASSERT_TRUE(run(std::string("delete table inet ") + kTable + "\n"));
  // Runs one heartbeat now instead of waiting for it. With the table gone the refresh fails, and
  // that failure starts the rebuild.
  tt::nftTick();
  tarnfw::nft::NftCounters c = tt::nftCounters();
  EXPECT_EQ(c.heartbeatFailures, 1u);
  EXPECT_EQ(c.rebuilds, 1u);
  std::string table = list(std::string("list table inet ") + kTable);
  EXPECT_TRUE(has(table, "queue") || has(table, "NFQUEUE")) << table;
  EXPECT_EQ(elements(setOf("web", 1)).count("10.5.0.1"), 1u);
  EXPECT_EQ(elements(setOf("web", 1, true)).count("2001:db8::9"), 1u);
  tt::nftTick();
  // Only a refresh that succeeds counts, so the tick that found the table missing is not in this
  // number.
  EXPECT_EQ(tt::nftCounters().heartbeats, 1u);
}

TEST_F(NftBackendTest, OperatorRulesLoadWithTheSetsTheyName) {
  // The process id keeps test runs side by side from sharing the file.
  const std::string path = ::testing::TempDir() + "/qd_rules_" + std::to_string(getpid());
  // The stream is a temporary that dies at the end of the statement, so the file is written out
  // and closed before open() reads it.
  std::ofstream(path) << "chain enforce {\n"
                         "  type filter hook forward priority 0; policy accept;\n"
                         "  ct mark & 0x80000000 == 0 accept\n"
                         "  ip daddr @web_a0000000-0000-0000-0000-000000000007_v4 accept\n"
                         "  ct label 1 log prefix \"tls1.0 \"\n"
                         "  meta nfproto != @heartbeat accept\n"
                         "  drop\n"
                         "}\n";
  options_.rulesFile = path;
  ASSERT_EQ(open(), 0);
  std::string table = list(std::string("list table inet ") + kTable);
  EXPECT_TRUE(has(table, "chain enforce")) << table;
  // No domain has profile 7 yet; the set exists only because the rules name it. It is the same set
  // that the DNS answer below fills.
  EXPECT_TRUE(has(table, "set " + setOf("web", 7))) << "declared before the rules use it";
  ASSERT_EQ(uuids("x.test", {profile(7)}), 0);
  ASSERT_EQ(addresses("x.test", {{"10.6.0.1", 60}}), 0);
  EXPECT_EQ(elements(setOf("web", 7)).count("10.6.0.1"), 1u);
  closeFirewall();

  std::ofstream(path) << "chain enforce { this is not nft }\n";
  // The failed open() leaves fw_ null, so the next one can follow directly without a close.
  EXPECT_EQ(open(), 19) << "rules nft refuses stop the start";
  EXPECT_EQ(tableCount(kTable), 0u) << "and leave no table behind";
  options_.rulesFile = path + ".missing";
  EXPECT_EQ(open(), 19);
  std::remove(path.c_str());
}

TEST_F(NftBackendTest, AFilterThatCannotNameSetsIsCountedAndTheModelKeepsGoing) {
  ASSERT_EQ(open(), 0);
  ASSERT_EQ(uuids("a.test", {profile(1)}, "odd.filter"), 0);
  ASSERT_EQ(addresses("a.test", {{"10.7.0.1", 60}}, "odd.filter"), 0);
  // Both calls return 0 although no set can be named for this filter. The trouble shows only in
  // the counter, which counts the filter once and not once per call.
  EXPECT_EQ(tt::nftCounters().unusableFilters, 1u);
  EXPECT_EQ(tt::domainAddresses("odd.filter").count("a.test"), 1u);
}

TEST_F(NftBackendTest, ConntrackUpdaterWritesMarkAndLabels) {
  // Created before open() on purpose: an entry gets room for labels only when it is made while the
  // table is there. The other entry is made after the start, and swapping these steps would change
  // the results below.
  CtEntry before{"10.8.0.1", "10.8.0.2", 4000, 53};
  ASSERT_TRUE(before.create()) << "cannot make conntrack entries here";
  ASSERT_EQ(open(), 0);
  CtEntry after{"10.8.0.1", "10.8.0.2", 4001, 80};
  ASSERT_TRUE(after.create());

  ConnectionVerdict v;
  // The mark is the decision bit, the class shifted into its place, and the application id 67 in
  // the low bits. The shift binds tighter than the "|", so no parentheses are needed.
  v.mark = kDecisionBit | 1u << kClassShift | 67;
  v.labels.set(kLabelHttpGet);
  v.mask.set(kLabelHttpGet);
  // The mask names the bits that may change and the labels give their new values. A bit in the
  // mask but not in the labels is cleared, as happens to the GET label in the second update.
  v.mask.set(kLabelHttpPost);
  ConntrackUpdater updater(0);
  ASSERT_TRUE(updater.ready());
  int err = 0;
  EXPECT_EQ(updater.update(after.tuple(), v, &err), ConntrackUpdater::Result::kUpdated) << err;
  uint32_t mark = 0;
  Labels labels;
  ASSERT_TRUE(after.read(&mark, &labels));
  EXPECT_EQ(mark, v.mark);
  EXPECT_TRUE(labels.test(kLabelHttpGet));

  // The reply direction's tuple finds the same entry.
  Tuple reversed = after.tuple();
  // Addresses and ports both have to be turned round; with only one of the two the tuple would
  // name another connection.
  std::swap(reversed.src, reversed.dst);
  std::swap(reversed.srcPort, reversed.dstPort);
  v.mark = kDecisionBit | 2u << kClassShift | 199;
  v.labels = Labels();
  v.labels.set(kLabelHttpPost);
  EXPECT_EQ(updater.update(reversed, v, &err), ConntrackUpdater::Result::kUpdated);
  ASSERT_TRUE(after.read(&mark, &labels));
  EXPECT_EQ(mark, v.mark);
  EXPECT_TRUE(labels.test(kLabelHttpPost));
  EXPECT_FALSE(labels.test(kLabelHttpGet)) << "bits under the mask are replaced";

  EXPECT_EQ(updater.update(before.tuple(), v, &err), ConntrackUpdater::Result::kLabelsUnavailable)
      << "an entry older than the table has no label room";
  ASSERT_TRUE(before.read(&mark, &labels));
  // The result speaks of the labels only, so a caller must not take kLabelsUnavailable to mean
  // that nothing was written.
  EXPECT_EQ(mark, v.mark) << "its mark is still written";

  CtEntry gone{"10.8.0.9", "10.8.0.2", 4009, 80};
  // This entry was never created, which looks to the updater the same as one that has expired.
  EXPECT_EQ(updater.update(gone.tuple(), v, &err), ConntrackUpdater::Result::kVanished);
}

TEST_F(NftBackendTest, ConnectionVerdictsReachTheSinkAndConntrack) {
  auto sink = std::make_shared<FakeSink>();
  CtEntry http{"10.9.0.1", "10.9.0.2", 5000, 80};
  ASSERT_EQ(open(sink), 0);
  // Created after open(), so that the entry has room for the label checked below.
  ASSERT_TRUE(http.create());
  sink->tuples[7] = http.tuple();
  sink->carried.mark = true;  // as the queue source: the mark rides on the verdicts

  ASSERT_EQ(setConnection(7, {81, 205, 67}, {{4, "GET"}}), 0);
  // Application 67, the last in the list, fills the low bits, and the class is 1.
  const uint32_t want = kDecisionBit | 1u << kClassShift | 67;
  {
    std::lock_guard<std::mutex> g(sink->mu);
    EXPECT_EQ(sink->delivered[7], want);
  }
  auto verdict = tt::nftVerdict("web", 7);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->mark, want);
  // The conntrack write comes after the call has returned, so the test has to wait for it. The
  // verdict itself was already with the sink.
  ASSERT_TRUE(eventually([] { return tt::nftCounters().ctUpdates == 1; }))
      << "the labels still need conntrack";
  uint32_t mark = 0;
  Labels labels;
  ASSERT_TRUE(http.read(&mark, &labels));
  EXPECT_TRUE(labels.test(kLabelHttpGet));
  EXPECT_EQ(mark, want);

  // Nothing left for conntrack: a verdict without labels whose mark the channel carries.
  ASSERT_EQ(setConnection(8, {81, 205, 596, 5329}), 0);
  // A connection the channel cannot place.
  ASSERT_EQ(setConnection(9, {81, 205, 67}, {{4, "POST"}}), 0);
  // Connection 8 has no tuple in the sink either. Had the backend looked for it, this count would
  // be 2, so the 1 belongs to connection 9 and also shows that 8 needed no conntrack write.
  EXPECT_EQ(tt::nftCounters().ctUnlocated, 1u);
  // Connections 7, 8 and 9, whether or not conntrack had a part in them.
  EXPECT_EQ(tt::nftCounters().verdicts, 3u);
  // An entry gone before its verdict arrives.
  sink->tuples[10] = CtEntry{"10.9.0.7", "10.9.0.2", 5007, 80}.tuple();
  ASSERT_EQ(setConnection(10, {81, 205, 67}, {{4, "PUT"}}), 0);
  EXPECT_TRUE(eventually([] { return tt::nftCounters().ctVanished == 1; }));
}

TEST_F(NftBackendTest, ConcurrentAnswersAllLand) {
  ASSERT_EQ(open(), 0);
  constexpr int kThreads = 8;
  constexpr int kDomains = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The rest
    // is shared by reference and outlives the threads, which are joined before the function ends.
    threads.emplace_back([&, t] {
      for (int d = 0; d < kDomains; ++d) {
        std::string domain = "d" + std::to_string(t) + "-" + std::to_string(d) + ".test";
        // Thread and domain number make each address unique, so no two answers share an element.
        // The + 1 keeps the last byte from being zero.
        std::string a = "10.10." + std::to_string(t) + "." + std::to_string(d + 1);
        std::string b = "2001:db8::" + std::to_string(t) + ":" + std::to_string(d + 1);
        // Even domains go to profile 1 and odd ones to profile 2, so the threads compete for the
        // same sets.
        if (uuids(domain, {profile(static_cast<uint8_t>(1 + d % 2))}) != 0) ++failures;
        if (addresses(domain, {{a, 120}, {b, 120}}) != 0) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 times 40 gives 320 addresses per family. A lost update would make the sum smaller.
  EXPECT_EQ(elements(setOf("web", 1)).size() + elements(setOf("web", 2)).size(),
            static_cast<size_t>(kThreads * kDomains));
  EXPECT_EQ(elements(setOf("web", 1, true)).size() + elements(setOf("web", 2, true)).size(),
            static_cast<size_t>(kThreads * kDomains));
  // One transaction per answer, 320 in all. Setting the profiles sends none, because the domain
  // has no addresses at that point.
  EXPECT_EQ(tt::nftCounters().batches, static_cast<uint64_t>(kThreads * kDomains));
}

}  // namespace
