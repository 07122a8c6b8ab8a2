// The built service when something it depends on stops moving: a system log reader that stops
// reading must cost log lines, never packets; and packet threads that are stuck must stop the
// watchdog heartbeat, so that the service manager restarts the process.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "held_service.h"

namespace {

using namespace qor_dudi_faults;
using std::chrono::seconds;

// A datagram socket bound at `path`.
int bindDatagram(const std::string& path) {
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::string> receiveAll(int fd, int quietMs) {
  std::vector<std::string> out;
  std::vector<char> buf(1 << 16);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, quietMs) != 1) return out;
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) out.emplace_back(buf.data(), static_cast<size_t>(n));
  }
}

// systemd's notification socket: every datagram with the time it came.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path), fd_(bindDatagram(path)) {
    reader_ = std::thread([this] {
      while (!stop_) {
        for (const std::string& d : receiveAll(fd_, 50)) {
          std::lock_guard<std::mutex> g(mu_);
          got_.emplace_back(Clock::now(), d);
        }
      }
    });
  }
  ~NotifySocket() {
    stop_ = true;
    reader_.join();
    close(fd_);
    unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  size_t watchdogsSince(Clock::time_point from) {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (const auto& [when, text] : got_) n += when >= from && text == "WATCHDOG=1";
    return n;
  }

 private:
  std::string path_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, std::string>> got_;
  std::thread reader_;
};

class StallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("qor-dudi-stall-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// The log socket is bound and never read while the capture is replayed with DEBUG logging on:
// every packet still goes back, the heartbeat goes on, and once the socket is read again the
// service says how many lines it dropped.
TEST_F(StallTest, AStuckLogReaderCostsLogLinesNotPackets) {
  const std::string capture = (dir_ / "held.pcap").string();
  const size_t frames = writeHeldCapture(capture, kLongHoldSeconds);
  const std::string logPath = (dir_ / "log.sock").string();
  int logFd = bindDatagram(logPath);
  ASSERT_GE(logFd, 0) << strerror(errno);
  NotifySocket notify((dir_ / "notify.sock").string());
  ASSERT_TRUE(notify.ok());

  Service service(dir_ / "run", capture, {{"NOTIFY_SOCKET", notify.path()}}, logPath);
  auto started = Clock::now();
  ASSERT_TRUE(service.serving(started + seconds(10))) << "start-up waited on the log socket";
  auto debug = service.appctl({"debug/enable"});
  ASSERT_EQ(debug.status, 0) << debug.err;

  Observed seen;
  service.observe(frames, &seen);
  ASSERT_TRUE(seen.quiet) << "the packets stopped while the log was not read";
  EXPECT_EQ(seen.counters["packets_freed_in_error"], 0u);
  // The heartbeat goes on as well: it comes every 5 s.
  std::this_thread::sleep_until(started + seconds(12));
  EXPECT_GE(notify.watchdogsSince(started + seconds(1)), 2u) << "the heartbeat stopped";
  const uint64_t droppedBefore = seen.counters["log_messages_dropped"];
  EXPECT_GT(droppedBefore, 100u) << "DEBUG lines of every packet";

  // The reader is back: what was queued is taken, and the next line through is followed by
  // the count of those dropped.
  receiveAll(logFd, 200);
  std::map<std::string, uint64_t> after = service.counters();
  std::vector<std::string> lines;
  std::string report;
  for (auto deadline = Clock::now() + seconds(10); report.empty() && Clock::now() < deadline;) {
    for (const std::string& d : receiveAll(logFd, 200)) {
      const std::string body = LogCapture::body(d);
      if (body.find(" log messages dropped: ") != std::string::npos) report = d;
    }
  }
  ASSERT_FALSE(report.empty()) << "no line with the number of lines dropped";
  const uint64_t reported = std::stoull(LogCapture::body(report));
  EXPECT_GE(reported, droppedBefore);
  EXPECT_LE(reported, after["log_messages_dropped"]);
  EXPECT_NE(report.find("level=\"ERROR\""), std::string::npos) << report;

  EXPECT_EQ(service.waitForExit(Clock::now() + seconds(kLongHoldSeconds + 10)), 0);
  EXPECT_TRUE(everyPacketBackOnce(service.replaySummary(), frames));
  close(logFd);
}

// Frames of the recorded captures, 10 ms apart, repeated for `total` seconds.
size_t writeSteadyCapture(const fs::path& path, int total) {
  std::vector<dudi_test::Bytes> sources;
  for (const char* source : kSources) {
    for (dudi_test::Bytes& frame : dudi_test::readCapture(kCaptures + source)) {
      sources.push_back(std::move(frame));
    }
  }
  std::vector<dudi_test::Bytes> frames;
  std::vector<int64_t> microseconds;
  int64_t us = 1700000000ll * 1000000;
  const size_t count = static_cast<size_t>(total) * 100;
  for (size_t i = 0; i < count; ++i) {
    frames.push_back(sources[i % sources.size()]);
    microseconds.push_back(us += 10000);
  }
  dudi_test::writeCapture(path.string(), frames, DLT_EN10MB, microseconds);
  return count;
}

// The threads of `pid` whose name starts with `prefix`.
std::vector<pid_t> threadsNamed(pid_t pid, const std::string& prefix) {
  std::vector<pid_t> tids;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string comm = readFile(task.path() / "comm");
    if (comm.rfind(prefix, 0) == 0) tids.push_back(std::stoi(task.path().filename().string()));
  }
  return tids;
}

// Stops single threads of another process (the process itself runs on), as a thread wedged in
// the kernel would be; lets them go again when asked or when destroyed.
class ThreadStopper {
 public:
  ~ThreadStopper() { resume(); }
  bool stop(pid_t tid) {
    if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return false;
    stopped_.push_back(tid);
    int status = 0;
    return ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 &&
           waitpid(tid, &status, __WALL) == tid;
  }
  void resume() {
    for (pid_t tid : stopped_) ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    stopped_.clear();
  }

 private:
  std::vector<pid_t> stopped_;
};

// The packet consumers stop while packets keep coming: the service reports the stuck thread and
// withholds its heartbeat, and sends it again once they move.
TEST_F(StallTest, StuckPacketThreadsWithholdTheWatchdogHeartbeat) {
  const std::string capture = (dir_ / "steady.pcap").string();
  writeSteadyCapture(capture, 60);
  LogCapture sink;
  NotifySocket notify((dir_ / "notify.sock").string());
  ASSERT_TRUE(notify.ok());
  Service service(dir_ / "run", capture, {{"NOTIFY_SOCKET", notify.path()}}, sink.path());
  ASSERT_TRUE(service.serving(Clock::now() + seconds(10)));
  for (auto deadline = Clock::now() + seconds(15);
       service.counters()["packets_in"] == 0 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GT(service.counters()["packets_in"], 0u);
  ASSERT_GE(notify.watchdogsSince(Clock::time_point()), 1u);

  const std::vector<pid_t> consumers = threadsNamed(service.pid(), "pkt-consumer-");
  ASSERT_EQ(consumers.size(), 3u);
  ThreadStopper stopper;
  for (pid_t tid : consumers) ASSERT_TRUE(stopper.stop(tid)) << tid << ": " << strerror(errno);

  // The stall is noticed 10 to 15 s after it began (the heartbeat looks every 5 s).
  std::vector<std::string> lines;
  auto reported = [&](const std::string& prefix) {
    for (const std::string& d : sink.drain()) lines.push_back(LogCapture::body(d));
    for (const std::string& l : lines) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  const std::string stalled = "packet path stalled: pkt-consumer-";
  for (auto deadline = Clock::now() + seconds(25); !reported(stalled) && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(reported(stalled)) << "no stall reported";
  const auto withheldFrom = Clock::now() + std::chrono::milliseconds(500);
  std::this_thread::sleep_for(seconds(11));
  EXPECT_EQ(notify.watchdogsSince(withheldFrom), 0u) << "heartbeats while the packet path stood";

  stopper.resume();
  const auto resumed = Clock::now();
  const std::string moving = "packet path moving again; watchdog heartbeat resumed";
  for (auto deadline = resumed + seconds(12);
       (notify.watchdogsSince(resumed) == 0 || !reported(moving)) && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_GE(notify.watchdogsSince(resumed), 1u);
  EXPECT_TRUE(reported(moving));
}

}  // namespace
