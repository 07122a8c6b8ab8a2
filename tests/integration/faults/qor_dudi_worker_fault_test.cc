// The built service while one of its DPI workers fails.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "held_service.h"
#include "support/files.h"

namespace {

using namespace qor_dudi_faults;

// One DPI worker throws from its first packet on: its thread ends, its packets still go back,
// the other threads keep classifying, and the thread test names the one that failed.
TEST(WorkerFault, OneFailingDpiThreadIsReportedWhileTheOthersKeepClassifying) {
  const fs::path root = dudi_test::freshDirectory("qor-dudi-worker");
  const std::string capture = (root / "held.pcap").string();
  const size_t frames = writeHeldCapture(capture, kLongHoldSeconds);
  LogCapture sink;
  Service service(root / "service", capture, {{"QMDPI_FAULT_WORKER", "1"}}, sink.path());
  const pid_t pid = service.pid();
  ASSERT_TRUE(service.serving(Clock::now() + std::chrono::seconds(4)));
  ASSERT_EQ(service.appctl({"config/load", (service.dir() / "profiles.dat").string()}).status, 0);

  Observed seen;
  service.observe(frames, &seen);
  ASSERT_TRUE(seen.quiet) << "the counters did not settle before the held frame";
  auto threads = service.appctl({"test/threads"});
  ASSERT_EQ(threads.status, 0) << threads.err;
  ASSERT_EQ(service.waitForExit(Clock::now() + std::chrono::seconds(40)), 0)
      << readFile(service.dir() / "stderr.txt");

  std::vector<int> failed;
  const std::string failure = "DPIEngine thread failed  for queue ";
  for (const std::string& d : sink.drain()) {
    std::string body = LogCapture::body(d);
    if (d.find("QOR " + std::to_string(pid) + " ") != std::string::npos &&
        body.rfind(failure, 0) == 0) {
      failed.push_back(std::stoi(body.substr(failure.size())));
      EXPECT_NE(body.find(": qmdpi: injected worker fault"), std::string::npos) << body;
    }
  }
  ASSERT_EQ(failed.size(), 1u);

  Json statuses = parseJson(threads.out);
  int dpiThreads = 0;
  for (const auto& [name, value] : statuses) {
    const std::string status = value.get_value<std::string>();
    if (name.rfind("dp_update_thread_status_", 0) == 0) continue;  // may be between passes
    if (name.rfind("dpi_engine_thread_status_", 0) == 0) {
      ++dpiThreads;
      bool isFailed = std::stoi(name.substr(25)) == failed[0];
      EXPECT_EQ(status, isFailed ? "BUSY/ABORTED" : "RUNNING") << name;
    } else {
      EXPECT_EQ(status, "RUNNING") << name;
    }
  }
  EXPECT_EQ(dpiThreads, 6);

  // Classified connections carry an application beyond the transport (TCP 205, UDP 216).
  size_t classified = 0;
  std::istringstream journal(readFile(service.dir() / "journal.jsonl"));
  for (std::string line; std::getline(journal, line);) {
    if (line.find("\"connection_attributes\"") == std::string::npos) continue;
    for (const auto& id : parseJson(line).get_child("app_ids")) {
      int app = id.second.get_value<int>();
      if (app != 81 && app != 82 && app != 205 && app != 216) {
        ++classified;
        break;
      }
    }
  }
  EXPECT_GT(classified, 0u);
  EXPECT_TRUE(everyPacketBackOnce(service.replaySummary(), frames));
  if (!HasFailure()) fs::remove_all(root);
}

}  // namespace
