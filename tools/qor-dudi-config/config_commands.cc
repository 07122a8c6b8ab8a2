/*
 * Turns the words of a command, or a whole file of commands, into database changes, and renders
 * stored objects as text. parseChange picks a helper by the first word; the helper checks its
 * arguments, fills a protobuf message and returns it as a set or clear Change. parseChangeFile
 * sends each command line through parseChange and returns either the full list or nothing, which
 * lets a caller write it in one transaction. A failure is an empty optional with the reason in
 * *error, and *error is left alone on success. The changes are only built here, not committed.
 */
#include "config_commands.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <map>
#include <sstream>
#include <string_view>

#include "nft_rules.h"
#include "tarnfw/l7_attribute.h"

namespace qor::dudiconfig {

namespace {

using Change = qor::loamdb::LoamDbWriter::Change;
using qor::loamdb::LoamDbWriter;

// Kept as text so that the default takes the same path through uuidArg as a typed UUID.
const char kDefaultSingleton[] = "00000000-0000-0000-0000-000000000000";

// The whole of `text` as a number in `base`: digits only (no sign, blank or prefix), at most
// `max`.
std::optional<uint64_t> parseNumber(std::string_view text, uint64_t max, int base = 10) {
  // from_chars reports an error for empty text and for values beyond 64 bits. It stops at the
  // first character that is no digit, so "12x" is caught by stop != end, and max is then checked
  // separately.
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (error != std::errc() || stop != end || value > max) return std::nullopt;
  return value;
}

// Control bytes and non-ASCII shown as \xNN, so that stored text cannot drive the terminal.
std::string printable(const std::string& text) {
  std::string out;
  // The bytes have to be unsigned: a negative char would be widened with its sign and print as
  // eight hex digits.
  for (unsigned char c : text) {
    // The backslash is escaped as well, so a stored backslash cannot be mistaken for the start of
    // an escape: it prints as \x5c.
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The bounds count the words after the command name. args must not be empty, or size() - 1 would
// wrap around; parseChange checks that first.
bool needArgs(const std::vector<std::string>& args, size_t min, size_t max, std::string* error) {
  if (args.size() - 1 < min || args.size() - 1 > max) {
    *error = "wrong number of arguments for " + args[0] + " (see --help)";
    return false;
  }
  return true;
}

std::optional<pb::UuidMsg> uuidArg(const std::string& text, std::string* error) {
  std::optional<pb::UuidMsg> id = parseUuid(text);
  if (!id) {
    *error = "invalid UUID \"" + printable(text) +
             "\" (expected 36 characters: xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)";
  }
  return id;
}

// `what` only names the value in the message. The limit is inclusive, so `max` itself is accepted.
std::optional<uint64_t> numberArg(const std::string& what, const std::string& text, uint64_t max,
                                  std::string* error) {
  std::optional<uint64_t> n = parseNumber(text, max);
  if (!n) {
    *error = "invalid " + what + " \"" + printable(text) + "\" (expected a decimal number up to " +
             std::to_string(max) + ")";
  }
  return n;
}

// Builds a context profile with a single FQDN attribute that holds one value for each ID=FQDN
// argument. One bad argument rejects the whole command.
std::optional<Change> setProfile(const std::vector<std::string>& args, std::string* error) {
  if (args.size() < 4) {
    *error = "set-profile needs UUID GENERATION and at least one ID=FQDN";
    return std::nullopt;
  }
  std::optional<pb::UuidMsg> id = uuidArg(args[1], error);
  if (!id) return std::nullopt;
  std::optional<uint64_t> generation =
      numberArg("generation", args[2], std::numeric_limits<uint64_t>::max(), error);
  if (!generation) return std::nullopt;
  // Looked up before the values are read, because the check of each FQDN needs the numeric id of
  // the key.
  const TarnFirewall::AttrKey* key = TarnFirewall::str2attrkey(kFqdnKey);
  if (key == nullptr) {
    *error = std::string("the firewall library does not know the attribute key ") + kFqdnKey;
    return std::nullopt;
  }
  pb::ContextProfileMsg profile;
  *profile.mutable_id() = *id;
  profile.set_generation_number(*generation);
  pb::AttributeMsg* attribute = profile.add_attributes();
  attribute->set_key(kFqdnKey);
  for (size_t i = 3; i < args.size(); ++i) {
    // Splits at the first '=', so "7=*.example.com" gives ID 7 and value *.example.com. A missing
    // ID leaves an empty string, which numberArg refuses.
    const size_t eq = args[i].find('=');
    if (eq == std::string::npos) {
      *error = "invalid FQDN value \"" + printable(args[i]) + "\" (expected ID=FQDN)";
      return std::nullopt;
    }
    std::optional<uint64_t> valueId =
        numberArg("value id", args[i].substr(0, eq), std::numeric_limits<uint32_t>::max(), error);
    if (!valueId) return std::nullopt;
    const std::string fqdn = args[i].substr(eq + 1);
    // The service builds its matcher from this very class: what it refuses, the service would.
    uint8_t uuid[16] = {};
    // Puts the value ID into bytes 8 to 11, low byte first, and leaves the others zero: 0x01020304
    // becomes 04 03 02 01.
    for (int b = 0; b < 4; ++b) uuid[8 + b] = static_cast<uint8_t>(*valueId >> (8 * b));
    try {
      // The object is dropped at once; it is built for the exception its constructor throws on a
      // bad FQDN.
      TarnFirewall::CTarnFWL7Attribute check(key->id, uuid, fqdn, 0);
    } catch (const TarnFirewall::CTarnFWException& e) {
      *error = e.what();
      return std::nullopt;
    }
    pb::AttributeValueMsg* value = attribute->add_values();
    value->set_id(static_cast<uint32_t>(*valueId));
    value->set_value(fqdn);
  }
  return LoamDbWriter::set(kContextProfile, profile);
}

// Accepts exactly "on" or "off" in lower case, and stores the toggle with one feature entry, the
// one that describe looks for.
std::optional<Change> setIds(const std::vector<std::string>& args, std::string* error) {
  if (!needArgs(args, 2, 2, error)) return std::nullopt;
  std::optional<pb::UuidMsg> id = uuidArg(args[1], error);
  if (!id) return std::nullopt;
  if (args[2] != "on" && args[2] != "off") {
    *error = "set-ids takes on or off, not \"" + printable(args[2]) + "\"";
    return std::nullopt;
  }
  pb::SecurityFeatureToggleMsg toggle;
  *toggle.mutable_id() = *id;
  pb::FeatureMsg* feature = toggle.add_features();
  feature->set_feature(kIdsFeature);
  feature->set_enabled(args[2] == "on");
  return LoamDbWriter::set(kSecurityFeatureToggle, toggle);
}

// Serves both clear commands. The caller chooses the object type, and the UUID is all that is
// needed to name the object.
std::optional<Change> clearObject(int type, const std::vector<std::string>& args,
                                  std::string* error) {
  if (!needArgs(args, 1, 1, error)) return std::nullopt;
  std::optional<pb::UuidMsg> id = uuidArg(args[1], error);
  if (!id) return std::nullopt;
  return LoamDbWriter::clear(type, *id);
}

// "barrier" and "set-generation": NUMBER [UUID]; one object of each kind is the usual case.
template <typename Msg>
std::optional<Change> setNumbered(int type, const std::vector<std::string>& args,
                                  std::string* error) {
  if (!needArgs(args, 1, 2, error)) return std::nullopt;
  std::optional<uint64_t> number =
      numberArg("number", args[1], std::numeric_limits<uint64_t>::max(), error);
  if (!number) return std::nullopt;
  std::optional<pb::UuidMsg> id = uuidArg(args.size() > 2 ? args[2] : kDefaultSingleton, error);
  if (!id) return std::nullopt;
  Msg msg;
  *msg.mutable_id() = *id;
  // The branch not taken is discarded at compile time, so each message type needs only its own
  // setter.
  if constexpr (std::is_same_v<Msg, pb::BarrierMsg>) {
    msg.set_barrier_number(*number);
  } else {
    msg.set_generation_number(*number);
  }
  return LoamDbWriter::set(type, msg);
}

// Splits at whitespace and knows no quoting, so an argument in a file cannot contain a blank. A
// blank line gives an empty list, and the carriage return of a CRLF line end is dropped.
std::vector<std::string> splitWords(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

// Reads two hex digits at a time and expects a dash at 8, 13, 18 and 23. The groups have even
// lengths, so the index lands exactly on those positions, and the 32 digits left of 36 characters
// fill the 16 bytes without overrun. Upper and lower case are both accepted.
std::optional<pb::UuidMsg> parseUuid(const std::string& text) {
  if (text.size() != 36) return std::nullopt;
  uint8_t bytes[16];
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    std::optional<uint64_t> byte = parseNumber(std::string_view(text).substr(i, 2), 0xff, 16);
    if (!byte) return std::nullopt;
    bytes[n++] = static_cast<uint8_t>(*byte);
    i += 2;
  }
  uint64_t halves[2] = {0, 0};
  for (int h = 0; h < 2; ++h) {
    // The first byte of the text becomes the lowest byte of its half: 01020304-0506-0708 at the
    // start gives a left half of 0x0807060504030201. uuidText relies on the same order.
    for (int b = 0; b < 8; ++b) halves[h] |= static_cast<uint64_t>(bytes[h * 8 + b]) << (8 * b);
  }
  pb::UuidMsg id;
  id.set_left(halves[0]);
  id.set_right(halves[1]);
  return id;
}

// The inverse of parseUuid: i / 8 picks the half and i % 8 the byte in it, low byte first. Output
// is lower case, so a UUID typed in upper case comes back changed in case only.
std::string uuidText(const pb::UuidMsg& id) {
  const uint64_t halves[2] = {id.left(), id.right()};
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x",
                  static_cast<unsigned>((halves[i / 8] >> (8 * (i % 8))) & 0xff));
    out += buf;
  }
  return out;
}

// Passes the whole list on, so the helpers find their first argument at args[1]. The empty check
// protects args[0] here and the subtraction in needArgs. "apply" and "list" are not known here, so
// an "apply" line inside a command file is refused.
std::optional<Change> parseChange(const std::vector<std::string>& args, std::string* error) {
  if (args.empty()) {
    *error = "no command";
    return std::nullopt;
  }
  const std::string& cmd = args[0];
  if (cmd == "set-profile") return setProfile(args, error);
  if (cmd == "clear-profile") return clearObject(kContextProfile, args, error);
  if (cmd == "set-ids") return setIds(args, error);
  if (cmd == "clear-ids") return clearObject(kSecurityFeatureToggle, args, error);
  if (cmd == "barrier") return setNumbered<pb::BarrierMsg>(kBarrier, args, error);
  if (cmd == "set-generation") return setNumbered<pb::LcpL7Msg>(kLcpL7, args, error);
  *error = "unknown command \"" + printable(cmd) + "\" (see --help)";
  return std::nullopt;
}

// The first bad line ends the parse and drops the changes collected so far, so a caller cannot
// apply half a file.
std::optional<std::vector<Change>> parseChangeFile(const std::string& text, std::string* error) {
  std::vector<Change> changes;
  // Remembers the line that first changed an object. The type is part of the key, so the same UUID
  // may appear once for each kind of object.
  std::map<std::pair<int, std::string>, size_t> firstLine;
  std::istringstream in(text);
  size_t lineNo = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before blank and comment lines are skipped, so the number in a message matches the
    // line in the file.
    ++lineNo;
    std::vector<std::string> words = splitWords(line);
    // splitWords returns no empty words, so words[0][0] exists. An indented # also starts a
    // comment, but a # after a command is passed on as part of its arguments.
    if (words.empty() || words[0][0] == '#') continue;
    std::string why;
    std::optional<Change> change = parseChange(words, &why);
    if (!change) {
      *error = "line " + std::to_string(lineNo) + ": " + why;
      return std::nullopt;
    }
    // emplace keeps the existing entry on a repeat, so it->second is still the earlier line. The
    // pair copies the key, which leaves the change whole for the move below.
    auto [it, fresh] = firstLine.emplace(std::make_pair(change->objectType, change->key), lineNo);
    if (!fresh) {
      *error = "line " + std::to_string(lineNo) + ": changes the object already changed on line " +
               std::to_string(it->second);
      return std::nullopt;
    }
    changes.push_back(std::move(*change));
  }
  // A file with nothing but blanks and comments is an error, not an empty success.
  if (changes.empty()) {
    *error = "no changes in the file";
    return std::nullopt;
  }
  return changes;
}

// Gives one line of text for a stored object. A body that does not parse leaves the switch by
// break and reaches the general line at the end, the same as an unknown type, so a damaged object
// is still shown.
std::string describe(const pb::TypedObjectMsg& object) {
  std::ostringstream out;
  switch (object.object_type()) {
    case kContextProfile: {
      pb::ContextProfileMsg m;
      if (!m.ParseFromString(object.object_body())) break;
      out << "context-profile " << uuidText(m.id()) << " generation " << m.generation_number();
      for (const pb::AttributeMsg& a : m.attributes()) {
        // Keys and values are stored text and go through printable; the IDs are numbers and need
        // no escaping.
        out << " " << printable(a.key()) << ":";
        for (const pb::AttributeValueMsg& v : a.values()) {
          out << " " << v.id() << "=" << printable(v.value());
        }
      }
      return out.str();
    }
    case kSecurityFeatureToggle: {
      pb::SecurityFeatureToggleMsg m;
      if (!m.ParseFromString(object.object_body())) break;
      std::string ids = "unset";
      for (const pb::FeatureMsg& f : m.features()) {
        // Entries lacking either field are passed over, so "unset" stays distinct from a stored
        // "off". The first entry that matches decides.
        if (f.has_feature() && f.has_enabled() && f.feature() == kIdsFeature) {
          ids = f.enabled() ? "on" : "off";
          break;
        }
      }
      out << "ids-toggle " << uuidText(m.id()) << " ids " << ids;
      return out.str();
    }
    case kBarrier: {
      pb::BarrierMsg m;
      if (!m.ParseFromString(object.object_body())) break;
      out << "barrier " << uuidText(m.id()) << " number " << m.barrier_number();
      return out.str();
    }
    case kLcpL7: {
      pb::LcpL7Msg m;
      if (!m.ParseFromString(object.object_body())) break;
      out << "generation " << uuidText(m.id()) << " number ";
      // Tells a missing number from a stored 0, which would read the same without this check.
      if (m.has_generation_number()) {
        out << m.generation_number();
      } else {
        out << "(none)";
      }
      return out.str();
    }
    default:
      break;
  }
  // Shows only the type and the size, since the layout of the body is not known at this point.
  out << "type " << object.object_type() << " object of " << object.object_body().size()
      << " bytes";
  return out.str();
}

// The text for the nft rules comes from nftRulesUsage(), which returns its own part and is joined
// in with +. The commands are listed by hand, so a command added to parseChange needs its lines
// here too.
std::string usage() {
  return "Usage: qor-dudi-config [OPTION]... COMMAND [ARGUMENT]...\n"
         "Writes the configuration of qor-dudi into the configuration database (etcd).\n"
         "\n"
         "Options:\n"
         "  -e, --endpoint=tcp://HOST:PORT\n"
         "                      the database (default: LOAMDB_ENDPOINT, else\n"
         "                      tcp://127.0.0.1:2480)\n"
         "  -h, --help          print this help and exit\n"
         "  -V, --version       print the version and exit\n"
         "\n"
         "Commands (each one database transaction):\n"
         "  set-profile UUID GENERATION ID=FQDN [ID=FQDN ...]\n"
         "                      store a context profile with FQDN values and their numeric ids\n"
         "                      (a value may use whole-label wildcards: *.example.com)\n"
         "  clear-profile UUID  delete a context profile\n"
         "  set-ids UUID on|off store the security feature toggle (IDS)\n"
         "  clear-ids UUID      delete the security feature toggle\n"
         "  barrier NUMBER [UUID]\n"
         "                      write the barrier (UUID defaults to all zeros)\n"
         "  set-generation NUMBER [UUID]\n"
         "                      write the layer-7 generation number (UUID defaults to all zeros)\n"
         "  apply FILE          apply every command of FILE (\"-\": standard input) in one\n"
         "                      transaction: one command per line as above, blank lines and\n"
         "                      lines starting with # are skipped; nothing is written unless\n"
         "                      every line is valid\n"
         "  list                show every stored object\n"
         "\n"
         "Without the database:\n" +
         nftRulesUsage() +
         "\n"
         "Options come before the command; \"--\" ends them.\n"
         "\n"
         "Exit status: 0 done, 1 database failure, 2 bad command line or input.\n";
}

}  // namespace qor::dudiconfig
