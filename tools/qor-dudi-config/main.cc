// qor-dudi-config: writes and lists the configuration that qor-dudi reads from its database.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "config_commands.h"
#include "dudi_version.h"
#include "loamdb/loamdb_writer.h"
#include "nft_rules.h"
#include "qor/endpoint.h"

namespace {

using qor::loamdb::LoamDbWriter;

// Separates a database that could not be read or written from kExitUsage. That code covers bad
// options, commands, end points and change files, and is returned before a writer has been built.
constexpr int kExitDatabase = 1;
constexpr int kExitUsage = 2;

// Hands `status` back so that a caller can report and leave in one `return fail(...)`.
int fail(int status, const std::string& message) {
  std::cerr << "qor-dudi-config: " << message << "\n";
  return status;
}

int list(LoamDbWriter& writer, const std::string& where) {
  std::vector<orvane::qor::loamdb::TypedObjectMsg> objects;
  qor::rpc::Status st = writer.list(0, &objects);
  if (!st.ok())
    return fail(kExitDatabase, "cannot read the database at " + where + ": " + st.message);
  for (const auto& o : objects) std::cout << qor::dudiconfig::describe(o) << "\n";
  return 0;
}

int commit(LoamDbWriter& writer, const std::string& where,
           const std::vector<LoamDbWriter::Change>& changes) {
  // The whole list goes into one commit call, so a file of several changes yields a single
  // revision.
  LoamDbWriter::CommitResult result = writer.commit(changes);
  if (!result.status.ok()) {
    return fail(kExitDatabase,
                "cannot write to the database at " + where + ": " + result.status.message);
  }
  // `existed` is read by the index of `changes`; bounding by both sizes keeps a shorter result
  // from being read past its end.
  for (size_t i = 0; i < changes.size() && i < result.existed.size(); ++i) {
    if (!changes[i].body && !result.existed[i]) {
      std::cerr << "qor-dudi-config: warning: change " << i + 1
                << " deletes an object that was not stored\n";
    }
  }
  std::cout << "committed " << changes.size() << " change(s) at revision " << result.revision
            << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string endpointText = "tcp://127.0.0.1:2480";
  // The environment replaces the built-in default, and an empty variable counts as unset.
  // `--endpoint` is read later and so overrides both.
  if (const char* env = std::getenv("LOAMDB_ENDPOINT"); env != nullptr && *env != '\0') {
    endpointText = env;
  }
  static const option kOptions[] = {
      {"endpoint", required_argument, nullptr, 'e'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  // "+": options end at the command, whose own arguments are left alone.
  opterr = 0;
  int c;
  // The ':' after "+" makes getopt_long return ':' for a missing value instead of '?', which keeps
  // the two error branches below apart. With opterr at 0 the library prints nothing itself.
  while ((c = getopt_long(argc, argv, "+:e:hV", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'e':
        endpointText = optarg;
        break;
      case 'h':
        std::cout << qor::dudiconfig::usage();
        return 0;
      case 'V':
        std::cout << "qor-dudi-config " << DUDI_VERSION << "\n";
        return 0;
      case ':':
        // getopt has already stepped past the option, so its word stands at optind - 1.
        return fail(kExitUsage, std::string("option ") + argv[optind - 1] + " needs a value\n" +
                                    qor::dudiconfig::usage());
      default: {
        // A short option inside a group ("-xh") is named by optopt; a long one by its word.
        std::string option = optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                         : std::string(argv[optind - 1]);
        return fail(kExitUsage, "unknown option " + option + "\n" + qor::dudiconfig::usage());
      }
    }
  }
  std::vector<std::string> args(argv + optind, argv + argc);
  if (args.empty()) return fail(kExitUsage, "no command\n" + qor::dudiconfig::usage());
  // Handled before the end point is parsed: printing rules needs no database and works even if
  // LOAMDB_ENDPOINT holds something unusable.
  if (args[0] == "nft-rules") {
    std::string error;
    std::optional<std::string> rules =
        qor::dudiconfig::nftRules(std::vector<std::string>(args.begin() + 1, args.end()), &error);
    if (!rules) return fail(kExitUsage, "nft-rules: " + error);
    std::cout << *rules;
    return 0;
  }
  std::optional<qor::net::Endpoint> endpoint = qor::net::Endpoint::parse(endpointText);
  if (!endpoint) {
    return fail(kExitUsage,
                "invalid end point \"" + endpointText + "\" (expected tcp://host:port)");
  }

  std::vector<LoamDbWriter::Change> changes;
  std::string error;
  if (args[0] == "list") {
    if (args.size() != 1) return fail(kExitUsage, "list takes no arguments");
    LoamDbWriter writer(*endpoint);
    return list(writer, endpoint->toString());
  }
  if (args[0] == "apply") {
    if (args.size() != 2) return fail(kExitUsage, "apply takes one FILE");
    std::string text;
    if (args[1] == "-") {
      text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      std::ifstream in(args[1]);
      if (!in) return fail(kExitUsage, "cannot read " + args[1]);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The file is parsed as a whole before the writer below is built, so one bad line ends the run
    // with nothing sent.
    std::optional<std::vector<LoamDbWriter::Change>> parsed =
        qor::dudiconfig::parseChangeFile(text, &error);
    if (!parsed) return fail(kExitUsage, args[1] + ": " + error);
    changes = std::move(*parsed);
  } else {
    std::optional<LoamDbWriter::Change> change = qor::dudiconfig::parseChange(args, &error);
    if (!change) return fail(kExitUsage, error);
    changes.push_back(std::move(*change));
  }
  // `apply` and the single commands meet here; a single command is a list of one change.
  LoamDbWriter writer(*endpoint);
  return commit(writer, endpoint->toString(), changes);
}
