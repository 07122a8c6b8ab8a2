// A datagram socket bound by a test in place of the system log socket; the service's log lines
// are read back from it.
//
// A thread of the sink receives every datagram as it arrives: a Unix datagram socket queues only
// a few messages (net.unix.max_dgram_qlen, often 10) before the sender blocks, and a test that
// logs more lines than that before reading them would hang.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.h"

namespace distdpi {
namespace testing_support {

class LogSink {
 public:
  LogSink() {
    path_ = ::testing::TempDir() + "qor-log-" + std::to_string(getpid()) + ".sock";
    unlink(path_.c_str());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) << strerror(errno);
    qor::setLogSocketPath(path_);
    receiver_ = std::thread([this] { receiveLoop(); });
  }
  ~LogSink() {
    pause();
    qor::setLogSocketPath("/dev/log");
    close(fd_);
    unlink(path_.c_str());
  }
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  const std::string& path() const { return path_; }

  // The next whole datagram, or "" when none arrives within the time-out.
  std::string next(int timeoutMs = 2000) {
    std::unique_lock<std::mutex> lock(mu_);
    receivePending();
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !received_.empty(); });
    if (received_.empty()) return "";
    std::string d = std::move(received_.front());
    received_.pop_front();
    return d;
  }

  // Every datagram sent so far and not yet taken. Sending is synchronous: a line whose log call
  // returned is included.
  std::vector<std::string> drain() {
    std::lock_guard<std::mutex> lock(mu_);
    receivePending();
    std::vector<std::string> all(std::make_move_iterator(received_.begin()),
                                 std::make_move_iterator(received_.end()));
    received_.clear();
    return all;
  }

  // Stops and restarts the receiving thread, for a test that forks: a child made while another
  // thread allocates can inherit the allocator's lock held (AddressSanitizer's allocator is not
  // fork-safe). Datagrams sent meanwhile wait in the socket.
  void pause() {
    stop_ = true;
    if (receiver_.joinable()) receiver_.join();
  }
  void resume() {
    if (receiver_.joinable()) return;
    stop_ = false;
    receiver_ = std::thread([this] { receiveLoop(); });
  }

  // The sink always collects; these remain for tests written when collecting was optional.
  void startCollecting() {}
  std::vector<std::string> stopCollecting() { return drain(); }

  // The text after the syslog header ("<PRI>Mmm dd hh:mm:ss qor-dudi: ").
  static std::string text(const std::string& datagram) {
    size_t at = datagram.find("qor-dudi: ");
    return at == std::string::npos ? "" : datagram.substr(at + 10);
  }
  // The text after the structured-data element.
  static std::string body(const std::string& datagram) {
    size_t at = datagram.find("] ");
    return at == std::string::npos ? "" : datagram.substr(at + 2);
  }
  static int priority(const std::string& datagram) {
    return datagram.size() > 1 && datagram[0] == '<' ? atoi(datagram.c_str() + 1) : -1;
  }

 private:
  // Moves every queued datagram into received_, in arrival order. Caller holds mu_.
  void receivePending() {
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) return;
      received_.emplace_back(buf.data(), n);
    }
  }

  void receiveLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      std::lock_guard<std::mutex> lock(mu_);
      receivePending();
      cv_.notify_all();
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  // Guards received_ and every read of the socket, so that arrival order is kept.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> received_;
  std::thread receiver_;
};

}  // namespace testing_support
}  // namespace distdpi
