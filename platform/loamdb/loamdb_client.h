// Client of the host configuration database (objects kept in etcd, see object_key.h).
//
// A monitor names object types; after StartAsync the client reads every stored object of those
// types and delivers each as an update followed by one transaction end (the initial
// synchronisation), then watches etcd from the next revision and delivers the changes of each
// revision (one etcd transaction) followed by one transaction end. When the connection breaks
// the channel status handler gets false; the client reconnects with back-off and synchronises
// again, including a CLEAR for every object that disappeared meanwhile.
//
// Threads: every handler runs on the AsioQorProvider's io_context, one at a time, in the order
// the client produced them. The client's own threads never call a handler directly. All public
// operations may be called from any thread, also from inside a handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loamdb/loamdb.pb.h"
#include "qor/asio_qor_provider.h"
#include "qor/endpoint.h"
#include "qor/status.h"

namespace qor::loamdb {

namespace pb = ::orvane::qor::loamdb;

class LoamDbClient {
 public:
  using ChannelStatusHandler = std::function<void(bool up)>;
  using UpdateHandler = std::function<void(const pb::MonitorUpdateMsg&)>;
  using TransactionEndHandler = std::function<void()>;
  using ObjectsHandler =
      std::function<void(const std::vector<pb::TypedObjectMsg>&, const qor::rpc::Status&)>;
  // The end point and why it cannot be used.
  using ConnectionErrorHandler =
      std::function<void(const std::string& endpoint, const qor::rpc::Status&)>;

  // `externalMutex`, when not null, is held around every handler call. `reconnect`: keep
  // reconnecting after a lost connection (else the client goes quiet after the first loss).
  // `syncOnConnect`: run the initial synchronisation after every (re)connection (else only the
  // changes after it). `trace`: one stderr line per delivered notification.
  // LOAMDB_ENDPOINT, when set, replaces `endpoint`; when it is not of the form tcp://host:port
  // the client never connects (endpointError() says why, and so does the error handler).
  LoamDbClient(const std::string& name, const qor::net::Endpoint& endpoint,
               qor::AsioQorProvider& provider, std::mutex* externalMutex, bool reconnect,
               bool syncOnConnect, bool trace);
  // Stops the client; no handler runs after the destructor returns.
  ~LoamDbClient();
  LoamDbClient(const LoamDbClient&) = delete;
  LoamDbClient& operator=(const LoamDbClient&) = delete;

  void setChannelStatusHandler(ChannelStatusHandler handler);

  // Told once per outage why the database cannot be read: from the first failed attempt (to
  // connect, or to read the monitored objects) until a synchronisation succeeds, after which a
  // new failure is a new outage; and once, after StartAsync, about a refused end point.
  // Without a handler the reason goes to stderr.
  void setConnectionErrorHandler(ConnectionErrorHandler handler);

  // `transactionEnds`: call onEnd after each delivered transaction. Returns false when the id
  // is already registered.
  bool registerMonitor(int32_t monitorId, UpdateHandler onUpdate, TransactionEndHandler onEnd,
                       bool transactionEnds);

  // Adds and removes statements of a registered monitor. A statement names one object type;
  // its with_old_object option adds old_object_body (the object before the change) to the
  // notifications and gives deletions the deleted object as their body (without it a deletion
  // has no body); its select is kept but every operation is delivered. Returns false, changing
  // nothing, for an unknown monitor or a statement without a valid object type. `resync`: once
  // started, synchronise again at once so that added types are delivered (without a channel status
  // change).
  bool configureMonitor(const std::vector<pb::MonitorStatementMsg>& add,
                        const std::vector<pb::MonitorStatementMsg>& remove, int32_t monitorId,
                        bool resync);

  // Starts connecting in the background; returns at once. Further calls do nothing.
  void StartAsync();
  // Ends the connection and the client's threads; handlers already queued may still run.
  void Stop();

  // Range read of the requested types (and keys, when given); `done` is called once, later, on
  // the provider's thread, with the objects and status 0, or no objects and the failure.
  // `timeoutMs` 0 means 5 seconds. The read waits for the database during that time.
  void getObjects(const std::vector<pb::ObjectRequestMsg>& requests, ObjectsHandler done,
                  int32_t timeoutMs);

  const std::string& endpoint() const;
  // Empty unless LOAMDB_ENDPOINT was refused.
  const std::string& endpointError() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qor::loamdb
