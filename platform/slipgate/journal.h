// JSON-lines journal of the channel. Each line goes out in one write call on a file opened for
// appending, so it may share its file with the firewall's journal and survives _exit; names are
// written as the firewall writes them (journal/journal_format.h).
#pragma once

#include <cstdint>
#include <string>

#include "journal/journal_format.h"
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

  // False (errno set) when the file cannot be opened.
  bool open(const std::string& path);
  bool isOpen() const { return fd_ >= 0; }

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
  bool writeFailureReported_ = false;  // said once on standard error
};

std::string protocolText(const FrameInfo& info);
std::string addressText(const uint8_t* address, uint8_t length);

}  // namespace slipgate
