// A datagram socket bound by a test in place of the system log socket; the service's log lines
// are read back from it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
  }
  ~LogSink() {
    stopCollecting();
    qor::setLogSocketPath("/dev/log");
    close(fd_);
    unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }

  // The next whole datagram, or "" when none arrives within the time-out.
  std::string next(int timeoutMs = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return "";
    std::vector<char> buf(1 << 16);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    return n > 0 ? std::string(buf.data(), n) : "";
  }

  // Every datagram already sent. Sending is synchronous, so all of them are queued.
  std::vector<std::string> drain() {
    std::vector<std::string> all;
    for (std::string d = next(0); !d.empty(); d = next(0)) all.push_back(d);
    return all;
  }

  // Reads datagrams on a thread of its own until stopCollecting, for senders that would block
  // on a full socket queue while the test waits for something else (a child process).
  void startCollecting() {
    stop_ = false;
    collector_ = std::thread([this] {
      while (!stop_) {
        std::string d = next(20);
        if (d.empty()) continue;
        std::lock_guard<std::mutex> g(mu_);
        collected_.push_back(std::move(d));
      }
    });
  }
  // Stops the collecting thread; returns what it collected plus what is still queued.
  std::vector<std::string> stopCollecting() {
    if (!collector_.joinable()) return {};
    stop_ = true;
    collector_.join();
    std::vector<std::string> all;
    {
      std::lock_guard<std::mutex> g(mu_);
      all.swap(collected_);
    }
    for (std::string& d : drain()) all.push_back(std::move(d));
    return all;
  }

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
  std::string path_;
  int fd_ = -1;
  std::thread collector_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> collected_;
};

}  // namespace testing_support
}  // namespace distdpi
