// qor-dudi-config nft-rules: the rules printed for each item, bad items refused, and (where the
// test can make a network namespace of its own) the printed file loads into the service's table
// as the nftables backend builds it.
#include "nft_rules.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tarnfw/nft_options.h"
#include "tarnfw/nft_ruleset.h"
#include "tarnfw/nft_runner.h"

namespace {

using qor::dudiconfig::nftRules;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A refusal gives
// empty text, so the callers' searches for a rule then fail as well.
std::string rules(const std::vector<std::string>& items) {
  std::string error;
  std::optional<std::string> text = nftRules(items, &error);
  EXPECT_TRUE(text) << error;
  return text.value_or("");
}

// Matches a piece of the text. Cases that care where a line begins or ends include its indent or
// its newline in the piece.
bool has(const std::string& text, const std::string& line) {
  return text.find(line) != std::string::npos;
}

TEST(NftRules, EachItemPrintsItsRules) {
  // A profile number is written lowest byte first: 1 gives 0100 and 258, which is 0x0102, gives
  // 0201. Cipher 0x0005 has bits 0 and 2 set, hence labels 112 and 114 present, 113 and 115
  // absent. The TLS rule needs label 64 clear and then sets it, so later packets of that
  // connection no longer match. An application name may stand for several IDs, as ssh does, while
  // a number stands for itself.
  struct Case {
    std::vector<std::string> items;
    std::vector<std::string> lines;
  } cases[] = {
      {{"heartbeat=open"}, {"  meta nfproto != @heartbeat accept  # heartbeat=open\n"}},
      {{"heartbeat=closed"}, {"  meta nfproto != @heartbeat drop"}},
      {{"deny-app=ssh"}, {"  ct mark & 0x0000ffff == { 596, 5329 } drop  # deny-app=ssh\n"}},
      {{"allow-app=67"}, {"  ct mark & 0x0000ffff == 67 accept"}},
      {{"allow-profile=1"},
       {"  ct state new ip daddr @default-filter_00000000-0000-0000-0100-000000000000_v4 accept",
        "  ct state new ip6 daddr @default-filter_00000000-0000-0000-0100-000000000000_v6 accept"}},
      {{"filter=web", "host=10.0.1.2", "deny-profile=00000000-0000-0000-0200-000000000000"},
       {"  ip saddr 10.0.1.2 ip daddr @web_00000000-0000-0000-0200-000000000000_v4 drop"}},
      {{"host=fd00::2", "allow-profile=258"},
       {"  ip6 saddr fd00::2 ct state new ip6 daddr "
        "@default-filter_00000000-0000-0000-0201-000000000000_v6 accept"}},
      {{"log-tls=1.0"},
       {"  ct label 1 ct label != 64 ct label set 64 log prefix \"qor-dudi tls1.0 \""}},
      {{"log-tls=ssl3.0"}, {"ct label 0 ct label != 64"}},
      {{"log-cipher=0x0005"},
       {"ct label 111 ct label 112 ct label != 113 ct label 114 ct label != 115"}},
      {{"host=10.0.1.2", "otherwise=drop"},
       {"  ip saddr 10.0.1.2 meta l4proto { tcp, udp } th dport 53 accept",
        "  ip saddr 10.0.1.2 ct state new drop"}},
      {{"chain=client", "hook=input"}, {"chain client {\n  type filter hook input priority 0;"}},
  };
  for (const Case& c : cases) {
    std::string text = rules(c.items);
    // The lines are looked up one by one, so a case proves that its rules are present but not the
    // order they are printed in.
    for (const std::string& line : c.lines) EXPECT_TRUE(has(text, line)) << line << "\n" << text;
  }
  std::string v4 = rules({"host=10.0.1.2", "allow-profile=1"});
  EXPECT_FALSE(has(v4, "ip6 daddr")) << "an IPv4 host never reaches an IPv6 set";
  // A host item holds for the items after it until the next host item; any lifts the restriction,
  // so no source match may remain.
  std::string any = rules({"host=10.0.1.2", "host=any", "allow-profile=1"});
  EXPECT_FALSE(has(any, "saddr"));
  // The printed rules carry their item as a trailing comment, which gives the search something to
  // compare positions by.
  std::string ordered = rules({"deny-app=ssh", "heartbeat=open"});
  EXPECT_LT(ordered.find("deny-app"), ordered.find("heartbeat=open")) << "items keep their order";
}

TEST(NftRules, BadItemsAreRefused) {
  // Several of these would change the meaning of the script if they were copied into it, such as a
  // semicolon, which ends an nft statement. Others are one step out of range: 65536 does not fit
  // the 16-bit mark mask, and 0x1ffff does not fit a 16-bit cipher number.
  for (const char* bad :
       {"nothing", "=x", "heartbeat=maybe", "host=10.0.0.300", "host=a;b", "allow-profile=0",
        "allow-profile=00000000-0000-0000-0100-00000000000G", "deny-app=nosuch", "deny-app=65536",
        "log-tls=2.0", "log-cipher=c02f", "log-cipher=0x1ffff", "log-cipher=0xzz",
        "otherwise=maybe", "filter=bad.name", "chain=a;b", "hook=prerouting", "colour=red"}) {
    std::string error;
    EXPECT_FALSE(nftRules({bad}, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(NftRules, ThePrintedFileLoadsIntoTheServicesTable) {
  // The namespace is asked for only when running as root, and it must exist before the runner
  // does, because a netlink socket belongs to the namespace it was opened in. The process stays in
  // the new namespace afterwards, so the host's tables are not touched.
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
    GTEST_SKIP() << "needs root and a network namespace of its own";
  tarnfw::nft::Runner runner;
  if (!runner.ready()) GTEST_SKIP() << "no libnftables context";
  // The first host covers profiles 1 and 2; the second host then takes over for the items that
  // follow it.
  std::string text = rules({"heartbeat=open", "log-tls=1.0", "log-cipher=0xc02f", "deny-app=ssh",
                            "allow-app=http", "host=10.0.1.2", "allow-profile=1", "deny-profile=2",
                            "host=fd00::2", "allow-profile=1", "otherwise=drop"});
  tarnfw::nft::Options options;
  options.table = "qd_rules_test";
  options.hooks = {tarnfw::nft::Hook::kForward};
  // nft refuses a rule that names an undeclared set, so the sets mentioned in the text are
  // collected and handed to the script along with it.
  std::string script = tarnfw::nft::tableScript(options, tarnfw::nft::Features{},
                                                tarnfw::nft::referencedSets(text), text);
  std::string error;
  EXPECT_TRUE(runner.run(script, &error)) << error << "\n" << text;
  // Reads the chain back from the kernel, which shows that the rules were installed and not just
  // accepted as text.
  std::string listed = runner.list("list chain inet qd_rules_test enforce");
  EXPECT_TRUE(has(listed, "ct state new drop")) << listed;
  EXPECT_TRUE(runner.run("delete table inet qd_rules_test\n", &error)) << error;
}

}  // namespace
