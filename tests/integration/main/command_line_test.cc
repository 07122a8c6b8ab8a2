// The command lines of the service and its tools: help and version everywhere, options in
// both long forms, and a service that starts nothing for --help and --version.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dudi_version.h"
#include "support/files.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

using Outcome = dudi_test::Output;

// Runs `program` with `args` and the test's environment plus `env`, for at most `seconds`.
Outcome run(const std::string& program, const std::vector<std::string>& args,
            const dudi_test::Env& env = {}, int seconds = 20) {
  dudi_test::Launch launch;
  // The program is argv[0], and the arguments follow in the order given.
  launch.argv = {program};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.set = env;
  return dudi_test::run(launch, std::chrono::seconds(seconds));
}

// An empty part is found in any text, so callers must treat "nothing expected" as a separate case.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One command line and what it must produce. Texts are matched as parts, so a case pins down only
// the words that matter to it.
struct Case {
  std::string what;
  std::string program;
  std::vector<std::string> args;
  int status;
  std::string out;          // a part of standard output ("" : nothing printed there)
  std::string err;          // a part of standard error, when given
  std::string notErr = "";  // not on standard error, when given
};

TEST(CommandLine, HelpVersionAndRefusedOptions) {
  // The leading space and the final newline make the match tight: "qor-dudi" + version cannot
  // match the line of qor-dudi-config, where a dash follows the name.
  const std::string version = std::string(" ") + DUDI_VERSION + "\n";
  // Help and version expect status 0, refused input expects 2 with a message on standard error.
  // Order counts within a group: -Vx prints the version and ends before x is looked at, while -x
  // alone is refused. Dashes after the command word belong to the command, so "barrier -5" must
  // complain about -5 but not call it an unknown option.
  const std::vector<Case> cases = {
      {"service --help", QOR_DUDI_BINARY, {"--help"}, 0, "Usage: qor-dudi [OPTION]", ""},
      {"service -h", QOR_DUDI_BINARY, {"-h"}, 0, "  -V, --version", ""},
      {"service --version", QOR_DUDI_BINARY, {"--version"}, 0, "qor-dudi" + version, ""},
      {"service -V", QOR_DUDI_BINARY, {"-V"}, 0, "\nDPI library: qmdpi engine ", ""},
      {"service: help among ignored words",
       QOR_DUDI_BINARY,
       {"-x", "--help", "y"},
       0,
       "Usage: qor-dudi",
       ""},
      {"config --help",
       QOR_DUDI_CONFIG_BINARY,
       {"--help"},
       0,
       "Usage: qor-dudi-config [OPTION]",
       ""},
      {"config -h", QOR_DUDI_CONFIG_BINARY, {"-h"}, 0, "  -e, --endpoint=tcp://HOST:PORT", ""},
      {"config --version",
       QOR_DUDI_CONFIG_BINARY,
       {"--version"},
       0,
       "qor-dudi-config" + version,
       ""},
      {"config -V", QOR_DUDI_CONFIG_BINARY, {"-V"}, 0, "qor-dudi-config" + version, ""},
      {"config: unknown long option",
       QOR_DUDI_CONFIG_BINARY,
       {"--yaml", "list"},
       2,
       "",
       "unknown option --yaml"},
      {"config: options of a group are read in order",
       QOR_DUDI_CONFIG_BINARY,
       {"-Vx"},
       0,
       "qor-dudi-config" + version,
       ""},
      {"config: unknown short option",
       QOR_DUDI_CONFIG_BINARY,
       {"-x", "list"},
       2,
       "",
       "unknown option -x"},
      {"config: --endpoint without its value",
       QOR_DUDI_CONFIG_BINARY,
       {"--endpoint"},
       2,
       "",
       "option --endpoint needs a value"},
      {"config: --endpoint=VALUE is read",
       QOR_DUDI_CONFIG_BINARY,
       {"--endpoint=udp://x", "list"},
       2,
       "",
       "invalid end point \"udp://x\""},
      {"config: -e VALUE is read",
       QOR_DUDI_CONFIG_BINARY,
       {"-e", "nonsense", "list"},
       2,
       "",
       "invalid end point \"nonsense\""},
      {"config: a command's own dashes are its arguments",
       QOR_DUDI_CONFIG_BINARY,
       {"-e", "tcp://127.0.0.1:1", "barrier", "-5"},
       2,
       "",
       "-5",
       "unknown option"},
      {"report --help",
       QOR_DUDI_REPORT_BINARY,
       {"--help"},
       0,
       "Usage: qor-dudi-report [OPTION]",
       ""},
      {"report -h", QOR_DUDI_REPORT_BINARY, {"-h"}, 0, "  -j, --json", ""},
      {"report --version",
       QOR_DUDI_REPORT_BINARY,
       {"--version"},
       0,
       "qor-dudi-report" + version,
       ""},
      {"report -V", QOR_DUDI_REPORT_BINARY, {"-V"}, 0, "qor-dudi-report" + version, ""},
      {"report: unknown option",
       QOR_DUDI_REPORT_BINARY,
       {"--yaml"},
       2,
       "",
       "unknown option --yaml"},
      {"report: unknown short option", QOR_DUDI_REPORT_BINARY, {"-q"}, 2, "", "unknown option -q"},
  };
  for (const Case& c : cases) {
    // Names the case in each failure message, as all of them share the checks below.
    SCOPED_TRACE(c.what);
    Outcome r = run(c.program, c.args);
    EXPECT_EQ(c.status, r.status) << r.err;
    // An empty expectation is strict: a refused command must leave standard output empty, so that
    // a caller reading it gets no partial result.
    if (c.out.empty()) {
      EXPECT_EQ("", r.out);
    } else {
      EXPECT_TRUE(contains(r.out, c.out)) << r.out;
    }
    if (!c.err.empty()) {
      EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    }
    // Needed where the message has to come from the right check: both an option error and an
    // argument error could mention "-5".
    if (!c.notErr.empty()) {
      EXPECT_FALSE(contains(r.err, c.notErr)) << r.err;
    }
  }
}

// --help and --version end at once: no control socket, no start-up (the logger's own set-up
// lines before main are all that the mirrored log shows).
TEST(CommandLine, ServiceStartsNothingForHelpOrVersion) {
  const fs::path dir = dudi_test::freshDirectory("qor-dudi-cmdline");
  // The run directory does not exist yet, so finding it later would show that the service had
  // begun to set up its control socket.
  const std::string socket = (dir / "run" / "dudi.sock").string();
  const std::string logSocket = (dir / "log.sock").string();
  // The last pair checks that giving both options still starts nothing.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"--help"}, {"-V", "--help"}}) {
    SCOPED_TRACE(args[0]);
    auto start = std::chrono::steady_clock::now();
    // The log is mirrored to standard error, so the lines of a real start would show up in r.err.
    Outcome r = run(QOR_DUDI_BINARY, args,
                    {{"QOR_DUDI_SOCKET", socket},
                     {"QOR_LOG_SOCKET", logSocket},
                     {"QOR_LOG_STDERR", "1"},
                     {"SLIPGATE_SOURCE", "pcap:/nonexistent.pcap"}});
    EXPECT_EQ(0, r.status);
    // This is the line the service logs when it starts normally.
    EXPECT_FALSE(contains(r.err, "Starting dUDI")) << r.err;
    EXPECT_FALSE(contains(r.err, "kelp")) << r.err;
    EXPECT_FALSE(fs::exists(dir / "run"));
    // Much tighter than the 20 seconds run() allows, so a program that ends only after a slow
    // start fails here too.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // With an error code, remove_all does not throw, so a failed clean-up cannot fail the test.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
