/*
 * Runs KelpPmClient against a datagram socket owned by the test and checks the text and order of
 * what arrives there: readiness, watchdog period, repeated heartbeats, stop. NotifySocket binds
 * the socket and publishes its address in NOTIFY_SOCKET; the test then starts a client and reads
 * datagrams with next(). Other tests run with no socket, where heartbeats show up as debug lines
 * on stderr, or with one that cannot be reached. The environment is shared by the whole process,
 * so each test sets or clears NOTIFY_SOCKET before it creates its client.
 */
#include "kelp/kelp_pm_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  // The socket is bound before NOTIFY_SOCKET is set, so a client that reads the variable finds a
  // receiver. The process id keeps test processes running side by side apart.
  explicit NotifySocket(bool abstract) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string name = "kelp-test-" + std::to_string(getpid());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t len;
    if (abstract) {
      memcpy(addr.sun_path + 1, name.data(), name.size());
      // An abstract name starts with a zero byte and is not zero-terminated, so the length must
      // end at its last character: a 12-character name gives the offset of sun_path + 1 + 12. With
      // sizeof addr the trailing zeros would become part of the name.
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      env_ = "@" + name;
    } else {
      path_ = testing::TempDir() + name + ".sock";
      // A file left by an earlier run would make bind fail with EADDRINUSE.
      unlink(path_.c_str());
      memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
      len = sizeof addr;
      env_ = path_;
    }
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&addr), len)) << strerror(errno);
    setenv("NOTIFY_SOCKET", env_.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
    // Closing the socket frees an abstract name but leaves a path's file behind; path_ is empty in
    // the abstract case.
    if (!path_.empty()) unlink(path_.c_str());
  }

  // The next datagram, or "" after the time-out.
  std::string next(milliseconds timeout = milliseconds(5000)) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buf[256];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : "";
  }

 private:
  int fd_ = -1;
  std::string path_;
  std::string env_;
};

// Polls `done` for up to five seconds.
template <typename Done>
bool waitFor(Done done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    usleep(1000);
  }
  return true;
}

class KelpNotifyTest : public testing::TestWithParam<bool> {};

TEST_P(KelpNotifyTest, SendsReadyWatchdogAndStopping) {
  NotifySocket sock(GetParam());
  KelpPmClient client("qor-dudi");
  ASSERT_TRUE(client.Start());
  EXPECT_EQ("READY=1", sock.next());

  // The threshold is announced in microseconds: 300 ms * 1000 = 300000.
  ASSERT_TRUE(client.StartProcessHeartbeat(milliseconds(50), milliseconds(300)));
  EXPECT_EQ("WATCHDOG_USEC=300000", sock.next());
  EXPECT_EQ("WATCHDOG=1", sock.next());
  // The interval repeats the heartbeat without further calls.
  EXPECT_EQ("WATCHDOG=1", sock.next());

  client.Stop();
  std::string last;
  // Heartbeats sent before the stop may still be queued, so everything is read and the last
  // message kept. The 200 ms of silence that ends the loop spans four 50 ms intervals.
  for (std::string m = sock.next(); !m.empty(); m = sock.next(milliseconds(200))) last = m;
  EXPECT_EQ("STOPPING=1", last);
  // No heartbeat after Stop.
  EXPECT_EQ("", sock.next(milliseconds(200)));
}

INSTANTIATE_TEST_SUITE_P(PathAndAbstract, KelpNotifyTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Abstract" : "Path";
                         });

// A process that reports itself stuck gets no heartbeat while it does, so that the service
// manager's watchdog ends it; the heartbeat comes back once it moves again.
TEST(KelpPmClientTest, HealthCheckWithholdsHeartbeats) {
  NotifySocket sock(false);
  KelpPmClient client("qor-dudi");
  std::atomic<bool> healthy{true};
  client.setHealthCheck([&] { return healthy.load(); });
  ASSERT_TRUE(client.Start());
  EXPECT_EQ("READY=1", sock.next());
  ASSERT_TRUE(client.StartProcessHeartbeat(milliseconds(20), milliseconds(200)));
  EXPECT_EQ("WATCHDOG_USEC=200000", sock.next());
  EXPECT_EQ("WATCHDOG=1", sock.next());

  healthy = false;
  // The first withheld beat means the one on its way before is sent and counted; what it sent
  // may still be in the socket.
  ASSERT_TRUE(waitFor([&] { return client.withheld() >= 1; }));
  while (!sock.next(milliseconds(100)).empty()) {
  }
  // Taken once the socket has been quiet for 100 ms, five intervals; the next 200 ms must then
  // bring neither a datagram nor a higher count.
  const uint64_t sent = client.heartbeats();
  EXPECT_EQ("", sock.next(milliseconds(200)));
  EXPECT_EQ(sent, client.heartbeats());
  EXPECT_GE(client.withheld(), 2u);

  healthy = true;
  EXPECT_EQ("WATCHDOG=1", sock.next());
  // The beat is counted once it is sent, so just after the datagram arrives.
  EXPECT_TRUE(waitFor([&] { return client.heartbeats() > sent; }));
  client.Stop();
}

TEST(KelpPmClientTest, WithoutServiceManagerHeartbeatsAreDebugLines) {
  unsetenv("NOTIFY_SOCKET");
  setenv("KELP_LOG_LEVEL", "debug", 1);
  testing::internal::CaptureStderr();
  {
    KelpPmClient client("qor-dudi");
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(client.StartProcessHeartbeat(milliseconds(10), milliseconds(100)));
    waitFor([&] { return client.heartbeats() >= 2; });
    client.Stop();
  }
  std::string err = testing::internal::GetCapturedStderr();
  unsetenv("KELP_LOG_LEVEL");
  EXPECT_NE(std::string::npos,
            err.find("kelp qor-dudi[" + std::to_string(getpid()) + "]: DEBUG heartbeat\n"))
      << err;
}

TEST(KelpPmClientTest, DefaultThresholdHidesHeartbeats) {
  unsetenv("NOTIFY_SOCKET");
  unsetenv("KELP_LOG_LEVEL");
  testing::internal::CaptureStderr();
  {
    KelpPmClient client("qor-dudi");
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(client.StartProcessHeartbeat(milliseconds(10), milliseconds(100)));
    while (client.heartbeats() < 2) usleep(1000);
  }
  std::string err = testing::internal::GetCapturedStderr();
  // The loop above saw two heartbeats counted, so the missing line comes from the log threshold
  // and not from a lack of beats.
  EXPECT_EQ(std::string::npos, err.find("heartbeat\n")) << err;
}

TEST(KelpPmClientTest, RejectsInvalidHeartbeat) {
  unsetenv("NOTIFY_SOCKET");
  KelpPmClient client("qor-dudi");
  ASSERT_TRUE(client.Start());
  EXPECT_FALSE(client.StartProcessHeartbeat(0, 30));
  // A threshold shorter than the interval, 4 against 5, would run out before the next beat.
  EXPECT_FALSE(client.StartProcessHeartbeat(5, 4));
  EXPECT_EQ(0u, client.heartbeats());
}

TEST(KelpPmClientTest, UnreachableNotifySocketFailsStart) {
  setenv("NOTIFY_SOCKET", "/nonexistent/kelp-notify.sock", 1);
  KelpPmClient client("qor-dudi");
  EXPECT_FALSE(client.Start());
  unsetenv("NOTIFY_SOCKET");
}

}  // namespace
