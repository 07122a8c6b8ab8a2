/*
 * Turns database change notifications into queue entries for the dispatcher. start() installs the
 * handlers and the monitor before StartAsync(); after that, onUpdate passes each notification to
 * the decoder for its type, which appends to pendingUpdates_, and onTransactionEnd hands the batch
 * over as one ConfigQueueEntry. connected_ and transactionSeen_ together decide which batch is
 * flagged as a first sync. The generation query takes another path: its answer goes straight into
 * ConfigStore without passing through the queue.
 */
#include "config/loamdb_client.h"

#include "common/logging.h"
#include "config/config_store.h"
#include "qor/endpoint.h"

namespace distdpi {

namespace {

// Operation numbers as the database messages carry them. They differ from ConfigUpdate::Op, so the
// decoders translate: 7 becomes kSet (1) and 8 becomes kClear (2).
constexpr int kOpSelect = 1;
constexpr int kOpSet = 7;
constexpr int kOpClear = 8;

// Reads the operation number out of the wrapper message. A missing op gives 0, which equals
// neither kOpSet nor kOpClear, so callers that compare against those two queue nothing.
template <typename OpMessage>
int opOf(const std::string& serialized) {
  OpMessage op;
  op.ParseFromString(serialized);
  return op.has_op() ? op.op().op() : 0;
}

// Serialized operation with only the SELECT code set and no further field, ready for a monitor
// statement's select part.
template <typename OpMessage>
std::string selectAll() {
  OpMessage op;
  op.mutable_op()->set_op(kOpSelect);
  return op.SerializeAsString();
}

// Holds just the object type; start() adds the old-object flag and the select operation where a
// type needs them.
loamdbpb::MonitorStatementMsg statement(int type) {
  loamdbpb::MonitorStatementMsg s;
  s.mutable_object()->set_object_type(type);
  return s;
}

}  // namespace

// Shifts bytes out of each half, lowest first, so the result does not depend on the machine's byte
// order. Example: left 0x0102030405060708 puts 0x08 in uuid[0] and 0x01 in uuid[7]; the lowest
// byte of right lands in uuid[8].
Uuid uuidFromMsg(const loamdbpb::UuidMsg& msg) {
  Uuid uuid{};
  const uint64_t halves[2] = {msg.left(), msg.right()};
  for (int h = 0; h < 2; ++h) {
    for (int i = 0; i < 8; ++i) uuid[h * 8 + i] = static_cast<uint8_t>(halves[h] >> (8 * i));
  }
  return uuid;
}

// Only creates the library client; handlers and subscriptions wait for start().
LoamdbClient::LoamdbClient(qor::AsioQorProvider& provider, std::shared_ptr<ConfigQueue> queue,
                           const std::string& endpoint)
    : queue_(std::move(queue)) {
  DUDI_DEBUG("Connecting to loamdb on host end point %s", endpoint.c_str());
  client_ = std::make_shared<qor::loamdb::LoamDbClient>("dudi", qor::net::Endpoint(endpoint),
                                                        provider, nullptr, true, true, false);
}

// The library client goes first: its destructor waits for a handler in progress, which still
// uses the other members.
LoamdbClient::~LoamdbClient() { client_.reset(); }

void LoamdbClient::start() {
  DUDI_DEBUG("start");
  // Entries left over from before this start are freed, so that the consumer does not apply them
  // ahead of the new subscription's updates.
  clearConfigQueue(*queue_);
  client_->setChannelStatusHandler([this](bool up) { onChannelStatus(up); });
  client_->setConnectionErrorHandler(
      [this](const std::string& endpoint, const qor::rpc::Status& status) {
        onConnectionError(endpoint, status);
      });
  client_->registerMonitor(
      monitorId_, [this](const loamdbpb::MonitorUpdateMsg& u) { onUpdate(u); },
      [this] { onTransactionEnd(); }, true);

  std::vector<loamdbpb::MonitorStatementMsg> statements;
  statements.push_back(statement(kObjectTypeContextProfile));
  // Old bodies are requested for this type and for the feature toggle because their decoders queue
  // the old body on a CLEAR and drop a CLEAR that lacks one.
  statements.back().set_with_old_object(true);
  statements.back().mutable_select()->set_op(selectAll<loamdbpb::ContextProfileOpMsg>());
  statements.push_back(statement(kObjectTypeBarrier));
  statements.back().set_with_old_object(false);
  statements.back().mutable_select()->set_op(selectAll<loamdbpb::BarrierOpMsg>());
  statements.push_back(statement(kObjectTypeSecurityFeatureToggle));
  statements.back().set_with_old_object(true);
  statements.push_back(statement(kObjectTypeLcpL7));
  statements.back().mutable_select()->set_op(selectAll<loamdbpb::RuleOpMsg>());
  // Kept so that stop() can withdraw exactly the statements configured here.
  monitorStatements_ = statements;

  // A failure is only logged; the client is started all the same.
  if (!client_->configureMonitor(statements, {}, monitorId_, true)) {
    DUDI_ERROR("failed to configure monitor msg");
  }
  client_->StartAsync();
  DUDI_DEBUG("registered monitor objects");
}

void LoamdbClient::stop() {
  DUDI_DEBUG("stop");
  client_->configureMonitor({}, monitorStatements_, monitorId_, true);
  clearConfigQueue(*queue_);
  DUDI_DEBUG("unregistered monitor objects");
}

void LoamdbClient::onChannelStatus(bool up) {
  connected_ = up;
  // After an outage the next finished transaction must count as a first sync again.
  if (!up) transactionSeen_ = false;
  DUDI_ERROR("loamdb channel status turns to %s", up ? "UP" : "DOWN");
}

// Once per outage (the library's rule), so that a database that is down or refuses the
// service is visible in the log without a line per retry.
void LoamdbClient::onConnectionError(const std::string& endpoint, const qor::rpc::Status& status) {
  if (!client_->endpointError().empty()) {
    DUDI_ERROR("configuration database end point refused: %s; running without configuration",
               status.message.c_str());
    return;
  }
  DUDI_ERROR("configuration database %s unreachable: %s (code %d); retrying", endpoint.c_str(),
             status.message.c_str(), status.code);
}

void LoamdbClient::onUpdate(const loamdbpb::MonitorUpdateMsg& update) {
  const int type = update.object_type();
  if (type == kObjectTypeInvalid) {
    DUDI_ERROR("received INVALID type msg from LoamDB");
    return;
  }
  const bool hasBody = update.has_object_body();
  const std::string name = ObjTypeToString(type);
  // The flag changes only the log wording here; both cases are decoded alike.
  if (transactionSeen_) {
    if (hasBody) {
      DUDI_INFO("received delta update of object %s", name.c_str());
    } else {
      DUDI_INFO("received delta update of object %s (empty value)", name.c_str());
    }
  } else {
    if (hasBody) {
      DUDI_INFO("received update of object %s", name.c_str());
    } else {
      DUDI_INFO("received update of object %s (empty value)", name.c_str());
    }
  }
  // The decoders take the key from the object body, even for a CLEAR, so without a body there is
  // nothing to queue.
  if (!hasBody) return;
  switch (type) {
    case kObjectTypeContextProfile:
      decodeContextProfile(update);
      break;
    case kObjectTypeSecurityFeatureToggle:
      decodeSecurityFeatureToggle(update);
      break;
    case kObjectTypeBarrier:
      decodeBarrier(update);
      break;
    case kObjectTypeLcpL7:
      decodeLcpL7(update);
      break;
    default:
      break;
  }
}

// A SET queues the new body and a CLEAR the old one, both under the same kind of key. Any other
// operation number is logged and queues nothing.
void LoamdbClient::decodeContextProfile(const loamdbpb::MonitorUpdateMsg& update) {
  loamdbpb::ContextProfileMsg object;
  object.ParseFromString(update.object_body());
  const int op = opOf<loamdbpb::ContextProfileOpMsg>(update.operation());
  // The queue key is the serialized identifier, not the UUID text written to the log.
  const std::string key = object.id().SerializeAsString();
  DUDI_INFO("Received DFW ContextProfileMsg msg, ID: %s, op: %d",
            uuidToText(uuidFromMsg(object.id())).c_str(), op);
  if (op == kOpClear) {
    if (update.has_old_object_body()) {
      DUDI_DEBUG("DFW ContextProfileMsg msg details: (Operation CLEAR): %s",
                 object.DebugString().c_str());
      pendingUpdates_.push_back(
          ConfigUpdate{update.object_type(), key, update.old_object_body(), ConfigUpdate::kClear});
    } else {
      DUDI_ERROR("No old_object_body in CLEAR ContextProfileMsg");
    }
  } else if (op == kOpSet) {
    DUDI_DEBUG("DFW ContextProfileMsg msg details: (Operation SET): %s",
               object.DebugString().c_str());
    pendingUpdates_.push_back(
        ConfigUpdate{update.object_type(), key, update.object_body(), ConfigUpdate::kSet});
  }
}

// Follows the same SET and CLEAR rules as decodeContextProfile, but writes the object details at
// trace level.
void LoamdbClient::decodeSecurityFeatureToggle(const loamdbpb::MonitorUpdateMsg& update) {
  loamdbpb::SecurityFeatureToggleMsg object;
  object.ParseFromString(update.object_body());
  const int op = opOf<loamdbpb::SecurityFeatureToggleOpMsg>(update.operation());
  const std::string key = object.id().SerializeAsString();
  const int type = update.object_type();
  DUDI_INFO("Received Security Feature msg ID: %s, type: %d - %s, op: %d",
            object.DebugString().c_str(), type, ObjTypeToString(type).c_str(), op);
  if (op == kOpClear) {
    if (update.has_old_object_body()) {
      DUDI_TRACE("Security Feature msg details: (Operation CLEAR): %s",
                 object.DebugString().c_str());
      pendingUpdates_.push_back(
          ConfigUpdate{type, key, update.old_object_body(), ConfigUpdate::kClear});
    } else {
      DUDI_ERROR("No old_object_body in CLEAR Security Feature msg");
    }
  } else if (op == kOpSet) {
    DUDI_TRACE("Security Feature msg details: (Operation SET): %s", object.DebugString().c_str());
    pendingUpdates_.push_back(ConfigUpdate{type, key, update.object_body(), ConfigUpdate::kSet});
  }
}

// Queued as kSet whatever the operation number, with the new body; no old body is needed, which is
// why start() does not ask for one.
void LoamdbClient::decodeBarrier(const loamdbpb::MonitorUpdateMsg& update) {
  loamdbpb::BarrierMsg object;
  object.ParseFromString(update.object_body());
  loamdbpb::BarrierOpMsg op;
  op.ParseFromString(update.operation());
  DUDI_DEBUG("Received BARRIER msg: %s", object.DebugString().c_str());
  pendingUpdates_.push_back(ConfigUpdate{update.object_type(), object.id().SerializeAsString(),
                                         update.object_body(), ConfigUpdate::kSet});
}

// Handled like a barrier: one kSet update per notification, in arrival order with the
// transaction's other updates.
void LoamdbClient::decodeLcpL7(const loamdbpb::MonitorUpdateMsg& update) {
  loamdbpb::LcpL7Msg object;
  object.ParseFromString(update.object_body());
  loamdbpb::LcpL7OpMsg op;
  op.ParseFromString(update.operation());
  DUDI_DEBUG("Received LCP L7 msg: %s", object.DebugString().c_str());
  pendingUpdates_.push_back(ConfigUpdate{update.object_type(), object.id().SerializeAsString(),
                                         update.object_body(), ConfigUpdate::kSet});
}

void LoamdbClient::onTransactionEnd() {
  // True for the first transaction end after the channel comes up. Example: up, end, end, down,
  // up, end yields true, false, true. An end seen while disconnected yields false and leaves
  // transactionSeen_ unset.
  const bool firstSync = connected_ && !transactionSeen_;
  if (connected_) transactionSeen_ = true;
  DUDI_DEBUG("transaction end");
  // An entry is pushed even when no update was collected, so the consumer sees each transaction
  // end. The entry gets its own copy of the updates, and the consumer must delete it.
  queue_->pushAndNotify(
      new ConfigQueueEntry(ConfigQueueEntry::kUpdate, pendingUpdates_, firstSync));
  // Without this the next transaction would carry these updates again.
  pendingUpdates_.clear();
}

void LoamdbClient::queryLcpL7Generation() {
  std::vector<loamdbpb::ObjectRequestMsg> requests(1);
  requests[0].set_object_type(kObjectTypeLcpL7);
  // The callback captures this, so the object has to be alive when the answer arrives.
  client_->getObjects(
      requests,
      [this](const std::vector<loamdbpb::TypedObjectMsg>& objects, const qor::rpc::Status& status) {
        onLcpL7Generation(objects, status);
      },
      0);
}

void LoamdbClient::onLcpL7Generation(const std::vector<loamdbpb::TypedObjectMsg>& objects,
                                     const qor::rpc::Status& status) {
  if (status.code != 0) {
    DUDI_WARN("Get Lcp_L7 generation number failed.");
    return;
  }
  // One type was requested, so exactly one object is expected; none or several leave the store
  // untouched.
  if (objects.size() != 1) {
    DUDI_WARN("Lcp_L7 generation number msg empty.");
    return;
  }
  loamdbpb::LcpL7Msg object;
  object.ParseFromString(objects[0].object_body());
  if (object.has_generation_number()) {
    DUDI_DEBUG("First boot, get Lcp_L7 generation number %lu",
               static_cast<unsigned long>(object.generation_number()));
    // Runs on the I/O thread, which is allowed because the generation and the dirty marks are
    // atomics. The number can only rise: with 5 stored, an answer of 3 keeps 5, yet the store
    // still becomes dirty and is due for a compile.
    ConfigStore& store = ConfigStore::instance();
    store.updateGeneration(object.generation_number());
    store.setDirty();
  }
}

// Gives unlisted numbers a text too, so onUpdate can log a type before its switch ignores it.
std::string LoamdbClient::ObjTypeToString(int type) {
  switch (type) {
    case kObjectTypeInvalid:
      return "OBJECT_TYPE_INVALID";
    case kObjectTypeBarrier:
      return "BARRIER";
    case kObjectTypeContextProfile:
      return "CONTEXT_PROFILE";
    case kObjectTypeSecurityFeatureToggle:
      return "SECURITY_FEATURE_TOGGLE";
    case kObjectTypeLcpL7:
      return "LCP_L7";
    default:
      return "UNKNOWN (ObjTypeToString)";
  }
}

}  // namespace distdpi
