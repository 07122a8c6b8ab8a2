// The service's side of the configuration database: subscribes to the four object types the
// service uses, turns each change notification into a ConfigUpdate, and at each transaction end
// pushes the collected updates as one ConfigQueueEntry onto the configuration queue.
//
// Threads: construction, start() and stop() on the supervising thread; queryLcpL7Generation()
// on the dispatcher thread; every on* handler on the AsioQorProvider's I/O thread, one at a
// time. The pending updates and the two flags are touched only by the handlers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/config_queue_entry.h"
#include "distdpi/uuid.h"
#include "loamdb/loamdb.pb.h"
#include "loamdb/loamdb_client.h"
#include "qor/asio_qor_provider.h"
#include "qor/ref_counted.h"
#include "qor/status.h"

namespace distdpi {

namespace loamdbpb = ::orvane::qor::loamdb;

inline constexpr char kLoamdbEndpoint[] = "tcp://127.0.0.1:2480";

enum ConfigObjectType : int32_t {
  kObjectTypeInvalid = 0,
  kObjectTypeBarrier = 110,
  kObjectTypeContextProfile = 129,
  kObjectTypeSecurityFeatureToggle = 195,
  kObjectTypeLcpL7 = 251,
};

// The 16 bytes of an identifier: the first half least significant byte first, then the second.
Uuid uuidFromMsg(const loamdbpb::UuidMsg& msg);

class LoamdbClient : public qor::RefCounted<LoamdbClient, qor::IRefCountable> {
 public:
  // `endpoint` exists for tests that run their own database; the service passes the default.
  LoamdbClient(qor::AsioQorProvider& provider, std::shared_ptr<ConfigQueue> queue,
               const std::string& endpoint = kLoamdbEndpoint);
  ~LoamdbClient() override;

  void start();
  void stop();
  // Returns at once; the answer arrives in onLcpL7Generation on the I/O thread.
  void queryLcpL7Generation();

  void onChannelStatus(bool up);
  void onConnectionError(const std::string& endpoint, const qor::rpc::Status& status);
  void onUpdate(const loamdbpb::MonitorUpdateMsg& update);
  void onTransactionEnd();
  void onLcpL7Generation(const std::vector<loamdbpb::TypedObjectMsg>& objects,
                         const qor::rpc::Status& status);

  static std::string ObjTypeToString(int type);

 private:
  void decodeContextProfile(const loamdbpb::MonitorUpdateMsg& update);
  void decodeSecurityFeatureToggle(const loamdbpb::MonitorUpdateMsg& update);
  void decodeBarrier(const loamdbpb::MonitorUpdateMsg& update);
  void decodeLcpL7(const loamdbpb::MonitorUpdateMsg& update);

  int32_t monitorId_ = 0;
  bool connected_ = false;
  bool transactionSeen_ = false;
  std::shared_ptr<ConfigQueue> queue_;
  std::vector<loamdbpb::MonitorStatementMsg> monitorStatements_;
  std::shared_ptr<qor::loamdb::LoamDbClient> client_;
  std::vector<ConfigUpdate> pendingUpdates_;
};

}  // namespace distdpi
