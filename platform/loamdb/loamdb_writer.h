// Synchronous writes and listings of configuration objects, for tools and tests. The service
// itself only reads, through LoamDbClient.
#pragma once

#include <google/protobuf/message.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loamdb/loamdb.pb.h"
#include "qor/endpoint.h"
#include "qor/status.h"

namespace qor::loamdb {

namespace pb = ::orvane::qor::loamdb;

class LoamDbWriter {
 public:
  struct Change {
    int objectType = 0;
    std::string key;                  // serialized identifier
    std::optional<std::string> body;  // serialized object; absent: delete the object
  };

  struct CommitResult {
    qor::rpc::Status status;
    int64_t revision = 0;
    // Per change: whether it found the object (for deletes) or replaced one (for sets).
    std::vector<bool> existed;
  };

  // Stores `object` under its identifier (field 1).
  static Change set(int objectType, const google::protobuf::Message& object);
  static Change clear(int objectType, const google::protobuf::Message& identifier);

  explicit LoamDbWriter(const qor::net::Endpoint& endpoint,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~LoamDbWriter();

  // All changes in one etcd transaction, so that the client delivers them as one.
  CommitResult commit(const std::vector<Change>& changes);
  // The objects of one type, or of every type for 0, in key order.
  qor::rpc::Status list(int objectType, std::vector<pb::TypedObjectMsg>* objects);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::loamdb
