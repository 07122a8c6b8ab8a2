// The service's command line. It only answers --help and --version: every other argument is
// ignored, as it always was, so that an existing start line keeps starting the service.
#pragma once

#include <string>
#include <vector>

namespace distdpi {

struct ServiceCommandLine {
  enum class Action { kRun, kHelp, kVersion };
  Action action = Action::kRun;
  // The arguments that change nothing (kRun only), for a note on standard error.
  std::vector<std::string> ignored;
};

// Reads argv with getopt_long; never fails. The first of --help and --version wins.
ServiceCommandLine parseServiceCommandLine(int argc, char** argv);

std::string serviceUsage();
// "qor-dudi VERSION" and the DPI library's versions, one per line. Starts nothing.
std::string serviceVersion();

}  // namespace distdpi
