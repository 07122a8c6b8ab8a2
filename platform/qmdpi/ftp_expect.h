// FTP data connections, from what their control connection announces: the server's passive
// replies (227, 229) and the client's PORT and EPRT commands name the endpoint a data connection
// will open to. Announcements become expectations in a table the engine's workers share, since
// a data connection may land on another worker than its control connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace qmdpi {

enum class FtpAnnounceKind { kNone, kPasv, kEpsv, kPort, kEprt };

// What one line announces. kEpsv names no address: the data connection goes to the address
// of the reply's sender.
struct FtpAnnouncement {
  FtpAnnounceKind kind = FtpAnnounceKind::kNone;
  bool v6 = false;
  uint8_t addr[16] = {};
  uint16_t port = 0;
};

// Reads one control-connection line (up to and with its line end). Server replies: "227 ...
// (h1,h2,h3,h4,p1,p2)" (the numbers from the first digit after the code, parentheses optional),
// "229 ... (|||port|)" with any printable delimiter. Client commands, verb in any case: "PORT
// h1,h2,h3,h4,p1,p2", "EPRT |1|a.b.c.d|port|" and "EPRT |2|ipv6|port|". Strict: numbers of 1 to
// 3 digits at most 255, ports of 1 to 5 digits from 1 to 65535, nothing but blanks after the
// argument. Anything else is kNone.
FtpAnnouncement parseFtpAnnouncement(const uint8_t* line, uint32_t len);

// One expected data connection: from `peer` (any port) to `addr` or `alt` (the announcing
// side's own address, for clients that ignore the address a reply names, and for announcers
// behind NAT) on `port`, in one flow context.
struct FtpExpectation {
  uint64_t context = 0;
  bool v6 = false;
  uint8_t addr[16] = {};
  uint8_t alt[16] = {};
  uint8_t peer[16] = {};
  uint16_t port = 0;
};

// Bounded, shared by the workers of one engine under a small mutex; `pending` lets a worker
// skip the lock while the table is empty. Expectations are used once, dropped oldest first when
// the table is full and after kLifetimeUs of frame time; drops are returned to the caller to
// count.
class FtpExpectations {
 public:
  static constexpr uint32_t kCapacity = 128;
  static constexpr int64_t kLifetimeUs = 30 * 1000000LL;

  // Adds (or, for an equal one already kept, renews) an expectation; returns the expectations
  // dropped to make room or by age.
  uint32_t add(const FtpExpectation& e, int64_t nowUs);
  // True when a kept expectation matches the connection between the endpoints (a, aPort) and
  // (b, bPort), either way round; that expectation is then used up. *dropped: expired ones.
  bool take(uint64_t context, bool v6, const uint8_t* a, uint16_t aPort, const uint8_t* b,
            uint16_t bPort, int64_t nowUs, uint32_t* dropped);
  bool pending() const { return live_.load(std::memory_order_acquire) != 0; }
  uint32_t size() const { return live_.load(std::memory_order_acquire); }

 private:
  struct Slot {
    FtpExpectation e;
    int64_t madeUs = 0;
    bool inUse = false;
  };
  // Under mu_.
  uint32_t expire(int64_t nowUs);
  void drop(Slot* s);

  std::mutex mu_;  // guards slots_
  Slot slots_[kCapacity];
  std::atomic<uint32_t> live_{0};  // slots in use; written under mu_
};

}  // namespace qmdpi
