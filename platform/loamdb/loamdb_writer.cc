/*
 * Builds etcd requests for configuration objects and waits for each answer. set and clear only
 * describe a change; commit turns a list of changes into one etcd transaction, and list reads a
 * key range and maps the keys back to types and identifiers. Both calls share one stub and one
 * timeout, and a failed call comes back as a status.
 */
#include "loamdb/loamdb_writer.h"

#include <grpcpp/grpcpp.h>

#include "etcd_rpc.grpc.pb.h"
#include "loamdb/object_key.h"

namespace qor::loamdb {

struct LoamDbWriter::Impl {
  std::unique_ptr<etcdserverpb::KV::Stub> kv;
  std::chrono::milliseconds timeout;

  // With wait_for_ready a call made while etcd is unreachable waits for a connection instead of
  // failing at once, so the deadline is what ends it.
  void prepare(grpc::ClientContext* ctx) const {
    ctx->set_deadline(std::chrono::system_clock::now() + timeout);
    ctx->set_wait_for_ready(true);
  }
};

LoamDbWriter::Change LoamDbWriter::set(int objectType, const google::protobuf::Message& object) {
  return Change{objectType, identifierOf(object), object.SerializeAsString()};
}

LoamDbWriter::Change LoamDbWriter::clear(int objectType,
                                         const google::protobuf::Message& identifier) {
  return Change{objectType, identifier.SerializeAsString(), std::nullopt};
}

LoamDbWriter::LoamDbWriter(const qor::net::Endpoint& endpoint, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->kv = etcdserverpb::KV::NewStub(
      grpc::CreateChannel(endpoint.hostPort(), grpc::InsecureChannelCredentials()));
  impl_->timeout = timeout;
}

LoamDbWriter::~LoamDbWriter() = default;

LoamDbWriter::CommitResult LoamDbWriter::commit(const std::vector<Change>& changes) {
  CommitResult result;
  etcdserverpb::TxnRequest txn;
  for (const Change& c : changes) {
    const std::string key = objectKey(c.objectType, c.key);
    // No compare is added, and etcd takes an empty compare list as true, so the success operations
    // run.
    etcdserverpb::RequestOp* op = txn.add_success();
    if (c.body) {
      op->mutable_request_put()->set_key(key);
      op->mutable_request_put()->set_value(*c.body);
      // Without this etcd leaves prev_kv out of the answer, and existed would be false for each
      // set.
      op->mutable_request_put()->set_prev_kv(true);
    } else {
      op->mutable_request_delete_range()->set_key(key);
    }
  }
  grpc::ClientContext ctx;
  impl_->prepare(&ctx);
  etcdserverpb::TxnResponse resp;
  grpc::Status st = impl_->kv->Txn(&ctx, txn, &resp);
  if (!st.ok()) {
    result.status = qor::rpc::Status(st.error_code(), st.error_message());
    return result;
  }
  result.revision = resp.header().revision();
  // Answers come in the order of the operations, so existed[i] belongs to changes[i].
  for (const etcdserverpb::ResponseOp& r : resp.responses()) {
    if (r.has_response_put()) {
      result.existed.push_back(r.response_put().has_prev_kv());
    } else {
      result.existed.push_back(r.response_delete_range().deleted() > 0);
    }
  }
  return result;
}

qor::rpc::Status LoamDbWriter::list(int objectType, std::vector<pb::TypedObjectMsg>* objects) {
  etcdserverpb::RangeRequest req;
  // Type 7 reads from "/orvane/qor/loamdb/7/" up to, but not including, "/orvane/qor/loamdb/70",
  // because '0' follows '/'.
  req.set_key(objectType == 0 ? std::string(kKeyPrefix) : typePrefix(objectType));
  req.set_range_end(prefixEnd(req.key()));
  grpc::ClientContext ctx;
  impl_->prepare(&ctx);
  etcdserverpb::RangeResponse resp;
  grpc::Status st = impl_->kv->Range(&ctx, req, &resp);
  if (!st.ok()) return qor::rpc::Status(st.error_code(), st.error_message());
  for (const mvccpb::KeyValue& kv : resp.kvs()) {
    int type = 0;
    std::string id;
    // Keys under the prefix that do not parse as object keys are skipped without an error.
    if (!parseObjectKey(kv.key(), &type, &id)) continue;
    pb::TypedObjectMsg o;
    o.set_object_type(type);
    o.set_key(id);
    o.set_object_body(kv.value());
    objects->push_back(std::move(o));
  }
  return qor::rpc::Status();
}

}  // namespace qor::loamdb
