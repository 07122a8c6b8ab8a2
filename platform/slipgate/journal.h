// JSON-lines journal of the channel. Each line goes out in one write call on a file opened for
// appending, so it may share its file with the firewall's journal and survives _exit; names are
// written as the firewall writes them (journal/journal_format.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "journal/journal_format.h"
#include "slipgate/channel_log.h"
#include "slipgate/connection_table.h"
#include "slipgate/link_layer.h"
#include "slipgate/slipgate_testing.h"
#include "slipgate/source.h"

namespace slipgate {

struct ReplaySummary {
  const char* ended = "";  // "source_exhausted" or "stopped"
  testing::Counters counters;
  testing::MisuseCounters misuse;
};

class Journal {
 public:
  Journal() = default;
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // False (errno set) when the file cannot be opened. Write failures are told to `log`.
  bool open(const std::string& path, ChannelLog& log);
  bool isOpen() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // Lines that could not be written (a full disk): the first failure is logged with its error,
  // the rest only counted.
  uint64_t linesLost() const { return linesLost_; }

  void connectionOpened(const std::string& filter, uint64_t connectionId, const FrameInfo& info,
                        int64_t firstSeenUs);
  void summary(const std::string& filter, const ReplaySummary& summary);
  // The flow event of a connection the channel forgot.
  void flowEnded(const std::string& filter, const ConnectionTable::Ended& ended);
  void queueSummary(const std::string& filter, const QueueSummary& summary,
                    const testing::Counters& channel);

 private:
  void writeLine(const std::string& line);

  int fd_ = -1;
  std::string path_;
  ChannelLog* log_ = nullptr;
  // Written by the receive loop's threads, one line at a time (journal::writeLine's lock).
  std::atomic<uint64_t> linesLost_{0};
};

std::string protocolText(const FrameInfo& info);
std::string addressText(const uint8_t* address, uint8_t length);

}  // namespace slipgate
