// The firewall journal: one JSON object per committed change, appended to a file (internal).
#pragma once

#include <cstdint>
#include <string>

namespace tarnfw {

// Builds one JSON object. Keys are fixed texts of this library; values are escaped.
class JsonObject {
 public:
  JsonObject& field(const char* key, const std::string& text);
  JsonObject& field(const char* key, const char* text) { return field(key, std::string(text)); }
  JsonObject& field(const char* key, uint64_t number);
  JsonObject& signedField(const char* key, int64_t number);
  JsonObject& nullField(const char* key);
  // `json` must already be valid JSON (an array or object built with these helpers).
  JsonObject& raw(const char* key, const std::string& json);
  std::string str() const { return text_ + "}"; }

 private:
  void key(const char* key);
  std::string text_ = "{";
  bool first_ = true;
};

// Appends `text` to `out` as a JSON string: quotes, backslashes and control characters are
// escaped, valid UTF-8 is kept and any other byte is written as the code point of its value.
void appendJsonString(std::string& out, const std::string& text);

// Thread-compatible: the model calls it under its own lock, which also orders "seq".
class Journal {
 public:
  // Opens `path` for appending ("" closes); the first call wins over TARNFW_JOURNAL.
  void setPath(const std::string& path);
  bool enabled();
  // Adds "seq" and "time" in front of the object's fields and appends it as one line with a
  // single write().
  void append(const std::string& event, const JsonObject& fields);

 private:
  void openFromEnvironment();
  bool envRead_ = false;
  int fd_ = -1;
  std::string path_;
  uint64_t seq_ = 0;
  bool writeFailureLogged_ = false;
};

}  // namespace tarnfw
