// The commands of qor-dudi-config, parsed and checked before anything is written, so that a
// bad value never reaches the database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loamdb/loamdb.pb.h"
#include "loamdb/loamdb_writer.h"

namespace qor::dudiconfig {

namespace pb = ::orvane::qor::loamdb;

inline constexpr int kBarrier = 110;
inline constexpr int kContextProfile = 129;
inline constexpr int kSecurityFeatureToggle = 195;
inline constexpr int kLcpL7 = 251;
inline constexpr int kIdsFeature = 4;
// The attribute key of FQDN values (the firewall's domain-name key).
inline constexpr char kFqdnKey[] = "FQDN";

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hexadecimal, either case) to the identifier: the first
// eight bytes least significant first into `left`, the last eight into `right`.
std::optional<pb::UuidMsg> parseUuid(const std::string& text);
std::string uuidText(const pb::UuidMsg& id);

// One write command ("set-profile", "clear-profile", "set-ids", "clear-ids", "barrier",
// "set-generation") as the change it makes; on bad input returns nothing and sets `error`.
std::optional<qor::loamdb::LoamDbWriter::Change> parseChange(const std::vector<std::string>& args,
                                                             std::string* error);

// A change file: one write command per line, blank lines and lines starting with '#' skipped.
// Every line is checked; an object may be changed once per file. `error` names the line.
std::optional<std::vector<qor::loamdb::LoamDbWriter::Change>> parseChangeFile(
    const std::string& text, std::string* error);

// One line per stored object, for `list`.
std::string describe(const pb::TypedObjectMsg& object);

std::string usage();

}  // namespace qor::dudiconfig
