// A datagram socket bound by a test in place of the system log socket; the service's log lines
// are read back from it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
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
};

}  // namespace testing_support
}  // namespace distdpi
