/*
 * Calls the firewall's C functions and reads back the journal they write, checking each line's
 * JSON against the call that caused it. The fixture points the journal at a temporary file; a test
 * makes its calls, then lines() parses the file into one property tree per line, in file order, so
 * a tree's index follows the order of the committed calls. Values are looked up by dotted path.
 * The last test takes the other side: a call that fails leaves the file empty.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "journal/journal_context.h"
#include "journal/journal_format.h"
#include "tarnfw_test_support.h"

namespace {

using namespace tarnfw_test;
namespace tt = tarnfw::testing;
using boost::property_tree::ptree;

// The base SetUp runs first and the base TearDown last, so the journal path is set only while the
// base fixture's state is in place.
class Journal : public FirewallTest {
 protected:
  void SetUp() override {
    FirewallTest::SetUp();
    char tmpl[] = "/tmp/tarnfw-journal-XXXXXX";
    // mkstemp replaces the X's in place, so tmpl has to be a writable array and not a pointer to a
    // literal. It also creates the file, which gives lines() something to open when a test writes
    // nothing.
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
    tt::setJournalPath(path_);
  }
  void TearDown() override {
    // The path is taken back before the file is removed and before the base teardown, so nothing
    // done from here on is pointed at this test's file.
    tt::setJournalPath("");
    unlink(path_.c_str());
    FirewallTest::TearDown();
  }

  // Every line parsed as a JSON object; a line that is not JSON fails the test.
  std::vector<ptree> lines() {
    std::ifstream in(path_);
    std::vector<ptree> out;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream s(line);
      ptree t;
      try {
        boost::property_tree::read_json(s, t);
      } catch (const std::exception& e) {
        // The failure is recorded but does not stop the loop. The tree is pushed either way, so
        // the indexes in the result keep matching the line numbers of the file.
        ADD_FAILURE() << "not JSON: " << line << " (" << e.what() << ")";
      }
      out.push_back(t);
    }
    return out;
  }

  // read_json stores array elements as children with empty keys, so only child.second is used.
  // Values are kept as text, so the number 32 compares as "32". get_child throws when the key is
  // missing, which fails the test instead of passing for an empty array.
  static std::vector<std::string> array(const ptree& t, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& child : t.get_child(key)) out.push_back(child.second.data());
    return out;
  }

  std::string path_;
};

TEST_F(Journal, EveryCommittedChangeIsOneLineWithTheDocumentedFields) {
  TarnAttr* a = nullptr;
  ASSERT_EQ(FW_CreateConnectionAttr(fw_, filter_.data(), 0, 0, 1234567890123ull, &a), 0);
  // Key 0 is added twice and both values must survive, in this order, as app_ids. Key 3 is single
  // and comes back under int_attrs.3.
  FW_AddAttrINT(a, 0, 32);
  FW_AddAttrINT(a, 0, 216);
  FW_AddAttrINT(a, 3, 2);
  FW_AddAttrSTR(a, 6, "GET", 3);
  // The length 11 leaves out the terminating zero. After it come type 28, rcode 0 and transaction
  // id 77, as the checks on the dns object read them back.
  FW_AddAttrDNS(a, 17, "example.com", 11, 28, 0, 77);
  ASSERT_EQ(FW_SetConnectionAttr(fw_, filter_.data(), 0, a, nullptr), 0);
  FW_ReleaseConnectionAttr(a);

  auto v4 = addressBlock(1, {10, 1, 2, 3});
  TarnDomain* d = nullptr;
  // Here the length is 12: the 11 characters of the name and its terminating zero.
  ASSERT_EQ(FW_CreateDomain2IPHandle(fw_, filter_.data(), "example.com", 12, &d), 0);
  FW_AddIPAddress(d, v4.data(), 60);
  ASSERT_EQ(FW_SetDomain2IP(fw_, d), 0);
  FW_ReleaseDomain2IPHandle(fw_, d);

  uint8_t uuid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  TarnUuidCmd* c = nullptr;
  ASSERT_EQ(FW_CreateDomainUuidModifyCmd(fw_, filter_.data(), nullptr, 0, &c), 0);
  FW_AddDomainUuidEntry("example.com", 1, uuid, 12, 0, c);
  ASSERT_EQ(FW_ExecuteDomainUuidModifyCmd(fw_, filter_.data(), c, nullptr), 0);
  FW_ReleaseDomainUuidModifyCmd(c);

  ASSERT_EQ(FW_SetDNSRevalDone(fw_, filter_.data(), 5), 0);
  int flow;
  ASSERT_EQ(FW_BypassIDSFlow(fw_, &flow, 3, 1), 0);
  ASSERT_EQ(FW_SetIDSFlowAttr(fw_, &flow, 9, 1), 0);

  auto l = lines();
  // Six lines for the six committing calls: connection attributes, domain addresses, domain UUIDs,
  // revalidation done and the two IDS calls. Creating, filling and releasing handles writes none.
  ASSERT_EQ(l.size(), 6u);
  for (size_t i = 0; i < l.size(); ++i) {
    EXPECT_FALSE(l[i].get<std::string>("time").empty());
    if (i > 0) {
      // seq must rise strictly, but gaps are allowed, so the test does not depend on where the
      // counter started.
      EXPECT_GT(l[i].get<uint64_t>("seq"), l[i - 1].get<uint64_t>("seq"));
    }
  }

  EXPECT_EQ(l[0].get<std::string>("event"), "connection_attributes");
  EXPECT_EQ(l[0].get<std::string>("filter"), "web-filter");
  // The id needs more than 32 bits, so a cut to 32 bits on the way to the journal would show here.
  EXPECT_EQ(l[0].get<uint64_t>("conn_id"), 1234567890123ull);
  EXPECT_EQ(array(l[0], "app_ids"), (std::vector<std::string>{"32", "216"}));
  EXPECT_EQ(l[0].get<int>("int_attrs.3"), 2);
  EXPECT_EQ(l[0].get<std::string>("str_attrs.6"), "GET");
  const ptree& dns = l[0].get_child("dns").front().second;
  EXPECT_EQ(dns.get<std::string>("name"), "example.com");
  EXPECT_EQ(dns.get<int>("type"), 28);
  EXPECT_EQ(dns.get<int>("rcode"), 0);
  EXPECT_EQ(dns.get<int>("txn_id"), 77);
  // Version 2: the names beside the numbers, and the fields of every line.
  EXPECT_EQ(dns.get<std::string>("rrname"), "example.com");
  EXPECT_EQ(dns.get<std::string>("rrtype"), "AAAA");
  EXPECT_EQ(dns.get<std::string>("rcode_name"), "NOERROR");
  // The names stand in the order of the ids 32 and 216, and the single app_proto equals the last
  // of them.
  EXPECT_EQ(array(l[0], "app_protos"), (std::vector<std::string>{"dns", "udp"}));
  EXPECT_EQ(l[0].get<std::string>("app_proto"), "udp");
  EXPECT_EQ(l[0].get<std::string>("smb.version"), "SMB2");
  EXPECT_EQ(l[0].get<int>("smb.version_id"), 2);
  EXPECT_EQ(l[0].get<std::string>("ftp.command"), "GET");
  // The expected id is computed again from filter name and connection id, so the check pins which
  // inputs go into it and not a fixed number.
  EXPECT_EQ(l[0].get<int64_t>("flow_id"), journal::flowId("web-filter", 1234567890123ull));
  // No TLS attribute was added, so the object must be absent, not present and empty.
  EXPECT_FALSE(l[0].get_child_optional("tls"));
  for (const ptree& line : l) {
    EXPECT_EQ(line.get<int>("journal_version"), journal::kFormatVersion);
    EXPECT_EQ(line.get<std::string>("event_type"), line.get<std::string>("event"));
    EXPECT_EQ(line.get<std::string>("timestamp"), line.get<std::string>("time"));
    EXPECT_TRUE(std::regex_match(line.get<std::string>("timestamp"),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
  }

  EXPECT_EQ(l[1].get<std::string>("event"), "domain_addresses");
  EXPECT_EQ(l[1].get<std::string>("domain"), "example.com");
  const ptree& addr = l[1].get_child("addresses").front().second;
  EXPECT_EQ(addr.get<std::string>("address"), "10.1.2.3");
  EXPECT_EQ(addr.get<int>("ttl"), 60);

  EXPECT_EQ(l[2].get<std::string>("event"), "domain_uuids");
  // The bytes print in memory order, grouped 4-2-2-2-6, with no byte swapped.
  EXPECT_EQ(array(l[2], "uuids"),
            (std::vector<std::string>{"00112233-4455-6677-8899-aabbccddeeff"}));
  EXPECT_EQ(l[2].get<int>("generation"), 12);
  EXPECT_EQ(l[2].get<int>("ttl"), 0);

  EXPECT_EQ(l[3].get<std::string>("event"), "revalidation_done");
  EXPECT_EQ(l[3].get<int>("request_id"), 5);

  EXPECT_EQ(l[4].get<std::string>("event"), "ids_verdict");
  EXPECT_EQ(l[4].get<std::string>("verdict"), "bypass");
  EXPECT_EQ(l[4].get<int>("argument"), 3);
  EXPECT_EQ(l[5].get<std::string>("verdict"), "flow_attr");
  EXPECT_EQ(l[5].get<int>("state_id"), 9);
}

TEST_F(Journal, ServerNamesSitInTheirProtocolsObjects) {
  TarnAttr* a = nullptr;
  ASSERT_EQ(FW_CreateConnectionAttr(fw_, filter_.data(), 0, 0, 42, &a), 0);
  FW_AddAttrINT(a, 0, 199);
  // 0x0304 is the protocol number of TLS 1.3 on the wire, which the journal turns into "TLSv1.3".
  FW_AddAttrINT(a, TARNFW_KEY_TLS_VERSION, 0x0304);
  FW_AddAttrSTR(a, TARNFW_KEY_TLS_SERVER_NAME, "tls.alpha.test", 14);
  FW_AddAttrSTR(a, TARNFW_KEY_HTTP_HOST, "www.alpha.test:8080", 19);
  ASSERT_EQ(FW_SetConnectionAttr(fw_, filter_.data(), 0, a, nullptr), 0);
  FW_ReleaseConnectionAttr(a);

  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].get<std::string>("tls.server_name"), "tls.alpha.test");
  EXPECT_EQ(l[0].get<std::string>("tls.version"), "TLSv1.3");
  EXPECT_EQ(l[0].get<std::string>("http.hostname"), "www.alpha.test:8080");
  // The http object exists because of the host, but it holds no method, since none was set.
  EXPECT_FALSE(l[0].get_child_optional("http.http_method"));
  // The numbers of version 1 stay beside the names.
  EXPECT_EQ(l[0].get<std::string>("str_attrs.9"), "tls.alpha.test");
  EXPECT_EQ(l[0].get<std::string>("str_attrs.10"), "www.alpha.test:8080");
}

TEST_F(Journal, HostileNamesStayInsideTheirString) {
  // In order: characters JSON must escape, control characters including a newline, bytes that do
  // not form UTF-8, and valid two-byte UTF-8. Each \x escape is followed by a character that is
  // not a hex digit, because C++ would otherwise read that character as part of the escape.
  const std::string names[] = {
      std::string("quo\"te\\back.example"),
      std::string("new\nline\ttab\x01.example"),
      std::string("bad\xff\xc3utf8.example"),
      std::string("ok-\xc3\xa9t\xc3\xa9.example"),
  };
  for (const std::string& name : names) {
    TarnUuidCmd* c = nullptr;
    ASSERT_EQ(FW_CreateDomainUuidModifyCmd(fw_, filter_.data(), nullptr, 0, &c), 0);
    ASSERT_EQ(FW_AddDomainUuidEntry(name.c_str(), 0, nullptr, 1, 0, c), 0);
    ASSERT_EQ(FW_ExecuteDomainUuidModifyCmd(fw_, filter_.data(), c, nullptr), 0);
    FW_ReleaseDomainUuidModifyCmd(c);
  }
  auto l = lines();
  // A newline written raw from the second name would have split its line and made the count five.
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0].get<std::string>("domain"), names[0]);
  EXPECT_EQ(l[1].get<std::string>("domain"), names[1]);
  // Bytes that are not UTF-8 come back as the code points of their values.
  EXPECT_EQ(l[2].get<std::string>("domain"), "bad\xc3\xbf\xc3\x83utf8.example");
  // The byte 0xc3 followed by 0xa9 is valid UTF-8 and passes unchanged. In names[2] it stands
  // before a plain "u", so it becomes U+00C3, written c3 83, just as 0xff becomes U+00FF, written
  // c3 bf.
  EXPECT_EQ(l[3].get<std::string>("domain"), names[3]);
}

TEST_F(Journal, FailedOrInjectedCallsWriteNothing) {
  // The 5 given here is the code the next FW_SetDomain2IP must return below. The handle calls
  // around it are not affected.
  tt::failNext(tt::Call::SetDomain2IP, 1, 5);
  TarnDomain* d = nullptr;
  ASSERT_EQ(FW_CreateDomain2IPHandle(fw_, filter_.data(), "a.example", 10, &d), 0);
  EXPECT_EQ(FW_SetDomain2IP(fw_, d), 5);
  FW_ReleaseDomain2IPHandle(fw_, d);
  EXPECT_TRUE(lines().empty());
}

}  // namespace
