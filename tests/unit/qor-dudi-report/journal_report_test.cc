// The report over hand-made journal lines: how lines combine into connections, domains and the
// accounting, what it makes of damaged lines, and the names it prints.
#include "journal_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using qor::report::JournalReport;
using Json = nlohmann::json;

// Has no seq or time and still counts as a good line in the tests below. It shares filter f and
// connection 3 with kTls, so the two combine into one connection.
const char kOpened[] =
    R"({"event":"connection_opened","filter":"f","conn_id":3,"protocol":"tcp","src":"10.0.0.1",)"
    R"("src_port":40000,"dst":"10.0.0.2","dst_port":443,"first_seen":1700000000.5})";
// The integer attributes are decimal in the journal: 772 is 0x0304, TLS 1.3, and 4866 is 0x1302,
// its cipher suite.
const char kTls[] =
    R"({"seq":1,"time":"t","event":"connection_attributes","filter":"f","conn_id":3,)"
    R"("app_ids":[68,199],"int_attrs":{"1":772,"2":4866},"str_attrs":{},"dns":[]})";
// The counters balance: 10 delivered equals 8 sent, 1 failed and 1 freed. Tests edit single
// counters by replacing their text, so the spelling here must match what they search for.
const char kSummary[] =
    R"({"event":"replay_summary","filter":"f","ended":"source_exhausted","delivered":10,"sent":8,)"
    R"("send_failed":1,"freed":{"0":0,"1":1,"2":0,"3":0,"other":0},"double_releases":0,)"
    R"("unknown_releases":0,"outstanding":0,"skipped":0,"dropped":0})";

// The arguments are pasted in as raw JSON without their outer brackets. An empty string gives an
// empty list or object, and a test can slip in a value of the wrong type.
std::string attributes(int conn, const std::string& apps, const std::string& ints,
                       const std::string& strs, const std::string& dns) {
  return R"({"seq":1,"time":"t","event":"connection_attributes","filter":"f","conn_id":)" +
         std::to_string(conn) + R"(,"app_ids":[)" + apps + R"(],"int_attrs":{)" + ints +
         R"(},"str_attrs":{)" + strs + R"(},"dns":[)" + dns + "]}";
}

// A ttl of 0 marks a name that was queried; a larger one marks a CNAME with that TTL. The domain
// is pasted unescaped, so a caller can pass a JSON escape, and the generation is fixed at 7.
std::string uuids(const std::string& domain, const std::string& list, int ttl) {
  return R"({"seq":1,"time":"t","event":"domain_uuids","filter":"f","domain":")" + domain +
         R"(","uuids":[)" + list + R"(],"generation":7,"ttl":)" + std::to_string(ttl) + "}";
}

// Carries addresses alone; the profiles of the same domain arrive on a separate line built by
// uuids().
std::string addresses(const std::string& domain, const std::string& list) {
  return R"({"seq":1,"time":"t","event":"domain_addresses","filter":"f","domain":")" + domain +
         R"(","addresses":[)" + list + "]}";
}

TEST(JournalReport, DamagedLinesAreCountedNamedAndChangeNothing) {
  struct Case {
    const char* what;
    std::string line;
    std::string reason;
  };
  // The reasons follow the order of the checks: JSON syntax, object, event, filter, then the
  // fields of the known event. The deeply nested array is balanced, yet it must be refused as not
  // JSON and not as a non-object, so nesting depth has a limit. The edited cases change one field
  // of a good line, so that field alone causes the refusal.
  const std::vector<Case> cases = {
      {"cut short", std::string(kTls).substr(0, 60), "not JSON"},
      {"trailing garbage", std::string(kTls) + "x", "not JSON"},
      {"bad escape", R"({"event":"connection_opened","filter":"\q"})", "not JSON"},
      {"raw control byte in a string", "{\"event\":\"a\tb\"}", "not JSON"},
      {"deep nesting", std::string(10000, '[') + std::string(10000, ']'), "not JSON"},
      {"an array", "[1,2]", "not a JSON object"},
      {"no event", R"({"filter":"f"})", "no event"},
      {"event not text", R"({"event":5,"filter":"f"})", "no event"},
      {"no filter", R"({"event":"connection_opened","conn_id":1})", "no filter"},
      {"unknown event", R"({"event":"party","filter":"f"})", "unknown event party"},
      {"connection id as text",
       attributes(3, "1", "", "", "")
           .replace(std::string(attributes(3, "1", "", "", "")).find(":3,"), 3, ":\"3\","),
       "bad or missing fields in connection_attributes"},
      {"application id as text", attributes(3, "67,\"x\"", "", "", ""),
       "bad or missing fields in connection_attributes"},
      {"fractional attribute", attributes(3, "67", R"("1":771.5)", "", ""),
       "bad or missing fields in connection_attributes"},
      {"attribute key not a number", attributes(3, "67", "", R"("k":"GET")", ""),
       "bad or missing fields in connection_attributes"},
      {"DNS record without id", attributes(3, "32", "", "", R"({"name":"a","type":1,"rcode":0})"),
       "bad or missing fields in connection_attributes"},
      {"address without TTL", addresses("a.test", R"({"address":"192.0.2.1"})"),
       "bad or missing fields in domain_addresses"},
      {"summary without outstanding",
       std::string(kSummary).replace(std::string(kSummary).find(R"("outstanding":0,)"), 16, ""),
       "bad or missing fields in replay_summary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JournalReport report;
    report.addLine(kOpened, "j:1");
    // The bad line follows a good opening of connection 3, so anything it changed before being
    // refused would show on that connection.
    report.addLine(c.line, "j:2");
    // An empty line is skipped and not counted, which is why the count below stays at 1.
    report.addLine("", "j:3");
    EXPECT_EQ(report.malformedCount(), 1);
    ASSERT_EQ(report.malformed().size(), 1u);
    // The second argument of addLine is the label that leads the reason, so a reader can find the
    // line in the journal.
    EXPECT_EQ(report.malformed()[0], "j:2: " + c.reason);
    // The good line around it still counts; the bad one left nothing of itself.
    ASSERT_EQ(report.connections().size(), 1u);
    const auto& conn = report.connections().begin()->second;
    EXPECT_TRUE(conn.opened);
    // Several bad lines name connection 3 correctly and fail on a later field. The flag must still
    // be clear, so a line has to be checked in full before it is applied.
    EXPECT_FALSE(conn.programmed);
    EXPECT_TRUE(report.domains().empty());
    EXPECT_TRUE(report.accounting().empty());
    EXPECT_NE(report.text().find("Malformed lines: 1\n  j:2: " + c.reason), std::string::npos);
  }
}

TEST(JournalReport, ManyDamagedLinesAreAllCountedAndTheFirstListed) {
  JournalReport report;
  // A lone brace is the start of an object that never ends. The label counts from 1, like lines in
  // a file.
  for (int i = 0; i < 50; ++i) report.addLine("{", "j:" + std::to_string(i + 1));
  EXPECT_EQ(report.malformedCount(), 50);
  // The count goes on to 50 while the kept list stops at its limit, so a badly damaged journal
  // cannot make the list grow without bound. The entries kept are the earliest ones.
  EXPECT_EQ(report.malformed().size(), JournalReport::kMalformedListed);
  EXPECT_EQ(report.malformed().front(), "j:1: not JSON");
}

TEST(JournalReport, AttributeSetsCombineAsTheFirewallKeepsThem) {
  JournalReport report;
  report.addLine(kOpened, "j:1");
  // This set has a DNS record and no applications; the application arrives with the next one.
  report.addLine(attributes(3, "", "", "", R"({"name":"a.test","type":1,"rcode":0,"txn_id":5})"),
                 "j:2");
  report.addLine(attributes(3, "32", R"("1":771)", R"("4":"GET")", ""), "j:3");
  // No applications: the earlier ones stay; keys are overwritten; DNS records accumulate.
  report.addLine(
      attributes(3, "", R"("1":772)", "", R"({"name":"a.test","type":28,"rcode":0,"txn_id":6})"),
      "j:4");
  // Attributes of a connection whose opening is not in the journal still show.
  report.addLine(attributes(9, "67", "", "", ""), "j:5");
  ASSERT_EQ(report.malformedCount(), 0);
  ASSERT_EQ(report.connections().size(), 2u);
  // Connections are keyed by filter and connection id together, since an id means nothing outside
  // its filter.
  const auto& c = report.connections().at({"f", 3});
  EXPECT_EQ(c.appIds, (std::vector<int64_t>{32}));
  // The last set wrote 772 over 771 under the same key.
  EXPECT_EQ(c.intAttrs.at(1), 772);
  // The last set had no string attributes, and the earlier one must survive that.
  EXPECT_EQ(c.strAttrs.at(4), "GET");
  ASSERT_EQ(c.dns.size(), 2u);
  // Records are kept in the order they arrived: transaction 5 first, then 6.
  EXPECT_EQ(c.dns[0].txnId, 5);
  EXPECT_EQ(c.dns[1].type, 28);
  // The connection exists through its attributes alone, so the opening flag is what tells it apart
  // from one whose opening was read.
  EXPECT_FALSE(report.connections().at({"f", 9}).opened);
  EXPECT_NE(report.text().find("#9 (not seen opening)  apps=http(67)"), std::string::npos);
}

TEST(JournalReport, OneLinePerConnectionWithItsAttributesNamed) {
  struct Case {
    const char* what;
    std::string line;
    std::string shown;
  };
  // Numbers are decimal in the line and hexadecimal in the report: 49199 is 0xc02f, 767 is 0x02ff,
  // 65000 is 0xfde8 and DNS id 4660 is 0x1234. A value without a name falls back to its number.
  // The SNMP version comes from the application IDs, 5358 for v1 and 5360 for v3, not from an
  // attribute. Equal DNS records fold into one with x2, and type 0 prints as a dash.
  const std::vector<Case> cases = {
      {"TLS 1.3", kTls,
       "apps=https(68),ssl(199) tls=TLSv1.3 cipher=TLS_AES_256_GCM_SHA384(0x1302)"},
      {"TLS 1.2", attributes(3, "199", R"("1":771,"2":49199)", "", ""),
       "apps=ssl(199) tls=TLSv1.2 cipher=TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256(0xc02f)"},
      {"version outside the set, suite outside the table",
       attributes(3, "199", R"("1":767,"2":65000)", "", ""),
       "apps=ssl(199) tls=unknown(0x02ff) cipher=0xfde8"},
      {"HTTP", attributes(3, "67", "", R"("4":"HEAD")", ""), "apps=http(67) http=HEAD"},
      {"FTP", attributes(3, "45", "", R"("6":"PUT")", ""), "apps=ftp(45) ftp=PUT"},
      {"SMB1", attributes(3, "185,5330", R"("3":1)", "", ""), "apps=smb(185),5330 smb=SMB1"},
      {"SNMP v3", attributes(3, "190,5360", "", "", ""), "apps=snmp(190),snmp-v3(5360) snmp=v3"},
      {"SNMP v1", attributes(3, "190,5358", "", "", ""), "apps=snmp(190),snmp-v1(5358) snmp=v1"},
      {"unnamed keys and IDs", attributes(3, "99999", R"("9":1)", R"("8":"a\"b")", ""),
       R"(apps=99999 attr9=1 attr8="a\"b")"},
      {"DNS answers and a name error",
       attributes(3, "32", "", "",
                  R"({"name":"a.test","type":1,"rcode":0,"txn_id":4660},)"
                  R"({"name":"a.test","type":1,"rcode":0,"txn_id":4660},)"
                  R"({"name":"b.test","type":0,"rcode":3,"txn_id":1})"),
       "apps=dns(32) dns=[a.test A NOERROR id 0x1234 x2] dns=[b.test - NXDOMAIN id 0x0001]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JournalReport report;
    report.addLine(kOpened, "j:1");
    report.addLine(c.line, "j:2");
    // The text runs from the indent to the newline, so a missing, extra or reordered attribute
    // fails the case.
    EXPECT_NE(report.text().find("    #3 tcp 10.0.0.1:40000 -> 10.0.0.2:443  " + c.shown + "\n"),
              std::string::npos)
        << report.text();
  }
}

TEST(JournalReport, AddressesOfOtherProtocolsAreWrittenAsTheyReadBest) {
  JournalReport report;
  // The opening has no first_seen and is still accepted. Its addresses contain colons, so the
  // report puts them in brackets to keep the port apart.
  report.addLine(R"({"event":"connection_opened","filter":"f","conn_id":1,"protocol":"udp",)"
                 R"("src":"fd99::1","src_port":5353,"dst":"fd99::2","dst_port":53})",
                 "j:1");
  // An Ethernet protocol has no ports; the zeros in the line are left out of the report.
  report.addLine(
      R"({"event":"connection_opened","filter":"f","conn_id":2,"protocol":"eth:0x88cc",)"
      R"("src":"02:00:00:00:00:01","src_port":0,"dst":"01:80:c2:00:00:0e","dst_port":0})",
      "j:2");
  std::string text = report.text();
  // No attributes were given for either connection, which the report words as not programmed.
  EXPECT_NE(text.find("#1 udp [fd99::1]:5353 -> [fd99::2]:53  not programmed"), std::string::npos);
  EXPECT_NE(text.find("#2 eth:0x88cc 02:00:00:00:00:01 -> 01:80:c2:00:00:0e  not programmed"),
            std::string::npos);
  // A name with terminal control bytes is shown escaped.
  report.addLine(uuids("evil\\u001b[2J.test", "", 0), "j:3");
  EXPECT_NE(report.text().find("  evil\\x1b[2J.test  queried"), std::string::npos) << report.text();
  // Looks for the raw byte anywhere in the report, not just in the line of that domain.
  EXPECT_EQ(report.text().find('\x1b'), std::string::npos);
}

TEST(JournalReport, DomainsGatherAddressesProfilesAndTheirCnames) {
  JournalReport report;
  const std::string p1 = "\"11111111-0000-0000-0000-000000000001\"";
  const std::string p2 = "\"22222222-0000-0000-0000-000000000002\"";
  // The address ending in 11 comes before the one ending in 9 on purpose; the printed order
  // expected below is the reverse.
  const std::string chainV4 =
      R"({"address":"192.0.2.11","ttl":60},{"address":"192.0.2.9","ttl":60})";
  const std::string chainV6 = R"({"address":"2001:db8::10","ttl":60})";
  const std::string host = R"({"address":"192.0.2.1","ttl":300})";
  // Two transactions programmed by two workers at once, their lines interleaved, then the
  // second answer of the chain, then a CNAME whose answer carried no address.
  for (const std::string& line : {
           uuids("www.a.test", p2 + "," + p1, 0),
           uuids("host.a.test", "", 0),
           uuids("edge.a.test", p1, 120),
           addresses("host.a.test", host),
           uuids("cdn.b.test", p1, 90),
           addresses("www.a.test", chainV4),
           addresses("edge.a.test", chainV4),
           addresses("host.a.test", R"({"address":"192.0.2.1","ttl":200})"),
           addresses("cdn.b.test", chainV4),
           uuids("www.a.test", p1, 0),
           uuids("edge.a.test", p1, 120),
           uuids("cdn.b.test", p1, 90),
           addresses("www.a.test", chainV6),
           addresses("edge.a.test", chainV6),
           addresses("cdn.b.test", chainV6),
           uuids("bare.a.test", "", 0),
           uuids("late.b.test", "", 30),
       }) {
    report.addLine(line, "j");
  }
  ASSERT_EQ(report.malformedCount(), 0);
  // The names come in the order they first appeared; sorted by letter, cdn.b.test would lead.
  EXPECT_EQ(report.cnamesOf("f", "www.a.test"),
            (std::vector<std::string>{"edge.a.test", "cdn.b.test"}));
  EXPECT_TRUE(report.cnamesOf("f", "host.a.test").empty());
  // late.b.test follows bare.a.test directly, but neither has an address, so nothing links the
  // two.
  EXPECT_TRUE(report.cnamesOf("f", "bare.a.test").empty());
  EXPECT_TRUE(report.cnamesOf("f", "edge.a.test").empty()) << "only query names have CNAMEs";
  const auto& domains = report.domains().at("f");
  const auto& www = domains.at("www.a.test");
  EXPECT_TRUE(www.queried);
  // The first line gave two profiles and the later one a single profile. Addresses behave
  // differently and accumulate over the same lines.
  EXPECT_EQ(www.uuids, (std::vector<std::string>{"11111111-0000-0000-0000-000000000001"}))
      << "a later programming replaces the profiles";
  EXPECT_EQ(domains.at("cdn.b.test").cnameTtl, 90);
  // The same address came first with 300 and then with 200: one entry remains, with the later TTL.
  EXPECT_EQ(domains.at("host.a.test").addresses.at("192.0.2.1"), 200);
  // A line with a TTL above 0 does not make a name queried, even when no query was found for it.
  EXPECT_FALSE(domains.at("late.b.test").queried);

  std::string text = report.text();
  EXPECT_NE(text.find("  www.a.test  queried\n      cnames: edge.a.test, cdn.b.test\n"
                      "      addresses: 192.0.2.9 ttl 60, 192.0.2.11 ttl 60, 2001:db8::10 ttl 60\n"
                      "      profiles: 11111111-0000-0000-0000-000000000001 (generation 7)\n"),
            std::string::npos)
      << text;
  // A name that was not queried shows its CNAME TTL instead, and empty lists are written as none
  // so that the lines do not vanish.
  EXPECT_NE(text.find("  late.b.test  cname ttl 30\n      addresses: none\n"
                      "      profiles: none (generation 7)\n"),
            std::string::npos)
      << text;
}

TEST(JournalReport, AccountingTellsWhetherEveryPacketCameBackOnce) {
  struct Case {
    const char* what;
    std::string from, to;
    bool exactlyOnce;
  };
  // One counter changes per case. With one outstanding, 8 + 1 + 1 still equals 10, so the sum
  // alone is not enough: outstanding, double and unknown releases must be zero too. In the last
  // case the releases are in order, but 11 were delivered and 10 came back.
  const std::vector<Case> cases = {
      {"sent, failed and freed add up", "", "", true},
      {"one still out", R"("outstanding":0)", R"("outstanding":1)", false},
      {"one released twice", R"("double_releases":0)", R"("double_releases":1)", false},
      {"a release of a packet never given out", R"("unknown_releases":0)",
       R"("unknown_releases":2)", false},
      {"fewer back than delivered", R"("delivered":10)", R"("delivered":11)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string line = kSummary;
    // An empty search text leaves the summary as it is, for the case that balances.
    if (!c.from.empty()) line.replace(line.find(c.from), c.from.size(), c.to);
    JournalReport report;
    report.addLine(line, "j:1");
    ASSERT_EQ(report.malformedCount(), 0);
    const auto& a = report.accounting().at("f");
    // Adds up the freed object, whose sole nonzero entry is 1; sent and failed packets are not
    // part of it.
    EXPECT_EQ(a.freedTotal(), 1);
    EXPECT_EQ(a.exactlyOnce(), c.exactlyOnce);
    // The good sentence is contained in the bad one. The four leading spaces tell them apart,
    // because after NOT there is just a single space.
    EXPECT_NE(report.text().find(c.exactlyOnce ? "    every packet came back exactly once"
                                               : "    NOT every packet came back exactly once"),
              std::string::npos);
  }
  // Two runs appended to one journal add up.
  JournalReport twice;
  twice.addLine(kSummary, "j:1");
  twice.addLine(kSummary, "j:2");
  // Replay summaries of one filter are summed: 10 + 10 delivered over 2 runs. The balance holds
  // for the sums as it did for each run.
  EXPECT_EQ(twice.accounting().at("f").delivered, 20);
  EXPECT_EQ(twice.accounting().at("f").runs, 2);
  EXPECT_TRUE(twice.accounting().at("f").exactlyOnce());
  // Their connection ids repeat, which the report points out.
  EXPECT_EQ(twice.reopenedConnections(), 0);
  twice.addLine(kOpened, "j:3");
  twice.addLine(kOpened, "j:4");
  // The first opening of connection 3 is normal; the second one is what counts as opened again.
  EXPECT_EQ(twice.reopenedConnections(), 1);
  EXPECT_NE(twice.text().find("warning: 1 connection id(s) opened again"), std::string::npos);
}

TEST(JournalReport, JsonFormCarriesTheSameFacts) {
  JournalReport report;
  report.addLine(kOpened, "j:1");
  report.addLine(kTls, "j:2");
  report.addLine(uuids("x.test", "\"11111111-0000-0000-0000-000000000001\"", 0), "j:3");
  report.addLine(addresses("x.test", R"({"address":"192.0.2.1","ttl":60})"), "j:4");
  report.addLine(kSummary, "j:5");
  // A null filter is accepted for this event, as the malformed count of 1 at the end confirms;
  // that one is the next line.
  report.addLine(R"({"event":"ids_verdict","filter":null,"verdict":"bypass","flow":"1f"})", "j:6");
  // The event is unknown, so this line ends up among the malformed. Its filter name has a
  // non-ASCII letter, and the JSON must still parse.
  report.addLine("{\"event\":\"party\",\"filter\":\"caf\\u00e9\"}", "j:7");
  // With exceptions turned off, bad JSON gives a discarded value, so the assertion below can print
  // the text that failed.
  const Json json = Json::parse(report.json(), nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << report.json();

  const Json& conn = json.at("connections").at(0);
  EXPECT_EQ(conn.at("src"), "10.0.0.1");
  EXPECT_EQ(conn.at("dst_port"), 443);
  // Applications keep the order of the journal: 68 comes before 199, so https is first.
  EXPECT_EQ(conn.at("applications").at(0).at("name"), "https");
  // The version is an object with a text beside the number, so programs need not know that 772
  // means TLS 1.3.
  EXPECT_EQ(conn.at("tls_version").at("text"), "TLSv1.3");
  EXPECT_EQ(conn.at("cipher_suite").at("name"), "TLS_AES_256_GCM_SHA384");
  const Json& domain = json.at("domains").at(0);
  EXPECT_EQ(domain.at("domain"), "x.test");
  EXPECT_EQ(domain.at("addresses").at(0).at("ttl"), 60);
  EXPECT_EQ(domain.at("profiles").at("generation"), 7);
  const Json& accounting = json.at("accounting").at(0);
  // The same total that freedTotal() gives for kSummary.
  EXPECT_EQ(accounting.at("freed_total"), 1);
  // Checks that the value is a JSON boolean and not text; whether it is right is settled by the
  // accounting test.
  EXPECT_TRUE(accounting.at("exactly_once").is_boolean());
  EXPECT_EQ(json.at("ids_verdicts").at("bypass"), 1);
  EXPECT_EQ(json.at("malformed").at("count"), 1);
  // The entry has the same label and reason as in the text form.
  EXPECT_EQ(json.at("malformed").at("lines").at(0), "j:7: unknown event party");
}

TEST(JournalReport, NamesComeFromTheBundleAndTheProtocolTables) {
  EXPECT_EQ(qor::report::applicationName(32), "dns");
  EXPECT_EQ(qor::report::applicationName(596), "ssh");
  EXPECT_EQ(qor::report::applicationName(5359), "snmp-v2c");
  // An ID without a name gives an empty string, which the report turns into the bare number, as in
  // smb(185),5330. A negative ID is handled the same way and must not be used as an index.
  EXPECT_EQ(qor::report::applicationName(5330), "");
  EXPECT_EQ(qor::report::applicationName(-1), "");
  EXPECT_EQ(qor::report::tlsVersionText(0x0300), "SSLv3");
  EXPECT_EQ(qor::report::tlsVersionText(0x0301), "TLSv1.0");
  EXPECT_EQ(qor::report::cipherSuiteName(0x002F), "TLS_RSA_WITH_AES_128_CBC_SHA");
  // An unknown version keeps its value in the text, so the reader still learns what the journal
  // held.
  EXPECT_EQ(qor::report::smbVersionText(-1), "unknown(-1)");
  // 190 says that the traffic is SNMP but not which version, so there is no version text.
  EXPECT_EQ(qor::report::snmpVersionText({190}), "");
  // Codes and types outside the name tables keep their number after a fixed prefix.
  EXPECT_EQ(qor::report::dnsRcodeText(9), "RCODE9");
  EXPECT_EQ(qor::report::dnsTypeText(16), "TYPE16");
}

}  // namespace

// Journals of version 2 add flow events: the packets and bytes of each connection, and why one
// was never programmed; a journal of version 1 (no flow events) still reads as before.
TEST(JournalReport, FlowEventsGiveTheApplicationSummaryAndTheReasons) {
  // Builds a flow event with 100 bytes per packet, so expected byte totals are the packet totals
  // times 100.
  auto flow = [](int conn, int up, int down, const std::string& inspection) {
    return R"({"event":"flow","filter":"f","journal_version":2,"conn_id":)" + std::to_string(conn) +
           R"(,"flow":{"pkts_toserver":)" + std::to_string(up) + R"(,"pkts_toclient":)" +
           std::to_string(down) + R"(,"bytes_toserver":)" + std::to_string(up * 100) +
           R"(,"bytes_toclient":)" + std::to_string(down * 100) +
           R"(,"reason":"shutdown","inspection":")" + inspection + R"("}})";
  };
  JournalReport report;
  report.addLine(kTls, "j:1");
  report.addLine(attributes(4, "67", "", R"("4":"GET")", ""), "j:2");
  // Connection 5 is programmed but gets no flow event, so it counts as a connection and adds no
  // packets.
  report.addLine(attributes(5, "68,199", "", "", ""), "j:3");
  report.addLine(flow(3, 5, 7, "classified"), "j:4");
  report.addLine(flow(4, 2, 2, "classified"), "j:5");
  // Connections 6 and 7 have a flow event and no attributes, which makes them unprogrammed; the
  // inspection text supplies the reason.
  report.addLine(flow(6, 3, 0, "ended_before_decision"), "j:6");
  report.addLine(flow(7, 1, 0, "aged"), "j:7");
  // A packet count given as text makes the line malformed. Connection 8 must not appear in the
  // totals, or unprogrammed would read 3.
  report.addLine(R"({"event":"flow","filter":"f","conn_id":8,"flow":{"pkts_toserver":"x"}})",
                 "j:8");
  EXPECT_EQ(1, report.malformedCount());
  const std::string text = report.text();
  EXPECT_NE(std::string::npos, text.find("#6 (not seen opening)  not programmed (ended before a "
                                         "decision)"))
      << text;
  EXPECT_NE(std::string::npos, text.find("not programmed (idle before a decision)")) << text;
  // Connections 3 and 5 both list https and then ssl, and both are counted under ssl. The 12
  // packets are 5 + 7 from connection 3 alone, hence 1200 bytes.
  EXPECT_NE(std::string::npos, text.find("  ssl                            2         12         "
                                         "1200\n"))
      << text;
  // Connection 4 sent 2 packets and received 2, so 4 packets and 400 bytes.
  EXPECT_NE(std::string::npos, text.find("  http                           1          4          "
                                         "400\n"))
      << text;
  // Connection 6 brings 3 packets and connection 7 brings 1, for a total of 4 and 400 bytes.
  EXPECT_NE(std::string::npos, text.find("  unprogrammed                   2          4          "
                                         "400\n"))
      << text;
  // The two unprogrammed connections are split by reason, one under each heading.
  EXPECT_NE(std::string::npos, text.find("unprogrammed, ended before a decision: 1")) << text;
  EXPECT_NE(std::string::npos, text.find("unprogrammed, idle before a decision: 1")) << text;

  auto json = nlohmann::json::parse(report.json());
  bool found = false;
  // The entries are searched by name so that the test does not depend on their order.
  for (const auto& app : json["applications"]) {
    if (app["application"] == "ssl") {
      found = true;
      EXPECT_EQ(2, app["connections"]);
      // Two connections but one ended: just connection 3 had a flow event.
      EXPECT_EQ(1, app["connections_ended"]);
      EXPECT_EQ(1200, app["bytes"]);
    }
  }
  // Without this the loop would pass quietly if ssl were missing from the list.
  EXPECT_TRUE(found) << json["applications"].dump();
  for (const auto& c : json["connections"]) {
    if (c["conn_id"] == 6) {
      EXPECT_EQ("ended_before_decision", c["unprogrammed_reason"]);
    }
    if (c["conn_id"] == 3) {
      // The flow counters stay separate by direction here, while the application summary adds them
      // together.
      EXPECT_EQ(7, c["flow"]["pkts_toclient"]);
    }
  }

  JournalReport old;
  old.addLine(kTls, "j:1");
  EXPECT_EQ(0, old.malformedCount());
  // Without flow events the connection is still counted under its application, with 0 packets, and
  // nothing is reported as malformed.
  EXPECT_NE(std::string::npos, old.text().find("  ssl                            1          0"))
      << old.text();
}

namespace {

// The arguments are the counters that decide whether the queue is fully answered. The rest is
// fixed, including 2 marked accepts and 1 packet let through without the service.
std::string queueSummary(int received, int accepted, int dropped, int pending) {
  return R"({"event":"queue_summary","filter":"q","state":"running","queues":"0-3","received":)" +
         std::to_string(received) + R"(,"verdicts":{"accept":)" + std::to_string(accepted) +
         R"(,"accept_marked":2,"drop":)" + std::to_string(dropped) +
         R"(},"failed_open":1,"pending":)" + std::to_string(pending) +
         R"(,"late":0,"batch_verdicts":3,"sends":4,"enobufs":0,"netlink_errors":0,)"
         R"("queue_full":0,"kernel":{"queue_dropped":0,"user_dropped":0,"id_sequence":9},)"
         R"("conntrack_in_packets":false,"delivered":9,"sent":8,"send_failed":0,)"
         R"("freed":{"0":0,"1":1,"2":0,"3":0,"other":0},"outstanding":0,"skipped":0,"dropped":0})";
}

TEST(JournalReport, TheLastQueueSummaryAccountsForTheVerdicts) {
  JournalReport report;
  report.addLine(queueSummary(5, 3, 0, 2), "j:1");
  // Balances: 8 accepted and 1 dropped make the 9 received, with none pending. The marked and
  // failed-open packets are already within the 8 and are not added again.
  report.addLine(queueSummary(9, 8, 1, 0), "j:2");
  // Lacks its counters, so it is refused and must leave the values of the line before it in place.
  report.addLine(R"({"event":"queue_summary","filter":"q","state":"running"})", "j:3");
  EXPECT_EQ(report.malformedCount(), 1) << "a summary without its counters";
  ASSERT_EQ(report.queueVerdicts().count("q"), 1u);
  const qor::report::QueueVerdicts& q = report.queueVerdicts().at("q");
  // The newer summary replaces the older one. Adding them as replay summaries are added would give
  // 14.
  EXPECT_EQ(q.received, 9) << "each line counts from the start of its run";
  EXPECT_TRUE(q.allAnswered());
  std::string text = report.text();
  EXPECT_NE(text.find("every queued packet got one verdict"), std::string::npos) << text;
  EXPECT_NE(text.find("accepted 8 (with a mark 2, without the service 1), dropped 1"),
            std::string::npos)
      << text;
  Json json = Json::parse(report.json());
  ASSERT_TRUE(json.contains("queues"));
  // The JSON form carries the same answer as allAnswered().
  EXPECT_EQ(json["queues"][0]["all_answered"], true);

  JournalReport waiting;
  // The state after the first line alone: 3 of 5 packets have a verdict and 2 are pending, so the
  // queue is not fully answered yet.
  waiting.addLine(queueSummary(5, 3, 0, 2), "j:1");
  EXPECT_FALSE(waiting.queueVerdicts().at("q").allAnswered());
  EXPECT_NE(waiting.text().find("NOT every queued packet"), std::string::npos);
}

}  // namespace
