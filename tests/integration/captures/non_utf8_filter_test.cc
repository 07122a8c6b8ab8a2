// The built service on a recorded capture with a filter name that is not UTF-8: the packet
// channel's journal and the firewall's share one file, and both must name the filter alike so
// that the report shows one filter whose connections were both opened and programmed. Before
// the two journals wrote names one way, the channel wrote the byte raw and the firewall as a
// code point, and the report showed the filter twice: once with connections never programmed,
// once with connections never seen opening.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "journal_report.h"
#include "support/files.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

TEST(NonUtf8Filter, BothJournalsNameTheFilterAlikeAndTheReportShowsItOnce) {
  const fs::path dir = dudi_test::freshDirectory("qor-dudi-non-utf8");
  const std::string journal = (dir / "journal.jsonl").string();
  const std::string filter = "web\xe9-filter";  // Latin-1 e-acute
  dudi_test::Process service(dudi_test::serviceLaunch(
      QOR_DUDI_BINARY, dir,
      {{"SLIPGATE_SOURCE", "pcap:" + std::string(DUDI_FIXTURES) + "/captures/http_nginx.pcap"},
       {"SLIPGATE_FILTER", filter},
       {"SLIPGATE_JOURNAL", journal},
       {"TARNFW_JOURNAL", journal},
       {"QOR_LOG_SOCKET", (dir / "no-log.sock").string()},
       {"QOR_LOG_STDERR", "1"},
       {"LOAMDB_ENDPOINT", "tcp://127.0.0.1:1"}}));
  ASSERT_EQ(service.waitFor(std::chrono::seconds(60)), 0)
      << dudi_test::readFile(dir / "stderr.txt");

  qor::report::JournalReport report;
  std::ifstream in(journal);
  size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    ++count;
    // The strict parser refuses anything that is not UTF-8.
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
    report.addLine(line, "journal.jsonl:" + std::to_string(count));
  }
  ASSERT_GT(count, 0u);
  EXPECT_EQ(report.malformedCount(), 0);

  const std::string named = "web\xc3\xa9-filter";  // the byte as the code point U+00E9
  ASSERT_EQ(report.accounting().size(), 1u);
  EXPECT_EQ(report.accounting().begin()->first, named);
  ASSERT_FALSE(report.connections().empty());
  for (const auto& [key, c] : report.connections()) {
    EXPECT_EQ(key.first, named);
    EXPECT_TRUE(c.opened) << "connection " << key.second << " not seen opening";
    EXPECT_TRUE(c.programmed) << "connection " << key.second << " not programmed";
  }
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
