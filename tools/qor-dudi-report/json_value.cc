/*
 * Reads one JSON text into a tree of values and writes strings back out as JSON literals. A
 * recursive descent parser moves a single position through the text and fills the values in place,
 * with each step returning false at the first error so that the whole parse yields nothing.
 * Lookups on the finished tree return an empty result both for a missing key and for a value of
 * another type, so callers test once per field.
 */
#include "json_value.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qor::report {

// Holds a reference to the text, not a copy, so the text must outlive the parser. The position
// never passes the end of the text, which the compare calls rely on: they throw for a start beyond
// the end.
class JsonParser {
 public:
  explicit JsonParser(const std::string& text) : text_(text) {}

  // Anything but blanks after the first value is an error, so two objects on one line are refused
  // rather than the second being ignored.
  bool parseDocument(JsonValue* out) {
    if (!parseValue(out, 0)) return false;
    skipBlanks();
    return at_ == text_.size();
  }

 private:
  // Deep nesting in a damaged line must not exhaust the stack.
  static constexpr int kMaxDepth = 64;

  void skipBlanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n')) {
      ++at_;
    }
  }

  // A text that ends early, such as "tru", compares unequal and fails without a separate length
  // check.
  bool literal(const char* word) {
    size_t n = std::char_traits<char>::length(word);
    if (text_.compare(at_, n, word) != 0) return false;
    at_ += n;
    return true;
  }

  // The outermost value has depth 0 and each container adds one, so a value at depth 65 is
  // refused. On failure the output may be half filled and must be discarded.
  bool parseValue(JsonValue* out, int depth) {
    if (depth > kMaxDepth) return false;
    skipBlanks();
    if (at_ >= text_.size()) return false;
    char c = text_[at_];
    if (c == '{') return parseObject(out, depth);
    if (c == '[') return parseArray(out, depth);
    if (c == '"') {
      out->type_ = JsonValue::Type::kString;
      return parseString(&out->string_);
    }
    if (c == 't' || c == 'f') {
      out->type_ = JsonValue::Type::kBool;
      out->boolean_ = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      out->type_ = JsonValue::Type::kNull;
      return literal("null");
    }
    // Any other character lands here too and fails for want of a digit.
    return parseNumber(out);
  }

  // Expects the position on the opening brace. Members keep their order in the text, and a
  // repeated key is stored again rather than replacing the first.
  bool parseObject(JsonValue* out, int depth) {
    out->type_ = JsonValue::Type::kObject;
    ++at_;
    skipBlanks();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      return true;
    }
    while (true) {
      // After a comma the loop demands another key, so a trailing comma as in {"a":1,} fails here.
      skipBlanks();
      std::string key;
      if (at_ >= text_.size() || text_[at_] != '"' || !parseString(&key)) return false;
      skipBlanks();
      if (at_ >= text_.size() || text_[at_] != ':') return false;
      ++at_;
      JsonValue value;
      if (!parseValue(&value, depth + 1)) return false;
      out->members_.emplace_back(std::move(key), std::move(value));
      skipBlanks();
      if (at_ >= text_.size()) return false;
      if (text_[at_] == '}') {
        ++at_;
        return true;
      }
      if (text_[at_] != ',') return false;
      ++at_;
    }
  }

  bool parseArray(JsonValue* out, int depth) {
    out->type_ = JsonValue::Type::kArray;
    ++at_;
    skipBlanks();
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      return true;
    }
    while (true) {
      JsonValue value;
      if (!parseValue(&value, depth + 1)) return false;
      out->items_.push_back(std::move(value));
      skipBlanks();
      if (at_ >= text_.size()) return false;
      if (text_[at_] == ']') {
        ++at_;
        return true;
      }
      if (text_[at_] != ',') return false;
      ++at_;
    }
  }

  // Encodes a code point in one to four bytes, the lead byte carrying the top bits and each later
  // byte six more: 0xE9 becomes C3 A9.
  static void appendUtf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Reads exactly four hex digits. A bad digit leaves the position moved, so a caller that wants
  // to go on must restore it.
  bool hex4(uint32_t* out) {
    if (at_ + 4 > text_.size()) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[at_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return false;
    }
    *out = v;
    return true;
  }

  // Starts on the opening quote and appends to the output, which must therefore be empty
  // beforehand. Raw control characters are refused; running out of text before the closing quote
  // is an error.
  bool parseString(std::string* out) {
    ++at_;
    while (at_ < text_.size()) {
      char c = text_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (at_ >= text_.size()) return false;
      char e = text_[at_++];
      switch (e) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          uint32_t cp;
          if (!hex4(&cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && text_.compare(at_, 2, "\\u") == 0) {
            size_t back = at_;
            at_ += 2;
            uint32_t low;
            if (hex4(&low) && low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              // The second escape was no low half, so step back and let the loop read it as a
              // character of its own.
              at_ = back;
            }
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // Checks the shape by hand first, because strtod alone would accept forms such as "inf" or hex.
  bool parseNumber(JsonValue* out) {
    size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    size_t digits = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    if (at_ == digits) return false;
    bool integral = true;
    if (at_ < text_.size() && text_[at_] == '.') {
      integral = false;
      ++at_;
      size_t frac = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      if (at_ == frac) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      integral = false;
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      size_t exp = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      if (at_ == exp) return false;
    }
    std::string token = text_.substr(start, at_ - start);
    out->type_ = JsonValue::Type::kNumber;
    out->number_ = std::strtod(token.c_str(), nullptr);
    // Integers are kept apart from the double, which cannot hold every 64-bit value exactly. One
    // that overflows stays a plain number: number() returns it, integer() does not.
    if (integral) {
      // strtoll sets errno on overflow but never clears it, so an old error would otherwise count
      // against this number.
      errno = 0;
      long long v = std::strtoll(token.c_str(), nullptr, 10);
      if (errno == 0) {
        out->integral_ = true;
        out->integer_ = v;
      }
    }
    return true;
  }

  const std::string& text_;
  size_t at_ = 0;
};

// Searches linearly and returns the first match, so the earliest of repeated keys wins. The
// pointer refers into this value and lasts only as long as its members stay unchanged.
const JsonValue* JsonValue::find(const std::string& key) const {
  if (type_ != Type::kObject) return nullptr;
  for (const auto& [name, value] : members_) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::optional<std::string> JsonValue::string(const std::string& key) const {
  const JsonValue* v = find(key);
  return v ? v->asString() : std::nullopt;
}

std::optional<int64_t> JsonValue::integer(const std::string& key) const {
  const JsonValue* v = find(key);
  return v ? v->asInteger() : std::nullopt;
}

std::optional<double> JsonValue::number(const std::string& key) const {
  const JsonValue* v = find(key);
  if (!v || v->type_ != Type::kNumber) return std::nullopt;
  return v->number_;
}

std::optional<std::string> JsonValue::asString() const {
  if (type_ != Type::kString) return std::nullopt;
  return string_;
}

// Goes by how the number was written: 5 is an integer, while 5.0 and 5e0 are not.
std::optional<int64_t> JsonValue::asInteger() const {
  if (type_ != Type::kNumber || !integral_) return std::nullopt;
  return integer_;
}

std::optional<JsonValue> JsonValue::parse(const std::string& text) {
  JsonValue value;
  JsonParser parser(text);
  if (!parser.parseDocument(&value)) return std::nullopt;
  return value;
}

std::string jsonQuote(const std::string& text) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up are not taken for negative values below 0x20; UTF-8
  // passes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

}  // namespace qor::report
