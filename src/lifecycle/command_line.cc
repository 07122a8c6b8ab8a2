/*
 * Turns the command line into one of three actions and builds the texts that two of them print.
 * Parsing starts nothing: main prints the usage or version text and returns, or runs the service
 * after listing the leftover arguments on standard error. The usage text is a fixed literal, so
 * the variables, defaults and signals it names must be kept in step by hand with the code that
 * uses them.
 */
#include "lifecycle/command_line.h"

#include <getopt.h>

#include "dpi/dpi_engine.h"
#include "dudi_version.h"

namespace distdpi {

ServiceCommandLine parseServiceCommandLine(int argc, char** argv) {
  static const option kOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  ServiceCommandLine result;
  // Unknown options are ignored, not reported: they never stopped the service from starting.
  opterr = 0;
  optind = 1;
  int c;
  // An unknown option comes back as '?', matches neither test and the scan goes on, so -xh still
  // gives the help. A bare -- ends the scan: "-- --help" starts the service.
  while ((c = getopt_long(argc, argv, "hV", kOptions, nullptr)) != -1) {
    if (c == 'h') {
      result.action = ServiceCommandLine::Action::kHelp;
      break;
    }
    if (c == 'V') {
      result.action = ServiceCommandLine::Action::kVersion;
      break;
    }
  }
  optind = 1;
  if (result.action == ServiceCommandLine::Action::kRun) {
    // Everything after the program name is kept, since no argument was acted on. With argc 0 both
    // ends equal argv and the list stays empty; a fixed argv + 1 would make the range run
    // backwards.
    result.ignored.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  }
  return result;
}

std::string serviceUsage() {
  return "Usage: qor-dudi [OPTION]\n"
         "Gives the host firewall layer-7 awareness: groups the packets the firewall diverts\n"
         "into flows, identifies their applications with the DPI library, and programs the\n"
         "applications, protocol attributes and DNS domain maps back into the firewall.\n"
         "\n"
         "  -h, --help       print this help and exit\n"
         "  -V, --version    print the service's and the DPI library's versions and exit\n"
         "\n"
         "Any other argument is ignored: the service then starts as without arguments. It\n"
         "runs until SIGTERM, SIGHUP or SIGABRT (exit status 0), or until a replayed capture\n"
         "has ended.\n"
         "\n"
         "Environment:\n"
         "  QOR_LOG_LEVEL          logger threshold at start: PANIC, ERROR, WARNING, INFO,\n"
         "                         VERBOSE or TRIVIA (default INFO)\n"
         "  QOR_SYSLOG_METHOD      DEVLOG or a UDP port number (lines always go to the local\n"
         "                         system log)\n"
         "  QOR_LOG_SOCKET         log socket instead of /dev/log\n"
         "  QOR_LOG_STDERR         1 mirrors every log line to standard error\n"
         "  QOR_DUDI_SOCKET        control socket path instead of\n"
         "                         /var/run/orvane/qor-dudi/dudi.sock\n"
         "  QOR_DUDI_SOCKET_GROUP  a group that may also use the control socket\n"
         "  QOR_DUDI_METRICS       HOST:PORT of a Prometheus metrics endpoint (off when unset),\n"
         "                         for example 127.0.0.1:9464\n"
         "The platform components read SLIPGATE_*, TARNFW_*, QMDPI_*, LOAMDB_* and KELP_*\n"
         "variables; /etc/default/qor-dudi lists them all.\n"
         "\n"
         "Control: ovs-appctl -t /var/run/orvane/qor-dudi/dudi.sock list-commands\n";
}

std::string serviceVersion() {
  // The explicit std::string on the left makes each + a string concatenation.
  return std::string("qor-dudi ") + DUDI_VERSION + "\nDPI library: " + DPIEngine::libraryVersion() +
         "\n";
}

}  // namespace distdpi
