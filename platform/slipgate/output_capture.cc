/*
 * Collects frames in a memory batch, each as a pcap record header followed by its bytes, and
 * writes the batch out when it reaches kBatchBytes, on flush, when flushIfDue finds the interval
 * over, or at destruction. write refuses frames until open has succeeded. frameEnds_ grows in step
 * with pending_, so a partial write can be traced back to a frame boundary, and written_ gives the
 * file offset of that batch.
 */
#include "slipgate/output_capture.h"

#include <fcntl.h>
#include <pcap/dlt.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace slipgate {
namespace {

constexpr uint32_t kOutputSnapLength = 262144;
constexpr auto kFlushInterval = std::chrono::seconds(1);
// A batch is written once it holds this much.
constexpr size_t kBatchBytes = 1 << 20;

void put32(std::vector<uint8_t>& out, uint32_t v) {
  // Copies the integer as it lies in memory, so the fields are in host order; a pcap reader tells
  // the order from the magic number.
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + 4);
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + 2);
}

// Writes as much of `data` as the file takes; the bytes written.
size_t writeSome(int fd, const uint8_t* data, size_t size, int* error) {
  size_t done = 0;
  // A short write just advances done and tries the rest. A return of 0 sets no errno, so ENOSPC
  // stands in and the caller has an error to log whenever done falls short.
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      *error = n < 0 ? errno : ENOSPC;
      break;
    }
  }
  return done;
}

}  // namespace

OutputCapture::~OutputCapture() {
  std::lock_guard<std::mutex> lock(mutex_);
  flushLocked();
  if (fd_ >= 0) ::close(fd_);
}

bool OutputCapture::open(const std::string& path, ChannelLog& log) {
  std::lock_guard<std::mutex> lock(mutex_);
  lastFlush_ = std::chrono::steady_clock::now();
  // A second open ignores its path and log, but has already restarted the flush interval.
  if (fd_ >= 0) return true;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<uint8_t> header;
  // The pcap file header, microsecond time stamps, in this host's byte order.
  put32(header, 0xA1B2C3D4);
  put16(header, 2);
  put16(header, 4);
  put32(header, 0);
  put32(header, 0);
  put32(header, kOutputSnapLength);
  put32(header, DLT_EN10MB);
  int error = 0;
  if (fd < 0) {
    error = errno;
  } else if (writeSome(fd, header.data(), header.size(), &error) != header.size()) {
    ::close(fd);
    ::unlink(path.c_str());
    // Sends a failed header write through the same log and return as a failed open, with no
    // partial file left behind.
    fd = -1;
  }
  if (fd < 0) {
    log(kLogError, "cannot open output capture %s: %s", path.c_str(), std::strerror(error));
    return false;
  }
  fd_ = fd;
  path_ = path;
  log_ = &log;
  // The header takes 24 bytes (4 + 2 + 2 + 4 + 4 + 4 + 4), so the first batch starts at offset 24.
  written_ = header.size();
  return true;
}

bool OutputCapture::write(const PacketSlot& slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return false;
  // Splits microseconds into the record's two fields: 5250000 becomes 5 seconds and 250000
  // microseconds.
  put32(pending_, static_cast<uint32_t>(slot.timestampUs / 1000000));
  put32(pending_, static_cast<uint32_t>(slot.timestampUs % 1000000));
  put32(pending_, slot.length);
  put32(pending_, slot.wireLength);
  pending_.insert(pending_.end(), slot.data, slot.data + slot.length);
  // Counts the 16-byte record header too: frames of 60 and 100 bytes end at 76 and 192.
  frameEnds_.push_back(pending_.size());
  if (pending_.size() >= kBatchBytes) flushLocked();
  return true;
}

void OutputCapture::flushLocked() {
  if (fd_ < 0 || pending_.empty()) return;
  int error = 0;
  const size_t done = writeSome(fd_, pending_.data(), pending_.size(), &error);
  if (done == pending_.size()) {
    written_ += done;
  } else {
    // Back to the last frame written whole; the rest of the batch is lost.
    size_t kept = 0;
    size_t framesKept = 0;
    // With ends 76 and 192 and done at 150, kept becomes 76 and one frame is lost.
    while (framesKept < frameEnds_.size() && frameEnds_[framesKept] <= done) {
      kept = frameEnds_[framesKept];
      ++framesKept;
    }
    // ftruncate leaves the file position where it was, so without the seek the next batch would
    // land past the new end and leave a gap.
    if (::ftruncate(fd_, static_cast<off_t>(written_ + kept)) != 0 ||
        ::lseek(fd_, static_cast<off_t>(written_ + kept), SEEK_SET) < 0) {
      error = errno;
    }
    written_ += kept;
    const uint64_t lost = frameEnds_.size() - framesKept;
    // Tested before the new losses are added, so only the first failure logs.
    if (framesLost_ == 0 && log_ != nullptr) {
      (*log_)(kLogError,
              "output capture %s: frames could not be written: %s; frames lost are counted",
              path_.c_str(), std::strerror(error));
    }
    framesLost_ += lost;
  }
  pending_.clear();
  frameEnds_.clear();
}

void OutputCapture::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  flushLocked();
  lastFlush_ = std::chrono::steady_clock::now();
}

void OutputCapture::flushIfDue() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  if (now - lastFlush_ < kFlushInterval) return;
  flushLocked();
  lastFlush_ = now;
}

uint64_t OutputCapture::framesLost() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return framesLost_;
}

}  // namespace slipgate
