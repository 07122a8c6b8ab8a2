/*
 * Redirects the logger to a private datagram socket and collects what arrives. A background thread
 * polls the socket and appends to received_, and the reading methods also empty the socket
 * themselves under mu_, so they need not wait for that thread. next() and drain() advance taken_,
 * while lines(), has() and bodies() search the history without consuming it. Teardown joins the
 * thread before the descriptors it uses are closed.
 */
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/logging.h"

namespace dudi_test {

// exchange() sets the new threshold and returns the old one in a single step. Nested objects must
// end in reverse order for the first values to come back.
ScopedLogLevel::ScopedLogLevel(int level)
    : previousService_(_dudiLogLevel.exchange(level)),
      previousLogger_(qor::Logger::logLevel.exchange(level)) {}

ScopedLogLevel::~ScopedLogLevel() {
  _dudiLogLevel.store(previousService_);
  qor::Logger::logLevel.store(previousLogger_);
}

namespace {

std::string uniquePath() {
  // The counter keeps several captures in one process apart; the pid does so between processes.
  static std::atomic<int> counter{0};
  return ::testing::TempDir() + "dudi-log-" + std::to_string(getpid()) + "-" +
         std::to_string(counter++) + ".sock";
}

}  // namespace

LogCapture::LogCapture() : path_(uniquePath()), buffer_(1 << 20) {
  // bind() fails if a file already exists at the path.
  unlink(path_.c_str());
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "log capture socket " << path_ << ": " << std::strerror(errno);
  }
  wake_ = eventfd(0, EFD_CLOEXEC);
  // Started after both descriptors are set, since the loop polls them, and before the logger is
  // pointed here.
  receiver_ = std::thread([this] { receiveLoop(); });
  qor::setLogSocketPath(path_);
}

LogCapture::LogCapture(int level) : LogCapture() { level_.emplace(level); }

LogCapture::~LogCapture() {
  pause();
  level_.reset();
  const char* configured = std::getenv("QOR_LOG_SOCKET");
  // An unset or empty variable falls back to the system socket.
  qor::setLogSocketPath(configured && *configured ? configured : "/dev/log");
  if (fd_ >= 0) close(fd_);
  if (wake_ >= 0) close(wake_);
  unlink(path_.c_str());
}

std::string LogCapture::next(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mu_);
  receivePending();
  // The wait releases mu_, so the receiving thread can add a datagram; one already queued returns
  // at once.
  cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
               [this] { return taken_ < received_.size(); });
  if (taken_ == received_.size()) return "";
  return received_[taken_++];
}

std::vector<std::string> LogCapture::drain() {
  std::lock_guard<std::mutex> lock(mu_);
  receivePending();
  std::vector<std::string> all(received_.begin() + static_cast<long>(taken_), received_.end());
  taken_ = received_.size();
  return all;
}

std::vector<LogLine> LogCapture::lines() {
  std::lock_guard<std::mutex> lock(mu_);
  receivePending();
  std::vector<LogLine> out;
  for (const std::string& d : received_) out.push_back(parse(d));
  return out;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  receivePending();
  received_.clear();
  // Reset together with received_, which taken_ indexes.
  taken_ = 0;
}

bool LogCapture::has(const std::string& level, const std::string& body) {
  for (const LogLine& line : lines()) {
    if (line.level == level && line.body == body) return true;
  }
  return false;
}

std::vector<std::string> LogCapture::bodies(const std::string& level) {
  std::vector<std::string> out;
  for (const LogLine& line : lines()) {
    if (line.level == level) out.push_back(line.body);
  }
  return out;
}

void LogCapture::pause() {
  if (!receiver_.joinable()) return;
  uint64_t count = 1;
  // poll() waits without a time-out, so this write is what wakes the thread to end it.
  [[maybe_unused]] ssize_t n = write(wake_, &count, sizeof count);
  receiver_.join();
  // Without this read the eventfd stays readable and a resumed thread would return at once.
  n = read(wake_, &count, sizeof count);  // armed again for the next pause
}

void LogCapture::resume() {
  if (receiver_.joinable()) return;
  receiver_ = std::thread([this] { receiveLoop(); });
}

std::string LogCapture::text(const std::string& datagram) {
  size_t at = datagram.find("qor-dudi: ");
  return at == std::string::npos ? "" : datagram.substr(at + 10);
}

std::string LogCapture::body(const std::string& datagram) {
  size_t at = datagram.find("] ");
  return at == std::string::npos ? "" : datagram.substr(at + 2);
}

int LogCapture::priority(const std::string& datagram) {
  // atoi stops at '>', so "<14>..." gives 14.
  return datagram.size() > 1 && datagram[0] == '<' ? std::atoi(datagram.c_str() + 1) : -1;
}

LogLine LogCapture::parse(const std::string& datagram) {
  LogLine line;
  size_t sd = datagram.find("[qor@");
  // Searched from the structured data on, so an earlier "] " does not count.
  size_t end = sd == std::string::npos ? std::string::npos : datagram.find("] ", sd);
  if (end == std::string::npos) {
    line.body = datagram;
    return line;
  }
  size_t level = datagram.find(" level=\"", sd);
  // The bound keeps a level=" inside the message text from being taken for the field.
  if (level != std::string::npos && level < end) {
    size_t start = level + 8;
    line.level = datagram.substr(start, datagram.find('"', start) - start);
  }
  line.body = datagram.substr(end + 2);
  return line;
}

void LogCapture::receivePending() {
  for (;;) {
    ssize_t n = recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    // MSG_DONTWAIT makes an empty queue return -1, which ends the loop instead of blocking with
    // mu_ held.
    if (n <= 0) return;
    received_.emplace_back(buffer_.data(), static_cast<size_t>(n));
  }
}

void LogCapture::receiveLoop() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(p, 2, -1) <= 0) continue;
    // Checked before reading: datagrams still queued stay in the socket for the next read or
    // resume().
    if (p[1].revents != 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    receivePending();
    cv_.notify_all();
  }
}

}  // namespace dudi_test
