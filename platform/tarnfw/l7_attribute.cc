/*
 * Checks the value of a layer-7 attribute and turns it into regular expression text. Key texts are
 * looked up in a fixed table, and the constructor accepts only ids from that table. A domain name
 * is split into labels, checked and rebuilt in lower case with wildcards; a value of another key
 * is escaped character by character. Everything invalid ends in a CTarnFWException, so an object
 * that exists holds a checked value and its expression.
 */
#include "tarnfw/l7_attribute.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "tarnfw/tarnfw.h"

namespace TarnFirewall {

namespace {

constexpr size_t kMaxName = 253;
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxValue = 255;
constexpr const char* kStarReg = ".+?";
constexpr const char* kCaretReg = "[^.]+";

// Key texts are matched without regard to case. Several texts may name one key.
const AttrKey kKeys[] = {
    {"APP_ID", TARNFW_KEY_APP_ID},
    {"TLS_VERSION", TARNFW_KEY_TLS_VERSION},
    {"TLS_CIPHER", TARNFW_KEY_TLS_CIPHER},
    {"TLS_CIPHER_SUITE", TARNFW_KEY_TLS_CIPHER},
    {"SMB_VERSION", TARNFW_KEY_SMB_VERSION},
    {"HTTP_METHOD", TARNFW_KEY_HTTP_METHOD},
    {"FTP_CMD", TARNFW_KEY_FTP_COMMAND},
    {"FTP_COMMAND", TARNFW_KEY_FTP_COMMAND},
    {"DOMAIN_NAME", TARNFW_KEY_DOMAIN_NAME},
    {"FQDN", TARNFW_KEY_DOMAIN_NAME},
    {"DOMAIN", TARNFW_KEY_DOMAIN_NAME},
    {"IDS", TARNFW_KEY_IDS},
    {"TLS_SERVER_NAME", TARNFW_KEY_TLS_SERVER_NAME},
    {"TLS_SNI", TARNFW_KEY_TLS_SERVER_NAME},
    {"HTTP_HOST", TARNFW_KEY_HTTP_HOST},
    {"DNS", TARNFW_KEY_DNS},
};

// The value as it may appear in a message: printable ASCII kept, anything else as \xNN, and
// cut short, so that a hostile value cannot forge log lines.
std::string printable(const std::string& value) {
  // The limit is tested before each byte and a byte adds at most four characters, so the text ends
  // at 303 characters or fewer before the dots.
  std::string out;
  for (size_t i = 0; i < value.size() && out.size() < 300; ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (out.size() >= 300) out += "...";
  return out;
}

[[noreturn]] void refuse(const std::string& value, const std::string& why) {
  throw CTarnFWException("invalid FQDN \"" + printable(value) + "\": " + why);
}

// The ranges are spelled out so that the locale has no say and bytes above 0x7f are refused. None
// of the accepted characters is special in a regular expression outside brackets, so labels need
// no escaping.
bool labelChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Builds the expression only after the whole name has passed. "*.Example.com" gives
// ".+?\.example\.com" and "a.*.com" gives "a\.[^.]+\.com".
std::string fqdnExpression(const std::string& value) {
  if (value.empty()) refuse(value, "empty value");
  std::string name = value;
  // One trailing dot, the root, is dropped before the length is measured, so it does not count
  // towards the 253 bytes. A second one leaves an empty label, which is refused below.
  if (name.back() == '.') name.pop_back();
  if (name.empty()) refuse(value, "no labels");
  if (name.size() > kMaxName) {
    refuse(value, "name is " + std::to_string(name.size()) + " bytes long (at most " +
                      std::to_string(kMaxName) + ")");
  }
  std::vector<std::string> labels;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    labels.push_back(
        name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  bool concrete = false;
  for (const std::string& label : labels) {
    if (label.empty()) refuse(value, "empty label");
    if (label.size() > kMaxLabel) {
      refuse(value, "label of " + std::to_string(label.size()) + " bytes (at most " +
                        std::to_string(kMaxLabel) + ")");
    }
    // A lone "*" does not make the name concrete, so "*" and "*.*" are refused after the loop.
    if (label == "*") continue;
    for (unsigned char c : label) {
      if (c == '*') refuse(value, "a wildcard must be a whole label");
      if (!labelChar(c)) {
        refuse(value, "label \"" + printable(label) +
                          "\" holds a character other than letters, digits, '-' and '_'");
      }
    }
    concrete = true;
  }
  if (!concrete) refuse(value, "a name needs at least one label that is not a wildcard");

  std::string expression;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) expression += "\\.";
    if (labels[i] == "*") {
      // Only the leftmost wildcard may span several labels; an inner one stops at the next dot.
      expression += i == 0 ? kStarReg : kCaretReg;
    } else {
      for (char c : labels[i]) {
        expression += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      }
    }
  }
  return expression;
}

// Other keys are not domain patterns; their text is kept literal, escaped so that it can never
// act as a regular expression wherever it ends up.
std::string literalExpression(uint32_t keyId, const std::string& value) {
  if (value.empty())
    throw CTarnFWException("empty value for attribute key " + std::to_string(keyId));
  if (value.size() > kMaxValue) {
    throw CTarnFWException("value of attribute key " + std::to_string(keyId) + " is " +
                           std::to_string(value.size()) + " bytes long (at most " +
                           std::to_string(kMaxValue) + ")");
  }
  std::string out;
  for (unsigned char c : value) {
    if (c < 0x20 || c >= 0x7f) {
      throw CTarnFWException("value \"" + printable(value) + "\" of attribute key " +
                             std::to_string(keyId) + " holds a non-printable byte");
    }
    // strchr would also find the terminating NUL of the list, but a zero byte has been refused
    // above. "TLSv1.2" becomes "TLSv1\.2".
    if (strchr("\\^$.|?*+()[]{}", c)) out += '\\';
    out += static_cast<char>(c);
  }
  return out;
}

bool knownKey(uint32_t keyId) {
  for (const AttrKey& k : kKeys) {
    if (k.id == keyId) return true;
  }
  return false;
}

}  // namespace

// The result points into the static table, so the caller must not free it and it stays valid for
// the life of the program.
const AttrKey* str2attrkey(const std::string& text) {
  for (const AttrKey& k : kKeys) {
    // strcasecmp stops at the first NUL, so the length is compared as well: a text with a NUL and
    // more bytes behind a valid name does not match.
    if (strcasecmp(text.c_str(), k.name) == 0 && strlen(k.name) == text.size()) return &k;
  }
  return nullptr;
}

CTarnFWL7Attribute::CTarnFWL7Attribute(uint32_t keyId, const uint8_t uuid[16],
                                       const std::string& value, int op)
    : keyId_(keyId), value_(value), op_(op) {
  if (!knownKey(keyId)) throw CTarnFWException("unknown attribute key " + std::to_string(keyId));
  // Without a uuid the bytes stay zero from their initializer, so the comparisons below always
  // read defined memory.
  if (uuid) memcpy(uuid_, uuid, sizeof uuid_);
  expression_ =
      keyId == TARNFW_KEY_DOMAIN_NAME ? fqdnExpression(value) : literalExpression(keyId, value);
}

// Orders by key, uuid, value and operator, the same four fields that operator== compares, so
// ordered containers and equality agree. The expression is left out because it follows from key
// and value.
bool CTarnFWL7Attribute::operator<(const CTarnFWL7Attribute& other) const {
  if (keyId_ != other.keyId_) return keyId_ < other.keyId_;
  if (int u = memcmp(uuid_, other.uuid_, sizeof uuid_); u != 0) return u < 0;
  if (value_ != other.value_) return value_ < other.value_;
  return op_ < other.op_;
}

bool CTarnFWL7Attribute::operator==(const CTarnFWL7Attribute& other) const {
  return keyId_ == other.keyId_ && memcmp(uuid_, other.uuid_, sizeof uuid_) == 0 &&
         value_ == other.value_ && op_ == other.op_;
}

}  // namespace TarnFirewall
