/*
 * Maps a packet to its connection by a key that is the same for both directions, creating an entry
 * when none fits. A lookup first sweeps out idle entries if due, then gives later fragments their
 * ports, then finds, replaces or adds the entry. The map, the id index and the list of ended
 * connections change together: an entry leaving the map goes through end() first and its id leaves
 * the index. Aging is driven by lookups alone, so nothing expires while no packets come.
 */
#include "slipgate/connection_table.h"

#include <algorithm>
#include <iterator>

namespace slipgate {
namespace {
// Idle entries are swept out in one pass every 10 seconds of packet time.
constexpr int64_t kSweepIntervalUs = 10 * 1000000LL;

// Reads eight bytes per step, so size must be a multiple of 8 or the last read would pass the end.
// The memcpy avoids any alignment demand on the data.
size_t hashWords(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint64_t hash = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < size; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, sizeof(word));
    hash ^= word * 0xBF58476D1CE4E5B9ull;
    hash = (hash << 27 | hash >> 37) * 0x94D049BB133111EBull;
  }
  hash ^= hash >> 31;
  return static_cast<size_t>(hash);
}
}  // namespace

size_t ConnectionTable::KeyHash::operator()(const Key& key) const {
  static_assert(sizeof(Key) % 8 == 0, "the key is hashed in whole words");
  return hashWords(&key, sizeof(Key));
}

size_t ConnectionTable::DatagramKeyHash::operator()(const DatagramKey& key) const {
  static_assert(sizeof(DatagramKey) % 8 == 0, "the key is hashed in whole words");
  return hashWords(&key, sizeof(DatagramKey));
}

ConnectionTable::Result ConnectionTable::lookup(uint16_t filter, const FrameInfo& frameInfo,
                                                int64_t nowUs, uint32_t frameLength) {
  // A clock that steps backwards also triggers a sweep, which resets lastSweepUs_; otherwise no
  // sweep would run until time caught up with the old mark.
  if (nowUs - lastSweepUs_ >= kSweepIntervalUs || nowUs < lastSweepUs_) expire(nowUs);
  FrameInfo info = frameInfo;
  if (info.fragment) {
    DatagramKey dk;
    // Keys are hashed and compared as raw bytes, so no byte may be left unset.
    std::memset(&dk, 0, sizeof(dk));
    dk.filter = filter;
    dk.protocol = info.protocol;
    dk.addressLength = info.addressLength;
    dk.id = info.fragmentId;
    std::memcpy(dk.src, info.src, sizeof(dk.src));
    std::memcpy(dk.dst, info.dst, sizeof(dk.dst));
    if (info.firstFragment) {
      // When the table is full a new datagram is not recorded, but one already known is still
      // refreshed.
      if (datagrams_.size() < kMaxDatagrams || datagrams_.count(dk) != 0) {
        datagrams_[dk] = Datagram{info.srcPort, info.dstPort, nowUs};
      }
    } else if (auto d = datagrams_.find(dk); d != datagrams_.end()) {
      info.srcPort = d->second.srcPort;
      info.dstPort = d->second.dstPort;
    }
  }

  Key key;
  std::memset(&key, 0, sizeof(key));
  key.filter = filter;
  key.etherType = info.etherType;
  key.protocol = info.protocol;
  key.addressLength = info.addressLength;
  // Both directions map to one key: the lower endpoint goes first.
  int order = std::memcmp(info.src, info.dst, sizeof(info.src));
  bool srcFirst = order < 0 || (order == 0 && info.srcPort <= info.dstPort);
  std::memcpy(key.addrA, srcFirst ? info.src : info.dst, sizeof(key.addrA));
  std::memcpy(key.addrB, srcFirst ? info.dst : info.src, sizeof(key.addrB));
  key.portA = srcFirst ? info.srcPort : info.dstPort;
  key.portB = srcFirst ? info.dstPort : info.srcPort;

  bool closing = info.hasTcpFlags && (info.tcpFlags & (kTcpFin | kTcpRst)) != 0;
  // A SYN with ACK is an answer, not an opening, so it does not replace a closed connection.
  bool opening = info.hasTcpFlags && (info.tcpFlags & (kTcpSyn | kTcpAck)) == kTcpSyn;

  auto it = map_.find(key);
  if (it != map_.end() && !(it->second.closed && opening)) {
    Entry& e = it->second;
    e.lastSeenUs = nowUs;
    // Once closed, an entry stays closed; later packets still match it and renew its idle time.
    e.closed = e.closed || closing;
    if (e.seen) {
      // The key has lost the direction, so the sender is compared with that of the first packet.
      const bool fromClient = std::memcmp(info.src, e.seen->first.src, sizeof(info.src)) == 0 &&
                              info.srcPort == e.seen->first.srcPort;
      ++e.seen->packets[fromClient ? 0 : 1];
      e.seen->bytes[fromClient ? 0 : 1] += frameLength;
    }
    return {e.id, e.outQueue, false};
  }
  // A new SYN on the tuple of a closed connection is a new connection.
  Entry entry{nextId_++, static_cast<int32_t>(KeyHash()(key) % 3), closing, nowUs, nullptr};
  if (keepEnded_) {
    entry.seen = std::make_unique<Ended>();
    entry.seen->filter = filter;
    entry.seen->id = entry.id;
    entry.seen->first = info;
    entry.seen->firstSeenUs = nowUs;
    entry.seen->packets[0] = 1;
    entry.seen->bytes[0] = frameLength;
  }
  const Result created{entry.id, entry.outQueue, true};
  if (it != map_.end()) {
    // The old entry must be reported and its id dropped before the assignment overwrites both. The
    // map node stays, so its key can serve the new id too.
    end(it->first, it->second, "closed");
    byId_.erase(it->second.id);
    it->second = std::move(entry);
  } else {
    it = map_.emplace(key, std::move(entry)).first;
  }
  byId_.emplace(created.id, &it->first);
  return created;
}

void ConnectionTable::end(const Key&, Entry& entry, const char* reason) {
  // A connection made before the journal's events were asked for has none to give.
  if (!keepEnded_ || !entry.seen) return;
  // The record holds the counts; the last time and the closed flag are kept in the entry and
  // filled in only now.
  Ended e = *entry.seen;
  e.lastSeenUs = entry.lastSeenUs;
  e.closed = entry.closed;
  e.reason = reason;
  ended_.push_back(e);
}

std::vector<ConnectionTable::Ended> ConnectionTable::takeEnded() {
  std::vector<Ended> out;
  out.swap(ended_);
  return out;
}

void ConnectionTable::endAll() {
  const size_t before = ended_.size();
  for (auto& [key, entry] : map_) end(key, entry, "shutdown");
  map_.clear();
  byId_.clear();
  // The map has no useful order, so the connections ended here are sorted by id, that is by
  // creation; those already waiting keep their place in front.
  std::sort(ended_.begin() + static_cast<ptrdiff_t>(before), ended_.end(),
            [](const Ended& a, const Ended& b) { return a.id < b.id; });
}

void ConnectionTable::expire(int64_t nowUs) {
  lastSweepUs_ = nowUs;
  for (auto it = datagrams_.begin(); it != datagrams_.end();) {
    // Age runs from the first fragment, and later fragments do not extend it.
    it = nowUs - it->second.firstSeenUs > kDatagramTimeoutUs ? datagrams_.erase(it) : std::next(it);
  }
  for (auto it = map_.begin(); it != map_.end();) {
    int64_t idle = nowUs - it->second.lastSeenUs;
    // The limit must be exceeded, and only a sweep checks it: a closed connection idle for exactly
    // 10 seconds stays until a later sweep, and can still be matched meanwhile.
    if (idle > (it->second.closed ? kClosedTimeoutUs : kIdleTimeoutUs)) {
      end(it->first, it->second, it->second.closed ? "closed" : "timeout");
      // Done before the map erase, which destroys both the id read here and the key the index
      // points to.
      byId_.erase(it->second.id);
      it = map_.erase(it);
    } else {
      ++it;
    }
  }
}

bool ConnectionTable::endpoints(uint16_t filter, uint64_t id, FrameInfo* info) const {
  auto it = byId_.find(id);
  // An id that is alive under another filter is treated as unknown, and *info is left untouched.
  if (it == byId_.end() || it->second->filter != filter) return false;
  const Key& key = *it->second;
  *info = FrameInfo();
  info->etherType = key.etherType;
  info->protocol = key.protocol;
  info->addressLength = key.addressLength;
  info->ipVersion = key.etherType == kEtherTypeIpv4 ? 4 : key.etherType == kEtherTypeIpv6 ? 6 : 0;
  // The source here is the lower endpoint, not necessarily the client, so callers must not read a
  // direction into it.
  std::memcpy(info->src, key.addrA, sizeof(info->src));
  std::memcpy(info->dst, key.addrB, sizeof(info->dst));
  info->srcPort = key.portA;
  info->dstPort = key.portB;
  return true;
}

}  // namespace slipgate
