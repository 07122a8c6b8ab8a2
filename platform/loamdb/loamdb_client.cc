/*
 * Mirrors objects kept in etcd to registered monitors and answers one-off reads, with two threads
 * per client. The session thread repeats runSession, which reads a snapshot, delivers it with the
 * deletions missed since the last one, and then watches from the next revision until the stream
 * ends. The request thread takes queued getObjects calls in order, over a channel of its own. Both
 * pass results to deliver, which runs the handlers on a strand of the provider's io_context.
 * Impl::mu guards the shared state and the two call slots through which a blocking call is
 * cancelled from another thread.
 */
#include "loamdb/loamdb_client.h"

#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "etcd_rpc.grpc.pb.h"
#include "loamdb/loamdb_testing.h"
#include "loamdb/object_key.h"

namespace qor::loamdb {

namespace {

std::atomic<int64_t> gBackoffInitialMs{100};
std::atomic<int64_t> gBackoffMaxMs{2000};
// Keys per page of a synchronisation's range reads; halved while a page exceeds the receive
// limit (values of up to 1.5 MiB, etcd's own request limit, make 1 000 keys far too many).
std::atomic<int64_t> gRangePageKeys{1000};

// Limit for each page of a snapshot rather than for the whole of it, so a large database may take
// longer in total.
constexpr auto kConnectTimeout = std::chrono::seconds(3);
constexpr int32_t kDefaultRequestTimeoutMs = 5000;
constexpr int kOpSet = 7;
constexpr int kOpClear = 8;
// gRPC's CANCELLED and INVALID_ARGUMENT, so that every failure status uses one numbering.
constexpr int kStatusCancelled = 1;
constexpr int kStatusInvalidArgument = 3;
constexpr int kMaxReceiveBytes = 64 * 1024 * 1024;

std::shared_ptr<grpc::Channel> makeChannel(const std::string& target, int64_t backoffInitialMs,
                                           int64_t backoffMaxMs) {
  grpc::ChannelArguments args;
  // Finds a peer that vanished without closing the connection (a host crash, a stopped process).
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  // Together with the 10 s ping period, a silent peer is noticed after about 15 s, which ends a
  // watch that would otherwise wait on it.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  // A private subchannel keeps another channel's back-off state from delaying this one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, static_cast<int>(backoffInitialMs));
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(backoffInitialMs));
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(backoffMaxMs));
  args.SetMaxReceiveMessageSize(kMaxReceiveBytes);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

// What one registered monitor wants. There is one statement per object type, so a later statement
// for a type replaces the earlier one; without statements the monitor gets no updates, only the
// transaction end of a synchronisation.
struct Monitor {
  LoamDbClient::UpdateHandler onUpdate;
  LoamDbClient::TransactionEndHandler onEnd;
  bool transactionEnds = true;
  std::map<int, pb::MonitorStatementMsg> statements;  // by object type
};

// One object change as etcd reported it.
struct Change {
  int type = 0;
  int op = kOpSet;
  // hasBody and hasOld are kept apart from the strings because an object with an empty body
  // differs from an absent one.
  bool hasBody = false;
  std::string body;
  bool hasOld = false;
  std::string old;
  int64_t revision = 0;
};

struct Request {
  std::vector<pb::ObjectRequestMsg> requests;
  LoamDbClient::ObjectsHandler done;
  int32_t timeoutMs = 0;
};

// gRPC aborts the process when it cannot create the descriptors of a new channel (an epoll set,
// eventfds, the socket); a connection is attempted only while this many are free.
constexpr size_t kDescriptorsPerChannel = 16;

// Counts the entries of /proc/self/fd against the soft limit. When the limit or the directory
// cannot be read the answer is yes, so a connection is still tried.
bool descriptorsToSpare(size_t needed) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return true;
  size_t open = 0;
  while (readdir(dir) != nullptr) ++open;
  closedir(dir);
  // "." and ".." and the directory's own descriptor are counted too.
  open = open > 3 ? open - 3 : 0;
  // With a limit of 1024 and 1010 descriptors open, 1010 + 16 = 1026 exceeds it and the answer is
  // no; with 1008 open it is yes.
  return open + needed <= limit.rlim_cur;
}

// Tells sessionLoop how to go on: kStopped ends the thread, kResync starts the next session at
// once, kLost (the snapshot was read, then the watch ended) waits with the back-off reset, and
// kNoConnection reports the failure and waits with the back-off growing.
enum class SessionEnd { kStopped, kResync, kLost, kNoConnection };

struct SessionResult {
  SessionEnd end;
  grpc::Status failure;  // why the database could not be read (kNoConnection)
};

}  // namespace

struct LoamDbClient::Impl : std::enable_shared_from_this<LoamDbClient::Impl> {
  Impl(qor::AsioQorProvider& p) : provider(p), strand(p.io_context().get_executor()) {}

  std::string name;
  std::string endpointText;
  std::string target;
  // Set when LOAMDB_ENDPOINT is not an end point: the client then never connects.
  std::string endpointError;
  qor::AsioQorProvider& provider;
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  // Belongs to the caller and may be null. It is locked after handlerMu, so a thread outside a
  // handler must not destroy the client while holding it: the destructor waits for handlerMu,
  // whose holder may be waiting for this mutex.
  std::mutex* externalMutex = nullptr;
  bool reconnect = true;
  bool syncOnConnect = true;
  bool trace = false;
  int64_t backoffInitialMs = 100;
  int64_t backoffMaxMs = 2000;

  // mu guards everything up to the threads.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool stopping = false;
  bool resyncRequested = false;
  bool watching = false;
  ChannelStatusHandler statusHandler;
  ConnectionErrorHandler errorHandler;
  std::map<int32_t, Monitor> monitors;
  grpc::ClientContext* sessionCall = nullptr;
  grpc::ClientContext* requestCall = nullptr;
  std::deque<Request> requests;
  std::thread sessionThread;
  std::thread requestThread;

  // Session thread only: the last reported channel status and the objects of monitored types
  // delivered so far (etcd key to value), from which a resynchronisation derives the deletions
  // it missed; whether the current outage has been reported.
  bool up = false;
  std::map<std::string, std::string> known;
  bool outageReported = false;

  // Held while a handler runs; `alive` turns false when the client is destroyed, so that handlers
  // still queued in the io_context do nothing. Recursive: a handler may destroy the client.
  std::recursive_mutex handlerMu;
  bool alive = true;

  // Queues fn on the strand, which keeps handlers in the order they were posted and one at a time.
  // The captured shared_ptr keeps Impl in memory until the queue has drained, even after the
  // LoamDbClient is gone.
  template <typename F>
  void deliver(F fn) {
    boost::asio::post(strand, [self = shared_from_this(), fn = std::move(fn)]() {
      std::lock_guard<std::recursive_mutex> g(self->handlerMu);
      if (!self->alive) return;
      if (self->externalMutex != nullptr) {
        std::lock_guard<std::mutex> e(*self->externalMutex);
        fn();
      } else {
        fn();
      }
    });
  }

  // Publishes a call so that stop can cancel it. The test of stopping and the store share one lock
  // with stop: either stop finds the context in the slot, or the call is refused here. Otherwise a
  // call could start just after the cancellation and hold up the join.
  bool beginCall(grpc::ClientContext** slot, grpc::ClientContext* ctx) {
    std::lock_guard<std::mutex> g(mu);
    if (stopping) return false;
    *slot = ctx;
    return true;
  }

  // Has to run before the context goes out of scope, as the slot points at a local variable of the
  // caller.
  void endCall(grpc::ClientContext** slot) {
    std::lock_guard<std::mutex> g(mu);
    *slot = nullptr;
  }

  void deliverStatus(bool status) {
    ChannelStatusHandler h;
    {
      // The handler is copied under mu and used after the release, so it can be replaced at any
      // time from another thread.
      std::lock_guard<std::mutex> g(mu);
      h = statusHandler;
    }
    if (trace)
      std::fprintf(stderr, "loamdb %s: channel %s\n", name.c_str(), status ? "up" : "down");
    if (h) deliver([h, status] { h(status); });
  }

  // One report per outage: from a failed read until a synchronisation succeeds again.
  void reportFailure(const grpc::Status& failure) {
    if (outageReported) return;
    outageReported = true;
    const qor::rpc::Status status(failure.error_code(), failure.error_message());
    deliverError(status);
  }

  void deliverError(const qor::rpc::Status& status) {
    ConnectionErrorHandler h;
    {
      std::lock_guard<std::mutex> g(mu);
      h = errorHandler;
    }
    // Without a handler the error goes to standard error, so that it is not lost silently.
    if (!h) {
      std::fprintf(stderr, "loamdb %s: %s: %s\n", name.c_str(), endpointText.c_str(),
                   status.message.c_str());
      return;
    }
    deliver([h, endpoint = endpointText, status] { h(endpoint, status); });
  }

  // The union over all monitors: a type watched by two of them is read once and filtered per
  // monitor on delivery.
  std::set<int> monitoredTypes() {
    std::lock_guard<std::mutex> g(mu);
    std::set<int> types;
    for (const auto& [id, monitor] : monitors) {
      for (const auto& [type, statement] : monitor.statements) types.insert(type);
    }
    return types;
  }

  // Hands one transaction to every monitor it concerns; `always` sends the transaction end also
  // to monitors without changes (a synchronisation ends with one for each monitor).
  void deliverTransaction(const std::vector<Change>& changes, bool always) {
    // Holding mu here is fine because post only queues the handler and never runs it inside the
    // call; a handler can therefore call methods that lock mu.
    std::lock_guard<std::mutex> g(mu);
    for (const auto& [id, monitor] : monitors) {
      std::vector<pb::MonitorUpdateMsg> msgs;
      for (const Change& c : changes) {
        // The statements are looked up at delivery, so a type added or removed during a session
        // takes effect with the next transaction.
        auto st = monitor.statements.find(c.type);
        if (st == monitor.statements.end()) continue;
        pb::MonitorUpdateMsg u;
        u.set_object_type(c.type);
        // The per-type operation messages share one layout (OpMsg as field 1).
        pb::ContextProfileOpMsg op;
        op.mutable_op()->set_op(c.op);
        u.set_operation(op.SerializeAsString());
        // The old body is sent only to monitors that asked for it. For a deletion without that
        // request, the update carries no body at all.
        const bool withOld = c.hasOld && st->second.with_old_object();
        if (c.hasBody) {
          u.set_object_body(c.body);
        } else if (withOld) {
          // A deletion names its object by the body it had.
          u.set_object_body(c.old);
        }
        if (withOld) u.set_old_object_body(c.old);
        u.set_revision(c.revision);
        if (trace) {
          std::fprintf(stderr, "loamdb %s: monitor %d type %d op %d revision %lld\n", name.c_str(),
                       id, c.type, c.op, static_cast<long long>(c.revision));
        }
        msgs.push_back(std::move(u));
      }
      if (msgs.empty() && !always) continue;
      // Copied into the queued function, so that it does not refer to the monitors map after mu is
      // released.
      UpdateHandler onUpdate = monitor.onUpdate;
      TransactionEndHandler onEnd = monitor.transactionEnds ? monitor.onEnd : nullptr;
      deliver([onUpdate, onEnd, msgs = std::move(msgs)] {
        for (const pb::MonitorUpdateMsg& u : msgs) {
          if (onUpdate) onUpdate(u);
        }
        if (onEnd) onEnd();
      });
    }
  }

  // Every key of the monitored types, read at one revision in pages, so that a database of any
  // size synchronises: one range response must stay below the receive limit. Types nobody
  // watches are not read at all.
  grpc::Status readSnapshot(etcdserverpb::KV::Stub& kv, const std::set<int>& types,
                            std::map<std::string, std::string>* now, int64_t* revision) {
    *revision = 0;
    int64_t pageKeys = std::max<int64_t>(1, gRangePageKeys.load());
    std::vector<std::string> prefixes;
    prefixes.reserve(types.size() + 1);
    for (int type : types) prefixes.push_back(typePrefix(type));
    // Nothing to read still needs the revision the watch starts after.
    const bool countOnly = prefixes.empty();
    // With no monitored types a single count over the whole key prefix is made, which returns the
    // revision without any object.
    if (countOnly) prefixes.emplace_back(kKeyPrefix);
    for (const std::string& prefix : prefixes) {
      std::string key = prefix;
      const std::string end = prefixEnd(prefix);
      for (;;) {
        etcdserverpb::RangeRequest req;
        req.set_key(key);
        req.set_range_end(end);
        req.set_limit(pageKeys);
        req.set_count_only(countOnly);
        // The first answer fixes the revision and later pages ask for that same one. Without it, a
        // write between two pages could leave the snapshot with half of a transaction.
        if (*revision != 0) req.set_revision(*revision);
        etcdserverpb::RangeResponse resp;
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + kConnectTimeout);
        if (!beginCall(&sessionCall, &ctx)) return grpc::Status::CANCELLED;
        grpc::Status st = kv.Range(&ctx, req, &resp);
        endCall(&sessionCall);
        // The page was too large for the receive limit. The same key is asked for again with half
        // the limit, 1000, 500, 250 and so on down to 1, and the smaller size is kept for the rest
        // of this snapshot. A single key that is still too large is returned as a failure.
        if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED && pageKeys > 1) {
          pageKeys = std::max<int64_t>(1, pageKeys / 2);
          continue;
        }
        if (!st.ok()) return st;
        if (*revision == 0) *revision = resp.header().revision();
        for (const mvccpb::KeyValue& item : resp.kvs()) (*now)[item.key()] = item.value();
        if (!resp.more() || resp.kvs_size() == 0) break;
        // Appending a zero byte gives the smallest key that sorts after the last one received, so
        // the next page neither repeats nor skips a key.
        key = resp.kvs(resp.kvs_size() - 1).key() + '\0';
      }
    }
    return grpc::Status::OK;
  }

  // Turns a snapshot into one transaction: a set for each object in it, changed or not, then a
  // clear for each object in known that has vanished. If known holds A and B and the snapshot
  // holds B and C, monitors get set B with its old body, set C, and clear A.
  void deliverSnapshot(std::map<std::string, std::string> now, int64_t revision) {
    std::vector<Change> changes;
    for (const auto& [key, value] : now) {
      Change c;
      std::string id;
      if (!parseObjectKey(key, &c.type, &id)) continue;
      c.op = kOpSet;
      c.hasBody = true;
      c.body = value;
      auto old = known.find(key);
      if (old != known.end()) {
        c.hasOld = true;
        c.old = old->second;
      }
      c.revision = revision;
      changes.push_back(std::move(c));
    }
    for (const auto& [key, value] : known) {
      if (now.count(key) != 0) continue;
      Change c;
      std::string id;
      if (!parseObjectKey(key, &c.type, &id)) continue;
      c.op = kOpClear;
      c.hasOld = true;
      c.old = value;
      c.revision = revision;
      changes.push_back(std::move(c));
    }
    // Replaced even when syncOnConnect is false and nothing is delivered, because deliverEvents
    // takes old bodies from it.
    known = std::move(now);
    if (syncOnConnect) deliverTransaction(changes, true);
  }

  // Events of one revision are one etcd transaction; a watch response holds whole revisions
  // (fragments are put together first). Only monitored types are remembered.
  void deliverEvents(const etcdserverpb::WatchResponse& resp, const std::set<int>& types) {
    std::vector<Change> batch;
    int64_t batchRevision = 0;
    for (const mvccpb::Event& ev : resp.events()) {
      const int64_t revision = ev.kv().mod_revision();
      // A new revision closes the batch before it. Events of revisions 7, 7 and 8 become a
      // transaction of two changes followed by one of a single change.
      if (!batch.empty() && revision != batchRevision) {
        deliverTransaction(batch, false);
        batch.clear();
      }
      batchRevision = revision;
      const std::string& key = ev.kv().key();
      Change c;
      std::string id;
      if (!parseObjectKey(key, &c.type, &id)) continue;
      c.revision = revision;
      auto old = known.find(key);
      // The value etcd sends along is preferred; the remembered one stands in when the event has
      // none.
      if (ev.has_prev_kv()) {
        c.hasOld = true;
        c.old = ev.prev_kv().value();
      } else if (old != known.end()) {
        c.hasOld = true;
        c.old = old->second;
      }
      const bool remembered = types.count(c.type) != 0;
      if (ev.type() == mvccpb::Event::DELETE) {
        c.op = kOpClear;
        if (old != known.end()) known.erase(old);
      } else {
        c.op = kOpSet;
        c.hasBody = true;
        c.body = ev.kv().value();
        if (remembered) known[key] = c.body;
      }
      batch.push_back(std::move(c));
    }
    if (!batch.empty()) deliverTransaction(batch, false);
  }

  // One connection from start to end: snapshot, status, delivery, watch. It runs on the session
  // thread only, which is why up, known and outageReported need no lock.
  SessionResult runSession() {
    if (!descriptorsToSpare(kDescriptorsPerChannel)) {
      return {SessionEnd::kNoConnection,
              grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                           "no file descriptor free for a connection to the database")};
    }
    std::shared_ptr<grpc::Channel> channel = makeChannel(target, backoffInitialMs, backoffMaxMs);
    std::unique_ptr<etcdserverpb::KV::Stub> kv = etcdserverpb::KV::NewStub(channel);
    std::unique_ptr<etcdserverpb::Watch::Stub> watch = etcdserverpb::Watch::NewStub(channel);
    const std::string prefix(kKeyPrefix);
    // Fixed for the whole session. A type added later is read and remembered from the next session
    // on, which configureMonitor can bring about by asking for a resync.
    const std::set<int> types = monitoredTypes();

    std::map<std::string, std::string> snapshot;
    int64_t revision = 0;
    {
      grpc::Status st = readSnapshot(*kv, types, &snapshot, &revision);
      if (!st.ok()) {
        // A cancellation by stop or configureMonitor also shows up as a failed read. Both flags
        // are tested first so that it is not reported as an outage.
        std::lock_guard<std::mutex> g(mu);
        if (stopping) return {SessionEnd::kStopped, st};
        if (resyncRequested) return {SessionEnd::kResync, st};
        return {SessionEnd::kNoConnection, st};
      }
    }
    outageReported = false;
    // After a resync the channel still counts as up, so handlers see no second "up" without a
    // "down" between them.
    if (!up) {
      up = true;
      deliverStatus(true);
    }
    deliverSnapshot(std::move(snapshot), revision);

    grpc::ClientContext ctx;
    if (!beginCall(&sessionCall, &ctx)) return {SessionEnd::kStopped, grpc::Status::OK};
    {
      std::lock_guard<std::mutex> g(mu);
      watching = true;
      // A resync asked for while the snapshot was read is covered by that snapshot only if it
      // came before the read; asking again is harmless.
      if (resyncRequested) ctx.TryCancel();
    }
    std::unique_ptr<
        grpc::ClientReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>>
        stream = watch->Watch(&ctx);
    etcdserverpb::WatchRequest wr;
    etcdserverpb::WatchCreateRequest* create = wr.mutable_create_request();
    create->set_key(prefix);
    create->set_range_end(prefixEnd(prefix));
    // The snapshot already covers everything up to its revision. After a snapshot at revision 41
    // the watch begins at 42, so no change is lost or delivered twice.
    create->set_start_revision(revision + 1);
    create->set_prev_kv(true);
    // Large revisions come in pieces below the receive limit.
    create->set_fragment(true);
    SessionEnd end = SessionEnd::kLost;
    if (stream->Write(wr)) {
      etcdserverpb::WatchResponse resp;
      etcdserverpb::WatchResponse pieces;
      while (stream->Read(&resp)) {
        // A compacted start revision or a watch the server dropped: read everything again.
        if (resp.compact_revision() != 0 || resp.canceled()) {
          end = SessionEnd::kResync;
          break;
        }
        // Pieces are gathered until one arrives without the fragment flag, and then handled as one
        // response. Delivered singly, the pieces of one revision would reach the monitors as
        // several transactions.
        if (resp.fragment() || pieces.events_size() > 0) {
          pieces.mutable_events()->MergeFrom(resp.events());
          if (resp.fragment()) continue;
          deliverEvents(pieces, types);
          pieces.Clear();
          continue;
        }
        deliverEvents(resp, types);
      }
    }
    // Leaving the loop early keeps the stream open, and Finish would wait for it to end; the
    // cancellation makes it return. The status is ignored because the reason is already in end or
    // in the flags below.
    ctx.TryCancel();
    stream->Finish();
    std::lock_guard<std::mutex> g(mu);
    // Cleared while ctx still exists, under the same lock that the cancelling threads take.
    sessionCall = nullptr;
    watching = false;
    if (stopping) return {SessionEnd::kStopped, grpc::Status::OK};
    if (resyncRequested) return {SessionEnd::kResync, grpc::Status::OK};
    return {end, grpc::Status::OK};
  }

  // Runs sessions until told to stop. With the default back-off, failed attempts are followed by
  // waits of 100, 200, 400, 800, 1600 and then 2000 ms each; a lost watch starts again at 100.
  void sessionLoop() {
    int64_t backoffMs = backoffInitialMs;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(mu);
        if (stopping) return;
        // Reset before runSession collects the monitored types: a request made earlier is covered
        // by that collection, and one made later sets the flag again and leads to another session.
        resyncRequested = false;
      }
      const SessionResult result = runSession();
      const SessionEnd end = result.end;
      if (end == SessionEnd::kStopped) return;
      if (end == SessionEnd::kResync) continue;
      if (end == SessionEnd::kLost) backoffMs = backoffInitialMs;
      if (end == SessionEnd::kNoConnection) reportFailure(result.failure);
      // Only a channel that was up is reported as down. Without reconnect the loop therefore goes
      // on trying until the first success, and ends at the first loss after it.
      if (up) {
        up = false;
        deliverStatus(false);
        if (!reconnect) return;
      }
      std::unique_lock<std::mutex> g(mu);
      // Waiting on cv rather than sleeping lets stop interrupt the back-off.
      cv.wait_for(g, std::chrono::milliseconds(backoffMs), [this] { return stopping; });
      backoffMs = std::min(backoffMs * 2, backoffMaxMs);
    }
  }

  qor::rpc::Status readObjects(etcdserverpb::KV::Stub& kv, const Request& r,
                               std::vector<pb::TypedObjectMsg>* objects) {
    const int32_t timeoutMs = r.timeoutMs > 0 ? r.timeoutMs : kDefaultRequestTimeoutMs;
    // One deadline for the whole list: three requests with the default time-out share 5 s. Zero
    // and negative time-outs select the default.
    const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (const pb::ObjectRequestMsg& q : r.requests) {
      if (!q.has_object_type() || q.object_type() <= 0) {
        return qor::rpc::Status(kStatusInvalidArgument, "object request without object type");
      }
      etcdserverpb::RangeRequest req;
      // A key without a range end reads that one object, and if it does not exist the result is
      // simply empty with an ok status. Without a key all objects of the type are read.
      if (q.has_key()) {
        req.set_key(objectKey(q.object_type(), q.key()));
      } else {
        req.set_key(typePrefix(q.object_type()));
        req.set_range_end(prefixEnd(req.key()));
      }
      grpc::ClientContext ctx;
      ctx.set_deadline(deadline);
      // While the channel is still connecting the call waits for it, up to the deadline, instead
      // of failing at once.
      ctx.set_wait_for_ready(true);
      if (!beginCall(&requestCall, &ctx)) {
        return qor::rpc::Status(kStatusCancelled, "loamdb client stopped");
      }
      etcdserverpb::RangeResponse resp;
      grpc::Status st = kv.Range(&ctx, req, &resp);
      endCall(&requestCall);
      if (!st.ok()) return qor::rpc::Status(st.error_code(), st.error_message());
      for (const mvccpb::KeyValue& item : resp.kvs()) {
        int type = 0;
        std::string id;
        if (!parseObjectKey(item.key(), &type, &id)) continue;
        pb::TypedObjectMsg o;
        o.set_object_body(item.value());
        o.set_object_type(type);
        o.set_key(id);
        objects->push_back(std::move(o));
      }
    }
    return qor::rpc::Status();
  }

  // Serves one request at a time, so a slow read delays those queued behind it. The time-out of a
  // request starts when its turn comes, not when it was queued.
  void requestLoop() {
    std::unique_ptr<etcdserverpb::KV::Stub> kv;
    for (;;) {
      Request r;
      {
        std::unique_lock<std::mutex> g(mu);
        cv.wait(g, [this] { return stopping || !requests.empty(); });
        if (stopping) return;
        r = std::move(requests.front());
        requests.pop_front();
      }
      std::vector<pb::TypedObjectMsg> objects;
      // Stands as the answer when the end point is malformed; otherwise one of the branches below
      // replaces it.
      qor::rpc::Status status(kStatusInvalidArgument, endpointError);
      // Descriptors are checked only before the first channel is made, since later requests reuse
      // kv.
      if (endpointError.empty() && !kv && !descriptorsToSpare(kDescriptorsPerChannel)) {
        status = qor::rpc::Status(static_cast<int>(grpc::StatusCode::RESOURCE_EXHAUSTED),
                                  "no file descriptor free for a connection to the database");
      } else if (endpointError.empty()) {
        if (!kv) {
          kv = etcdserverpb::KV::NewStub(makeChannel(target, backoffInitialMs, backoffMaxMs));
        }
        status = readObjects(*kv, r, &objects);
      }
      // Objects read before a later request of the list failed are dropped, so the handler gets
      // either the full result or none.
      if (!status.ok()) objects.clear();
      ObjectsHandler done = std::move(r.done);
      if (done) {
        deliver([done, objects = std::move(objects), status] { done(objects, status); });
      }
    }
  }

  // Final: stopping is never reset, so the client cannot be started again. The flag is set before
  // the join so that both loops see it, and a second call finds nothing left to cancel or join.
  void stop() {
    std::deque<Request> abandoned;
    {
      std::lock_guard<std::mutex> g(mu);
      stopping = true;
      if (sessionCall != nullptr) sessionCall->TryCancel();
      if (requestCall != nullptr) requestCall->TryCancel();
      abandoned.swap(requests);
    }
    cv.notify_all();
    // A thread cannot join itself, hence the comparison of the ids.
    if (sessionThread.joinable() && sessionThread.get_id() != std::this_thread::get_id()) {
      sessionThread.join();
    }
    if (requestThread.joinable() && requestThread.get_id() != std::this_thread::get_id()) {
      requestThread.join();
    }
    const qor::rpc::Status cancelled(kStatusCancelled, "loamdb client stopped");
    // Requests that were never begun still get an answer. Their handlers are only queued here;
    // when the destructor is the caller, those that have not run before alive turns false are
    // skipped.
    for (Request& r : abandoned) {
      ObjectsHandler done = std::move(r.done);
      if (done) deliver([done, cancelled] { done({}, cancelled); });
    }
  }
};

LoamDbClient::LoamDbClient(const std::string& name, const qor::net::Endpoint& endpoint,
                           qor::AsioQorProvider& provider, std::mutex* externalMutex,
                           bool reconnect, bool syncOnConnect, bool trace)
    : impl_(std::make_shared<Impl>(provider)) {
  impl_->name = name;
  const qor::net::Endpoint& ep = endpoint;
  impl_->endpointText = ep.toString();
  impl_->target = ep.hostPort();
  if (const char* env = std::getenv("LOAMDB_ENDPOINT"); env != nullptr && *env != '\0') {
    // A malformed end point is refused, not replaced by the default: an operator who named a
    // database must not be connected to another one.
    if (std::optional<qor::net::Endpoint> override = qor::net::Endpoint::parse(env)) {
      impl_->endpointText = override->toString();
      impl_->target = override->hostPort();
    } else {
      impl_->endpointText = env;
      impl_->target.clear();
      impl_->endpointError = std::string("LOAMDB_ENDPOINT \"") + env +
                             "\" is not an end point of the form tcp://host:port";
    }
  }
  impl_->externalMutex = externalMutex;
  impl_->reconnect = reconnect;
  impl_->syncOnConnect = syncOnConnect;
  impl_->trace = trace;
  impl_->backoffInitialMs = gBackoffInitialMs.load();
  // A maximum below the initial value is raised to it, so that the back-off never shrinks.
  impl_->backoffMaxMs = std::max(gBackoffMaxMs.load(), impl_->backoffInitialMs);
  Impl* impl = impl_.get();
  // Runs from construction on, so getObjects works without StartAsync. The plain pointer is enough
  // because the destructor joins the thread before it gives up impl_.
  impl_->requestThread = std::thread([impl] { impl->requestLoop(); });
}

LoamDbClient::~LoamDbClient() {
  impl_->stop();
  // Waits for a handler running on another thread; after this no handler starts. Inside a handler
  // the same thread already holds the recursive mutex and passes.
  std::lock_guard<std::recursive_mutex> g(impl_->handlerMu);
  impl_->alive = false;
}

void LoamDbClient::setChannelStatusHandler(ChannelStatusHandler handler) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->statusHandler = std::move(handler);
}

bool LoamDbClient::registerMonitor(int32_t monitorId, UpdateHandler onUpdate,
                                   TransactionEndHandler onEnd, bool transactionEnds) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // A taken id is refused and the monitor registered under it stays as it was.
  if (impl_->monitors.count(monitorId) != 0) return false;
  Monitor& m = impl_->monitors[monitorId];
  m.onUpdate = std::move(onUpdate);
  m.onEnd = std::move(onEnd);
  m.transactionEnds = transactionEnds;
  return true;
}

bool LoamDbClient::configureMonitor(const std::vector<pb::MonitorStatementMsg>& add,
                                    const std::vector<pb::MonitorStatementMsg>& remove,
                                    int32_t monitorId, bool resync) {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto m = impl_->monitors.find(monitorId);
  if (m == impl_->monitors.end()) return false;
  // Both lists are checked before anything is changed, so a refused call leaves the monitor
  // untouched.
  for (const auto* list : {&add, &remove}) {
    for (const pb::MonitorStatementMsg& s : *list) {
      if (!s.object().has_object_type() || s.object().object_type() <= 0) return false;
    }
  }
  // Removals come first, so a type found in both lists ends up with its new statement.
  for (const pb::MonitorStatementMsg& s : remove)
    m->second.statements.erase(s.object().object_type());
  for (const pb::MonitorStatementMsg& s : add) m->second.statements[s.object().object_type()] = s;
  // Removals alone need no new snapshot. Cancelling the call in progress wakes the session thread
  // from a read or a watch, and the next session reads the added types.
  if (resync && !add.empty() && impl_->started) {
    impl_->resyncRequested = true;
    if (impl_->sessionCall != nullptr) impl_->sessionCall->TryCancel();
  }
  return true;
}

void LoamDbClient::StartAsync() {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    if (impl_->started || impl_->stopping) return;
    impl_->started = true;
    if (impl_->endpointError.empty()) {
      Impl* impl = impl_.get();
      impl_->sessionThread = std::thread([impl] { impl->sessionLoop(); });
      return;
    }
  }
  // Outside the block because deliverError locks mu itself, and mu is not recursive.
  impl_->deliverError(qor::rpc::Status(kStatusInvalidArgument, impl_->endpointError));
}

void LoamDbClient::setConnectionErrorHandler(ConnectionErrorHandler handler) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->errorHandler = std::move(handler);
}

const std::string& LoamDbClient::endpointError() const { return impl_->endpointError; }

void LoamDbClient::Stop() { impl_->stop(); }

void LoamDbClient::getObjects(const std::vector<pb::ObjectRequestMsg>& requests,
                              ObjectsHandler done, int32_t timeoutMs) {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    // Tested under the lock with which stop empties the queue, so a request is either queued in
    // time to be answered there or answered as cancelled below.
    if (!impl_->stopping) {
      impl_->requests.push_back(Request{requests, std::move(done), timeoutMs});
      impl_->cv.notify_all();
      return;
    }
  }
  if (done) {
    impl_->deliver(
        [done] { done({}, qor::rpc::Status(kStatusCancelled, "loamdb client stopped")); });
  }
}

const std::string& LoamDbClient::endpoint() const { return impl_->endpointText; }

namespace testing {

// Read at the start of each snapshot, so a new value also reaches clients that already exist. At
// least 1, since etcd takes a limit of 0 as no limit.
void setRangePageKeys(int64_t keys) { gRangePageKeys = std::max<int64_t>(1, keys); }

// Copied by the constructor of a client, so it affects only clients created afterwards.
void setReconnectBackoff(std::chrono::milliseconds initial, std::chrono::milliseconds max) {
  gBackoffInitialMs = std::max<int64_t>(1, initial.count());
  gBackoffMaxMs = std::max<int64_t>(1, max.count());
}

}  // namespace testing

}  // namespace qor::loamdb
