/*
 * Keeps nftables sets in step with the addresses that domains resolve to and the profile uuids
 * they belong to, and passes connection verdicts on. The plan methods change the in-memory state
 * under stateMu_ and return a numbered batch; execute applies batches in that order under execMu_,
 * and a refused batch is retried and then answered with a rebuild from the state. Each planned
 * batch must therefore be executed, or later ones wait forever. A heartbeat thread and a conntrack
 * thread run between start and stop. Where both locks are needed, execMu_ is taken before
 * stateMu_.
 */
#include "tarnfw/nft_backend.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace tarnfw {
uint64_t filterHash(const std::string& name);
}  // namespace tarnfw

namespace tarnfw::nft {
namespace {

// Refreshes that would lengthen an element by less than this are not sent: the CNAME mappings
// of an answer repeat the addresses of its query name within the same second or the next.
constexpr int64_t kSlackSeconds = 2;
// Bounds the memory held when conntrack updates are slower than verdicts; beyond it new jobs are
// dropped and counted.
constexpr size_t kMaxCtJobs = 65536;
// Verdicts remembered for verdict(); the connection recorded first is forgotten first.
constexpr size_t kMaxVerdicts = 65536;
constexpr int64_t kSweepSeconds = 10;

// The address again from its binary form, so that only an address can reach nft.
bool canonicalAddress(const std::string& text, std::string* out, bool* v6) {
  // Sixteen bytes hold the binary form of either family. Printing it back gives one spelling per
  // address, so an IPv6 address written in upper case or with its zeros in full still finds the
  // same map entry.
  unsigned char binary[16];
  char printed[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), binary) == 1) {
    *v6 = false;
    if (!inet_ntop(AF_INET, binary, printed, sizeof printed)) return false;
  } else if (inet_pton(AF_INET6, text.c_str(), binary) == 1) {
    *v6 = true;
    if (!inet_ntop(AF_INET6, binary, printed, sizeof printed)) return false;
  } else {
    return false;
  }
  *out = printed;
  return true;
}

// The line is put together first and handed over in one write call, so that messages of different
// threads are not mixed piece by piece.
void say(const std::string& text) {
  std::string line = "tarnfw: nftables: " + text + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

NftBackend::NftBackend(Options options, std::shared_ptr<ConnectionSink> sink)
    : options_(std::move(options)), sink_(std::move(sink)) {}

NftBackend::~NftBackend() { stop(); }

// Seconds on the steady clock, so a change of the wall clock does not move any expiry. The values
// mean nothing in another process, which is why inherited elements are converted from their
// remaining time.
int64_t NftBackend::now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void NftBackend::setClock(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> g(stateMu_);
  clock_ = std::move(clock);
}

// With bounds of 60 and 3600 a TTL of 5 becomes 60 and one of 86400 becomes 3600. ttlMin must not
// exceed ttlMax, as std::clamp requires.
uint32_t NftBackend::timeoutFor(uint32_t ttl) const {
  return std::clamp(ttl, options_.ttlMin, options_.ttlMax);
}

// Logs a cause the first time it is seen by this object and stays silent afterwards. Callers
// release stateMu_ before calling, so that writing to stderr never holds up planning.
void NftBackend::noteOnce(const std::string& cause, const std::string& text, uint64_t count) {
  {
    std::lock_guard<std::mutex> g(logMu_);
    if (!logged_.insert(cause).second) return;
  }
  say(text + " (" + cause + " " + std::to_string(count) +
      "; further ones are counted, not logged)");
}

// A refused probe is an answer, not a failure, so the error text is dropped. The flags later
// choose between the nft queue statement and the xt rule that rebuildLocked appends.
void NftBackend::detect() {
  std::string error;
  features_.nativeQueue = runner_.check(nativeQueueProbe(options_.table), &error);
  features_.flowtable = runner_.check(flowtableProbe(options_.table), &error);
}

// Reads the elements an earlier run left in the table into the state, so that the rebuild that
// follows in start writes them back. The caller holds execMu_.
void NftBackend::inheritLocked() {
  const std::string text = runner_.list("list table inet " + options_.table);
  if (text.empty()) return;
  std::lock_guard<std::mutex> g(stateMu_);
  const int64_t t = now();
  uint64_t taken = 0;
  size_t sets = 0;
  // With the clock at 1000, an item ending in "timeout 300s expires 120s" yields the expiry 1120.
  // An item in another form is skipped.
  static const std::regex element("^\\s*([0-9A-Fa-f:.]+) timeout [0-9]+s expires ([0-9]+)s");
  for (size_t at = text.find("\tset "); at != std::string::npos; at = text.find("\tset ", at + 1)) {
    const size_t nameStart = at + 5;
    const size_t nameEnd = text.find(' ', nameStart);
    // The closing brace at one tab ends this set. It bounds the search for elements, so that a set
    // without any does not pick up the list of the next one.
    const size_t end = text.find("\n\t}", at);
    if (nameEnd == std::string::npos || end == std::string::npos) break;
    const std::string name = text.substr(nameStart, nameEnd - nameStart);
    // Only the sets this backend names; the name is parsed, never used as given.
    std::vector<SetName> parsed = referencedSets("@" + name + " ");
    if (parsed.size() != 1 || parsed[0].str() != name) continue;
    const SetName& setName = parsed[0];
    ++sets;
    // Noted even when the set turns out to be empty, so that the rebuild declares it again.
    declared_.insert(setName);
    const size_t open = text.find("elements = {", at);
    if (open == std::string::npos || open > end) continue;
    const size_t close = text.find('}', open);
    std::stringstream items(text.substr(open + 12, close - open - 12));
    std::string item;
    while (std::getline(items, item, ',')) {
      std::smatch m;
      std::string address;
      bool v6 = false;
      if (!std::regex_search(item, m, element)) continue;
      const int64_t left = std::stoll(m[2]);
      // The family must fit the set, and a remaining time above the present ttlMax is not taken
      // over.
      if (!canonicalAddress(m[1], &address, &v6) || v6 != setName.v6 || left <= 0 ||
          left > options_.ttlMax)
        continue;
      // No domain holds it: it stays until its time runs out, whatever revalidation says.
      Element& kept = filters_[setName.filter].sets[setName][address];
      kept.sources[""] = t + left;
      kept.programmed = std::max(kept.programmed, t + left);
      ++taken;
    }
  }
  counters_.inherited += taken;
  if (taken > 0) {
    say("took over " + std::to_string(taken) + " live addresses of " + std::to_string(sets) +
        " profile sets from the table an earlier run left");
  }
}

// Returns 0, or 19 with *error filled in. Both threads start only after the table is loaded, so a
// failed start leaves no thread to join.
int NftBackend::start(std::string* error) {
  if (!options_.errors.empty()) {
    *error = options_.errors.front();
    for (size_t i = 1; i < options_.errors.size(); ++i) *error += "; " + options_.errors[i];
    return 19;
  }
  if (!runner_.ready()) {
    *error = "cannot make a libnftables context";
    return 19;
  }
  if (!options_.rulesFile.empty()) {
    std::ifstream in(options_.rulesFile);
    if (!in) {
      *error = "cannot read TARNFW_NFT_RULES file " + options_.rulesFile;
      return 19;
    }
    std::stringstream text;
    text << in.rdbuf();
    operatorRules_ = text.str();
    // Rules can only load if the sets they name exist, so these sets are declared even while no
    // address belongs to them.
    referenced_ = referencedSets(operatorRules_);
  }
  detect();
  {
    std::lock_guard<std::mutex> g(execMu_);
    inheritLocked();
    std::string why;
    // A null reason marks the first load, which is neither counted nor logged as a rebuild.
    if (!rebuildLocked(nullptr, &why)) {
      std::string ignored;
      // The table script may have been accepted before an xt rule failed, so whatever is loaded is
      // removed. The caller gets the first error, not one from this clean-up.
      runner_.run(deleteTableScript(options_.table), &ignored);
      *error = why;
      return 19;
    }
    // Until this point execute reports success without sending anything to nft.
    stopped_ = false;
  }
  // Gives "4" for a single queue and "4-7" for a range.
  std::string queues = std::to_string(options_.firstQueue);
  if (options_.lastQueue != options_.firstQueue) queues += "-" + std::to_string(options_.lastQueue);
  std::string hooks;
  for (Hook h : options_.hooks) hooks += std::string(hooks.empty() ? "" : ",") + hookName(h);
  say("table inet " + options_.table + " on " + hooks + ", queues " + queues + " (" +
      (features_.nativeQueue ? "nft queue statement"
                             : "xt NFQUEUE target: this kernel has no nft queue statement") +
      "), flowtable offload " +
      (!features_.flowtable              ? "not in this kernel"
       : options_.offloadDevices.empty() ? "available (no TARNFW_NFT_OFFLOAD_DEVICES)"
                                         : "on") +
      ", element timeouts " + std::to_string(options_.ttlMin) + "-" +
      std::to_string(options_.ttlMax) + " s");
  {
    std::lock_guard<std::mutex> g(beatMu_);
    beatStop_ = false;
  }
  beatThread_ = std::thread([this] { heartbeatLoop(); });
  {
    std::lock_guard<std::mutex> g(ctMu_);
    ctStop_ = false;
  }
  ctThread_ = std::thread([this] { conntrackLoop(); });
  started_ = true;
  return 0;
}

// The heartbeat thread goes first, since a beat that found the table missing would create it
// again. The table goes last, once no thread of this object can touch it. A second call returns at
// once, so the destructor may follow an explicit stop.
void NftBackend::stop() {
  if (!started_) return;
  started_ = false;
  {
    std::lock_guard<std::mutex> g(beatMu_);
    beatStop_ = true;
  }
  beatCv_.notify_all();
  if (beatThread_.joinable()) beatThread_.join();
  {
    std::lock_guard<std::mutex> g(ctMu_);
    ctStop_ = true;
  }
  ctCv_.notify_all();
  if (ctThread_.joinable()) ctThread_.join();
  // Waits for a batch that is being applied. Batches that come later see stopped_, still take
  // their turn and return success, so no caller is left waiting.
  std::lock_guard<std::mutex> g(execMu_);
  stopped_ = true;
  std::string error;
  if (!runner_.run(deleteTableScript(options_.table), &error))
    say("cannot remove table inet " + options_.table + ": " + error);
}

// Records the verdict, offers it to the packet channel, and queues a conntrack update for whatever
// the channel did not carry. It never waits for conntrack itself.
void NftBackend::connectionSet(const std::string& filter, uint64_t connectionId,
                               const testing::ConnectionState& state) {
  ConnectionVerdict v = verdictFor(state);
  {
    std::lock_guard<std::mutex> g(stateMu_);
    ++counters_.verdicts;
    auto key = std::make_pair(filter, connectionId);
    // Only a new connection is added to the order. A changed verdict keeps its old place, so the
    // queue holds each key once and stays as long as the map.
    if (verdicts_.insert_or_assign(key, v).second) {
      verdictOrder_.push_back(key);
      if (verdictOrder_.size() > kMaxVerdicts) {
        verdicts_.erase(verdictOrder_.front());
        verdictOrder_.pop_front();
      }
    }
  }
  if (!sink_) return;
  const uint64_t hash = filterHash(filter);
  ConnectionSink::Carried carried = sink_->deliver(hash, connectionId, v);
  // A mark without the decision bit needs no writing. If the channel carried the mark but not the
  // labels, a job is still queued for the labels, and it holds the whole verdict.
  const bool mark = (v.mark & kDecisionBit) != 0 && !carried.mark;
  const bool labels = !v.labels.empty() && !carried.labels;
  if (!mark && !labels) return;
  CtJob job;
  job.verdict = v;
  // The conntrack entry is addressed by its tuple, so without one there is nothing to update and
  // the case is only counted.
  if (!sink_->tuple(hash, connectionId, &job.tuple)) {
    uint64_t n;
    {
      std::lock_guard<std::mutex> g(stateMu_);
      n = ++counters_.ctUnlocated;
    }
    noteOnce("ct_unlocated",
             "the packet channel knows no tuple for connection " + std::to_string(connectionId) +
                 " of filter " + filter + "; its conntrack entry is not written",
             n);
    return;
  }
  bool full;
  {
    std::lock_guard<std::mutex> g(ctMu_);
    // When the queue is full the new job is dropped rather than the caller blocked; jobs already
    // queued keep their places.
    full = ctJobs_.size() >= kMaxCtJobs;
    if (!full) ctJobs_.push_back(job);
  }
  if (!full) {
    ctCv_.notify_one();
    return;
  }
  uint64_t n;
  {
    std::lock_guard<std::mutex> g(stateMu_);
    n = ++counters_.ctQueueFull;
  }
  noteOnce("ct_queue_full",
           "conntrack updates fall behind; the labels of connection " +
               std::to_string(connectionId) + " are not written",
           n);
}

void NftBackend::conntrackLoop() {
  ConntrackUpdater updater(options_.conntrackZone);
  while (true) {
    CtJob job;
    {
      std::unique_lock<std::mutex> l(ctMu_);
      // Stop alone does not end the loop: with jobs left the predicate also holds and the next one
      // is taken. The thread returns only on an empty queue, so stop waits until the queued
      // updates have been tried.
      ctCv_.wait(l, [this] { return ctStop_ || !ctJobs_.empty(); });
      if (ctJobs_.empty()) return;
      job = ctJobs_.front();
      ctJobs_.pop_front();
    }
    int err = 0;
    // Runs without a lock, so that connectionSet can go on queueing during a slow update.
    ConntrackUpdater::Result r = updater.update(job.tuple, job.verdict, &err);
    std::string cause;
    std::string text;
    uint64_t n = 0;
    {
      std::lock_guard<std::mutex> g(stateMu_);
      switch (r) {
        case ConntrackUpdater::Result::kUpdated:
          ++counters_.ctUpdates;
          break;
        case ConntrackUpdater::Result::kVanished:
          n = ++counters_.ctVanished;
          cause = "ct_vanished";
          text = "a connection's conntrack entry was gone before its verdict was written";
          break;
        case ConntrackUpdater::Result::kLabelsUnavailable:
          // Counts as an update as well, because the mark was written; only the labels are
          // missing.
          ++counters_.ctUpdates;
          n = ++counters_.ctLabelsUnavailable;
          cause = "ct_labels_unavailable";
          text = "a connection older than the table has no room for labels; only its mark is set";
          break;
        case ConntrackUpdater::Result::kFailed:
          n = ++counters_.ctErrors;
          cause = "ct_errors";
          text = std::string("conntrack refused an update: ") + std::strerror(err);
          break;
      }
    }
    if (!cause.empty()) noteOnce(cause, text, n);
  }
}

// Called with stateMu_ held, so ticket order is the order in which the state changed. An empty
// batch takes no number, because execute returns on ticket 0 without advancing the turn.
uint64_t NftBackend::ticketFor(Batch* batch) {
  if (batch->changes.empty()) return 0;
  batch->ticket = nextTicket_++;
  return batch->ticket;
}

// Records that a domain keeps an address until expiry and plans an nft change only if the element
// must live longer. The caller holds stateMu_. At t = 100 with 160 programmed, an expiry of 161
// sends nothing, while 200 sends a timeout of 100.
void NftBackend::addSource(const SetName& set, const std::string& address,
                           const std::string& domain, int64_t expiry, int64_t t, Batch* batch) {
  Element& e = filters_[set.filter].sets[set][address];
  // Stored even when nothing is sent, since dropSource works out the remaining time from these
  // values.
  e.sources[domain] = expiry;
  // The second test matters once the programmed time has passed: the element has then timed out in
  // nft and must be sent again, however small the gain.
  if (expiry <= e.programmed + kSlackSeconds && e.programmed > t) {
    ++counters_.elementsUnchanged;
    return;
  }
  // The latest expiry wins, so a domain with a short TTL cannot cut short an address that another
  // domain still holds.
  e.programmed = std::max(e.programmed, expiry);
  batch->changes.push_back({set, address, static_cast<uint32_t>(e.programmed - t)});
  if (!declared_.count(set)) batch->declare = true;
}

// Takes one domain off an address and removes or shortens the element according to the domains
// that are left. The caller holds stateMu_.
void NftBackend::dropSource(const SetName& set, const std::string& address,
                            const std::string& domain, int64_t t, Batch* batch) {
  auto& elements = filters_[set.filter].sets[set];
  auto it = elements.find(address);
  if (it == elements.end()) return;
  Element& e = it->second;
  e.sources.erase(domain);
  // Sources that have run out are dropped on the way, so 0 after the loop means that no live
  // domain holds the address.
  int64_t best = 0;
  for (auto s = e.sources.begin(); s != e.sources.end();) {
    if (s->second <= t) {
      s = e.sources.erase(s);
    } else {
      best = std::max(best, s->second);
      ++s;
    }
  }
  if (best == 0) {
    // An element whose time is over has already left the nft set, so only a live one needs a
    // removal.
    if (e.programmed > t) batch->changes.push_back({set, address, 0});
    elements.erase(it);
    return;
  }
  // Gains within the slack are ignored here too. At t = 100 with 400 programmed and 160 left from
  // another domain, 162 is below 400, so the element is deleted and added again with a timeout of
  // 60.
  if (best + kSlackSeconds < e.programmed) {
    // Only the other domains keep the address now: their expiry, not the removed one's.
    batch->changes.push_back({set, address, 0});
    batch->changes.push_back({set, address, static_cast<uint32_t>(best - t)});
    e.programmed = best;
  }
}

// Remembers the addresses of an answer and plans them for each profile the domain has. The state
// changes here, before nft has seen anything, so the batch must go to execute.
NftBackend::Batch NftBackend::planAddresses(const std::string& filter, const std::string& domain,
                                            const std::vector<testing::AddressState>& addresses) {
  Batch b;
  if (!usableFilterName(filter)) {
    uint64_t n;
    {
      std::lock_guard<std::mutex> g(stateMu_);
      n = ++counters_.unusableFilters;
    }
    noteOnce("unusable_filter " + filter,
             "filter \"" + filter +
                 "\" cannot name nftables sets (a letter, then letters, digits, _ or -); its "
                 "addresses are not enforced",
             n);
    return b;
  }
  std::lock_guard<std::mutex> g(stateMu_);
  const int64_t t = now();
  FilterSets& fs = filters_[filter];
  std::map<std::string, Address>& known = fs.addresses[domain];
  std::vector<std::pair<std::string, Address>> fresh;
  for (const testing::AddressState& a : addresses) {
    std::string text;
    Address address;
    // A text that is not an address is skipped; the rest of the answer still counts.
    if (!canonicalAddress(a.address, &text, &address.v6)) continue;
    address.expiry = t + timeoutFor(a.ttl);
    // The known map also keeps addresses of earlier answers, for profiles that planUuids may add
    // later. Only those of this answer go into fresh and are planned now.
    known[text] = address;
    fresh.emplace_back(text, address);
  }
  // A domain without profiles yields no changes, but its addresses are already stored for when it
  // gets some.
  auto profiles = fs.uuids.find(domain);
  if (profiles != fs.uuids.end()) {
    for (const testing::Uuid& uuid : profiles->second) {
      for (const auto& [text, address] : fresh) {
        addSource(SetName{filter, uuid, address.v6}, text, domain, address.expiry, t, &b);
      }
    }
  }
  ticketFor(&b);
  return b;
}

// Compares the old and new profiles of each domain and plans only the difference. Going from {A,
// B} to {B, C} adds the known addresses to the sets of C, takes them from those of A and leaves B
// alone.
NftBackend::Batch NftBackend::planUuids(const std::string& filter,
                                        const std::vector<UuidChange>& changes) {
  Batch b;
  // Quiet, because planAddresses reports an unusable name.
  if (!usableFilterName(filter)) return b;
  std::lock_guard<std::mutex> g(stateMu_);
  const int64_t t = now();
  FilterSets& fs = filters_[filter];
  for (const UuidChange& c : changes) {
    std::vector<testing::Uuid>& current = fs.uuids[c.domain];
    std::set<testing::Uuid> before(current.begin(), current.end());
    std::set<testing::Uuid> after(c.uuids.begin(), c.uuids.end());
    // Going through a set removes duplicate uuids. The list is stored even if the domain has no
    // addresses yet, so that its next answer finds it.
    current.assign(after.begin(), after.end());
    auto known = fs.addresses.find(c.domain);
    if (known == fs.addresses.end()) continue;
    for (const testing::Uuid& uuid : after) {
      if (before.count(uuid)) continue;
      for (const auto& [text, address] : known->second) {
        if (address.expiry > t)
          addSource(SetName{filter, uuid, address.v6}, text, c.domain, address.expiry, t, &b);
      }
    }
    for (const testing::Uuid& uuid : before) {
      if (after.count(uuid)) continue;
      // Expired addresses are passed on too: another domain may still hold the element, and this
      // domain must no longer be listed as its source.
      for (const auto& [text, address] : known->second)
        dropSource(SetName{filter, uuid, address.v6}, text, c.domain, t, &b);
    }
  }
  ticketFor(&b);
  return b;
}

// Applies a batch when its turn comes and returns 0, or 5 if the retry and the rebuild failed as
// well. It blocks until all earlier tickets are done, so it must not be called with stateMu_ held.
int NftBackend::execute(Batch batch) {
  if (batch.ticket == 0) return 0;
  std::unique_lock<std::mutex> l(execMu_);
  execCv_.wait(l, [&] { return nextToRun_ == batch.ticket; });
  const bool ok = stopped_ || applyLocked(batch);
  // The turn moves on after a failure too, or every later batch would wait forever.
  ++nextToRun_;
  l.unlock();
  // Each waiter looks for its own number, so waking just one could wake the wrong one.
  execCv_.notify_all();
  return ok ? 0 : 5;
}

// Tries the batch as planned, then with the full contents of its sets, then rebuilds the table.
// The caller holds execMu_. stateMu_ is taken only between nft calls, so planning can go on while
// nft works.
bool NftBackend::applyLocked(const Batch& batch) {
  uint64_t added = 0;
  uint64_t removed = 0;
  // A timeout of 0 stands for a removal.
  for (const ElementChange& c : batch.changes) ++(c.timeout ? added : removed);
  std::string error;
  bool ok = runner_.run(elementScript(options_.table, batch.changes, batch.declare), &error);
  bool retried = false;
  if (!ok) {
    uint64_t n;
    {
      std::lock_guard<std::mutex> g(stateMu_);
      n = ++counters_.refused;
    }
    noteOnce("refused", "nft refused an element batch: " + error, n);
    // A set the operator deleted comes back with the next try, with every element it should
    // hold, not only this batch's.
    ok = runner_.run(elementScript(options_.table, retryChanges(batch), true), &error);
    retried = ok;
  }
  if (ok) {
    std::lock_guard<std::mutex> g(stateMu_);
    ++counters_.batches;
    counters_.elementsAdded += added;
    counters_.elementsRemoved += removed;
    if (retried) ++counters_.retried;
    // Noted only after nft has accepted the script. Batches planned before that may declare the
    // set again.
    for (const ElementChange& c : batch.changes) declared_.insert(c.set);
    return true;
  }
  // The table itself may be gone or damaged; the state holds every element it should have.
  std::string why;
  // A successful rebuild covers this batch, since its changes were put into the state when it was
  // planned. It counts as a rebuild, not as a batch.
  if (rebuildLocked("an element batch was refused twice", &why)) return true;
  uint64_t n;
  {
    std::lock_guard<std::mutex> g(stateMu_);
    n = ++counters_.failed;
  }
  noteOnce("failed", "an element batch could not be applied: " + why, n);
  return false;
}

// Makes a larger batch from the removals of the refused one and all live elements of the sets it
// touched.
std::vector<ElementChange> NftBackend::retryChanges(const Batch& batch) {
  std::vector<ElementChange> changes;
  std::set<SetName> touched;
  for (const ElementChange& c : batch.changes) {
    touched.insert(c.set);
    // Removals go in front of the additions. The state may already include later plans, so an
    // address removed here and added again since then ends up present.
    if (c.timeout == 0) changes.push_back(c);
  }
  std::lock_guard<std::mutex> g(stateMu_);
  const int64_t t = now();
  for (const SetName& set : touched) {
    auto fs = filters_.find(set.filter);
    if (fs == filters_.end()) continue;
    auto elements = fs->second.sets.find(set);
    if (elements == fs->second.sets.end()) continue;
    for (const auto& [address, e] : elements->second) {
      if (e.programmed > t)
        changes.push_back({set, address, static_cast<uint32_t>(e.programmed - t)});
    }
  }
  return changes;
}

// Collects what a rebuilt table must contain: the sets that are referenced, declared or in the
// state, and each element still alive at t with its remaining time. The caller holds execMu_ but
// not stateMu_, which is taken here.
std::string NftBackend::stateElementsLocked(int64_t t, std::vector<SetName>* sets) {
  std::lock_guard<std::mutex> g(stateMu_);
  std::set<SetName> all(referenced_.begin(), referenced_.end());
  all.insert(declared_.begin(), declared_.end());
  std::vector<ElementChange> changes;
  for (const auto& [name, fs] : filters_) {
    for (const auto& [set, elements] : fs.sets) {
      all.insert(set);
      for (const auto& [address, e] : elements) {
        if (e.programmed > t)
          changes.push_back({set, address, static_cast<uint32_t>(e.programmed - t)});
      }
    }
  }
  sets->assign(all.begin(), all.end());
  declared_ = all;
  // No declarations are asked for, because rebuildLocked gives the same list of sets to
  // tableScript.
  return elementScript(options_.table, changes, false);
}

// Loads the whole table from the options, the operator's rules and the state. The caller holds
// execMu_, so no batch can run between reading the state and loading it. On failure it returns
// false with *why set.
bool NftBackend::rebuildLocked(const char* reason, std::string* why) {
  std::vector<SetName> sets;
  std::string elements = stateElementsLocked(now(), &sets);
  // The order counts: the table and its sets must exist before the heartbeat and the elements
  // refer to them. All three parts go to nft in one run.
  std::string script = tableScript(options_, features_, sets, operatorRules_) +
                       heartbeatScript(options_.table, options_.heartbeatSeconds) + elements;
  std::string error;
  if (!runner_.run(script, &error)) {
    *why = "nft refused table inet " + options_.table + ": " + error;
    return false;
  }
  // Without the queue statement the script cannot send packets to the queues, so each divert chain
  // gets its xt rule afterwards, once the chains exist.
  if (!features_.nativeQueue) {
    for (const std::string& chain : divertChains(options_)) {
      if (!runner_.appendXtQueueRule(options_.table, chain, options_.firstQueue, options_.lastQueue,
                                     &error)) {
        *why = "chain " + chain + ": " + error;
        return false;
      }
    }
  }
  if (reason) {
    uint64_t n;
    {
      std::lock_guard<std::mutex> g(stateMu_);
      n = ++counters_.rebuilds;
    }
    noteOnce("rebuilds", "table inet " + options_.table + " re-created: " + reason, n);
  }
  return true;
}

// Runs one beat in the caller's thread and sweeps whatever the interval says.
void NftBackend::tick() { beat(true); }

// Renews the heartbeat and rebuilds the table if that is refused, which also restores a table that
// was deleted from outside. execMu_ is released before the sweep, which touches only memory.
void NftBackend::beat(bool forceSweep) {
  {
    std::lock_guard<std::mutex> g(execMu_);
    if (stopped_) return;
    std::string error;
    bool ok = runner_.run(heartbeatScript(options_.table, options_.heartbeatSeconds), &error);
    uint64_t n = 0;
    {
      std::lock_guard<std::mutex> s(stateMu_);
      // n is set only on the failing side, which is the only one that logs it.
      ok ? ++counters_.heartbeats : n = ++counters_.heartbeatFailures;
    }
    if (!ok) {
      noteOnce("heartbeat_failures", "the heartbeat was refused: " + error, n);
      std::string why;
      if (!rebuildLocked("the heartbeat was refused", &why)) {
        {
          std::lock_guard<std::mutex> s(stateMu_);
          n = ++counters_.failed;
        }
        noteOnce("failed", "cannot re-create the table: " + why, n);
      }
    }
  }
  sweep(forceSweep);
}

void NftBackend::heartbeatLoop() {
  // A heartbeatSeconds of 30 gives a beat every 10 seconds. The first one comes after a full
  // period, as the table was loaded with a heartbeat already in it.
  const auto period = std::chrono::milliseconds(options_.heartbeatSeconds * 1000 / 3);
  while (true) {
    {
      std::unique_lock<std::mutex> l(beatMu_);
      // Returns true only for a stop; a timeout gives false and leads to the next beat. Stop
      // therefore does not have to wait for the period to end.
      if (beatCv_.wait_for(l, period, [this] { return beatStop_; })) return;
    }
    beat(false);
  }
}

// Forgets expired state so that the maps do not grow without limit. Nothing is sent to nft,
// because elements there run out by their own timeouts.
void NftBackend::sweep(bool force) {
  std::lock_guard<std::mutex> g(stateMu_);
  const int64_t t = now();
  if (!force && t < lastSweep_ + kSweepSeconds) return;
  lastSweep_ = t;
  for (auto& [name, fs] : filters_) {
    // Addresses are handled first, because the pass over the uuids asks which domains still have
    // any.
    for (auto d = fs.addresses.begin(); d != fs.addresses.end();) {
      for (auto a = d->second.begin(); a != d->second.end();)
        a = a->second.expiry <= t ? d->second.erase(a) : std::next(a);
      d = d->second.empty() ? fs.addresses.erase(d) : std::next(d);
    }
    // A domain's profiles are kept while it has addresses; its next answer programs them again.
    for (auto u = fs.uuids.begin(); u != fs.uuids.end();)
      u = fs.addresses.count(u->first) ? std::next(u) : fs.uuids.erase(u);
    // Only elements go; the set keeps its entry even when empty, so a rebuild still declares it.
    for (auto& [set, elements] : fs.sets) {
      for (auto e = elements.begin(); e != elements.end();)
        e = e->second.programmed <= t ? elements.erase(e) : std::next(e);
    }
  }
}

// Returns a copy made under the lock, so the numbers belong to one moment.
NftCounters NftBackend::counters() const {
  std::lock_guard<std::mutex> g(stateMu_);
  return counters_;
}

// Gives the last verdict recorded for the connection, or nothing if there was none or it was
// pushed out by newer connections.
std::optional<ConnectionVerdict> NftBackend::verdict(const std::string& filter,
                                                     uint64_t connectionId) {
  std::lock_guard<std::mutex> g(stateMu_);
  auto it = verdicts_.find({filter, connectionId});
  if (it == verdicts_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tarnfw::nft
