// What the two journals of one process share about a connection: its flow id, unique across
// runs, and what the packet channel saw of it (addresses, ports, protocol) and the firewall was
// told (the decision), so that every connection event of either journal names the connection
// the same way. The channel and the firewall write it; each reads the other's part.
//
// Thread-safe; its lock is taken last (nothing is called while it is held).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace journal {

// The id of the connection `connId` of filter `filter` in this process's journals: the low 32
// bits are the connection id, the high bits (below the sign bit) a number of this run, drawn
// once per process from the clock and the process id, and the filter. Never 0.
int64_t flowId(const std::string& filter, uint64_t connId);

struct ConnectionTuple {
  std::string proto;  // "TCP", "UDP", "ICMP", "IPV6-ICMP", "IP:<n>", "ETH:0x<type>"
  std::string srcIp;  // the sender of the first packet (MAC addresses for frames that are not IP)
  uint16_t srcPort = 0;
  std::string destIp;
  uint16_t destPort = 0;
};

// Why the inspection of a connection ended, as the journals name it.
inline constexpr char kInspectionClassified[] = "classified";
inline constexpr char kInspectionGivenUp[] = "given_up";  // still unknown when the DPI gave up
inline constexpr char kInspectionAged[] = "aged";         // idle before any decision
inline constexpr char kInspectionEndedBeforeDecision[] = "ended_before_decision";

class ConnectionContext {
 public:
  static ConnectionContext& instance();

  // The channel, when it gives the connection its id.
  void opened(const std::string& filter, uint64_t connId, const ConnectionTuple& tuple);
  std::optional<ConnectionTuple> tuple(const std::string& filter, uint64_t connId);
  // The firewall, when attributes of the connection are committed: `known` is false when its
  // only application is "unknown".
  void programmed(const std::string& filter, uint64_t connId, bool known);
  // The channel, when it forgets the connection: the decision (classified or given up), or
  // nothing when the firewall was never told; the entry is dropped.
  std::optional<std::string> ended(const std::string& filter, uint64_t connId);

  // Entries kept at most; the oldest are forgotten first (a connection the channel never ends,
  // in a run that never ends).
  static constexpr size_t kMaxEntries = 1 << 18;

  void resetForTesting();

 private:
  ConnectionContext() = default;
};

}  // namespace journal
