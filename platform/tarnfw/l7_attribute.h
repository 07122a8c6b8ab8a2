// Layer-7 attributes of context profiles (the firewall's attribute class).
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace TarnFirewall {

class CTarnFWException : public std::exception {
 public:
  explicit CTarnFWException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

struct AttrKey {
  const char* name;
  uint32_t id;
};

// The key record for an attribute key text, or null. The domain-name key has id 7.
const AttrKey* str2attrkey(const std::string& text);

class CTarnFWL7Attribute {
 public:
  // Validates `value` for the key (an FQDN for key 7) and builds its matcher expression;
  // throws CTarnFWException with a clear message on anything invalid.
  CTarnFWL7Attribute(uint32_t keyId, const uint8_t uuid[16], const std::string& value, int op);

  uint32_t getKeyId() const { return keyId_; }
  // The matcher's expression form: labels joined by "\.", a whole-label wildcard as ".+?"
  // (leftmost "*") or "[^.]+" (inner "*").
  const std::string& getString() const { return expression_; }
  const std::string& getValue() const { return value_; }
  const uint8_t* getUUID() const { return uuid_; }
  int getOperator() const { return op_; }

  bool operator<(const CTarnFWL7Attribute& other) const;
  bool operator==(const CTarnFWL7Attribute& other) const;

 private:
  uint32_t keyId_;
  uint8_t uuid_[16]{};
  std::string value_;
  std::string expression_;
  int op_;
};

}  // namespace TarnFirewall
