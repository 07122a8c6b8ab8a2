// Attribute values as the DPI library delivers them, turned into the flow's attributes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "distdpi/flow.h"
#include "dpi/app_tables.h"
#include "dpi/dpi_engine.h"
#include "dpi_test_support.h"
#include "support/log_capture.h"

namespace distdpi {
namespace {

using dudi_test::LogCapture;

// Attribute ids mean something only together with a protocol id. 555 carries the method for HTTP
// and the command for FTP, and 608 carries the version for both SMB and SNMP, so every call passes
// the protocol next to the attribute.
constexpr int kAttrMethod = 555;
constexpr int kAttrVersion = 608;
constexpr int kAttrTlsVersion = 26;
constexpr int kAttrCipherSuite = 17;

// One delivered value and all it may leave behind. `ints` and `strs` are the complete maps
// expected on a fresh flow, so an empty map states that nothing was stored, and `appended` lists
// the application ids added behind those already in the list.
struct Case {
  const char* name;
  int proto;
  int attr;
  // Raw bytes with their own length: binary values may hold zero bytes, and the length passed to
  // the engine is taken from here.
  std::string value;
  std::map<uint32_t, int32_t> ints;
  std::map<uint32_t, std::string> strs;
  std::vector<int> appended;
};

// Builds the string from a byte range, so zero bytes survive. A string literal such as "\x03\x00"
// would end at its first zero when converted to std::string.
std::string bytes(std::initializer_list<uint8_t> list) {
  return std::string(list.begin(), list.end());
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Failures then show the case's name instead of a dump of the object's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// GoogleTest builds a new fixture for each case, so every value meets an empty flow. The engine is
// never run: the tests call its attribute handling directly on their own thread, which is why it
// does without a flow table.
class AttributeTest : public ::testing::TestWithParam<Case> {
 protected:
  DPIEngine engine_{nullptr, 6, nullptr};
  FlowRecord flow_{FlowKey{1, 2}};
};

// Compares whole maps rather than single keys, so a value stored under a wrong key, or an extra
// one beside the right one, fails too.
TEST_P(AttributeTest, StoresWhatTheValueMeans) {
  const Case& c = GetParam();
  // The list starts out filled, to prove that a version id goes to the end and leaves the earlier
  // entries in place. SNMP v1, for example, must give 3, 81, 216, kProtoSnmp, 5358.
  std::vector<int> apps = {3, 81, 216, kProtoSnmp};
  engine_.processAttribute(flow_, c.proto, c.attr, c.value.data(), static_cast<int>(c.value.size()),
                           apps);
  EXPECT_EQ(c.ints, flow_.intAttributes);
  EXPECT_EQ(c.strs, flow_.strAttributes);
  std::vector<int> expectedApps = {3, 81, 216, kProtoSnmp};
  expectedApps.insert(expectedApps.end(), c.appended.begin(), c.appended.end());
  EXPECT_EQ(expectedApps, apps);
}

// Two-byte values arrive low byte first: 04 03 is TLS 0x0304, and 2F C0 is cipher 0xC02F. A
// missing second byte counts as zero, so a lone 03 is version 0x0003, outside the set 0x0300 to
// 0x0304, and is stored as 0x02FF. SMB and SNMP versions are signed: FF 00 gives -1 and 00 FF
// gives -256. SNMP 0 appends 5358, 1 and 2 append 5359, 3 appends 5360, and other versions append
// nothing. Values of 512 bytes are still taken, 513 are not. The case names become test names, so
// they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Values, AttributeTest,
    ::testing::Values(
        Case{"Tls12", kProtoSsl, kAttrTlsVersion, bytes({0x03, 0x03}), {{1, 0x0303}}, {}, {}},
        Case{"Tls13", kProtoSsl, kAttrTlsVersion, bytes({0x04, 0x03}), {{1, 0x0304}}, {}, {}},
        Case{"Tls11", kProtoSsl, kAttrTlsVersion, bytes({0x02, 0x03}), {{1, 0x0302}}, {}, {}},
        Case{"Ssl3", kProtoSsl, kAttrTlsVersion, bytes({0x00, 0x03}), {{1, 0x0300}}, {}, {}},
        Case{"TlsOutsideTheSet",
             kProtoSsl,
             kAttrTlsVersion,
             bytes({0x01, 0x05}),
             {{1, 0x02FF}},
             {},
             {}},
        Case{"TlsJustAboveTheSet",
             kProtoSsl,
             kAttrTlsVersion,
             bytes({0x05, 0x03}),
             {{1, 0x02FF}},
             {},
             {}},
        Case{"TlsOneByte", kProtoSsl, kAttrTlsVersion, bytes({0x03}), {{1, 0x02FF}}, {}, {}},
        Case{"Cipher", kProtoSsl, kAttrCipherSuite, bytes({0x2F, 0x00}), {{2, 0x002F}}, {}, {}},
        Case{"CipherHighByte",
             kProtoSsl,
             kAttrCipherSuite,
             bytes({0x2F, 0xC0}),
             {{2, 0xC02F}},
             {},
             {}},
        Case{"CipherOneByte", kProtoSsl, kAttrCipherSuite, bytes({0x35}), {{2, 0x0035}}, {}, {}},
        Case{"SslServerName", kProtoSsl, 10, "tls.alpha.test", {}, {{9, "tls.alpha.test"}}, {}},
        // A server name is text of the printable ASCII only.
        Case{"SslServerNameWithABlank", kProtoSsl, 10, "tls alpha", {}, {}, {}},
        Case{"SslServerNameOfControlBytes", kProtoSsl, 10, bytes({'a', 0x00, 'b'}), {}, {}, {}},
        Case{"SslServerNameTooLong", kProtoSsl, 10, std::string(261, 'a'), {}, {}, {}},
        Case{"SslOtherAttribute", kProtoSsl, 30, bytes({0x13, 0x01}), {}, {}, {}},
        Case{"HttpMethodOfRequestLine",
             kProtoHttp,
             kAttrMethod,
             "GET /index.html HTTP/1.1",
             {},
             {{4, "GET"}},
             {}},
        Case{"HttpMethodAlone", kProtoHttp, kAttrMethod, "OPTIONS", {}, {{4, "OPTIONS"}}, {}},
        Case{"HttpHost",
             kProtoHttp,
             612,
             "www.alpha.test:8080",
             {},
             {{10, "www.alpha.test:8080"}},
             {}},
        Case{"HttpHostNotText", kProtoHttp, 612, bytes({'a', 0xC3, 0xA9}), {}, {}, {}},
        Case{"HttpOtherAttribute", kProtoHttp, 556, "www.alpha.test", {}, {}, {}},
        Case{"FtpRetr", kProtoFtp, kAttrMethod, "RETR", {}, {{6, "GET"}}, {}},
        Case{"FtpStor", kProtoFtp, kAttrMethod, "STOR", {}, {{6, "PUT"}}, {}},
        Case{"FtpList", kProtoFtp, kAttrMethod, "LIST", {}, {{6, "LS"}}, {}},
        // Any other command that does something: the class is known, and it is none of those.
        Case{"FtpLowerCase", kProtoFtp, kAttrMethod, "retr", {}, {{6, "UNKNOWN"}}, {}},
        Case{"FtpLonger", kProtoFtp, kAttrMethod, "LISTX", {}, {{6, "UNKNOWN"}}, {}},
        Case{"FtpNameList", kProtoFtp, kAttrMethod, "NLST", {}, {{6, "UNKNOWN"}}, {}},
        Case{"FtpMachineList", kProtoFtp, kAttrMethod, "MLSD", {}, {{6, "UNKNOWN"}}, {}},
        Case{"FtpDelete", kProtoFtp, kAttrMethod, "DELE", {}, {{6, "UNKNOWN"}}, {}},
        // Setting the session up: the class is still to come, whatever the case of the letters.
        Case{"FtpLogin", kProtoFtp, kAttrMethod, "USER", {}, {}, {}},
        Case{"FtpLoginLowerCase", kProtoFtp, kAttrMethod, "pass", {}, {}, {}},
        Case{"FtpPassive", kProtoFtp, kAttrMethod, "EPSV", {}, {}, {}},
        Case{"FtpSize", kProtoFtp, kAttrMethod, "SIZE", {}, {}, {}},
        Case{"SmbTwo", kProtoSmb, kAttrVersion, bytes({0x02, 0x00}), {{3, 2}}, {}, {}},
        Case{"SmbThree", kProtoSmb, kAttrVersion, bytes({0x03, 0x00}), {{3, 3}}, {}, {}},
        Case{"SmbSignedLowByte", kProtoSmb, kAttrVersion, bytes({0xFF, 0x00}), {{3, -1}}, {}, {}},
        Case{
            "SmbSignedHighByte", kProtoSmb, kAttrVersion, bytes({0x00, 0xFF}), {{3, -256}}, {}, {}},
        Case{"SmbOtherAttribute", kProtoSmb, 609, bytes({0x02, 0x00}), {}, {}, {}},
        Case{"SnmpV1", kProtoSnmp, kAttrVersion, bytes({0x00, 0x00}), {}, {}, {5358}},
        Case{"SnmpV2c", kProtoSnmp, kAttrVersion, bytes({0x01, 0x00}), {}, {}, {5359}},
        Case{"SnmpTwo", kProtoSnmp, kAttrVersion, bytes({0x02, 0x00}), {}, {}, {5359}},
        Case{"SnmpV3", kProtoSnmp, kAttrVersion, bytes({0x03, 0x00}), {}, {}, {5360}},
        Case{"SnmpV3OneByte", kProtoSnmp, kAttrVersion, bytes({0x03}), {}, {}, {5360}},
        Case{"SnmpFour", kProtoSnmp, kAttrVersion, bytes({0x04, 0x00}), {}, {}, {}},
        Case{"SnmpMinusOne", kProtoSnmp, kAttrVersion, bytes({0xFF, 0x00}), {}, {}, {}},
        Case{"SnmpSignedHighByte", kProtoSnmp, kAttrVersion, bytes({0x01, 0xFF}), {}, {}, {}},
        Case{"SnmpOtherAttribute", kProtoSnmp, 609, bytes({0x01, 0x00}), {}, {}, {}},
        Case{"UnsupportedProtocol", kProtoUdp, kAttrMethod, "GET", {}, {}, {}},
        Case{"NegativeAttribute", kProtoHttp, -1, "GET", {}, {}, {}},
        Case{"EmptyValue", kProtoHttp, kAttrMethod, "", {}, {}, {}},
        Case{"LongestValue",
             kProtoHttp,
             kAttrMethod,
             std::string(512, 'P'),
             {},
             {{4, std::string(512, 'P')}},
             {}},
        Case{"TooLong", kProtoHttp, kAttrMethod, std::string(513, 'P'), {}, {}, {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// HTTP keeps the latest method, unlike FTP, where the first deciding command stays. The value is
// cut at its first blank, so "POST /x" is stored as "POST".
TEST(AttributeRules, LaterValueOfAKeyReplacesTheEarlier) {
  DPIEngine engine(nullptr, 6, nullptr);
  FlowRecord flow(FlowKey{1, 2});
  std::vector<int> apps;
  engine.processAttribute(flow, kProtoHttp, kAttrMethod, "GET", 3, apps);
  engine.processAttribute(flow, kProtoHttp, kAttrMethod, "POST /x", 7, apps);
  EXPECT_EQ((std::map<uint32_t, std::string>{{4, "POST"}}), flow.strAttributes);
}

// Session commands store nothing, and the first other command fixes key 6 for the flow. In USER,
// PASS, PWD, LIST, RETR the class becomes LS at LIST, and the later RETR must not turn it into
// GET. QUIT also decides, as UNKNOWN.
TEST(AttributeRules, TheFirstFtpCommandThatDoesSomethingDecides) {
  struct Case {
    std::vector<const char*> commands;
    const char* commandClass;  // null: not decided
  } cases[] = {
      {{"USER", "PASS", "SYST", "PWD", "CWD", "TYPE", "EPSV", "RETR"}, "GET"},
      {{"USER", "PASS", "TYPE", "PASV", "STOR"}, "PUT"},
      {{"USER", "PASS", "PWD", "LIST", "RETR"}, "LS"},
      {{"USER", "PASS", "NLST", "RETR"}, "UNKNOWN"},
      {{"AUTH", "PBSZ", "PROT", "FEAT", "OPTS", "CLNT", "MODE", "STRU", "PORT", "EPRT", "NOOP",
        "MDTM", "REST", "HELP", "STAT", "ALLO", "ACCT", "CDUP", "SIZE"},
       nullptr},
      {{"USER", "PASS", "QUIT"}, "UNKNOWN"},
  };
  DPIEngine engine(nullptr, 6, nullptr);
  for (const Case& c : cases) {
    // A new flow for each sequence, because the decision is kept in the flow's attributes. The
    // engine can be shared by all of them.
    FlowRecord flow(FlowKey{1, 2});
    std::vector<int> apps;
    for (const char* command : c.commands) {
      engine.processAttribute(flow, kProtoFtp, kAttrMethod, command,
                              static_cast<int>(std::strlen(command)), apps);
    }
    auto it = flow.strAttributes.find(6);
    if (c.commandClass == nullptr) {
      EXPECT_EQ(it, flow.strAttributes.end()) << c.commands.back();
    } else {
      // Has to be an assertion that ends the test, since the next line dereferences the iterator.
      ASSERT_NE(it, flow.strAttributes.end()) << c.commands.back();
      EXPECT_EQ(it->second, c.commandClass) << c.commands.back();
    }
  }
}

// Four refused calls but three log lines: the negative attribute id is dropped silently. The two
// length messages name the attribute, while the unsupported protocol is reported by its number,
// 216 for kProtoUdp.
TEST(AttributeRules, RefusedValuesSayWhy) {
  LogCapture sink;
  dpi_test::ScopedLogLevel debug(qor::LOG_LEVEL_DEBUG);
  DPIEngine engine(nullptr, 6, nullptr);
  FlowRecord flow(FlowKey{1, 2});
  std::vector<int> apps;
  // One byte over the longest accepted value, 512.
  const std::string tooLong(513, 'G');
  engine.processAttribute(flow, kProtoHttp, kAttrMethod, tooLong.data(), 513, apps);
  engine.processAttribute(flow, kProtoHttp, kAttrMethod, "", 0, apps);
  engine.processAttribute(flow, kProtoUdp, 7, "x", 1, apps);
  engine.processAttribute(flow, kProtoHttp, -4, "GET", 3, apps);
  std::vector<std::string> lines;
  for (const std::string& d : sink.drain()) lines.push_back(LogCapture::body(d));
  EXPECT_EQ((std::vector<std::string>{"l7dpi: attr_process: attr_id 555 invalid length 513",
                                      "l7dpi: attr_process: attr_id 555 invalid length 0",
                                      "l7dpi: attr_process ignoring proto 216 unsupported"}),
            lines);
}

// The high byte comes first here, the reverse of the order in which the library delivers it.
// 0x0300 to 0x0304 map to themselves and everything else to 0x02FF, so 0x0305, just above the
// range, and 0x02FE, just below it, both become 0x02FF.
TEST(AttributeRules, TlsVersionMapping) {
  const struct {
    uint8_t high, low;
    uint16_t stored;
  } cases[] = {{0x03, 0x03, 0x0303}, {0x03, 0x04, 0x0304}, {0x03, 0x00, 0x0300},
               {0x02, 0xFF, 0x02FF}, {0x03, 0x05, 0x02FF}, {0x02, 0xFE, 0x02FF},
               {0x00, 0x00, 0x02FF}, {0x7F, 0x1C, 0x02FF}, {0xFF, 0xFF, 0x02FF}};
  for (const auto& c : cases) {
    // The bytes are widened to int for the message, as a uint8_t would be streamed as a character.
    EXPECT_EQ(c.stored, DPIEngine::mapTlsVersion(c.high, c.low))
        << std::hex << int{c.high} << " " << int{c.low};
  }
}

// DNS attributes arrive one at a time and build on each other through `flow_.dns`: a header
// selects the current transaction, and type and TTL wait there for the host name that follows. The
// order of calls within a test is therefore part of what it checks.
class DnsAttributeTest : public ::testing::Test {
 protected:
  DnsAttributeTest() {
    // One open query, made current, so that host names have a transaction to go to without a
    // header being sent first.
    flow_.dns.transactions.add(0x47ec, 0).queryName = "www.alpha.test";
    flow_.dns.currentTransactionId = 0x47ec;
  }
  // The application list is thrown away, as these tests look only at the flow's DNS state.
  void attribute(int id, const std::string& value) {
    std::vector<int> apps;
    engine_.processAttribute(flow_, kProtoDns, id, value.data(), static_cast<int>(value.size()),
                             apps);
  }
  // Takes the bytes in the machine's own order: on a little-endian host u16(28) is 1C 00. DNS
  // headers, by contrast, are written out in the tests in network order.
  static std::string u16(uint16_t v) { return std::string(reinterpret_cast<char*>(&v), 2); }
  static std::string u32(uint32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); }
  // Reads the first transaction, the one the constructor added, whichever is current.
  const std::vector<DNSCnameRecord>& cnames() {
    return flow_.dns.transactions.front().respRecordsCname;
  }

  DPIEngine engine_{nullptr, 6, nullptr};
  FlowRecord flow_{FlowKey{1, 2}};
};

// Type and TTL have different widths: one byte is too short for the type, and two bytes are too
// short for the TTL. Both earlier values, 28 and 120, must survive such a delivery.
TEST_F(DnsAttributeTest, HostTypeAndTtlAreRemembered) {
  attribute(14, u16(28));
  attribute(17, u32(120));
  EXPECT_EQ(28, flow_.dns.hostType);
  EXPECT_EQ(120u, flow_.dns.ttl);
  // Values too short for their width change nothing.
  attribute(14, std::string(1, '\x05'));
  attribute(17, u16(7));
  EXPECT_EQ(28, flow_.dns.hostType);
  EXPECT_EQ(120u, flow_.dns.ttl);
}

// A host name is taken only while the remembered type is 5, CNAME. Taking it uses the type up, so
// each further CNAME needs its type delivered again.
TEST_F(DnsAttributeTest, HostNameCountsOnlyForOneCname) {
  attribute(14, u16(1));
  attribute(9, "edge.alpha.test");
  EXPECT_TRUE(cnames().empty()) << "an A answer's host is no CNAME";

  attribute(14, u16(5));
  attribute(17, u32(90));
  attribute(9, "Edge.Alpha.Test");
  ASSERT_EQ(1u, cnames().size());
  // The name is stored in lower case, with the TTL remembered just before it.
  EXPECT_EQ("edge.alpha.test", cnames()[0].name);
  EXPECT_EQ(90u, cnames()[0].ttl);
  // 0xFFFF, which is -1 in the signed field, marks the type as used. Without this reset the next
  // host name would be added as a second CNAME.
  EXPECT_EQ(static_cast<int16_t>(0xFFFF), flow_.dns.hostType);

  attribute(9, "cdn.beta.test");
  EXPECT_EQ(1u, cnames().size()) << "the CNAME was already taken";
}

TEST_F(DnsAttributeTest, HeadersGoToTheirTransactions) {
  // Query header of id 0x9aba: a second transaction, now the current one.
  attribute(91, bytes({0x9a, 0xba, 0x01, 0x20, 0, 1, 0, 0, 0, 0, 0, 1}));
  // The id is read high byte first, so 9a ba is 0x9aba. No transaction has it yet, so one is added
  // behind the seeded 0x47ec.
  ASSERT_EQ(2u, flow_.dns.transactions.size());
  EXPECT_EQ(0x9abau, flow_.dns.currentTransactionId);
  // Carries no id of its own: the query name goes to the current transaction, here the one at
  // index 1.
  attribute(581, "www.alpha.test");
  EXPECT_EQ("www.alpha.test", flow_.dns.transactions.at(1).queryName);

  // Response header of the first one, rcode 3.
  attribute(91, bytes({0x47, 0xec, 0x81, 0x83, 0, 1, 0, 0, 0, 0, 0, 1}));
  // The id 0x47ec is already known, so its transaction becomes current again and none is added. In
  // the flag bytes 81 83, the top bit of 0x81 marks a response, and the low four bits of 0x83 are
  // the response code, 3.
  EXPECT_EQ(0x47ecu, flow_.dns.currentTransactionId);
  EXPECT_TRUE(flow_.dns.transactions.at(0).responseSeen);
  EXPECT_EQ(3u, flow_.dns.transactions.at(0).responseCode);

  // A header shorter than 12 bytes is dropped.
  attribute(91, bytes({0x11, 0x11, 0x01, 0x20, 0, 1, 0, 0, 0, 0, 0}));
  // The eleven-byte header carries the new id 0x1111, so accepting it would show as a third
  // transaction and a changed current id.
  EXPECT_EQ(2u, flow_.dns.transactions.size());
  EXPECT_EQ(0x47ecu, flow_.dns.currentTransactionId);
}

}  // namespace
}  // namespace distdpi
