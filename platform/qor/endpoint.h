// Network end points written as "tcp://host:port".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qor::net {

class Endpoint {
 public:
  // Throws std::invalid_argument with the offending text when `uri` is not "tcp://host:port"
  // (host: a name, dotted IPv4 address or bracketed IPv6 address; port 1 to 65535).
  explicit Endpoint(const std::string& uri);

  // The same check without an exception.
  static std::optional<Endpoint> parse(const std::string& uri);

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  // "host:port" (IPv6 hosts keep their brackets), as socket libraries take it.
  std::string hostPort() const;
  std::string toString() const { return "tcp://" + hostPort(); }

 private:
  Endpoint() = default;
  std::string host_;
  uint16_t port_ = 0;
};

}  // namespace qor::net
