// Drives the control commands' handlers with arbitrary argument lists, as a client of the socket
// could send them, on a server without a service. Every reply must be a JSON object, or an error
// reply for a wrong name or argument count.
//
// Input: a selector byte (the command: one of the service's, or the first token as the name),
// then NUL-separated arguments.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/logging.h"
#include "control/cli_server.h"
#include "openvswitch/json.h"

namespace {

const char* const kCommands[] = {
    "get/loglevel",  "set/loglevel", "get/libloglevel",    "set/libloglevel",     "debug/enable",
    "debug/disable", "get/stats",    "get/idsfilterstats", "dump/idsfilterstats", "test/threads",
    "config/dump",   "config/load",  "config/match",       "get/version",
};
constexpr size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

// The commands are registered and the level maps filled by one start; the server thread is
// stopped again, so that only the fuzzer's thread runs handlers.
DpiCLI::CliServer* setUp() {
  qor::setLogSocketPath("/nonexistent/qor-dudi-fuzz.sock");
  char dir[] = "/tmp/qor-dudi-cli-fuzz-XXXXXX";
  if (!mkdtemp(dir)) abort();
  std::string socket = std::string(dir) + "/dudi.sock";
  setenv("QOR_DUDI_SOCKET", socket.c_str(), 1);
  DpiCLI::CliServer* cli = DpiCLI::CliServer::instance();
  cli->start(nullptr);
  cli->stop();
  // The server thread removes its socket as it ends; then the folder can go.
  for (int i = 0; i < 500 && access(socket.c_str(), F_OK) == 0; ++i) usleep(10000);
  rmdir(dir);
  return cli;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DpiCLI::CliServer* cli = setUp();
  if (size == 0) return 0;
  std::vector<std::string> argv;
  std::string token;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(token);
      token.clear();
    } else {
      token += static_cast<char>(data[i]);
    }
  }
  argv.push_back(token);
  size_t selector = data[0] % (kCommandCount + 1);
  if (selector < kCommandCount) argv.insert(argv.begin(), kCommands[selector]);

  // Every message is formatted, whatever level an input set before.
  _dudiLogLevel.store(qor::LOG_LEVEL_TRACE);
  qor::Logger::logLevel.store(qor::LOG_LEVEL_TRACE);
  DpiCLI::CliServer::Reply reply = cli->execute(argv);
  if (reply.text.empty()) __builtin_trap();
  if (!reply.error) {
    struct json* parsed = json_from_string(reply.text.c_str());
    bool object = parsed && parsed->type == JSON_OBJECT;
    json_destroy(parsed);
    if (!object) __builtin_trap();
  }
  return 0;
}
