/*
 * Builds the nft command texts and reads profile set names back out of operator rules. The
 * functions keep no state and run nothing; each returns text for the caller to execute.
 * tableScript writes the whole table, and elementScript and heartbeatScript then fill the sets it
 * declares, so both sides must agree on the table name and on SetName::str(). parseUuidText and
 * referencedSets reverse the spelling that uuidText and SetName::str() produce.
 */
#include "tarnfw/nft_ruleset.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <tuple>

#include "tarnfw/connection_verdict.h"

namespace tarnfw::nft {
namespace {

// With this limit a full set name is at most 63 + 1 + 36 + 3 = 103 characters.
constexpr size_t kMaxFilterName = 63;
constexpr size_t kUuidTextLength = 36;

std::string uuidText(const testing::Uuid& uuid) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < uuid.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[uuid[i] >> 4];
    text += kHex[uuid[i] & 0xf];
  }
  return text;
}

}  // namespace

// Accepts lower case only, as uuidText writes it, so each UUID has one spelling and a parsed name
// prints back unchanged. On failure `*uuid` may already be partly overwritten.
bool parseUuidText(const std::string& text, testing::Uuid* uuid) {
  // The fixed length also keeps text[i + 1] below within bounds: the last pair read is at 34 and
  // 35.
  if (text.size() != kUuidTextLength) return false;
  size_t byte = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    auto nibble = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int high = nibble(text[i]);
    int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return false;
    (*uuid)[byte++] = static_cast<uint8_t>(high << 4 | low);
    i += 2;
  }
  return byte == uuid->size();
}

namespace {

std::string queueNumbers(const Options& o) {
  std::string text = std::to_string(o.firstQueue);
  if (o.lastQueue != o.firstQueue) text += "-" + std::to_string(o.lastQueue);
  return text;
}

std::string hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

}  // namespace

std::string SetName::str() const { return filter + "_" + uuidText(uuid) + (v6 ? "_v6" : "_v4"); }

bool SetName::operator<(const SetName& other) const {
  return std::tie(filter, uuid, v6) < std::tie(other.filter, other.uuid, other.v6);
}

bool SetName::operator==(const SetName& other) const {
  return filter == other.filter && uuid == other.uuid && v6 == other.v6;
}

bool usableFilterName(const std::string& name) { return isPlainName(name, kMaxFilterName); }

// The scan is purely textual, so a mention inside a comment of the rules counts too. Words of
// another shape, such as "@offload", are passed over without an error.
std::vector<SetName> referencedSets(const std::string& rules) {
  std::vector<SetName> found;
  std::set<SetName> seen;
  // Each mention is "@" NAME "_" UUID "_v4|_v6" followed by a character that cannot continue a
  // name; NAME may itself hold underscores, so the UUID is found from the end.
  for (size_t at = rules.find('@'); at != std::string::npos; at = rules.find('@', at + 1)) {
    size_t end = at + 1;
    while (end < rules.size() && (std::isalnum(static_cast<unsigned char>(rules[end])) ||
                                  rules[end] == '_' || rules[end] == '-'))
      ++end;
    std::string word = rules.substr(at + 1, end - at - 1);
    // The tail is 1 + 36 + 3 = 40 characters. In "lan_<uuid>_v4" the word has 43, so the separator
    // is at index 3 and the filter is "lan". A word of 40 or fewer leaves no room for a filter
    // name.
    const size_t tail = 1 + kUuidTextLength + 3;  // "_" UUID "_v4"
    if (word.size() <= tail) continue;
    std::string suffix = word.substr(word.size() - 3);
    if (suffix != "_v4" && suffix != "_v6") continue;
    SetName set;
    set.v6 = suffix == "_v6";
    if (word[word.size() - tail] != '_' ||
        !parseUuidText(word.substr(word.size() - tail + 1, kUuidTextLength), &set.uuid))
      continue;
    set.filter = word.substr(0, word.size() - tail);
    if (!usableFilterName(set.filter)) continue;
    if (seen.insert(set).second) found.push_back(set);
  }
  return found;
}

// Type and flags must stay equal to those tableScript writes, or declaring an existing set again
// would no longer be without effect. `flags timeout` is what allows each element its own lifetime.
std::string setDeclaration(const std::string& table, const SetName& set) {
  return "add set inet " + table + " " + set.str() + " { type " +
         (set.v6 ? "ipv6_addr" : "ipv4_addr") + "; flags timeout; }\n";
}

// These names must match the divert chains that tableScript creates, in the same hook order.
std::vector<std::string> divertChains(const Options& options) {
  std::vector<std::string> chains;
  for (Hook hook : options.hooks) chains.push_back(std::string("divert_") + hookName(hook));
  return chains;
}

std::string tableScript(const Options& o, const Features& f, const std::vector<SetName>& sets,
                        const std::string& operatorRules) {
  const std::string& t = o.table;
  // Naming the table before deleting it creates it if absent, so the delete also succeeds on a
  // host that has none.
  std::string s = "table inet " + t + "\ndelete table inet " + t + "\ntable inet " + t + " {\n";
  s += std::string("  set ") + kHeartbeatSet + " { typeof meta nfproto; flags timeout; }\n";
  for (const SetName& set : sets) {
    s += "  set " + set.str() + " { type " + (set.v6 ? "ipv6_addr" : "ipv4_addr") +
         "; flags timeout; }\n";
  }
  const bool offload = f.flowtable && !o.offloadDevices.empty();
  if (offload) {
    s += std::string("  flowtable ") + kFlowtable + " { hook ingress priority 0; devices = { ";
    for (size_t i = 0; i < o.offloadDevices.size(); ++i)
      s += (i ? ", \"" : "\"") + o.offloadDevices[i] + "\"";
    s += " }; }\n";
  }
  for (Hook hook : o.hooks) {
    const std::string name = hookName(hook);
    s += "  chain divert_" + name + " {\n    type filter hook " + name + " priority " +
         std::to_string(kDivertPriority) + "; policy accept;\n";
    // The host's own loopback traffic (its database connection among it) is never diverted.
    if (hook == Hook::kInput) s += "    iifname \"lo\" return\n";
    if (hook == Hook::kOutput) s += "    oifname \"lo\" return\n";
    // Packets of other protocols leave the chain here and fall to its accept policy, so they are
    // not queued.
    s += "    meta l4proto != { tcp, udp } return\n";
    // Only connections whose mark is still 0 are queued, and `bypass` lets packets pass when no
    // program listens on the queue. Without the native statement the chain ends after the returns,
    // where an appended xt rule takes this place.
    if (f.nativeQueue) s += "    ct mark 0 queue flags bypass to " + queueNumbers(o) + "\n";
    s += "  }\n";
    // Runs after the divert chain of the same hook (-140 after -150), so it sees the mark that a
    // queue verdict put on the packet. Copying it into the connection makes `ct mark 0` fail for
    // later packets, which ends their queueing.
    s += "  chain mark_" + name + " {\n    type filter hook " + name + " priority " +
         std::to_string(kMarkPriority) + "; policy accept;\n    meta mark & " + hex(kDecisionBit) +
         " == " + hex(kDecisionBit) + " ct mark set meta mark\n  }\n";
    // The kernel takes `flow add` only in the forward hook. The decision bit is required because
    // offloaded packets skip the forward chains: an undecided connection would no longer reach the
    // divert chain.
    if (offload && hook == Hook::kForward) {
      s += "  chain offload_forward {\n    type filter hook forward priority " +
           std::to_string(kOffloadPriority) + "; policy accept;\n    ct mark & " +
           hex(kDecisionBit) + " == " + hex(kDecisionBit) +
           " meta l4proto { tcp, udp } flow add @" + kFlowtable + "\n  }\n";
    }
  }
  // Conntrack gives new connections room for labels only once some rule sets labels; this chain
  // is never jumped to.
  s += "  chain reserve_labels {\n    ct label set 63\n  }\n";
  // The rules land inside the table's braces, so they must be table contents such as chains and
  // sets. The added newline keeps the closing brace out of a last line that is a comment.
  if (!operatorRules.empty()) {
    s += operatorRules;
    if (operatorRules.back() != '\n') s += "\n";
  }
  s += "}\n";
  return s;
}

std::string deleteTableScript(const std::string& table) {
  return "table inet " + table + "\ndelete table inet " + table + "\n";
}

// The kernel renews an element only when it is given an expiry: `timeout` alone leaves one that
// exists with the time it had.
std::string lifetime(uint32_t seconds) {
  const std::string n = std::to_string(seconds);
  return " timeout " + n + "s expires " + n + "s";
}

// The same command creates both elements and renews them, one per address family.
std::string heartbeatScript(const std::string& table, uint32_t seconds) {
  const std::string timeout = lifetime(seconds);
  return "add element inet " + table + " " + kHeartbeatSet + " { ipv4" + timeout + ", ipv6" +
         timeout + " }\n";
}

// The probe uses a table name of its own, so its result does not depend on what the live table
// holds.
std::string nativeQueueProbe(const std::string& table) {
  const std::string t = table + "_probe";
  return "add table inet " + t + "\nadd chain inet " + t +
         " divert { type filter hook forward priority 0; }\nadd rule inet " + t +
         " divert ct mark 0 queue flags bypass to 0\n";
}

std::string flowtableProbe(const std::string& table) {
  const std::string t = table + "_probe";
  return "add table inet " + t + "\nadd flowtable inet " + t + " " + kFlowtable +
         " { hook ingress priority 0; }\n";
}

// Keeps the order of `changes` and merges only neighbours, because a removal followed by an
// addition of one address must end with the address present. For set A with additions of 60 and 90
// seconds, then a removal, the script has one add line with two elements, then an add and a delete
// line.
std::string elementScript(const std::string& table, const std::vector<ElementChange>& changes,
                          bool declare) {
  std::string s;
  if (declare) {
    std::set<SetName> declared;
    for (const ElementChange& c : changes) {
      if (declared.insert(c.set).second) s += setDeclaration(table, c.set);
    }
  }
  // Consecutive changes of one kind on one set share a line.
  for (size_t i = 0; i < changes.size();) {
    size_t j = i;
    const bool remove = changes[i].timeout == 0;
    while (j < changes.size() && changes[j].set == changes[i].set &&
           (changes[j].timeout == 0) == remove)
      ++j;
    const std::string target = "inet " + table + " " + changes[i].set.str() + " { ";
    std::string adds;
    std::string deletes;
    for (size_t k = i; k < j; ++k) {
      const std::string sep = k == i ? "" : ", ";
      if (remove) {
        // The one-second lifetime hardly matters, since the delete in the same transaction takes
        // the element out again.
        adds += sep + changes[k].address + lifetime(1);
        deletes += sep + changes[k].address;
      } else {
        adds += sep + changes[k].address + lifetime(changes[k].timeout);
      }
    }
    s += "add element " + target + adds + " }\n";
    if (remove) s += "delete element " + target + deletes + " }\n";
    i = j;
  }
  return s;
}

}  // namespace tarnfw::nft
