#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "connector/filter_connector.h"
#include "lifecycle/command_line.h"
#include "lifecycle/dist_dpi.h"

// Only --help and --version are answered; they start nothing. The service object is not
// destroyed: its component threads are never joined, and exit() ends them with the process, with
// status 0 or, when the service refused to start, its status.
int main(int argc, char** argv) {
  const distdpi::ServiceCommandLine commandLine = distdpi::parseServiceCommandLine(argc, argv);
  switch (commandLine.action) {
    case distdpi::ServiceCommandLine::Action::kHelp:
      std::fputs(distdpi::serviceUsage().c_str(), stdout);
      return 0;
    case distdpi::ServiceCommandLine::Action::kVersion:
      std::fputs(distdpi::serviceVersion().c_str(), stdout);
      return 0;
    case distdpi::ServiceCommandLine::Action::kRun:
      break;
  }
  if (!commandLine.ignored.empty()) {
    std::string note = "qor-dudi: arguments ignored:";
    for (const std::string& arg : commandLine.ignored) note += " " + arg;
    std::fprintf(stderr, "%s (only --help and --version are understood)\n", note.c_str());
  }
  auto connector = std::make_shared<distdpi::FilterConnectorImpl>();
  distdpi::DistDpi dudi(connector);
  std::thread supervisor(&distdpi::DistDpi::run, &dudi);
  supervisor.join();
  exit(dudi.exitStatus());
}
