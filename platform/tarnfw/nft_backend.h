// The nftables backend (TARNFW_BACKEND=nftables): what the model commits is also enforced on
// the host. It owns one inet table: the divert chains that queue undecided connections to the
// packet channel, the chains that copy a verdict's mark into the connection, a flowtable where
// the kernel has one, per filter and profile the address sets that DNS answers fill, the
// heartbeat set, and the operator's rules.
//
// Threads: the FW_ calls (any thread), one heartbeat thread, one conntrack thread. Lock order:
// the model's lock, then stateMu_; execMu_, then stateMu_. No nft or netlink call is made under
// stateMu_ or the model's lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tarnfw/connection_verdict.h"
#include "tarnfw/conntrack_updater.h"
#include "tarnfw/nft_options.h"
#include "tarnfw/nft_ruleset.h"
#include "tarnfw/nft_runner.h"
#include "tarnfw/tarnfw_testing.h"

namespace tarnfw::nft {

// Where a connection's verdict goes besides conntrack: the packet channel, which puts the mark
// on the verdicts of the connection's packets and knows the connection's tuple.
class ConnectionSink {
 public:
  struct Carried {
    bool mark = false;    // later verdicts carry the mark (copied into the connection by rule)
    bool labels = false;  // ... and the labels too (conntrack data in queued packets)
  };
  virtual ~ConnectionSink() = default;
  virtual Carried deliver(uint64_t filterHash, uint64_t connectionId,
                          const ConnectionVerdict& verdict) = 0;
  virtual bool tuple(uint64_t filterHash, uint64_t connectionId, Tuple* out) = 0;
};

struct NftCounters {
  uint64_t batches = 0;        // element transactions that reached the kernel
  uint64_t elementsAdded = 0;  // element additions and refreshes sent
  uint64_t elementsRemoved = 0;
  uint64_t elementsUnchanged = 0;  // addresses the kernel already held at least as long
  uint64_t refused = 0;            // element transactions nft refused at the first try
  uint64_t retried = 0;            // of those, applied once their sets were declared again
  uint64_t rebuilds = 0;           // the whole table re-created (refusals, a table lost)
  uint64_t failed = 0;             // element transactions that could not be applied at all
  uint64_t heartbeats = 0;
  uint64_t heartbeatFailures = 0;
  uint64_t unusableFilters = 0;      // address programming skipped: the filter cannot name sets
  uint64_t verdicts = 0;             // connection verdicts computed
  uint64_t ctUpdates = 0;            // conntrack entries written
  uint64_t ctVanished = 0;           // ... that no longer existed
  uint64_t ctLabelsUnavailable = 0;  // ... whose labels could not be stored (mark written)
  uint64_t ctErrors = 0;             // ... refused for another reason
  uint64_t ctQueueFull = 0;          // updates dropped: the conntrack thread was too far behind
  uint64_t ctUnlocated = 0;          // updates without a tuple: the channel did not know it
  uint64_t inherited = 0;            // live addresses taken over from the table an earlier run left
};

// The packet channel's sink, or null when the library is built without the channel.
std::shared_ptr<ConnectionSink> channelSink();

class NftBackend {
 public:
  // An element batch planned under the model's lock and executed after it, in plan order.
  struct Batch {
    uint64_t ticket = 0;  // 0: nothing to do
    std::vector<ElementChange> changes;
    bool declare = false;
  };

  NftBackend(Options options, std::shared_ptr<ConnectionSink> sink);
  ~NftBackend();

  // Builds the table (replacing one left by an earlier run) and starts the threads. Non-zero,
  // with the reason in `error`, when the host cannot be enforced on.
  int start(std::string* error);
  // Stops the threads and removes the table.
  void stop();

  // Called after the model's lock is released, with the connection as the model held it.
  void connectionSet(const std::string& filter, uint64_t connectionId,
                     const testing::ConnectionState& state);
  // Called under the model's lock; the returned batch goes to execute() once it is released.
  Batch planAddresses(const std::string& filter, const std::string& domain,
                      const std::vector<testing::AddressState>& addresses);
  struct UuidChange {
    std::string domain;
    std::vector<testing::Uuid> uuids;
  };
  Batch planUuids(const std::string& filter, const std::vector<UuidChange>& changes);
  // 0 when the kernel holds the batch's elements, else an errno value (5).
  int execute(Batch batch);

  NftCounters counters() const;
  std::optional<ConnectionVerdict> verdict(const std::string& filter, uint64_t connectionId);
  const Features& features() const { return features_; }
  // The heartbeat and the sweep of expired state now, instead of at their next period.
  void tick();
  // Seconds on the clock that element timeouts are measured with (tests may move it).
  void setClock(std::function<int64_t()> clock);

 private:
  struct Element {
    std::map<std::string, int64_t> sources;  // domain -> expiry
    int64_t programmed = 0;                  // expiry the kernel was given
  };
  struct Address {
    bool v6 = false;
    int64_t expiry = 0;
  };
  struct FilterSets {
    std::unordered_map<std::string, std::vector<testing::Uuid>> uuids;
    std::unordered_map<std::string, std::map<std::string, Address>> addresses;
    std::map<SetName, std::map<std::string, Element>> sets;
  };
  struct CtJob {
    Tuple tuple;
    ConnectionVerdict verdict;
  };

  int64_t now() const;
  uint32_t timeoutFor(uint32_t ttl) const;
  uint64_t ticketFor(Batch* batch);
  void addSource(const SetName& set, const std::string& address, const std::string& domain,
                 int64_t expiry, int64_t nowSeconds, Batch* batch);
  void dropSource(const SetName& set, const std::string& address, const std::string& domain,
                  int64_t nowSeconds, Batch* batch);
  // Under execMu_.
  bool applyLocked(const Batch& batch);
  // The batch's removals and every live element of the sets it touches.
  std::vector<ElementChange> retryChanges(const Batch& batch);
  // Replaces the table with one holding every element of the state. `reason` null: the start.
  bool rebuildLocked(const char* reason, std::string* why);
  // Every live element as one script; `sets` receives every set the table must declare.
  std::string stateElementsLocked(int64_t nowSeconds, std::vector<SetName>* sets);
  void detect();
  // Takes the live addresses of the profile sets of a table an earlier run left into the state,
  // so that the new table holds them too and clients keep what they resolved.
  void inheritLocked();
  void beat(bool forceSweep);
  void heartbeatLoop();
  void conntrackLoop();
  void sweep(bool force);
  void noteOnce(const std::string& cause, const std::string& text, uint64_t count);

  const Options options_;
  std::shared_ptr<ConnectionSink> sink_;
  Features features_;
  std::string operatorRules_;
  std::vector<SetName> referenced_;

  // Guards the runner, ticket order and stopped_.
  std::mutex execMu_;
  std::condition_variable execCv_;
  Runner runner_;
  uint64_t nextToRun_ = 1;
  bool stopped_ = true;

  // Guards everything below it up to the counters.
  mutable std::mutex stateMu_;
  std::map<std::string, FilterSets> filters_;
  std::set<SetName> declared_;
  uint64_t nextTicket_ = 1;
  // The latest verdicts, for tests and diagnostics.
  std::map<std::pair<std::string, uint64_t>, ConnectionVerdict> verdicts_;
  std::deque<std::pair<std::string, uint64_t>> verdictOrder_;
  std::function<int64_t()> clock_;
  int64_t lastSweep_ = 0;
  NftCounters counters_;

  std::mutex logMu_;  // guards logged_
  std::set<std::string> logged_;

  std::mutex ctMu_;  // guards ctJobs_ and ctStop_
  std::condition_variable ctCv_;
  std::deque<CtJob> ctJobs_;
  bool ctStop_ = false;
  std::thread ctThread_;

  std::mutex beatMu_;
  std::condition_variable beatCv_;
  bool beatStop_ = false;
  std::thread beatThread_;
  bool started_ = false;  // start() and stop() only
};

}  // namespace tarnfw::nft
