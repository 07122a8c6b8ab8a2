// The systemd unit as built for installation, and the settings file beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The values of every `key=` line of the unit, in order.
std::vector<std::string> values(const std::string& unit, const std::string& key) {
  std::vector<std::string> found;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + "=", 0) == 0) found.push_back(line.substr(key.size() + 1));
  }
  return found;
}

// The sandbox is scored as systemd scores it; 4.0 and below is "OK".
TEST(DeployUnit, SecurityExposureIsOk) {
  dudi_test::Launch launch;
  launch.argv = {SYSTEMD_ANALYZE, "security", "--offline=yes", "--no-pager", DUDI_UNIT_FILE};
  dudi_test::Output run = dudi_test::run(launch, std::chrono::seconds(30));
  ASSERT_EQ(0, run.status) << run.err;
  std::smatch m;
  const std::string text = run.out + run.err;
  ASSERT_TRUE(std::regex_search(text, m,
                                std::regex("Overall exposure level for qor-dudi\\.service: "
                                           "([0-9]+\\.[0-9]) ([A-Z]+)")))
      << text;
  EXPECT_LE(std::stod(m[1].str()), 4.0) << text;
  EXPECT_EQ("OK", m[2].str()) << text;
}

TEST(DeployUnit, RestartOrderingAndCapabilities) {
  const std::string unit = readFile(DUDI_UNIT_FILE);
  ASSERT_FALSE(unit.empty());
  // The service exits 0 on SIGTERM, SIGHUP and SIGABRT: only "always" restarts those.
  EXPECT_EQ(std::vector<std::string>{"always"}, values(unit, "Restart"));
  ASSERT_EQ(1u, values(unit, "After").size());
  EXPECT_NE(std::string::npos, values(unit, "After")[0].find("network-online.target"));
  // Ordered after, never pulled in.
  for (const char* key : {"Wants", "Requires", "BindsTo", "Requisite"}) {
    EXPECT_TRUE(values(unit, key).empty()) << key;
  }
  EXPECT_EQ(std::vector<std::string>{"CAP_NET_ADMIN CAP_NET_RAW"},
            values(unit, "CapabilityBoundingSet"));
  EXPECT_EQ(std::vector<std::string>{"notify"}, values(unit, "Type"));
  EXPECT_EQ(std::vector<std::string>{"30"}, values(unit, "WatchdogSec"));
  // Installed paths are filled in.
  EXPECT_FALSE(std::regex_search(unit, std::regex("@[A-Z_]+@"))) << unit;
}

// Every variable that the service, its platform components or its tools read is described,
// commented out, in the settings file the package installs.
TEST(DeployUnit, SettingsFileNamesEveryVariable) {
  const fs::path source = DUDI_SOURCE_DIR;
  const std::string defaults = readFile(source / "deploy" / "qor-dudi.default");
  ASSERT_FALSE(defaults.empty());
  std::istringstream lines(defaults);
  std::set<std::string> described;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(line.empty() || line[0] == '#') << "a setting is not commented out: " << line;
    std::smatch m;
    if (std::regex_match(line, m, std::regex("#([A-Z][A-Z0-9_]*)=.*"))) described.insert(m[1]);
  }
  const std::regex name("\"((QOR|SLIPGATE|TARNFW|QMDPI|LOAMDB|KELP)_[A-Z0-9_]+)\"");
  std::set<std::string> read;
  for (const char* dir : {"src", "platform", "tools"}) {
    for (const auto& entry : fs::recursive_directory_iterator(source / dir)) {
      if (entry.path().extension() != ".cc") continue;
      const std::string text = readFile(entry.path());
      for (auto it = std::sregex_iterator(text.begin(), text.end(), name);
           it != std::sregex_iterator(); ++it) {
        read.insert((*it)[1]);
      }
    }
  }
  ASSERT_FALSE(read.empty());
  for (const std::string& variable : read) {
    EXPECT_TRUE(described.count(variable)) << variable << " is not in deploy/qor-dudi.default";
  }
}

}  // namespace
