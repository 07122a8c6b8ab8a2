// A small JSON reader and writer for journal lines. The journals are written by this project's
// platform components, but a file may be cut short or edited by hand, so every lookup is checked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qor::report {

class JsonValue {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  Type type() const { return type_; }
  bool isObject() const { return type_ == Type::kObject; }
  bool isArray() const { return type_ == Type::kArray; }

  // Member of an object; null when absent or when this is not an object.
  const JsonValue* find(const std::string& key) const;
  std::optional<std::string> string(const std::string& key) const;
  // Only integral numbers that fit; 1.5 or "7" give nothing.
  std::optional<int64_t> integer(const std::string& key) const;
  std::optional<double> number(const std::string& key) const;

  std::optional<std::string> asString() const;
  std::optional<int64_t> asInteger() const;
  const std::vector<JsonValue>& items() const { return items_; }
  const std::vector<std::pair<std::string, JsonValue>>& members() const { return members_; }

  // Whole text must be one JSON value (blanks around it allowed).
  static std::optional<JsonValue> parse(const std::string& text);

 private:
  friend class JsonParser;
  Type type_ = Type::kNull;
  bool boolean_ = false;
  double number_ = 0;
  bool integral_ = false;
  int64_t integer_ = 0;
  std::string string_;
  std::vector<JsonValue> items_;
  std::vector<std::pair<std::string, JsonValue>> members_;
};

// JSON string literal of `text`, quotes included.
std::string jsonQuote(const std::string& text);

}  // namespace qor::report
