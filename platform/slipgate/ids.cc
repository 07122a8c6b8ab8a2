/*
 * Calls the registered IDS callbacks and reports the counters kept in the filter table, either
 * into a struct or as a text file. The counters are loaded one after another, so under traffic a
 * report is not a snapshot of a single moment.
 */
#include "slipgate/ids.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace slipgate {

int Ids::invokeDrop(void* flow, uint64_t stateId) {
  // Loaded once into a local, so a registration on another thread cannot change the pointer
  // between the test and the call.
  SlgIdsDropCallback callback = drop_.load();
  return callback ? callback(flow, stateId) : -1;
}

int Ids::invokeBypass(void* flow, uint64_t argument, uint8_t value) {
  SlgIdsBypassCallback callback = bypass_.load();
  return callback ? callback(flow, argument, value) : -1;
}

int Ids::filterStats(FilterTable& filters, const char* filterName, SlgIdsFilterStats* stats) {
  if (!filterName || !stats) return -1;
  Filter* filter = filters.byName(filterName);
  if (!filter || !filter->ids) return -1;
  stats->pkts_ids_in = filter->idsIn.load();
  stats->pkts_ids_out = filter->idsOut.load();
  stats->oversub_bypass = filter->oversubBypass.load();
  stats->oversub_drop = filter->oversubDrop.load();
  return 0;
}

int Ids::dump(FilterTable& filters, const char* path) {
  if (!path || !*path) return -1;
  // Only the fixed default location gets its folder made; any other path must exist.
  if (std::strcmp(path, SLG_IDS_FILTER_STATS_PATH) == 0) {
    // The folder is the text before the last slash. The result of mkdir is not checked because the
    // folder may exist already; if it is really absent, the open below fails.
    std::string folder(path, std::strrchr(path, '/'));
    ::mkdir(folder.c_str(), 0750);
  }
  std::string text;
  uint32_t count = filters.count();
  for (uint32_t i = 0; i < count; ++i) {
    Filter& filter = filters.at(static_cast<uint16_t>(i));
    if (!filter.ids) continue;
    char block[256];
    std::snprintf(block, sizeof(block),
                  "filter_name: %s\npkts_ids_in: %" PRIu64 "\npkts_ids_out: %" PRIu64
                  "\noversub_bypass: %" PRIu64 "\noversub_drop: %" PRIu64 "\n\n",
                  filter.name, filter.idsIn.load(), filter.idsOut.load(),
                  filter.oversubBypass.load(), filter.oversubDrop.load());
    text += block;
  }
  // An earlier dump is replaced, and a symbolic link as the last path component makes the open
  // fail.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return -1;
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  bool ok = written == text.size();
  // Some file systems report a write error only at close, so a failed close fails the dump.
  if (::close(fd) != 0) ok = false;
  return ok ? 0 : -1;
}

}  // namespace slipgate
