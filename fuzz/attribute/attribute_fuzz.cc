// Arbitrary key texts and values through the firewall's attribute class. Every value must either
// be refused with CTarnFWException or give an expression that the FQDN matcher accepts, that
// holds no regular-expression syntax besides the two wildcard forms, and that matches the name
// it was made from.
//
// Input: a key text, a newline, then the value (bytes up to the end). When the key text names
// no key, its first byte is taken as a key id, so that unknown ids are tried too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/trie_regex_interface.h"
#include "distdpi/uuid.h"
#include "tarnfw/l7_attribute.h"
#include "tarnfw/tarnfw.h"

namespace {

const char kStar[] = ".+?";
const char kCaret[] = "[^.]+";

[[noreturn]] void fail() { abort(); }

std::vector<std::string> splitExpression(const std::string& expression) {
  std::vector<std::string> labels;
  size_t start = 0;
  for (;;) {
    size_t sep = expression.find("\\.", start);
    labels.push_back(expression.substr(start, sep == std::string::npos ? sep : sep - start));
    if (sep == std::string::npos) return labels;
    start = sep + 2;
  }
}

bool plainLabel(const std::string& label) {
  if (label.empty() || label.size() > 63) return false;
  for (unsigned char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A concrete, lower-case name that the value's pattern must match: each wildcard label becomes
// one ordinary label.
std::string sampleName(const std::string& value) {
  std::string name = value;
  if (!name.empty() && name.back() == '.') name.pop_back();
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    std::string label = name.substr(start, dot == std::string::npos ? dot : dot - start);
    if (!out.empty() || start) out += '.';
    if (label == "*") {
      out += "w1";
    } else {
      for (char c : label) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

void checkFqdn(const TarnFirewall::CTarnFWL7Attribute& attr, const std::string& value) {
  const std::string& expression = attr.getString();
  std::vector<std::string> labels = splitExpression(expression);
  bool concrete = false;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] == kStar) {
      if (i != 0) fail();
    } else if (labels[i] == kCaret) {
      if (i == 0) fail();
    } else if (plainLabel(labels[i])) {
      concrete = true;
    } else {
      fail();
    }
  }
  if (!concrete || labels.size() > 127) fail();

  distdpi::TrieRegexInterface matcher;
  distdpi::Uuid uuid{};
  uuid[0] = 0x5a;
  if (!matcher.add(expression, uuid)) fail();
  distdpi::UuidSet found;
  matcher.get(sampleName(value), found);
  if (found.count(uuid) != 1) fail();
  matcher.remove(expression, uuid);
  if (!matcher.empty()) fail();
}

// Other keys: the value comes back with every metacharacter behind a backslash.
void checkLiteral(const TarnFirewall::CTarnFWL7Attribute& attr, const std::string& value) {
  const std::string& expression = attr.getString();
  std::string unescaped;
  for (size_t i = 0; i < expression.size(); ++i) {
    char c = expression[i];
    if (c == '\\') {
      if (++i == expression.size()) fail();
      unescaped += expression[i];
      continue;
    }
    for (char meta : std::string("\\^$.|?*+()[]{}")) {
      if (c == meta) fail();
    }
    unescaped += c;
  }
  if (unescaped != value) fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t newline = input.find('\n');
  if (newline == std::string::npos) return 0;
  std::string keyText = input.substr(0, newline);
  std::string value = input.substr(newline + 1);

  uint32_t keyId;
  if (const TarnFirewall::AttrKey* key = TarnFirewall::str2attrkey(keyText)) {
    keyId = key->id;
  } else {
    keyId = keyText.empty() ? TARNFW_KEY_DOMAIN_NAME : static_cast<unsigned char>(keyText[0]);
  }
  const uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  try {
    TarnFirewall::CTarnFWL7Attribute attr(keyId, uuid, value, 1);
    if (attr.getKeyId() != keyId || attr.getValue() != value) fail();
    if (keyId == TARNFW_KEY_DOMAIN_NAME) {
      checkFqdn(attr, value);
    } else {
      checkLiteral(attr, value);
    }
  } catch (const TarnFirewall::CTarnFWException& e) {
    if (e.what()[0] == '\0') fail();
  }
  return 0;
}
