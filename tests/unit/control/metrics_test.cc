// The metrics text: every statistics counter under a documented name with its unit, in the
// Prometheus text format.
#include "control/metrics.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "control/prometheus_text.h"
#include "support/pipeline_counter_names.h"

namespace {

using distdpi::MetricsInput;
using distdpi::PrometheusText;
using distdpi::renderMetrics;

// What parse() read. Lines that break the format are collected in `bad` instead of failing at
// once, so a test can print the first of them.
struct Parsed {
  std::map<std::string, std::string> type;  // family -> counter|gauge
  std::map<std::string, std::string> help;
  std::map<std::string, uint64_t> samples;  // "name{labels}" -> value
  std::vector<std::string> bad;             // lines that break the format
};

// Reads the text as a scraper does: HELP and TYPE before a family's samples, each family once,
// every sample line `name[{labels}] value`.
Parsed parse(const std::string& text) {
  Parsed p;
  // All three patterns are used with regex_match, so they must cover the whole line; a HELP line
  // without any text is therefore refused.
  static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) (.+))");
  static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge))");
  // Group 1 is the name, group 2 the whole label block with its braces and group 5 the value.
  // Values are unsigned integers here: a sign, a fraction or a time stamp makes the line bad.
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\.)*",?)*\})? ([0-9]+))");
  std::istringstream lines(text);
  std::string current;
  std::set<std::string> closed;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      // A family is closed when the HELP of the next one arrives, so its name may not come back.
      // In the order HELP a, HELP b, HELP a, the third line is reported.
      if (p.help.count(m[1]) || closed.count(m[1])) p.bad.push_back("second HELP: " + line);
      if (!current.empty()) closed.insert(current);
      current = m[1];
      p.help[m[1]] = m[2];
    } else if (std::regex_match(line, m, type)) {
      if (m[1] != current) p.bad.push_back("TYPE without its HELP: " + line);
      p.type[m[1]] = m[2];
    } else if (std::regex_match(line, m, sample)) {
      // Samples must follow the TYPE of the family now open. After HELP b, another sample of a is
      // stray even though a is known.
      if (m[1] != current || !p.type.count(current)) p.bad.push_back("stray sample: " + line);
      // The key is the name and the label block exactly as written, so label order and escapes
      // count. Without labels group 2 is empty and the key is the bare name. A repeated sample
      // would overwrite the first.
      p.samples[m[1].str() + m[2].str()] = std::stoull(m[5]);
    } else {
      p.bad.push_back("not the format: " + line);
    }
  }
  return p;
}

// Fills the input with known non-zero values. Pipeline counters get 1, 2, 3 and so on in the order
// of the name list, so a test that needs a particular pipeline value sets it itself afterwards.
MetricsInput fullInput() {
  MetricsInput input;
  uint64_t v = 1;
  for (const std::string& name : distdpi::testing_support::pipelineCounterNames()) {
    input.pipeline[name] = v++;
  }
  // The value gives away the index: an expected 1016 is the user counter at index 16.
  for (int i = 0; i < SLG_USER_STATS_COUNT; ++i) input.user.counters[i] = 1000 + i;
  input.dpiLibrary["tcp_segments_held"] = 3;
  input.dpiLibrary["ftp_expectations_used"] = 5;
  input.channel.delivered = 155;
  input.channel.freed_by_reason[3] = 4;
  input.channel.double_releases = 2;
  input.firewall.connection_attribute_sets = 8;
  input.firewall.domain_uuid_entries = 3;
  input.firewall.connections = 8;
  return input;
}

TEST(Metrics, EveryCounterHasItsDocumentedFamily) {
  const Parsed p = parse(renderMetrics(fullInput()));
  // The streamed text is evaluated on failure alone, so front() is not called on an empty vector.
  EXPECT_TRUE(p.bad.empty()) << p.bad.front();
  // The suffix check below needs its length test first: for a name of five letters size() - 6
  // wraps around to npos, which is also what rfind returns when it finds nothing.
  for (const auto& [family, type] : p.type) {
    // Counters end in _total; sizes say they are bytes.
    EXPECT_EQ(type == "counter", family.size() > 6 && family.rfind("_total") == family.size() - 6)
        << family;
    EXPECT_EQ(0u, family.rfind("qor_dudi_", 0)) << family;
    // No counter falls back to the generic form.
    EXPECT_EQ(std::string::npos, p.help.at(family).find("Statistics counter ")) << family;
  }
  // The README's reference table names exactly these families.
  std::ifstream readme(std::string(DUDI_SOURCE_DIR) + "/README.md");
  std::set<std::string> documented;
  // Takes the name from the first cell of a table row, so mentions in running text do not count.
  // If the README cannot be read, the set stays empty and the comparison with the rendered
  // families fails.
  static const std::regex row(R"(^\| `(qor_dudi_[a-z0-9_]+)`)");
  for (std::string line; std::getline(readme, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) documented.insert(m[1]);
  }
  std::set<std::string> families;
  for (const auto& [family, type] : p.type) families.insert(family);
  // Equality of the sets works both ways: it catches a rendered family without a row and a row
  // whose family is no longer rendered.
  EXPECT_EQ(families, documented);
}

TEST(Metrics, ValuesAndLabels) {
  MetricsInput input = fullInput();
  // These three override fullInput(), whose pipeline values depend on the order of the names. The
  // bracketed index is expected back as the `queue` label, not as part of the family name.
  input.pipeline["flows_table_size"] = 608;
  input.pipeline["dpi_engine_queue[5]"] = 77;
  input.pipeline["packets_pkt_consumer_queue[2]"] = 9;
  const Parsed p = parse(renderMetrics(input));
  const std::map<std::string, uint64_t> expected = {
      {"qor_dudi_flows_table_size_bytes", 608},
      {"qor_dudi_dpi_engine_queue_packets_total{queue=\"5\"}", 77},
      {"qor_dudi_packets_pkt_consumer_queue_depth{queue=\"2\"}", 9},
      {"qor_dudi_slipgate_bitmap_set", 1000},
      {"qor_dudi_slipgate_err_bm_full_total{size=\"2k\"}", 1016},
      {"qor_dudi_slipgate_err_bm_full_total{size=\"65k\"}", 1018},
      {"qor_dudi_slipgate_pkt_size_stats_total{size=\"< 64kb\"}", 1023},
      {"qor_dudi_dpi_library_events_total{event=\"tcp_segments_held\"}", 3},
      {"qor_dudi_dpi_library_events_total{event=\"ftp_expectations_used\"}", 5},
      {"qor_dudi_channel_delivered_total", 155},
      {"qor_dudi_channel_freed_total{reason=\"3\"}", 4},
      {"qor_dudi_channel_misuses_total{kind=\"double_release\"}", 2},
      {"qor_dudi_firewall_commits_total{event=\"connection_attributes\"}", 8},
      {"qor_dudi_firewall_commits_total{event=\"domain_uuids\"}", 3},
      {"qor_dudi_firewall_entries{table=\"connections\"}", 8},
  };
  for (const auto& [sample, value] : expected) {
    // The assertion stops the test before at(), which would throw for a missing key.
    ASSERT_TRUE(p.samples.count(sample)) << sample;
    EXPECT_EQ(value, p.samples.at(sample)) << sample;
  }
  EXPECT_EQ("gauge", p.type.at("qor_dudi_flows_table_size_bytes"));
  EXPECT_EQ("counter", p.type.at("qor_dudi_dp_update_queue_entries_total"));
}

// A counter the table does not know yet still reaches the scraper.
TEST(Metrics, UnknownCounterIsKept) {
  MetricsInput input;
  // An unknown name keeps the index rule, so [2] becomes queue="2", and the hyphen, which a metric
  // name may not contain, becomes an underscore.
  input.pipeline["new_thing[2]"] = 5;
  input.pipeline["odd-name"] = 6;
  const Parsed p = parse(renderMetrics(input));
  EXPECT_TRUE(p.bad.empty()) << p.bad.front();
  EXPECT_EQ(5u, p.samples.at("qor_dudi_new_thing{queue=\"2\"}"));
  EXPECT_EQ(6u, p.samples.at("qor_dudi_odd_name"));
}

TEST(PrometheusText, FamiliesOnceWithEscapedTexts) {
  PrometheusText text;
  text.add("a_total", PrometheusText::Type::kCounter, "first\\line\nnext", 1, {{"x", "q\"\\\n"}});
  text.add("b", PrometheusText::Type::kGauge, "b", 2);
  // Added after b, yet the sample must appear under a_total: families keep the order of their
  // first add and gather later samples. The help text of the first add stands. Help texts escape
  // backslash and newline; label values escape the double quote as well.
  text.add("a_total", PrometheusText::Type::kCounter, "ignored", 3, {{"x", "plain"}});
  EXPECT_EQ(
      "# HELP a_total first\\\\line\\nnext\n"
      "# TYPE a_total counter\n"
      "a_total{x=\"q\\\"\\\\\\n\"} 1\n"
      "a_total{x=\"plain\"} 3\n"
      "# HELP b b\n"
      "# TYPE b gauge\n"
      "b 2\n",
      text.str());
  // A character that is not allowed is replaced, not dropped: the leading 9 and the hyphen both
  // turn into underscores, while the colon stays. An empty name becomes a single underscore, since
  // a name needs at least one character.
  EXPECT_EQ("_a_b:c", PrometheusText::metricName("9a-b:c"));
  EXPECT_EQ("_", PrometheusText::metricName(""));
}

}  // namespace
