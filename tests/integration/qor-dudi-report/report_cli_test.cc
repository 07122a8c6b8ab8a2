// The qor-dudi-report command: which journals it reads, its exit status and its two forms.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

using Result = dudi_test::Output;

// Runs the tool with exactly `env` as its environment ("NAME=value" entries).
Result runReport(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // The child starts from an empty environment, so a SLIPGATE_JOURNAL or TARNFW_JOURNAL set in the
  // caller's shell cannot add a journal to a case.
  dudi_test::Launch launch;
  launch.argv = {QOR_DUDI_REPORT_BINARY};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.emptyEnvironment = true;
  for (const std::string& e : env) {
    // Only the first '=' splits, so a value may contain more of them; an entry without one becomes
    // a variable with an empty value.
    const size_t eq = e.find('=');
    launch.set.emplace_back(e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
  }
  return dudi_test::run(launch);
}

class ReportCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = dudi_test::freshDirectory("qor-dudi-report-cli");
    // The unnamed stream closes at the end of its statement, so the file is complete before the
    // tool runs.
    std::ofstream(dir_ / "journal.jsonl")
        << R"({"event":"replay_summary","filter":"f","ended":"source_exhausted","delivered":4,)"
           R"("sent":4,"send_failed":0,"freed":{"0":0},"double_releases":0,"unknown_releases":0,)"
           R"("outstanding":0,"skipped":0,"dropped":0})"
           "\n";
    std::ofstream(dir_ / "damaged.jsonl") << "{\"event\":\n";
    // A second path to the same file, which a comparison of path texts would not recognise as a
    // duplicate.
    fs::create_symlink(dir_ / "journal.jsonl", dir_ / "link.jsonl");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(ReportCli, ReadsEachJournalOnceAndSaysWhatWentWrong) {
  const std::string accounted = "delivered 4, sent on 4";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string shown;  // "" : nothing is printed on standard output
  };
  // Status 0 means a report was made, even from a damaged line; 1 is a journal that is missing,
  // and then the readable one beside it is not reported either; 2 is a command without a journal
  // or with an unknown option.
  const std::vector<Case> cases = {
      {"one journal", {path("journal.jsonl")}, {}, 0, accounted},
      {"the same file twice, once by a link",
       {path("journal.jsonl"), path("link.jsonl")},
       {},
       0,
       accounted},
      {"both variables naming one file",
       {},
       {"SLIPGATE_JOURNAL=" + path("journal.jsonl"), "TARNFW_JOURNAL=" + path("link.jsonl")},
       0,
       accounted},
      {"a damaged line is reported, not fatal",
       {path("damaged.jsonl")},
       {},
       0,
       "Malformed lines: 1\n  " + path("damaged.jsonl") + ":1: not JSON"},
      {"no journal at all", {}, {}, 2, ""},
      {"a journal that does not exist", {path("journal.jsonl"), path("missing.jsonl")}, {}, 1, ""},
      {"an unknown option", {"--yaml", path("journal.jsonl")}, {}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = runReport(c.args, c.env);
    EXPECT_EQ(r.status, c.status);
    // A search for an empty text succeeds in any output, so expected silence is compared exactly.
    if (c.shown.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
      // Read twice, the four packets would count eight.
      EXPECT_EQ(r.out.find("delivered 8"), std::string::npos) << r.out;
    }
  }
}

TEST_F(ReportCli, JsonFormIsOneDocument) {
  Result r = runReport({"--json", path("journal.jsonl"), path("damaged.jsonl")}, {});
  ASSERT_EQ(r.status, 0);
  // With exceptions off, bad JSON gives a discarded value, and the next check can print what the
  // tool wrote.
  const nlohmann::json json = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << r.out;
  // Both files feed the same document: the four packets come from the good journal, the malformed
  // line from the damaged one.
  EXPECT_EQ(json.at("accounting").at(0).at("delivered"), 4);
  EXPECT_EQ(json.at("malformed").at("count"), 1);
}

}  // namespace
