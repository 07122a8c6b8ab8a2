// The report's HTML page as a browser shows it: headless Chromium loads the file, runs its
// script and hands back the page it drew. The charts must be there, the tables must hold the
// journal's facts, hostile names must stay text, and the console must show no error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

// The search resumes one character after each hit, so overlapping occurrences count too.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class ReportHtml : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's directory;
    // what an earlier process with the same id left behind is removed first.
    dir_ = fs::path(::testing::TempDir()) / ("qor-dudi-report-html-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Given an error code, remove_all reports a failure there instead of throwing, so leftovers
    // that cannot be deleted do not fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Chromium's rendering of `page` after its scripts ran, and what it logged.
  dudi_test::Output render(const fs::path& page) {
    // --dump-dom puts the page as it stands after loading on standard output, and
    // --enable-logging=stderr puts console messages on standard error, so the test can check the
    // two apart. The browser profile lives under dir_ and goes away with it.
    dudi_test::Launch launch;
    launch.argv = {CHROMIUM,
                   "--headless",
                   "--disable-gpu",
                   "--no-first-run",
                   "--disable-background-networking",
                   "--disable-component-update",
                   "--disable-sync",
                   "--disable-quic",
                   "--user-data-dir=" + (dir_ / "profile").string(),
                   "--enable-logging=stderr",
                   "--v=0",
                   "--dump-dom"};
    // Chromium refuses to start as root with its sandbox.
    if (geteuid() == 0) launch.argv.emplace_back("--no-sandbox");
    launch.argv.push_back("file://" + page.string());
    return dudi_test::run(launch, std::chrono::seconds(90));
  }

  fs::path dir_;
};

TEST_F(ReportHtml, ChromiumDrawsTheChartsAndTablesWithoutScriptErrors) {
  // The name first closes a script element and then opens an image whose error handler runs code,
  // so it would show up if it were copied raw into either a script or the markup. It has no quote
  // or backslash and can go into the JSON line below unescaped.
  const std::string hostile = "</script><img src=x onerror=alert(1)>.evil.test";
  const std::vector<std::string> lines = {
      R"({"event":"connection_opened","filter":"f","conn_id":1,"protocol":"udp","src":"10.0.0.1","src_port":5353,"dst":"10.0.0.2","dst_port":53,"first_seen":1.0})",
      R"({"event":"connection_opened","filter":"f","conn_id":2,"protocol":"tcp","src":"10.0.0.1","src_port":40000,"dst":"10.0.0.2","dst_port":443,"first_seen":1.0})",
      R"({"event":"connection_opened","filter":"f","conn_id":3,"protocol":"tcp","src":"10.0.0.1","src_port":40001,"dst":"10.0.0.2","dst_port":80,"first_seen":1.0})",
      R"({"seq":1,"time":"t","event":"connection_attributes","filter":"f","conn_id":1,"app_ids":[32],"int_attrs":{},"str_attrs":{},"dns":[{"name":"www.alpha.test","type":1,"rcode":0,"txn_id":7}]})",
      R"({"seq":2,"time":"t","event":"connection_attributes","filter":"f","conn_id":2,"app_ids":[68,199],"int_attrs":{"1":772},"str_attrs":{},"dns":[]})",
      R"({"seq":3,"time":"t","event":"domain_addresses","filter":"f","domain":"www.alpha.test","addresses":[{"address":"192.0.2.10","ttl":60},{"address":"192.0.2.11","ttl":60}]})",
      R"({"seq":4,"time":"t","event":"domain_uuids","filter":"f","domain":"www.alpha.test","uuids":["aaaaaaaa-0000-4000-8000-000000000001"],"generation":3,"ttl":0})",
      R"({"seq":5,"time":"t","event":"domain_addresses","filter":"f","domain":")" + hostile +
          R"(","addresses":[{"address":"192.0.2.66","ttl":30}]})",
      R"({"event":"flow","filter":"f","conn_id":1,"flow":{"pkts_toserver":1,"pkts_toclient":1,"bytes_toserver":80,"bytes_toclient":120,"reason":"timeout","inspection":"classified"}})",
      R"({"event":"flow","filter":"f","conn_id":2,"flow":{"pkts_toserver":9,"pkts_toclient":7,"bytes_toserver":900,"bytes_toclient":7000,"reason":"closed","inspection":"classified"}})",
      R"({"event":"flow","filter":"f","conn_id":3,"flow":{"pkts_toserver":2,"pkts_toclient":0,"bytes_toserver":120,"bytes_toclient":0,"reason":"closed","inspection":"ended_before_decision"}})",
      R"({"event":"replay_summary","filter":"f","ended":"source_exhausted","delivered":20,"sent":20,"send_failed":0,"freed":{"0":0,"1":0,"2":0,"3":0,"other":0},"double_releases":0,"unknown_releases":0,"outstanding":0,"skipped":0,"dropped":0})",
      R"({"event":"connection_attributes","filter":"f","conn_id":)",  // cut mid-line
  };
  const fs::path journal = dir_ / "journal.jsonl";
  {
    // The inner block closes the stream, which flushes the journal before the tool opens it.
    std::ofstream out(journal);
    for (const std::string& l : lines) out << l << "\n";
  }
  const fs::path page = dir_ / "report.html";
  dudi_test::Launch report;
  report.argv = {QOR_DUDI_REPORT_BINARY, "--html=" + page.string(), journal.string()};
  dudi_test::Output made = dudi_test::run(report, std::chrono::seconds(30));
  ASSERT_EQ(0, made.status) << made.err;
  EXPECT_NE(std::string::npos, made.err.find("1 malformed line"));

  // One file, nothing to fetch: no source or link attribute, no address but the SVG namespace.
  const std::string html = dudi_test::readFile(page);
  ASSERT_FALSE(html.empty());
  // Matches src= or href= after white space inside a tag, in the page as written, before its
  // script has run.
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(<[^>]*\s(src|href)=)")))
      << "the page loads something";
  EXPECT_EQ(std::string::npos, html.find("<link"));
  // Taken together, the two counts show that the one "://" in the page belongs to the SVG
  // namespace.
  EXPECT_EQ(1u, count(html, "://"));
  EXPECT_EQ(1u, count(html, "http://www.w3.org/2000/svg"));
  EXPECT_EQ(std::string::npos, html.find(hostile)) << "a name reached the page as markup";
  EXPECT_NE(std::string::npos, html.find("Content-Security-Policy"));

  dudi_test::Output shown = render(page);
  ASSERT_EQ(0, shown.status) << shown.err;
  const std::string& dom = shown.out;
  EXPECT_NE(std::string::npos, dom.find("data-charts=\"drawn\"")) << "the script did not finish\n"
                                                                  << shown.err;
  // The charts: two bars per application (connections, bytes), two per domain.
  std::smatch m;
  // A dot in this regex does not match a line break, so the chart has to come out on a single
  // line; the lazy group stops at the first closing svg tag. The match refers into dom, which must
  // stay alive and unchanged while m is used.
  ASSERT_TRUE(
      std::regex_search(dom, m, std::regex(R"(<svg id="chart-applications"[^>]*>(.*?)</svg>)")))
      << dom.substr(0, 2000);
  // The closing quote in the pattern keeps bar2 out of the count of bar.
  EXPECT_EQ(3u, count(m[1], "<rect class=\"bar\""));  // dns, ssl, unprogrammed
  EXPECT_EQ(3u, count(m[1], "<rect class=\"bar2\""));
  ASSERT_TRUE(std::regex_search(dom, m, std::regex(R"(<svg id="chart-domains"[^>]*>(.*?)</svg>)")));
  EXPECT_EQ(2u, count(m[1], "<rect class=\"bar\""));
  // The tables hold the journal's facts.
  EXPECT_NE(std::string::npos, dom.find("<td>ssl</td><td class=\"n\">1</td><td class=\"n\">1</td>"
                                        "<td class=\"n\">16</td><td class=\"n\">7900</td>"))
      << dom;
  EXPECT_NE(std::string::npos, dom.find("192.0.2.10 ttl 60, 192.0.2.11 ttl 60"));
  EXPECT_NE(std::string::npos, dom.find("aaaaaaaa-0000-4000-8000-000000000001"));
  // Connection 3 had no attributes, so the page gives its inspection value as the reason.
  EXPECT_NE(std::string::npos, dom.find("not programmed (ended_before_decision)"));
  EXPECT_NE(std::string::npos, dom.find("Malformed lines: 1"));
  // The hostile name is text in the page, never an element.
  EXPECT_NE(std::string::npos, dom.find("&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt;"));
  // The page is expected to have no image of its own, so an img element here would have come from
  // the name.
  EXPECT_EQ(std::string::npos, dom.find("<img"));
  // No script error, no refused load.
  for (const char* bad : {"Uncaught", "ERROR:CONSOLE", "Refused to", "net::ERR_"}) {
    EXPECT_EQ(std::string::npos, shown.err.find(bad)) << bad << "\n" << shown.err;
  }
}

}  // namespace
