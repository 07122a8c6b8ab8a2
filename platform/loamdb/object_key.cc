/*
 * Translates between an object's type and identifier and its etcd key. Hex digits keep the binary
 * identifier printable, free of '/' and in byte order. parseObjectKey undoes objectKey, while
 * typePrefix and prefixEnd together bound a range read.
 */
#include "loamdb/object_key.h"

#include <google/protobuf/descriptor.h>

#include <cstdlib>

namespace qor::loamdb {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string typePrefix(int objectType) {
  // The trailing slash keeps a read of type 1 from also matching the keys of type 12.
  return std::string(kKeyPrefix) + std::to_string(objectType) + "/";
}

std::string objectKey(int objectType, const std::string& serializedId) {
  std::string key = typePrefix(objectType);
  key.reserve(key.size() + 2 * serializedId.size());
  // The byte must be unsigned: 0xff in a signed char would give a negative index into kHex. Bytes
  // 0a ff become "0aff".
  for (unsigned char c : serializedId) {
    key.push_back(kHex[c >> 4]);
    key.push_back(kHex[c & 0xf]);
  }
  return key;
}

bool parseObjectKey(const std::string& etcdKey, int* objectType, std::string* serializedId) {
  const std::string prefix(kKeyPrefix);
  if (etcdKey.compare(0, prefix.size(), prefix) != 0) return false;
  const size_t slash = etcdKey.find('/', prefix.size());
  // Nine digits at most keep the type within a 32-bit int, so the sum below cannot overflow.
  if (slash == std::string::npos || slash == prefix.size() || slash - prefix.size() > 9) {
    return false;
  }
  int type = 0;
  for (size_t i = prefix.size(); i < slash; ++i) {
    if (etcdKey[i] < '0' || etcdKey[i] > '9') return false;
    type = type * 10 + (etcdKey[i] - '0');
  }
  const size_t hexLen = etcdKey.size() - slash - 1;
  if (hexLen % 2 != 0) return false;
  std::string id;
  id.reserve(hexLen / 2);
  for (size_t i = slash + 1; i < etcdKey.size(); i += 2) {
    const int hi = hexValue(etcdKey[i]);
    const int lo = hexValue(etcdKey[i + 1]);
    if (hi < 0 || lo < 0) return false;
    id.push_back(static_cast<char>(hi << 4 | lo));
  }
  *objectType = type;
  *serializedId = std::move(id);
  return true;
}

// "ab" gives "ac"; "a" followed by 0xff loses its last byte and gives "b", since 0xff cannot be
// raised.
std::string prefixEnd(std::string prefix) {
  while (!prefix.empty()) {
    if (static_cast<unsigned char>(prefix.back()) < 0xff) {
      prefix.back() = static_cast<char>(prefix.back() + 1);
      return prefix;
    }
    prefix.pop_back();
  }
  // etcd reads a range end of one zero byte as no upper limit.
  return std::string(1, '\0');
}

std::string identifierOf(const google::protobuf::Message& object) {
  const google::protobuf::FieldDescriptor* field = object.GetDescriptor()->FindFieldByNumber(1);
  if (field == nullptr || field->is_repeated() ||
      field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
    return std::string();
  }
  const google::protobuf::Reflection* reflection = object.GetReflection();
  if (!reflection->HasField(object, field)) return std::string();
  return reflection->GetMessage(object, field).SerializeAsString();
}

}  // namespace qor::loamdb
