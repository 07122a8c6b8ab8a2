// Outcome of a call to a platform service.
#pragma once

#include <string>
#include <utility>

namespace qor::rpc {

struct Status {
  // 0 is success; other values are the transport's error codes (gRPC's numbering for loamdb).
  int code = 0;
  std::string message;

  Status() = default;
  Status(int c, std::string m) : code(c), message(std::move(m)) {}
  bool ok() const { return code == 0; }
};

}  // namespace qor::rpc
