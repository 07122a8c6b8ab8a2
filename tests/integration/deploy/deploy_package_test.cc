// The Debian package on a running system: a container booted with systemd on a throw-away
// overlay of this machine's root installs it, runs the service through its unit, and purges it
// (boot_container.sh, in_container.sh). The host is not changed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;

std::string fact(const fs::path& results, const std::string& name) {
  std::ifstream in(results / name);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class DeployPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("DUDI_PACKAGE_DIR");
    if (dir == nullptr || *dir == '\0') {
      GTEST_SKIP() << "DUDI_PACKAGE_DIR is not set: scripts/package builds the package and the "
                      "package stage of scripts/test runs this test";
    }
    packageDir_ = fs::absolute(dir);
    work_ = fs::path("/var/tmp") / ("qor-dudi-package-test-" + std::to_string(getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_ / "results");
    fs::create_directories(work_ / "container");
  }
  void TearDown() override {
    std::error_code ec;
    if (!work_.empty()) fs::remove_all(work_, ec);
  }

  fs::path packageDir_;
  fs::path work_;
};

TEST_F(DeployPackage, InstallsRunsRestartsAndPurgesCleanly) {
  bool found = false;
  for (const auto& entry : fs::directory_iterator(packageDir_)) {
    found = found || entry.path().extension() == ".deb";
  }
  ASSERT_TRUE(found) << "no .deb in " << packageDir_;
  const fs::path results = work_ / "results";
  dudi_test::Launch launch;
  launch.argv = {"/usr/bin/unshare",
                 "-m",
                 "/bin/bash",
                 std::string(DUDI_DEPLOY_TEST_DIR) + "/boot_container.sh",
                 packageDir_.string(),
                 results.string(),
                 (work_ / "container").string(),
                 "240"};
  dudi_test::Output run = dudi_test::run(launch, std::chrono::seconds(300));
  ASSERT_NE(-1, run.status) << "the container did not end in time";
  ASSERT_EQ("yes", fact(results, "done")) << "the check did not finish\n" << run.out << run.err;

  EXPECT_EQ("0", fact(results, "install_status")) << fact(results, "install.log");
  EXPECT_EQ("active", fact(results, "active_after_install")) << fact(results, "install.log");
  EXPECT_EQ("enabled", fact(results, "enabled"));
  EXPECT_EQ(0u, fact(results, "version_command").rfind("qor-dudi ", 0))
      << fact(results, "version_command");
  EXPECT_NE(std::string::npos, fact(results, "get_version").find("\"Name\":\"qmdpi\""));
  EXPECT_EQ("700 root", fact(results, "runtime_dir"));

  // The sandbox as the kernel applies it: two capabilities, no new privileges, a seccomp filter.
  const std::string status = fact(results, "status_first");
  EXPECT_NE(std::string::npos, status.find("CapEff:\t0000000000003000")) << status;
  EXPECT_NE(std::string::npos, status.find("CapBnd:\t0000000000003000")) << status;
  EXPECT_NE(std::string::npos, status.find("NoNewPrivs:\t1")) << status;
  EXPECT_NE(std::string::npos, status.find("Seccomp:\t2")) << status;
  std::smatch m;
  const std::string security = fact(results, "security.txt");
  ASSERT_TRUE(std::regex_search(security, m,
                                std::regex("exposure level for qor-dudi\\.service: "
                                           "([0-9.]+) ([A-Z]+)")))
      << security;
  EXPECT_LE(std::stod(m[1].str()), 4.0);
  EXPECT_EQ("0", fact(results, "verify_status")) << fact(results, "verify.txt");

  // Its writable places: the default configuration dump and the IDS statistics dump.
  EXPECT_EQ(R"({"result":"config written to /var/run/qor-dudi-config.dump"})",
            fact(results, "config_dump"));
  EXPECT_EQ(
      R"({"result":"Successfully dumped ids filter stats at /var/log/qor-idps/filter_stats.txt"})",
      fact(results, "idsfilterstats_dump"));

  // SIGTERM ends the service with status 0, and the unit starts it again.
  EXPECT_NE(fact(results, "main_pid_first"), fact(results, "main_pid_after_kill"));
  EXPECT_NE("0", fact(results, "main_pid_after_kill"));
  EXPECT_EQ("active", fact(results, "active_after_kill"));

  // Live capture inside the sandbox: connection attempts on the loopback interface reach the
  // journal, which only root can read.
  EXPECT_EQ("active", fact(results, "active_live"));
  EXPECT_NE("0", fact(results, "live_journal_port")) << fact(results, "service-journal.txt");
  EXPECT_EQ("600", fact(results, "live_journal_mode"));
  // The metrics endpoint on loopback, through the unit's IP allow list.
  const std::string metrics = fact(results, "metrics");
  EXPECT_TRUE(std::regex_search(metrics, std::regex("qor_dudi_packets_in_total [1-9]"))) << metrics;
  EXPECT_TRUE(std::regex_search(metrics, std::regex("qor_dudi_channel_delivered_total [1-9]")))
      << metrics;

  EXPECT_EQ("0", fact(results, "purge_status")) << fact(results, "purge.log");
  EXPECT_NE("active", fact(results, "active_after_purge"));
  EXPECT_EQ(fact(results, "left_before_install"), fact(results, "left_after_purge"));
  EXPECT_EQ("", fact(results, "processes_after_purge"));
  EXPECT_EQ("", fact(results, "unit_after_purge"));
}

}  // namespace
