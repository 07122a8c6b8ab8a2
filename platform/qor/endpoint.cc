#include "qor/endpoint.h"

#include <cctype>
#include <stdexcept>

namespace qor::net {

namespace {

constexpr char kScheme[] = "tcp://";

bool validName(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') {
      return false;
    }
  }
  return true;
}

// Checks the characters and requires a colon, but not the address grammar.
bool validIpv6(const std::string& host) {
  if (host.size() < 2) return false;
  for (char c : host) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  }
  return host.find(':') != std::string::npos;
}

}  // namespace

std::optional<Endpoint> Endpoint::parse(const std::string& uri) {
  const size_t schemeLen = sizeof(kScheme) - 1;
  if (uri.compare(0, schemeLen, kScheme) != 0) return std::nullopt;
  const std::string rest = uri.substr(schemeLen);
  // The last colon starts the port: "[::1]:80" splits into "[::1]" and "80". Without brackets,
  // "::1" reaches validName, which rejects colons.
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = rest.substr(0, colon);
  const std::string port = rest.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // A lone "[" fails the back() test first, so size() - 2 cannot wrap.
    if (host.back() != ']' || !validIpv6(host.substr(1, host.size() - 2))) return std::nullopt;
  } else if (!validName(host)) {
    return std::nullopt;
  }
  // Five digits keep value at 99999 or less, so it cannot overflow before the range check. Leading
  // zeros count: "00080" gives 80, "000080" fails.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned long value = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  Endpoint e;
  e.host_ = std::move(host);
  e.port_ = static_cast<uint16_t>(value);
  return e;
}

Endpoint::Endpoint(const std::string& uri) {
  std::optional<Endpoint> e = parse(uri);
  if (!e)
    throw std::invalid_argument("invalid end point \"" + uri + "\" (expected tcp://host:port)");
  *this = std::move(*e);
}

std::string Endpoint::hostPort() const { return host_ + ":" + std::to_string(port_); }

}  // namespace qor::net
