// The configuration text file: dump of the active FQDN matcher, load of a file into a new
// active matcher, and matching of one name, for the control socket's config commands.
//
// File layout (lines trimmed of blanks before they are read; no blank lines, no comments):
//   {
//   	{
//   		EXPRESSION: <expression>
//   		{
//   			UUID: <36-character UUID text>
//   			...
//   		}
//   	}
//   	...
//   }
//
// Threads: called on the control socket's thread; they touch the store only through
// getMatcher() and setMatcher().
#pragma once

#include <istream>
#include <string>

#include "config/trie_regex_interface.h"
#include "distdpi/uuid.h"

namespace distdpi {

constexpr const char* kDefaultLoadPath = "/var/run/qor-dudi-config.dat";
constexpr const char* kDefaultDumpPath = "/var/run/qor-dudi-config.dump";

// Writes the active matcher's expressions and UUIDs to `path`; false when the file could not be
// opened or written.
bool dumpConfig(const std::string& path);

// Parses `path` into a new matcher and makes it the active one; false (active matcher
// unchanged) on any parse failure or expression that does not compile.
bool loadConfig(const std::string& path);

// The UUIDs the active matcher returns for `fqdn`, used as given.
UuidSet matchFqdn(const std::string& fqdn);

// Parses `path` into `table`; false, with a message naming the line, on the first error.
bool readConfigFile(const std::string& path, ExpressionTable& table);

// The parser behind readConfigFile, on any stream (the fuzz target feeds it memory).
bool readConfigText(std::istream& in, ExpressionTable& table);

}  // namespace distdpi
