// Lines of a control connection through parseFtpAnnouncement, and what they announce through one
// expectation table: every announcement is added, and the connection it names is looked up.
//
// Input: lines ending in '\n'. The first byte of each line picks what happens besides parsing
// it: bit 0 takes the named connection from the table at once, bits 1 to 3 advance the clock by
// up to 70 seconds (expiry), the rest of the line is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qmdpi/ftp_expect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qmdpi::FtpExpectations* table = new qmdpi::FtpExpectations();
  static int64_t nowUs = 0;
  const uint8_t peer[16] = {10, 0, 0, 1};
  const uint8_t self[16] = {10, 0, 0, 2};
  size_t start = 0;
  while (start < size) {
    size_t end = start;
    while (end < size && data[end] != '\n') ++end;
    if (end < size) ++end;
    const uint8_t control = data[start];
    const uint8_t* line = data + start + 1;
    const uint32_t len = static_cast<uint32_t>(end - start - 1);
    start = end;
    nowUs += static_cast<int64_t>((control >> 1) & 7) * 10 * 1000000LL;
    qmdpi::FtpAnnouncement a = qmdpi::parseFtpAnnouncement(line, len);
    if (a.kind == qmdpi::FtpAnnounceKind::kNone) continue;
    if (a.port == 0) abort();
    if (!a.v6 &&
        (a.kind == qmdpi::FtpAnnounceKind::kPasv || a.kind == qmdpi::FtpAnnounceKind::kPort ||
         a.kind == qmdpi::FtpAnnounceKind::kEprt)) {
      for (int i = 4; i < 16; ++i) {
        if (a.addr[i] != 0) abort();
      }
    }
    qmdpi::FtpExpectation e;
    e.v6 = a.v6;
    std::memcpy(e.addr, a.kind == qmdpi::FtpAnnounceKind::kEpsv ? self : a.addr, 16);
    std::memcpy(e.alt, self, 16);
    std::memcpy(e.peer, peer, 16);
    e.port = a.port;
    table->add(e, nowUs);
    if (table->size() > qmdpi::FtpExpectations::kCapacity) abort();
    if (control & 1) {
      uint32_t dropped = 0;
      if (!table->take(0, a.v6, peer, 40000, e.addr, a.port, nowUs, &dropped)) abort();
    }
  }
  return 0;
}
