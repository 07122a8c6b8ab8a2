// Library results turned into the flow's state, applications and class, and handed to the flow
// table; the debug texts that only DEBUG pays for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "distdpi/flow.h"
#include "dpi/app_tables.h"
#include "dpi/dpi_engine.h"
#include "dpi_test_support.h"
#include "packet/data_path_update.h"
#include "packet/flow_table.h"
#include "qmdpi/qmdpi_testing.h"
#include "support/log_capture.h"

namespace distdpi {
namespace {

using dudi_test::LogCapture;

// SetUp installs this as the clock's time, so a test can compare classificationTime with an exact
// value. It is not zero, because zero is what FlagTest expects where no classification took place.
constexpr time_t kNow = 1'800'000'000;

// Takes what the sink holds and keeps the message part of each entry. Tests that compare the whole
// vector therefore also fail on an unexpected extra line.
std::vector<std::string> bodies(LogCapture& sink) {
  std::vector<std::string> out;
  for (const std::string& d : sink.drain()) out.push_back(LogCapture::body(d));
  return out;
}

// Compares whole lines, not substrings, so trailing spaces and packet numbers in the expected text
// count.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

// Puts a DPIEngine in front of a real flow table and data path. Tests either write a result
// themselves and pass it to apply(), or send recorded frames through classifyPacket(). The outcome
// is then read from the FlowRecord, the engine's counters, the log and the data path queues.
class ResultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::setForTesting(kNow);
    http_ = dpi_test::readCapture("http_nginx.pcap");
    ASSERT_FALSE(http_.empty());
    // A self-written result still needs a real library flow, because applyResult drops a result
    // whose library flow is null. The first HTTP frame makes one, and flowOf returns null if the
    // library refuses the frame.
    libraryFlow_ = library_.flowOf(http_[0]);
    ASSERT_NE(nullptr, libraryFlow_);
  }
  // The test time lives outside the fixture, so it is cleared here to keep kNow from reaching
  // later tests in the same process.
  void TearDown() override { Clock::setForTesting(0); }

  // Builds a result the way the library would hand it over: a flags word by address and a path of
  // ids.size() entries, outermost protocol first. The ids must fit in qp_value. The path lives
  // only for the duration of the call.
  void apply(uint16_t flags, const std::vector<uint32_t>& ids, FlowRecord& flow) {
    qmdpi_path path{};
    path.qp_len = static_cast<uint32_t>(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) path.qp_value[i] = ids[i];
    engine_.applyResult(library_.get(), flow, nullptr, &flags, &path, libraryFlow_);
  }
  // Empties each data path queue in turn, so a second call returns only entries added since the
  // first. The entries come out grouped by queue number, not in the order in which they were
  // queued.
  std::vector<DataPathUpdateEntry> handedOver() {
    std::vector<DataPathUpdateEntry> out;
    for (int q = 0; q < DataPathUpdate::kQueueCount; ++q) {
      DataPathUpdateEntry e;
      while (dataPath_->queue(q).tryPop(e)) out.push_back(std::move(e));
    }
    return out;
  }

  // Members are built in the order of declaration: the table takes this pointer and the engine
  // takes the table, so the three must stay in this order.
  std::shared_ptr<DataPathUpdate> dataPath_ = std::make_shared<DataPathUpdate>(nullptr);
  std::shared_ptr<FlowTable> table_ =
      std::make_shared<FlowTable>(6, dataPath_, nullptr, std::chrono::hours(1));
  DPIEngine engine_{table_, 6, nullptr};
  dpi_test::LibraryWorker library_;
  std::vector<std::vector<uint8_t>> http_;
  // Set by SetUp and owned by library_, so it must not be used once that worker is gone.
  qmdpi_flow* libraryFlow_ = nullptr;
};

// The last entry is the one that becomes the flow's appId, which is why FlagTest expects
// kProtoHttp for each result that reaches the flow table.
const std::vector<uint32_t> kHttpPath = {3, kProtoIPv4, kProtoTcp, kProtoHttp};

// One flags word of a library result and everything it should change on a fresh flow and a fresh
// engine.
struct FlagCase {
  const char* name;
  uint16_t flags;
  // The complete expected state, compared for equality, so an extra bit fails the test as much as
  // a lacking one.
  uint32_t state;
  bool classifiedNow;
  uint64_t reused;
  // False for an expired library flow: the flow record then keeps packetCount and appId at zero.
  bool toFlowTable;
  // Whether exactly one entry waits for the data path afterwards. In the table below this holds
  // just for the words that contain 0x0010.
  bool handedOver;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FlagCase. Without it a failure would show the raw bytes of the struct.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class FlagTest : public ResultTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(FlagTest, FlagsSetTheStateBits) {
  const FlagCase& c = GetParam();
  FlowRecord flow(FlowKey{7, 9});
  apply(c.flags, kHttpPath, flow);

  EXPECT_EQ(c.state, flow.state.load());
  // The time is set only together with Classified; a flow that is merely detected, final or
  // offloaded keeps zero.
  EXPECT_EQ(c.classifiedNow ? kNow : 0, flow.classificationTime);
  CounterTable counters;
  engine_.getStats(counters);
  // The engine is new for each case, so the counter holds the effect of this one result.
  EXPECT_EQ(c.reused, counters["dpi_flows_reused"]);
  EXPECT_EQ(c.toFlowTable ? 1u : 0u, flow.packetCount.load()) << "the flow table counts results";
  EXPECT_EQ(c.handedOver ? 1u : 0u, handedOver().size());
  // An expired library flow tells the flow record nothing.
  EXPECT_EQ(c.toFlowTable ? kProtoHttp : 0, flow.appId);
}

// The word 0x8219 is 0x8000 + 0x0200 + 0x0010 + 0x0008 + 0x0001 and sets all four state bits at
// once. 0x0401 shows that expiry wins: although 0x0001 is present, the state stays 0 and only the
// reuse counter moves.
INSTANTIATE_TEST_SUITE_P(
    Flags, FlagTest,
    ::testing::Values(
        FlagCase{"Classified", 0x0001, Classified, true, 0, true, false},
        FlagCase{"CachedCountsAsClassified", 0x0008, Classified, true, 0, true, false},
        FlagCase{"Detected", 0x0200, AppDetected, false, 0, true, false},
        FlagCase{"Final", 0x8000, Final, false, 0, true, false},
        FlagCase{"OffloadedByTheLibrary", 0x0010, Offloaded, false, 0, true, true},
        FlagCase{"All", 0x8219, AppDetected | Classified | Final | Offloaded, true, 0, true, true},
        FlagCase{"CreatedOnly", 0x0800, 0, false, 0, true, false},
        FlagCase{"NoFlags", 0x0000, 0, false, 0, true, false},
        FlagCase{"ExpiredAndClassified", 0x0401, 0, false, 1, false, false},
        FlagCase{"Expired", 0x0400, 0, false, 1, false, false}),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

// A protocol path and the application, class and programmed list that must come from it.
struct PathCase {
  const char* name;
  std::vector<uint32_t> path;
  // The last application of the path or, if that one brings a supplementary id, the supplementary:
  // a path that ends in 185 gives 5330.
  int appId;
  int attrClass;
  // The ids handed to the data path. The first three path entries are left out, and a lone -1
  // stands for a path that has nothing after them.
  std::vector<int64_t> programmed;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class PathTest : public ResultTest, public ::testing::WithParamInterface<PathCase> {};

// The library's offload flag makes the flow table program the list at once.
TEST_P(PathTest, PathGivesTheApplicationList) {
  const PathCase& c = GetParam();
  FlowRecord flow(FlowKey{7, 9});
  // A class set beforehand shows whether a path without a class of its own leaves the old value in
  // place, as the cases with 190 and 216 expect.
  flow.attrClass.store(kAppClassFtp);
  apply(0x0010, c.path, flow);
  EXPECT_EQ(c.appId, flow.appId);
  EXPECT_EQ(c.attrClass, flow.attrClass.load());
  std::vector<DataPathUpdateEntry> entries = handedOver();
  // Must be an ASSERT, as the next line reads entries[0].
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(c.programmed, entries[0].appIds);
}

// In SupplementaryInside the entries 3, 81 and 205 are skipped, 185 adds itself and 5330, and 67
// follows, which gives {185, 5330, 67} with 67 as the application. TwoEntries is too short to
// reach a fourth entry, so it programs -1 although its appId is still 67, the last entry.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathTest,
    ::testing::Values(
        PathCase{"Http", {3, 81, 205, 67}, 67, kAppClassHttp, {67}},
        PathCase{"TwoEntries", {5, 67}, 67, kAppClassHttp, {-1}},
        PathCase{"SmbWithSupplementary", {3, 81, 205, 185}, 5330, kAppClassSmb, {185, 5330}},
        PathCase{"HttpsWithSupplementary", {3, 81, 205, 68}, 199, kAppClassTls, {68, 199}},
        PathCase{"SharedSupplementary", {3, 82, 205, 4357}, 5331, kAppClassFtp, {4357, 5331}},
        PathCase{"SupplementaryInside", {3, 81, 205, 185, 67}, 67, kAppClassHttp, {185, 5330, 67}},
        PathCase{"NoClassLeavesItAlone", {3, 81, 216, 190}, 190, kAppClassFtp, {190}},
        PathCase{"TransportOnly", {3, 81, 216}, 216, kAppClassFtp, {-1}}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// Each of the four calls lacks one thing: the flags, the path, the path's entries, or the library
// flow. None of them may touch the record or the data path.
TEST_F(ResultTest, IncompleteResultsAreDroppedUntouched) {
  LogCapture sink;
  FlowRecord flow(FlowKey{7, 9});
  // A state that is not zero reveals both a reset and an added bit: the flags used here would
  // otherwise add Classified.
  flow.state.store(AppDetected);
  const uint16_t flags = 0x0001;
  qmdpi_path path{};
  // Four entries make this path long enough, so the calls that use it can be dropped only for the
  // argument that is null.
  path.qp_len = 4;
  engine_.applyResult(library_.get(), flow, nullptr, nullptr, &path, libraryFlow_);
  engine_.applyResult(library_.get(), flow, nullptr, &flags, nullptr, libraryFlow_);
  qmdpi_path empty{};
  engine_.applyResult(library_.get(), flow, nullptr, &flags, &empty, libraryFlow_);
  engine_.applyResult(library_.get(), flow, nullptr, &flags, &path, nullptr);
  EXPECT_EQ(uint32_t{AppDetected}, flow.state.load());
  EXPECT_EQ(0u, flow.packetCount.load());
  EXPECT_EQ(0, flow.appId);
  EXPECT_TRUE(handedOver().empty());
  // Only the warning passes the INFO threshold.
  EXPECT_EQ((std::vector<std::string>{"libvdpi:dpi:process_result:[1] null flow "}), bodies(sink));
}

TEST_F(ResultTest, IncompleteResultsSayWhyAtDebug) {
  LogCapture sink;
  dpi_test::ScopedLogLevel debug(qor::LOG_LEVEL_DEBUG);
  FlowRecord flow(FlowKey{7, 9});
  const uint16_t flags = 0x0001;
  qmdpi_path empty{};
  // Both the flags and the path entries are lacking here, yet only the flags line is expected: the
  // flags are checked first and end the call.
  engine_.applyResult(library_.get(), flow, nullptr, nullptr, &empty, libraryFlow_);
  engine_.applyResult(library_.get(), flow, nullptr, &flags, &empty, libraryFlow_);
  EXPECT_EQ((std::vector<std::string>{"l7dpi: No Flags present in result",
                                      "l7dpi: Invalid result in state 0 "}),
            bodies(sink));
}

// The created and expired lines need the service's own threshold at DEBUG; the logger's INFO
// is enough for them.
TEST_F(ResultTest, LibraryFlowLinesFollowTheServiceThreshold) {
  LogCapture sink;
  // The log prints the library's flow id in hexadecimal, so the expected text is built with the
  // same format.
  const std::string id = [&] {
    char text[32];
    snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(qmdpi_flow_id_get(libraryFlow_)));
    return std::string(text);
  }();
  // Here 4 is INFO and 5 is DEBUG. The pair {4, 5} shows that a logger at DEBUG does not help
  // while the service stays at INFO, and {5, 3} that a logger below INFO still drops the lines.
  struct {
    int service;
    int logger;
    bool shown;
  } cases[] = {{4, 5, false}, {4, 4, false}, {5, 4, true}, {5, 5, true}, {5, 3, false}};
  for (const auto& c : cases) {
    _dudiLogLevel.store(c.service);
    qor::Logger::logLevel.store(c.logger);
    // A new flow for each case makes the packet numbers start again at 0. The created result is
    // counted by the flow table, so the expired result after it reports packet 1.
    FlowRecord flow(FlowKey{7, 9});
    apply(0x0800, kHttpPath, flow);
    apply(0x0400, kHttpPath, flow);
    // Both thresholds are global, so they go back to INFO before the checks and the next case.
    _dudiLogLevel.store(4);
    qor::Logger::logLevel.store(4);
    std::vector<std::string> lines = bodies(sink);
    EXPECT_EQ(c.shown,
              contains(lines, "libvdpi:dpi:process_result:[0] flow " + id + " created packet 0"))
        << c.service << "/" << c.logger;
    EXPECT_EQ(c.shown,
              contains(lines, "libvdpi:dpi:process_result:[0] flow " + id + " expired packet 1"))
        << c.service << "/" << c.logger;
  }
}

// Real frames: the library keeps a flow only while its inspection spans packets. Once the flow
// table offloads a flow its library flow is ended; a DNS flow over UDP is ended after every
// datagram and still pairs each response with its query; a DNS flow over TCP, whose messages
// may span segments, stays.
TEST_F(ResultTest, TheLibraryKeepsOnlyFlowsWhoseInspectionSpansPackets) {
  // An ASSERT in a lambda returns from the lambda only, so after a refused frame the test goes on
  // and the later expectations run too.
  auto classify = [&](dpi_test::LibraryWorker& library, FlowRecord& flow,
                      const std::vector<uint8_t>& frame) {
    ASSERT_EQ(
        engine_.classifyPacket(library.get(), flow, frame.data(), static_cast<int>(frame.size())),
        0);
  };
  {
    const std::vector<std::vector<uint8_t>> frames = dpi_test::readCapture("dns_udp_tcp.pcap");
    ASSERT_GT(frames.size(), 20u);
    dpi_test::LibraryWorker library;
    FlowRecord udp(FlowKey{7, 9});
    // The transaction ids of the seven recorded queries, in order. Frame 2t is query t and frame
    // 2t + 1 its response: t = 3 uses frames 6 and 7 and the id 0xa018.
    const uint32_t ids[] = {0x47ec, 0x9aba, 0xc5d8, 0xa018, 0x5386, 0x2cca, 0x41e3};
    for (size_t t = 0; t < 7; ++t) {
      SCOPED_TRACE(t);
      classify(library, udp, frames[2 * t]);
      // The library flow is already gone here, so the query can only be matched from the
      // transactions kept in the flow record.
      EXPECT_EQ(qmdpi::testing::flowCount(library.get()), 0);
      ASSERT_NE(udp.dns.transactions.find(ids[t]), nullptr) << "the query";
      classify(library, udp, frames[2 * t + 1]);
      EXPECT_EQ(qmdpi::testing::flowCount(library.get()), 0);
      EXPECT_EQ(udp.attrClass.load(), kAppClassDns);
      // An answered transaction may have been removed or may still be listed with its response
      // marked; both mean that the pair was matched.
      const DNSTransaction* answered = udp.dns.transactions.find(ids[t]);
      EXPECT_TRUE(answered == nullptr || answered->responseSeen) << "the response met its query";
    }
    // Uses the same library as the UDP flow, which left no library flow behind, so the count of 1
    // below is this connection alone.
    FlowRecord tcp(FlowKey{8, 9});
    for (size_t i = 14; i < 20; ++i) classify(library, tcp, frames[i]);
    EXPECT_EQ(tcp.attrClass.load(), kAppClassDns);
    EXPECT_EQ(qmdpi::testing::flowCount(library.get()), 1) << "the DNS flow over TCP";
  }
  const std::vector<std::vector<uint8_t>> frames = dpi_test::readCapture("dns_http_ipv6.pcap");
  ASSERT_GT(frames.size(), 8u);
  dpi_test::LibraryWorker library;
  FlowRecord http(FlowKey{8, 9});
  // Starts at the first frame of the HTTP connection and stops at the frame that offloads it. If
  // no frame does, the loop runs out and the ASSERT after it fails.
  for (size_t i = 2; i < frames.size() && !(http.state.load() & Offloaded); ++i) {
    classify(library, http, frames[i]);
    if (!(http.state.load() & Offloaded)) {
      EXPECT_EQ(qmdpi::testing::flowCount(library.get()), 1);
    }
  }
  ASSERT_TRUE(http.state.load() & Offloaded);
  EXPECT_EQ(http.appId, static_cast<int>(kProtoHttp));
  EXPECT_EQ(qmdpi::testing::flowCount(library.get()), 0);
}

struct PrintCase {
  // The part before the dot also becomes the name of the test case, so two cases cannot use the
  // same capture.
  const char* capture;
  size_t first;  // the connection's first frame
  size_t quiet;  // frames classified at INFO before the one printed (the one that names the flow:
                 // the service sends no later frame of an offloaded flow to the library)
  const char* pathText;
  // Has to match a complete log line, so literal brackets and dots are escaped and the space at
  // the end is part of it.
  const char* flowPrint;  // pattern
};

void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.capture; }

class PrintTest : public ResultTest, public ::testing::WithParamInterface<PrintCase> {};

// Real frames through the library: the path text and the flow print at DEBUG, nothing at INFO.
TEST_P(PrintTest, DebugPrintsPathAndFlow) {
  const PrintCase& c = GetParam();
  const std::vector<std::vector<uint8_t>> frames = dpi_test::readCapture(c.capture);
  // The printed frame has the index first + quiet, so there must be at least one frame more than
  // that: the IPv6 case prints frame index 5.
  ASSERT_GT(frames.size(), c.first + c.quiet);
  dpi_test::LibraryWorker library;
  FlowRecord flow(FlowKey{7, 9});
  {
    // This sink ends with the block, before the one for the DEBUG frame is made. With quiet at 0
    // the loop does nothing and the check sees an empty log.
    LogCapture sink;
    for (size_t i = c.first; i < c.first + c.quiet; ++i) {
      engine_.classifyPacket(library.get(), flow, frames[i].data(),
                             static_cast<int>(frames[i].size()));
    }
    EXPECT_TRUE(bodies(sink).empty());
  }

  LogCapture sink;
  dpi_test::ScopedLogLevel debug(qor::LOG_LEVEL_DEBUG);
  // A packet's debug lines may be more than the socket queues.
  const std::vector<uint8_t>& frame = frames[c.first + c.quiet];
  engine_.classifyPacket(library.get(), flow, frame.data(), static_cast<int>(frame.size()));
  std::vector<std::string> lines;
  for (const std::string& d : sink.drain()) lines.push_back(LogCapture::body(d));
  EXPECT_TRUE(contains(lines, std::string("Classification path:\t") + c.pathText))
      << ::testing::PrintToString(lines);
  const std::regex print(c.flowPrint);
  bool printed = false;
  for (const std::string& l : lines) printed = printed || std::regex_match(l, print);
  EXPECT_TRUE(printed) << ::testing::PrintToString(lines);
  // The 9 is the second part of the FlowKey given above, the same number that closes the bracket
  // in the flow prints.
  EXPECT_TRUE(contains(lines, "l7dpi: dpi classify 9"));
}

// The patterns accept either host as the source and treat Final and Offloaded as optional. The ids
// at the end follow the path text: eth.ip.tcp.http prints 3 81 205 67, and over IPv6 the second id
// is 82.
INSTANTIATE_TEST_SUITE_P(
    Captures, PrintTest,
    ::testing::Values(
        PrintCase{"http_nginx.pcap", 0, 3, "eth.ip.tcp.http",
                  "L7APPID classify \\[AppDetected:Classified:(Final:)?(Offloaded:)?9\\]: Flow: "
                  "\\[IPv4: 10\\.99\\.0\\.(1|2), -> 10\\.99\\.0\\.(1|2), IP Proto:6\\] "
                  "\\[TCP: [0-9]+ -> [0-9]+\\] APP-ID's:  3  81  205  67 "},
        // Frames 3 to 12 are the HTTP connection over IPv6.
        PrintCase{"dns_http_ipv6.pcap", 2, 3, "eth.ip6.tcp.http",
                  "L7APPID classify \\[AppDetected:Classified:(Final:)?(Offloaded:)?9\\]: Flow: "
                  "\\[IPv6: fd99::(1|2) -> fd99::(1|2) Next Proto:6\\] "
                  "\\[TCP: [0-9]+ -> [0-9]+\\] APP-ID's:  3  82  205  67 "},
        PrintCase{"snmp_v1_v2c_v3.pcap", 0, 0, "eth.ip.udp.snmp",
                  "L7APPID classify \\[AppDetected:Classified:(Final:)?(Offloaded:)?9\\]: Flow: "
                  "\\[IPv4: 10\\.99\\.0\\.1, -> 10\\.99\\.0\\.2, IP Proto:17\\] "
                  "\\[UDP: [0-9]+ -> 161\\] APP-ID's:  3  81  216  190 "}),
    [](const ::testing::TestParamInfo<PrintCase>& info) {
      std::string name = info.param.capture;
      // Test names take no dots, so the file extension is cut off.
      return name.substr(0, name.find('.'));
    });

// Each packet reclaims idle library flows, at most a hundred, so that one packet's work stays
// bounded however many flows fell idle.
TEST_F(ResultTest, OnePacketExpiresAtMostAHundredIdleFlows) {
  dpi_test::LibraryWorker library;
  const std::vector<std::vector<uint8_t>> dns = dpi_test::readCapture("dns_udp_tcp.pcap");
  ASSERT_FALSE(dns.empty());
  // The recorded query from 150 client ports, long ago.
  const timeval longAgo{1000, 0};
  for (uint16_t i = 0; i < 150; ++i) {
    std::vector<uint8_t> frame = dns[0];
    const uint16_t port = static_cast<uint16_t>(20000 + i);
    // The UDP source port follows 14 bytes of Ethernet and 20 bytes of IPv4 header, high byte
    // first: port 20001 is written as 0x4e, 0x21. Each port makes a library flow of its own.
    frame[34] = static_cast<uint8_t>(port >> 8);
    frame[35] = static_cast<uint8_t>(port);
    // Goes to the library directly, because the engine would end a DNS flow over UDP after its
    // datagram and no idle flows would build up.
    ASSERT_EQ(0, qmdpi_worker_pdu_set(library.get(), frame.data(), static_cast<int>(frame.size()),
                                      &longAgo, QMDPI_LINK_ETHERNET, QMDPI_DIR_UNKNOWN, 1));
    qmdpi_result* result = nullptr;
    // Takes the frame's results until the library has no more; their content does not matter here.
    while (qmdpi_worker_process(library.get(), nullptr, &result) == 1) {
    }
  }
  ASSERT_EQ(150, qmdpi::testing::flowCount(library.get()));

  FlowRecord flow(FlowKey{7, 9});
  ASSERT_EQ(0, engine_.classifyPacket(library.get(), flow, http_[0].data(),
                                      static_cast<int>(http_[0].size())));
  // The packet adds its own flow and reclaims a hundred idle ones: 150 + 1 - 100 = 51.
  EXPECT_EQ(150 + 1 - 100, qmdpi::testing::flowCount(library.get()));
  ASSERT_EQ(0, engine_.classifyPacket(library.get(), flow, http_[1].data(),
                                      static_cast<int>(http_[1].size())));
  // The second packet belongs to the same connection and adds no flow, so reclaiming the remaining
  // 50 leaves 1.
  EXPECT_EQ(1, qmdpi::testing::flowCount(library.get())) << "only the live flow is left";
  CounterTable counters;
  engine_.getStats(counters);
  // A result with the expired flag raises this counter, as FlagTest shows; reclaiming idle flows
  // must not.
  EXPECT_EQ(0u, counters["dpi_flows_reused"]) << "expiries are not results";
}

TEST_F(ResultTest, RefusedFrameLeavesTheFlowAlone) {
  LogCapture sink;
  dpi_test::LibraryWorker library;
  FlowRecord flow(FlowKey{7, 9});
  // Makes the next attempt to set a packet fail, which the caller sees as -1.
  qmdpi::testing::failNext(qmdpi::testing::Operation::kPduSet, 1);
  EXPECT_EQ(-1, engine_.classifyPacket(library.get(), flow, http_[3].data(),
                                       static_cast<int>(http_[3].size())));
  // Removes the injected fault so that it cannot reach a later call.
  qmdpi::testing::clearFaults();
  EXPECT_EQ(0u, flow.state.load());
  EXPECT_EQ(0u, flow.packetCount.load());
  EXPECT_EQ((std::vector<std::string>{"l7dpi: Classify error settig PDU for [9] "}), bodies(sink));

  // A failing process call ends the packet's results without an error for the packet.
  qmdpi::testing::failNext(qmdpi::testing::Operation::kProcess, 1);
  EXPECT_EQ(0, engine_.classifyPacket(library.get(), flow, http_[3].data(),
                                      static_cast<int>(http_[3].size())));
  qmdpi::testing::clearFaults();
  // The call reported success, but without a result the flow table counted nothing for the flow.
  EXPECT_EQ(0u, flow.packetCount.load());
}

}  // namespace
}  // namespace distdpi
