// Where objects live in etcd. One key per object:
//   /orvane/qor/loamdb/<object type, decimal>/<serialized identifier, lower-case hex>
// and the serialized object message as the value. The identifier is the object message's
// field 1, serialized on its own; it is also the object's key in the service (ConfigUpdate).
#pragma once

#include <google/protobuf/message.h>

#include <string>

namespace qor::loamdb {

inline constexpr char kKeyPrefix[] = "/orvane/qor/loamdb/";

std::string typePrefix(int objectType);
std::string objectKey(int objectType, const std::string& serializedId);
// False (outputs untouched) for anything that is not a well-formed object key.
bool parseObjectKey(const std::string& etcdKey, int* objectType, std::string* serializedId);
// The smallest key above every key that starts with `prefix` (etcd's range_end for a prefix).
std::string prefixEnd(std::string prefix);
// Field 1 of `object` serialized on its own; empty when it is not a set message field.
std::string identifierOf(const google::protobuf::Message& object);

}  // namespace qor::loamdb
