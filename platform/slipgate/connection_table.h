// Connection ids per filter: both directions of a connection share one id, and ids are never
// reused, so an id is unique among the connections alive. Entries age out on the packets'
// own clock (capture time in a replay), so a replay gives the same ids however fast it runs.
// Guarded by the caller (the channel's receive lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "slipgate/link_layer.h"

namespace slipgate {

class ConnectionTable {
 public:
  struct Result {
    uint64_t id = 0;
    int32_t outQueue = 0;
    bool created = false;
  };

  // A connection the table forgot, with what it saw of it (the journal's flow event).
  struct Ended {
    uint16_t filter = 0;
    uint64_t id = 0;
    FrameInfo first;  // the first packet's addresses: its sender is the client
    int64_t firstSeenUs = 0;
    int64_t lastSeenUs = 0;
    uint64_t packets[2] = {};  // [0] client to server, [1] server to client
    uint64_t bytes[2] = {};
    bool closed = false;             // a FIN or RST was seen
    const char* reason = "timeout";  // "timeout", "closed" (replaced by a new SYN), "shutdown"
  };

  static constexpr int64_t kIdleTimeoutUs = 120 * 1000000LL;
  static constexpr int64_t kClosedTimeoutUs = 10 * 1000000LL;

  ConnectionTable() { map_.reserve(4096); }

  // A later IP fragment has no ports: it joins the connection its datagram's first fragment
  // named, when that one came first (as senders send them); otherwise it is keyed without
  // ports. `frameLength` bytes of the frame count for its direction.
  Result lookup(uint16_t filter, const FrameInfo& info, int64_t nowUs, uint32_t frameLength = 0);
  size_t size() const { return map_.size(); }
  size_t datagrams() const { return datagrams_.size(); }

  static constexpr int64_t kDatagramTimeoutUs = 30 * 1000000LL;
  static constexpr size_t kMaxDatagrams = 4096;
  // A live connection's addresses, ports and protocol (its lower endpoint as `src`), for the
  // firewall to find its conntrack entry. False when the id is not alive in that filter.
  bool endpoints(uint16_t filter, uint64_t id, FrameInfo* info) const;

  // Keeps the connections forgotten from now on for takeEnded (the journal's flow events);
  // off, nothing is kept.
  void keepEnded(bool keep) { keepEnded_ = keep; }
  // The connections forgotten since the last call, oldest first.
  std::vector<Ended> takeEnded();
  // Forgets every connection (the end of a run): each is ended with the reason "shutdown".
  void endAll();

 private:
  struct Key {
    uint16_t filter;
    uint16_t etherType;
    uint8_t protocol;
    uint8_t addressLength;
    uint16_t portA;
    uint16_t portB;
    uint8_t addrA[16];
    uint8_t addrB[16];
    uint8_t padding[6];  // zero: the key is hashed and compared as whole words
    bool operator==(const Key& other) const { return std::memcmp(this, &other, sizeof(Key)) == 0; }
  };
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };
  // What every live connection costs; what the journal's flow events need is kept apart and only
  // with keepEnded, so a table of a million connections stays small.
  struct Entry {
    uint64_t id;
    int32_t outQueue;
    bool closed;
    int64_t lastSeenUs;
    std::unique_ptr<Ended> seen;
  };

  struct DatagramKey {
    uint16_t filter;
    uint8_t protocol;
    uint8_t addressLength;
    uint32_t id;
    uint8_t src[16];
    uint8_t dst[16];
    bool operator==(const DatagramKey& other) const {
      return std::memcmp(this, &other, sizeof(DatagramKey)) == 0;
    }
  };
  struct DatagramKeyHash {
    size_t operator()(const DatagramKey& key) const;
  };
  struct Datagram {
    uint16_t srcPort;
    uint16_t dstPort;
    int64_t firstSeenUs;
  };

  void expire(int64_t nowUs);
  void end(const Key& key, Entry& entry, const char* reason);

  std::unordered_map<Key, Entry, KeyHash> map_;
  std::unordered_map<DatagramKey, Datagram, DatagramKeyHash> datagrams_;
  // Every entry of map_ under its id, pointing at the entry's key (a node's key never moves).
  std::unordered_map<uint64_t, const Key*> byId_;
  uint64_t nextId_ = 1;
  int64_t lastSweepUs_ = 0;
  bool keepEnded_ = false;
  std::vector<Ended> ended_;
};

}  // namespace slipgate
