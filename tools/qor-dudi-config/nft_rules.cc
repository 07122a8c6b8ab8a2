/*
 * Turns an ordered list of KEY=VALUE items into the text of one nftables chain. One loop walks the
 * items: some change state that later items read (the filter name and the source host), others
 * append rules to the body at once. The chain name and hook are used when the header is put
 * together at the end, so their last values stand wherever they appear. The order of items is the
 * order of rules, which matters because nftables stops a chain at the first accept or drop. The
 * first bad item ends the run with `error` set and no rules returned.
 */
#include "nft_rules.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "dpi/app_tables.h"
#include "qmdpi/bundle_table.h"
#include "tarnfw/connection_verdict.h"
#include "tarnfw/nft_options.h"
#include "tarnfw/nft_ruleset.h"

namespace qor::dudiconfig {
namespace {

namespace nft = tarnfw::nft;

// Label bit the printed logging rules set on a connection they logged, so that each connection
// is logged once; outside the service's label layout.
constexpr int kLoggedLabel = 64;

// Accepts plain decimal from 1 to `high`: "007" gives 7, while "0", "-1" and "" are refused. The
// limit of ten digits fits 4294967295 and bounds what std::stoul is given. `*value` may have been
// written even when the answer is false.
bool number(const std::string& text, unsigned long high, unsigned long* value) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *value = std::stoul(text);
  return *value >= 1 && *value <= high;
}

// A profile match as the service programs it: a UUID text, or the numeric id of an FQDN value
// (bytes 8 to 11 of the UUID, least significant first).
bool profileUuid(const std::string& text, tarnfw::testing::Uuid* uuid) {
  // Text that is no number in range, "0" included, falls through to the UUID parser, which then
  // decides.
  unsigned long id = 0;
  if (number(text, 0xFFFFFFFFul, &id)) {
    *uuid = {};
    // For id 258 (0x102), byte 8 becomes 0x02, byte 9 becomes 0x01, and the other fourteen bytes
    // stay 0.
    for (int i = 0; i < 4; ++i) (*uuid)[8 + i] = static_cast<uint8_t>(id >> (8 * i));
    return true;
  }
  return nft::parseUuidText(text, uuid);
}

// The application IDs that stand for an application in the connection mark: its own and the
// supplementary ID the service appends after it.
bool applicationIds(const std::string& text, std::set<int>* ids, std::string* error) {
  // A number is taken as it is, without a lookup in the bundle. Anything else, such as "70000", is
  // looked up as a name and fails if the bundle has none like it.
  unsigned long id = 0;
  if (!number(text, 0xFFFF, &id)) {
    const qmdpi::ProtocolEntry* entry = qmdpi::findProtocol(text.c_str());
    if (!entry) {
      *error = "unknown application \"" + text + "\" (a name of the DPI bundle, or 1 to 65535)";
      return false;
    }
    id = entry->id;
  }
  ids->insert(static_cast<int>(id));
  // Without the second ID, connections whose mark carries the supplementary one would slip past
  // the rule.
  if (std::optional<int> extra = distdpi::supplementaryAppId(static_cast<int>(id)))
    ids->insert(*extra);
  return true;
}

std::string hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// The source address restriction in force, kept from one host= item to the next. The two flags
// tell which address families need a rule: with no restriction both do, with an IPv4 source only
// the `ip daddr` one.
struct Host {
  std::string match;  // "ip saddr 10.0.0.2 " or ""
  bool v4 = true;
  bool v6 = true;
};

}  // namespace

std::optional<std::string> nftRules(const std::vector<std::string>& items, std::string* error) {
  std::string filter = "default-filter";
  std::string chain = "enforce";
  std::string hook = "forward";
  std::string body;
  std::string command;
  Host host;
  for (const std::string& item : items) {
    // Collected for the first line of the output, so that the printed file shows the command that
    // makes it.
    command += " " + item;
    // A '=' in first place means an empty key and is refused. Only the first '=' splits, so a
    // value may contain more of them.
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) {
      *error = "\"" + item + "\" is not KEY=VALUE";
      return std::nullopt;
    }
    const std::string key = item.substr(0, eq);
    const std::string value = item.substr(eq + 1);
    const std::string note = "  # " + item + "\n";
    // Returns nullopt so that `return bad(...)` leaves nftRules directly. The texts passed in say
    // what would be accepted.
    auto bad = [&](const std::string& why) {
      *error = item + ": " + why;
      return std::nullopt;
    };
    if (key == "filter") {
      if (!nft::usableFilterName(value))
        return bad("a filter name of a letter, then letters, digits, _ or - (at most 63)");
      filter = value;
    } else if (key == "chain") {
      if (!nft::isPlainName(value, 64)) return bad("a letter, then letters, digits, _ or -");
      chain = value;
    } else if (key == "hook") {
      if (value != "forward" && value != "input" && value != "output")
        return bad("forward, input or output");
      hook = value;
    } else if (key == "heartbeat") {
      if (value != "open" && value != "closed") return bad("open or closed");
      // Matches while the packet's protocol family is missing from the heartbeat set. Rules placed
      // before this item still decide first.
      body += std::string("  meta nfproto != @") + nft::kHeartbeatSet + " " +
              (value == "open" ? "accept" : "drop") + note;
    } else if (key == "host") {
      unsigned char binary[16];
      char printed[INET6_ADDRSTRLEN];
      if (value == "any") {
        host = Host();
      } else if (inet_pton(AF_INET, value.c_str(), binary) == 1) {
        // The address is printed back from its binary form, so the rule carries the library's
        // spelling rather than the operator's.
        inet_ntop(AF_INET, binary, printed, sizeof printed);
        host = {std::string("ip saddr ") + printed + " ", true, false};
      } else if (inet_pton(AF_INET6, value.c_str(), binary) == 1) {
        inet_ntop(AF_INET6, binary, printed, sizeof printed);
        host = {std::string("ip6 saddr ") + printed + " ", false, true};
      } else {
        return bad("an IPv4 or IPv6 address, or any");
      }
    } else if (key == "allow-profile" || key == "deny-profile") {
      // Takes the filter name as it is now; a later filter= item does not reach back to this rule.
      nft::SetName set{filter, {}, false};
      if (!profileUuid(value, &set.uuid))
        return bad("the numeric id of an FQDN value, or a UUID in lower-case hexadecimal");
      const bool allow = key == "allow-profile";
      // Allowing decides at a connection's first packet; denying stops every packet.
      const std::string what = allow ? "ct state new " : "";
      const std::string verdict = allow ? " accept" : " drop";
      if (host.v4) body += "  " + host.match + what + "ip daddr @" + set.str() + verdict + note;
      // The set name is built again after this switch, because the IPv4 and IPv6 addresses of a
      // profile are in separate sets. It must stay between the two str() calls.
      set.v6 = true;
      if (host.v6) body += "  " + host.match + what + "ip6 daddr @" + set.str() + verdict + note;
    } else if (key == "allow-app" || key == "deny-app") {
      std::set<int> ids;
      // applicationIds has already filled in `error`, so `bad` is not used here.
      if (!applicationIds(value, &ids, error)) return std::nullopt;
      std::string list;
      for (int id : ids) list += (list.empty() ? "" : ", ") + std::to_string(id);
      // One ID is compared directly, two need a set: "== 7" against "== { 7, 300 }".
      if (ids.size() > 1) list = "{ " + list + " }";
      body += "  " + host.match + "ct mark & " + hex(nft::kAppMask) + " == " + list +
              (key == "allow-app" ? " accept" : " drop") + note;
    } else if (key == "log-tls") {
      static const std::pair<const char*, int> kVersions[] = {{"ssl3.0", nft::kLabelSsl30},
                                                              {"1.0", nft::kLabelTls10},
                                                              {"1.1", nft::kLabelTls11},
                                                              {"1.2", nft::kLabelTls12},
                                                              {"1.3", nft::kLabelTls13}};
      int bit = -1;
      for (const auto& [name, b] : kVersions) {
        if (value == name) bit = b;
      }
      if (bit < 0) return bad("ssl3.0, 1.0, 1.1, 1.2 or 1.3");
      std::string prefix = value == "ssl3.0" ? "ssl3.0" : "tls" + value;
      // The test for the logged label must come before the statement that sets it, since a rule is
      // evaluated from left to right. The rule holds no verdict, so the packet goes on to the
      // rules after it. The label is shared with log-cipher: a connection logged by one is not
      // logged again by the other.
      body += "  " + host.match + "ct label " + std::to_string(bit) +
              " ct label != " + std::to_string(kLoggedLabel) + " ct label set " +
              std::to_string(kLoggedLabel) + " log prefix \"qor-dudi " + prefix + " \"" + note;
    } else if (key == "log-cipher") {
      unsigned long suite = 0;
      char* end = nullptr;
      if (value.size() < 3 || value.compare(0, 2, "0x") != 0) return bad("0x and 4 hex digits");
      suite = std::strtoul(value.c_str() + 2, &end, 16);
      if (*end != '\0' || value.size() > 6 || suite > 0xFFFF) return bad("0x and 4 hex digits");
      // Requires the "known" label first; otherwise suite 0x0000, which has no bit set, would
      // match connections whose cipher was never recorded.
      std::string tests = "ct label " + std::to_string(nft::kLabelCipherKnown);
      for (int i = 0; i < 16; ++i) {
        // Clear bits are tested as well as set ones. 0x1301 has bits 0, 8, 9 and 12; without the
        // test that bit 1 is clear, a connection using 0x1303 would match too.
        tests += std::string(" ct label ") + ((suite >> i) & 1 ? "" : "!= ") +
                 std::to_string(nft::kLabelCipherFirst + i);
      }
      body += "  " + host.match + tests + " ct label != " + std::to_string(kLoggedLabel) +
              " ct label set " + std::to_string(kLoggedLabel) + " log prefix \"qor-dudi cipher " +
              value + " \"" + note;
    } else if (key == "otherwise") {
      if (value == "drop") {
        // The host must still reach its resolver, or no name could ever be allowed.
        body += "  " + host.match + "meta l4proto { tcp, udp } th dport 53 accept" + note;
        // Has to follow the port 53 rule, or a new DNS query would be dropped before reaching it.
        body += "  " + host.match + "ct state new drop" + note;
      } else if (value == "accept") {
        body += "  " + host.match + "ct state new accept" + note;
      } else {
        return bad("accept or drop");
      }
    } else {
      *error = "unknown item \"" + key + "\"\n" + nftRulesUsage();
      return std::nullopt;
    }
  }
  // With policy accept, packets that no rule decides pass. The `otherwise` drop covers new
  // connections only, so later packets of an admitted connection need no rule of their own.
  return "# TARNFW_NFT_RULES for the service's table: qor-dudi-config nft-rules" + command +
         "\nchain " + chain + " {\n  type filter hook " + hook + " priority 0; policy accept;\n" +
         body + "}\n";
}

std::string nftRulesUsage() {
  return "  nft-rules ITEM...    print the nftables rules (a file for TARNFW_NFT_RULES) that\n"
         "                      enforce with the service's table; items in order:\n"
         "      filter=NAME          filter of the profile sets that follow (default-filter)\n"
         "      chain=NAME hook=forward|input|output   the chain (enforce, forward)\n"
         "      heartbeat=open|closed  without the service: pass everything, or nothing\n"
         "      host=ADDR|any        the rules that follow apply to this source address\n"
         "      allow-profile=ID, deny-profile=ID\n"
         "                           addresses resolved for an FQDN value (its numeric ID, or\n"
         "                           the UUID the service names it by)\n"
         "      allow-app=APP, deny-app=APP   by application (a DPI bundle name, or its ID)\n"
         "      log-tls=ssl3.0|1.0|1.1|1.2|1.3, log-cipher=0xHHHH   log each such connection once\n"
         "      otherwise=accept|drop  the other new connections (drop keeps DNS open)\n";
}

}  // namespace qor::dudiconfig
