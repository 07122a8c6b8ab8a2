// The nftables backend's pure parts: the mark and label layout, the command texts, the set
// names found in operator rules, and the settings read from the environment.
#include "tarnfw/nft_ruleset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tarnfw/connection_verdict.h"
#include "tarnfw/nft_options.h"

namespace {

using namespace tarnfw::nft;
using tarnfw::testing::ConnectionState;
using tarnfw::testing::Uuid;

// Sets only the first and last byte, so both ends of the printed form can be recognised:
// uuid(0xab, 0x01) prints as ab000000-0000-0000-0000-000000000001.
Uuid uuid(uint8_t first, uint8_t last) {
  Uuid u{};
  u[0] = first;
  u[15] = last;
  return u;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// is found twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Pins the layout of the mark: the decision in bit 31, the class from bit 16 up and the last
// application ID in the low 16 bits. The DNS cases lack bit 31, so they do not count as decided.
TEST(ConnectionVerdicts, MarkCarriesDecisionClassAndTheLastApplication) {
  struct Case {
    const char* what;
    std::vector<int64_t> apps;
    bool dnsRecord;
    // Shifts bind tighter than |, so 0x80000000u | 1u << 16 | 67 is 0x80010043. An ID of -1 adds
    // nothing to the low half but still sets the decision bit, unlike an empty list, which gives
    // 0.
    uint32_t mark;
  } cases[] = {
      {"HTTP over TCP", {81, 205, 67}, false, 0x80000000u | 1u << 16 | 67},
      {"TLS reached through https", {81, 205, 68, 199}, false, 0x80000000u | 2u << 16 | 199},
      {"SSH ends in its supplementary ID", {81, 205, 596, 5329}, false, 0x80000000u | 5329},
      {"SMB by its supplementary ID", {81, 205, 185, 5330}, false, 0x80000000u | 7u << 16 | 5330},
      {"no application found", {-1}, false, 0x80000000u},
      {"DNS keeps being diverted", {81, 216, 32}, false, 3u << 16 | 32},
      {"a DNS summary alone", {}, true, 3u << 16},
      {"nothing programmed yet", {}, false, 0},
  };
  for (const Case& c : cases) {
    ConnectionState state;
    state.appIds = c.apps;
    // A DNS record gives class 3 even when the application list is empty.
    if (c.dnsRecord) state.dns.push_back({"a.test", 1, 0, 7});
    EXPECT_EQ(verdictFor(state).mark, c.mark) << c.what;
  }
}

// Follows attributes into the label bits, first several on one TLS connection, then one attribute
// at a time, and last none at all.
TEST(ConnectionVerdicts, AttributesBecomeLabelBits) {
  ConnectionState tls;
  tls.appIds = {81, 205, 199};
  // 0x0301 is the wire version of TLS 1.0, and 0xc02f is a cipher suite number that is copied bit
  // by bit into sixteen labels.
  tls.intAttrs = {{1, 0x0301}, {2, 0xc02f}};
  ConnectionVerdict v = verdictFor(tls);
  EXPECT_TRUE(v.labels.test(kLabelTls10));
  EXPECT_FALSE(v.labels.test(kLabelTls12));
  EXPECT_TRUE(v.labels.test(kLabelCipherKnown));
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(v.labels.test(kLabelCipherFirst + i), ((0xc02f >> i) & 1) != 0) << "cipher bit " << i;
  // Pins the byte order too. Of 0xc02f the low byte 0x2f (bits 0 to 3 and 5) comes first, then
  // 0xc0 (bits 14 and 15), which needs the cipher bits to start on a byte boundary.
  EXPECT_EQ(v.labels.bytes[kLabelCipherFirst / 8], 0x2f);
  EXPECT_EQ(v.labels.bytes[kLabelCipherFirst / 8 + 1], 0xc0);

  struct Case {
    std::map<uint32_t, int64_t> ints;
    std::map<uint32_t, std::string> strs;
    // The single label expected from the attributes. Values without a label of their own land on
    // the "other" bit of their group: version 0x02ff, SMB value -1, and "get", because methods are
    // compared with their case.
    int bit;
  } cases[] = {
      {{{1, 0x0300}}, {}, kLabelSsl30},
      {{{1, 0x0304}}, {}, kLabelTls13},
      {{{1, 0x02ff}}, {}, kLabelTlsOther},
      {{{3, 1}}, {}, kLabelSmb1},
      {{{3, 3}}, {}, kLabelSmb3},
      {{{3, -1}}, {}, kLabelSmbOther},
      {{}, {{4, "GET"}}, kLabelHttpGet},
      {{}, {{4, "PATCH"}}, kLabelHttpPatch},
      {{}, {{4, "get"}}, kLabelHttpOther},
      {{}, {{6, "LS"}}, kLabelFtpLs},
      {{}, {{6, "UNKNOWN"}}, kLabelFtpUnknown},
  };
  for (const Case& c : cases) {
    ConnectionState s;
    s.appIds = {67};
    s.intAttrs = c.ints;
    s.strAttrs = c.strs;
    ConnectionVerdict cv = verdictFor(s);
    int set = 0;
    // Adds up all 128 bits, so a stray second label fails the case even when the expected one is
    // present.
    for (int bit = 0; bit < 128; ++bit) set += cv.labels.test(bit);
    EXPECT_TRUE(cv.labels.test(c.bit)) << "bit " << c.bit;
    EXPECT_EQ(set, 1) << "only bit " << c.bit;
    // The mask tells which bits belong to the layout, so a label that is set has to be covered by
    // it.
    EXPECT_TRUE(cv.mask.test(c.bit));
  }
  // An application without attributes sets no label, and bit 63 stays out of the mask even then.
  ConnectionState plain;
  plain.appIds = {67};
  EXPECT_TRUE(verdictFor(plain).labels.empty());
  EXPECT_FALSE(verdictFor(plain).mask.test(63)) << "bits outside the layout are the operator's";
}

// A set name is the filter name, the UUID and the address family joined by underscores. It is
// written into nft scripts without quotes, which is why the filter part is restricted.
TEST(SetNames, FilterUuidAndFamily) {
  SetName s{"web-filter", uuid(0xab, 0x01), false};
  EXPECT_EQ(s.str(), "web-filter_ab000000-0000-0000-0000-000000000001_v4");
  s.v6 = true;
  EXPECT_EQ(s.str(), "web-filter_ab000000-0000-0000-0000-000000000001_v6");
  EXPECT_TRUE(usableFilterName("default-filter"));
  EXPECT_TRUE(usableFilterName("f_1"));
  // Refused are an empty name, a leading digit, and characters that would end or split a
  // statement, such as a blank, a semicolon, a brace or a quote. A dot and non-ASCII bytes are
  // refused as well.
  for (const char* bad : {"", "1filter", "a b", "a;b", "a}b", "a\"b", "a.b", "\xc3\xa9"})
    EXPECT_FALSE(usableFilterName(bad)) << bad;
  // The length limit lies between these two: 63 characters pass, 64 do not.
  EXPECT_FALSE(usableFilterName(std::string(64, 'a')));
  EXPECT_TRUE(usableFilterName(std::string(63, 'a')));
}

// Set names are picked out of free rule text in the order of their first appearance, and names of
// another form are passed over without an error.
TEST(SetNames, FoundInOperatorRules) {
  // The filter name my_filter holds an underscore itself, so a name cannot be cut at its first
  // one. The _v4 set appears twice but is listed once, while _v6 is a set of its own.
  const std::string rules =
      "chain enforce {\n"
      "  ip daddr @my_filter_ab000000-0000-0000-0000-000000000001_v4 accept\n"
      "  ip6 daddr @my_filter_ab000000-0000-0000-0000-000000000001_v6 accept\n"
      "  ip daddr @my_filter_ab000000-0000-0000-0000-000000000001_v4 counter\n"
      "  ip daddr @other_AB000000-0000-0000-0000-000000000001_v4 drop\n"  // upper case: not ours
      "  ip daddr @short_v4 drop\n"
      "  ip daddr @x_ab000000-0000-0000-0000-000000000001_v5 drop\n"
      "  ip daddr { @1bad_ab000000-0000-0000-0000-000000000001_v4 } drop\n"
      "  ip daddr @z-9_cd000000-0000-0000-0000-000000000002_v4 accept }\n";
  std::vector<SetName> sets = referencedSets(rules);
  // Fatal on a mismatch, because the lines below index up to sets[2].
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].str(), "my_filter_ab000000-0000-0000-0000-000000000001_v4");
  EXPECT_EQ(sets[1].str(), "my_filter_ab000000-0000-0000-0000-000000000001_v6");
  EXPECT_EQ(sets[2].filter, "z-9");
  EXPECT_EQ(sets[2].uuid, uuid(0xcd, 0x02));
}

TEST(Scripts, TableReplacesItselfAndHoldsEveryPart) {
  Options o;
  o.firstQueue = 2;
  o.lastQueue = 5;
  // Default features have neither the native queue statement nor flowtables, so this first script
  // is the fallback form.
  Features xt;
  std::vector<SetName> sets = {{"f", uuid(1, 2), false}};
  std::string s = tableScript(o, xt, sets, "chain enforce {\n  accept\n}");
  // rfind with position 0 can match only at the start, so this checks a prefix. Declaring the
  // table before deleting it keeps the delete from failing when no earlier table exists.
  EXPECT_EQ(s.rfind("table inet qor_dudi\ndelete table inet qor_dudi\ntable inet qor_dudi {\n", 0),
            0u)
      << "the same transaction replaces a table left by an earlier run";
  EXPECT_TRUE(has(s, "set heartbeat { typeof meta nfproto; flags timeout; }"));
  EXPECT_TRUE(has(s, "set f_01000000-0000-0000-0000-000000000002_v4 { type ipv4_addr;"));
  // Priority -150 is the mangle level, ahead of filter chains at priority 0.
  for (const char* hook : {"forward", "input", "output"}) {
    EXPECT_TRUE(has(s, std::string("chain divert_") + hook + " {\n    type filter hook " + hook +
                           " priority -150;"));
    EXPECT_TRUE(has(s, std::string("chain mark_") + hook));
  }
  // One copy rule for each of the three hooks. It saves the packet mark to the connection only
  // when bit 31 is set, so a DNS mark such as 3u << 16 | 32 is not saved by this rule.
  EXPECT_EQ(count(s, "meta mark & 0x80000000 == 0x80000000 ct mark set meta mark"), 3u);
  EXPECT_TRUE(has(s, "iifname \"lo\" return"));
  EXPECT_TRUE(has(s, "oifname \"lo\" return"));
  EXPECT_FALSE(has(s, "queue")) << "without the nft statement the xt rule is added apart";
  EXPECT_TRUE(has(s, "ct label set"));
  EXPECT_FALSE(has(s, "flowtable")) << "no flowtable without the kernel's support";
  // The operator's text goes in unchanged as the last part, just before the brace that closes the
  // table.
  EXPECT_TRUE(has(s, "chain enforce {\n  accept\n}\n}\n"));
  EXPECT_EQ(divertChains(o),
            (std::vector<std::string>{"divert_forward", "divert_input", "divert_output"}));

  Features native;
  native.nativeQueue = true;
  native.flowtable = true;
  o.hooks = {Hook::kForward};
  // With "bypass" the kernel lets packets pass when no program listens on the queue, instead of
  // dropping them.
  EXPECT_TRUE(has(tableScript(o, native, {}, ""), "ct mark 0 queue flags bypass to 2-5\n"));
  EXPECT_FALSE(has(tableScript(o, native, {}, ""), "flowtable")) << "a flowtable needs its devices";
  o.offloadDevices = {"eth0", "eth1"};
  // Equal ends are written as one number, "7" and not "7-7".
  o.firstQueue = o.lastQueue = 7;
  std::string f = tableScript(o, native, {}, "");
  EXPECT_TRUE(has(f, "queue flags bypass to 7\n"));
  EXPECT_TRUE(
      has(f, "flowtable offload { hook ingress priority 0; devices = { \"eth0\", \"eth1\" }"));
  EXPECT_TRUE(has(f, "chain offload_forward {\n    type filter hook forward priority 100;"));
  EXPECT_FALSE(has(f, "divert_input"));
}

// Changes to one set that follow each other share a statement, while the order of the list is kept
// across sets.
TEST(Scripts, ElementBatches) {
  SetName a{"f", uuid(1, 1), false};
  SetName b{"f", uuid(1, 1), true};
  // A lifetime of 0 asks for removal. The last two changes remove and add the same address, so
  // swapping them would leave it deleted.
  std::vector<ElementChange> changes = {{a, "10.0.0.1", 60},
                                        {a, "10.0.0.2", 90},
                                        {b, "2001:db8::1", 60},
                                        {a, "10.0.0.3", 0},
                                        {a, "10.0.0.3", 30}};
  std::string s = elementScript("t", changes, false);
  const std::string v4 = "f_01000000-0000-0000-0000-000000000001_v4 { ";
  const std::string v6 = "f_01000000-0000-0000-0000-000000000001_v6 { ";
  EXPECT_EQ(s, "add element inet t " + v4 +
                   "10.0.0.1 timeout 60s expires 60s, 10.0.0.2 timeout 90s expires 90s }\n"
                   "add element inet t " +
                   v6 +
                   "2001:db8::1 timeout 60s expires 60s }\n"
                   "add element inet t " +
                   v4 +
                   "10.0.0.3 timeout 1s expires 1s }\n"
                   "delete element inet t " +
                   v4 +
                   "10.0.0.3 }\n"
                   "add element inet t " +
                   v4 + "10.0.0.3 timeout 30s expires 30s }\n")
      << "every addition names its expiry: the kernel renews an element only then";
  // Five changes touch two different sets, so two declarations are expected.
  std::string declared = elementScript("t", changes, true);
  EXPECT_EQ(count(declared, "add set inet t "), 2u);
  EXPECT_EQ(declared.find("add set"), 0u) << "sets are declared before their elements";
  EXPECT_EQ(heartbeatScript("t", 9),
            "add element inet t heartbeat { ipv4 timeout 9s expires 9s, ipv6 timeout 9s expires "
            "9s }\n");
}

// Environment variables belong to the whole process, so they are removed after each test, also
// when an assertion ended it early.
class Environment : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name :
         {"TARNFW_NFT_TABLE", "TARNFW_NFT_QUEUES", "TARNFW_NFT_HOOKS", "TARNFW_NFT_TTL_MIN",
          "TARNFW_NFT_TTL_MAX", "TARNFW_NFT_HEARTBEAT", "TARNFW_NFT_RULES",
          "TARNFW_NFT_OFFLOAD_DEVICES", "TARNFW_NFT_CT_ZONE"})
      unsetenv(name);
  }
};

TEST_F(Environment, DefaultsAndValues) {
  Options d = optionsFromEnvironment();
  EXPECT_TRUE(d.errors.empty());
  EXPECT_EQ(d.table, "qor_dudi");
  EXPECT_EQ(d.hooks.size(), 3u);
  EXPECT_EQ(d.ttlMin, 60u);
  EXPECT_EQ(d.ttlMax, 86400u);

  setenv("TARNFW_NFT_TABLE", "enforce_1", 1);
  setenv("TARNFW_NFT_QUEUES", "4-7", 1);
  // The repeated hook has to collapse into one, or the script would define the chains of that hook
  // twice.
  setenv("TARNFW_NFT_HOOKS", "forward,forward", 1);
  setenv("TARNFW_NFT_TTL_MIN", "2", 1);
  setenv("TARNFW_NFT_TTL_MAX", "30", 1);
  setenv("TARNFW_NFT_OFFLOAD_DEVICES", "eth0,veth.1", 1);
  setenv("TARNFW_NFT_CT_ZONE", "3", 1);
  Options o = optionsFromEnvironment();
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(o.errors.empty()) << o.errors.front();
  EXPECT_EQ(o.table, "enforce_1");
  EXPECT_EQ(o.firstQueue, 4);
  EXPECT_EQ(o.lastQueue, 7);
  EXPECT_EQ(o.hooks, std::vector<Hook>{Hook::kForward});
  EXPECT_EQ(o.ttlMin, 2u);
  EXPECT_EQ(o.ttlMax, 30u);
  EXPECT_EQ(o.offloadDevices, (std::vector<std::string>{"eth0", "veth.1"}));
  EXPECT_EQ(o.conntrackZone, 3);
}

// Each bad value has to produce exactly one error that names its variable.
TEST_F(Environment, BadValuesAreReported) {
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"TARNFW_NFT_TABLE", "bad;table"}, {"TARNFW_NFT_TABLE", "with-dash"},
      {"TARNFW_NFT_QUEUES", "3-1"},      {"TARNFW_NFT_QUEUES", "0-64"},
      {"TARNFW_NFT_QUEUES", "x"},        {"TARNFW_NFT_HOOKS", "prerouting"},
      {"TARNFW_NFT_TTL_MIN", "0"},       {"TARNFW_NFT_TTL_MAX", "604801"},
      {"TARNFW_NFT_HEARTBEAT", "2"},     {"TARNFW_NFT_OFFLOAD_DEVICES", "eth0,\"x\""},
      {"TARNFW_NFT_CT_ZONE", "65536"},
  };
  // Several values sit just past a limit: 604801 is one second over a week, and 65536 does not fit
  // in 16 bits. A dash is refused in a table name although filter names may hold one.
  for (const Case& c : cases) {
    setenv(c.name, c.value, 1);
    Options o = optionsFromEnvironment();
    ASSERT_EQ(o.errors.size(), 1u) << c.name << "=" << c.value;
    EXPECT_NE(o.errors[0].find(c.name), std::string::npos) << o.errors[0];
    // Cleared inside the loop, since a leftover bad value would add a second error to the next
    // case.
    unsetenv(c.name);
  }
  // Both numbers are accepted alone; only their order is wrong.
  setenv("TARNFW_NFT_TTL_MIN", "100", 1);
  setenv("TARNFW_NFT_TTL_MAX", "50", 1);
  EXPECT_EQ(optionsFromEnvironment().errors.size(), 1u) << "a minimum above the maximum";
}

}  // namespace
