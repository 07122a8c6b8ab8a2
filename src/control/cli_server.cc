// clang-format off
// The Open vSwitch build's config.h must precede its library-internal headers.
#include "config.h"
// clang-format on

#include "control/cli_server.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

extern "C" {
#include "jsonrpc.h"
}
#include "common/locks.h"
#include "common/logging.h"
#include "config/config_file.h"
#include "control/channel_stat_names.h"
#include "distdpi/service_view.h"
#include "distdpi/uuid.h"
#include "dudi_version.h"
#include "openvswitch/json.h"
#include "openvswitch/poll-loop.h"
#include "openvswitch/util.h"
#include "openvswitch/vlog.h"
#include "slipgate/slipgate.h"
#include "tarnfw/tarnfw.h"
#include "unixctl.h"

namespace DpiCLI {
namespace {

using Args = std::vector<std::string>;

// Exists before main, so that the singleton's creation is serialised from the first call.
Locks::Mutex gInstanceMutex;
CliServer* gInstance = nullptr;

// Written by start on the supervising thread before the server thread exists.
std::string gSocketPath;

// The firewall library's level names; filled by start, read by the server thread.
std::map<std::string, uint32_t> gLibLevelByName;
std::map<uint32_t, std::string> gLibLevelNameByNumber;

constexpr const char* kLibLevelNames[] = {"off", "debug", "verbose", "noise", "trace"};
constexpr const char* kLogLevelNames[] = {"off",  "fatal", "error", "warn",
                                          "info", "debug", "trace"};
constexpr int kLogLevelCount = 7;

constexpr const char* kUnknownComponentReply = "{\"result\" : \"unknown component\"}";
constexpr const char* kEmptyFilterReply =
    "{\"result\" : \"invalid input, please specify a filter name\"}";
constexpr const char* kInvalidLibLevelResult =
    "valid lib log levels: off, debug, verbose, noise, trace";
constexpr const char* kIdsDumpPath = SLG_IDS_FILTER_STATS_PATH;
constexpr const char* kFailedToProcess = "failed to process command";
// How long stop waits for a command that is running (the thread test takes 8 seconds).
constexpr std::chrono::seconds kStopWaitForCommand{30};
// The pause between rounds of the server while the process has no descriptor left.
constexpr std::chrono::milliseconds kDescriptorLimitPause{100};

const char* logLevelName(int level) {
  return level >= 0 && level < kLogLevelCount ? kLogLevelNames[level] : "";
}

int logLevelNumber(const std::string& name) {
  for (int i = 0; i < kLogLevelCount; ++i) {
    if (name == kLogLevelNames[i]) return i;
  }
  return -1;
}

std::string libLevelName(uint32_t level) {
  auto it = gLibLevelNameByNumber.find(level);
  return it == gLibLevelNameByNumber.end() ? "unknown" : it->second;
}

std::string componentName(uint32_t component) {
  const char* name = FW_ComponentToString(component);
  return name ? name : std::to_string(component);
}

struct JsonDeleter {
  void operator()(struct json* json) const { json_destroy(json); }
};
using Json = std::unique_ptr<struct json, JsonDeleter>;

Json newObject() { return Json(json_object_create()); }

void putInteger(const Json& object, const std::string& key, uint64_t value) {
  json_object_put(object.get(), key.c_str(), json_integer_create(static_cast<long long>(value)));
}

void putString(const Json& object, const std::string& key, const std::string& value) {
  json_object_put_string(object.get(), key.c_str(), value.c_str());
}

// Compact serialisation; `sorted` writes object members in ascending key order.
std::string serialise(const Json& json, bool sorted) {
  char* text = json_to_string(json.get(), sorted ? JSSF_SORT : 0);
  std::string out(text);
  free(text);
  return out;
}

std::string resultReply(const std::string& result) {
  Json reply = newObject();
  putString(reply, "result", result);
  return serialise(reply, true);
}

// Each handler gets the command name and its arguments, counts already checked, and returns the
// reply text.
using Handler = std::string (*)(CliServer& cli, const Args& argv);

std::string getLogLevel(CliServer&, const Args&) {
  const char* name = logLevelName(_dudiLogLevel.load());
  DUDI_INFO("CliServer: getting log level %s", name);
  Json reply = newObject();
  putString(reply, "Logging level", name);
  return serialise(reply, false);
}

std::string setLogLevel(CliServer&, const Args& argv) {
  DUDI_INFO("CliServer: setting log level from %s to %s", logLevelName(_dudiLogLevel.load()),
            argv[1].c_str());
  int level = logLevelNumber(argv[1]);
  bool set = level >= 1;
  if (set) {
    _dudiLogLevel.store(level);
    qor::Logger::logLevel.store(level);
  }
  Json reply = newObject();
  putString(reply, "Set log level", set ? "success" : "failed");
  return serialise(reply, false);
}

std::string getLibLogLevel(CliServer&, const Args& argv) {
  DUDI_INFO("CliServer: getting tarnfwlib log level.");
  Json levels = newObject();
  if (argv[1] == "all") {
    for (uint32_t c = 0; c < TARNFW_COMPONENT_COUNT; ++c) {
      uint32_t level = 0;
      if (FW_GetLibVerboseLevel(c, &level) == 0)
        putString(levels, componentName(c), libLevelName(level));
    }
  } else {
    uint32_t c = FW_StringToComponent(argv[1].c_str());
    if (c == TARNFW_COMPONENT_UNKNOWN) return kUnknownComponentReply;
    uint32_t level = 0;
    if (FW_GetLibVerboseLevel(c, &level) != 0) {
      DUDI_WARN("Unable to get tarnfwlib component (%d) log level.", static_cast<int>(c));
    }
    putString(levels, componentName(c), libLevelName(level));
  }
  Json reply = newObject();
  json_object_put(reply.get(), "libLogLevel", levels.release());
  return serialise(reply, true);
}

std::string setLibLogLevel(CliServer&, const Args& argv) {
  DUDI_INFO("CliServer: setting tarnfwlib log level for %s", argv[1].c_str());
  bool all = argv[1] == "all";
  uint32_t component = all ? 0 : FW_StringToComponent(argv[1].c_str());
  if (!all && component == TARNFW_COMPONENT_UNKNOWN) return kUnknownComponentReply;
  auto level = gLibLevelByName.find(argv[2]);
  if (level == gLibLevelByName.end()) return resultReply(kInvalidLibLevelResult);
  if (all) {
    for (uint32_t c = 0; c < TARNFW_COMPONENT_COUNT; ++c) FW_SetLibVerboseLevel(c, level->second);
  } else {
    FW_SetLibVerboseLevel(component, level->second);
  }
  return resultReply("success");
}

std::string debugEnable(CliServer& cli, const Args&) {
  DUDI_INFO("CliServer: enabling debug.");
  auto stats = cli.service().stats;
  if (stats) stats->debugEnable();
  return resultReply(stats ? "success" : "failed");
}

std::string debugDisable(CliServer& cli, const Args&) {
  DUDI_INFO("CliServer: disabling debug.");
  auto stats = cli.service().stats;
  if (stats) stats->debugDisable();
  return resultReply(stats ? "success" : "failed");
}

std::string getStats(CliServer& cli, const Args&) {
  DUDI_INFO("CliServer: getting dudi stats.");
  auto stats = cli.service().stats;
  if (!stats) return resultReply("failed");
  stats->collectStats();
  const distdpi::CounterTable counters = stats->counters();
  Json producer = newObject();
  for (const auto& [name, value] : counters) putInteger(producer, name, value);

  SlgUserStats user{};
  GetSlipgateUserStats(&user);
  Json slipgate = newObject();
  Json oversubscription = newObject();
  for (int i = 0; i < SLG_USER_STATS_COUNT; ++i) {
    putInteger(isOversubscriptionStat(i) ? oversubscription : slipgate, kChannelStatNames[i],
               user.counters[i]);
  }
  Json reply = newObject();
  json_object_put(reply.get(), "producer statistics", producer.release());
  json_object_put(reply.get(), kUserStatsGroup, slipgate.release());
  json_object_put(reply.get(), kOversubscriptionStatsGroup, oversubscription.release());
  return serialise(reply, true);
}

std::string getIdsFilterStats(CliServer& cli, const Args& argv) {
  const std::string& name = argv[1];
  if (name.empty()) {
    DUDI_WARN("%s: argv Invalid input, filter name empty", "GetIdsFilterStats");
    return kEmptyFilterReply;
  }
  DUDI_INFO("CliServer: getting idps stats for filter: %s", name.c_str());
  SlgIdsFilterStats record{};
  if (cli.service().attached && GetSLGIdsFilterStats(name.c_str(), &record) == 0) {
    Json reply = newObject();
    putString(reply, "filter_name", name);
    putInteger(reply, "pkts_ids_in", record.pkts_ids_in);
    putInteger(reply, "pkts_ids_out", record.pkts_ids_out);
    putInteger(reply, "oversub_bypass", record.oversub_bypass);
    putInteger(reply, "oversub_drop", record.oversub_drop);
    return serialise(reply, true);
  }
  DUDI_WARN("%s: Unable to get ids filter stats for filter %s", "GetIdsFilterStats", name.c_str());
  return resultReply("failed to get stats for the specified filter");
}

std::string dumpIdsFilterStats(CliServer& cli, const Args&) {
  DUDI_INFO("CliServer: dumping idps stats to: %s", kIdsDumpPath);
  if (cli.service().attached && DumpSLGIdsFilterStats(kIdsDumpPath) == 0) {
    return resultReply(std::string("Successfully dumped ids filter stats at ") + kIdsDumpPath);
  }
  DUDI_WARN("%s: Unable to dump ids filter stats at path %s", "DumpIdsFilterStats", kIdsDumpPath);
  return resultReply(std::string("Failed to dump ids filter stats at ") + kIdsDumpPath);
}

std::string testThreads(CliServer& cli, const Args&) {
  DUDI_INFO("CliServer: testing threads.");
  Json reply = newObject();
  if (auto stats = cli.service().stats) {
    stats->testThreads();
    for (const auto& [name, status] : stats->threadStatuses()) putString(reply, name, status);
  }
  return serialise(reply, true);
}

std::string configDump(CliServer& cli, const Args& argv) {
  DUDI_INFO("CliServer: dumping config.");
  std::string path = argv.size() > 1 ? argv[1] : distdpi::kDefaultDumpPath;
  auto stats = cli.service().stats;
  return resultReply(stats && stats->dumpConfig(path) ? "config written to " + path : "failed");
}

std::string configLoad(CliServer& cli, const Args& argv) {
  DUDI_INFO("CliServer: loading new config.");
  std::string path = argv.size() > 1 ? argv[1] : distdpi::kDefaultLoadPath;
  auto stats = cli.service().stats;
  return resultReply(stats && stats->loadConfig(path) ? "loaded new config from " + path
                                                      : "failed");
}

std::string configMatch(CliServer& cli, const Args& argv) {
  DUDI_INFO("CliServer: matching fqdn pattern.");
  auto stats = cli.service().stats;
  if (!stats) return resultReply("failed");
  distdpi::UuidSet uuids = stats->matchFqdn(argv[1]);
  Json reply = newObject();
  if (uuids.empty()) {
    putString(reply, "match result", "no matching UUIDs found");
  } else {
    Json list(json_array_create_empty());
    for (const distdpi::Uuid& uuid : uuids) {
      json_array_add(list.get(), json_string_create(distdpi::uuidToText(uuid).c_str()));
    }
    json_object_put(reply.get(), "match result", list.release());
  }
  return serialise(reply, true);
}

std::string getVersion(CliServer& cli, const Args&) {
  DUDI_INFO("CliServer: getting version.");
  auto engine = cli.service().engine;
  Json reply = newObject();
  if (engine) {
    putString(reply, "Name", engine->getVendorName());
    putString(reply, "Core Engine", engine->getEngineVersion());
    putString(reply, "Protocol Bundle", engine->getBundleVersion());
  } else {
    putString(reply, "unknown", "failed");
  }
  return serialise(reply, false);
}

// No exception may unwind through the library's C frames, and every request gets its answer.
template <typename Run>
CliServer::Reply guardedCall(Run&& run) noexcept {
  try {
    return {run(), false};
  } catch (...) {
    try {
      DUDI_ERROR("failed to process command");
    } catch (...) {
    }
  }
  return {kFailedToProcess, true};
}

void sendReply(unixctl_conn* conn, const CliServer::Reply& reply) {
  if (reply.error) {
    unixctl_command_reply_error(conn, reply.text.c_str());
  } else {
    unixctl_command_reply(conn, reply.text.c_str());
  }
}

template <Handler H>
void onCommand(unixctl_conn* conn, int argc, const char* argv[], void* aux) {
  CliServer& cli = *static_cast<CliServer*>(aux);
  CliServer::Reply reply;
  {
    CliServer::CommandInProgress running(cli);
    reply = guardedCall([&] { return H(cli, Args(argv, argv + argc)); });
  }
  sendReply(conn, reply);
}

struct Command {
  const char* name;
  const char* usage;
  int minArgs;
  int maxArgs;
  Handler handler;
  unixctl_cb_func* callback;
};

#define DUDI_COMMAND(name, usage, min, max, handler) \
  { name, usage, min, max, handler, onCommand<handler> }
const Command kCommands[] = {
    DUDI_COMMAND("get/loglevel", "", 0, 0, getLogLevel),
    DUDI_COMMAND("set/loglevel", "<fatal|error|warn|info|debug|trace|off>", 1, 1, setLogLevel),
    DUDI_COMMAND("get/libloglevel", "<COMPONENT|all>", 1, 1, getLibLogLevel),
    DUDI_COMMAND("set/libloglevel", "<COMPONENT|all> <debug|verbose|noise|trace|off>", 2, 2,
                 setLibLogLevel),
    DUDI_COMMAND("debug/enable", "", 0, 0, debugEnable),
    DUDI_COMMAND("debug/disable", "", 0, 0, debugDisable),
    DUDI_COMMAND("get/stats", "", 0, 0, getStats),
    DUDI_COMMAND("get/idsfilterstats", "<filter-name>", 1, 1, getIdsFilterStats),
    DUDI_COMMAND("dump/idsfilterstats", "", 0, 0, dumpIdsFilterStats),
    DUDI_COMMAND("test/threads", "", 0, 0, testThreads),
    DUDI_COMMAND("config/dump", "[full file name]", 0, 1, configDump),
    DUDI_COMMAND("config/load", "[full file name]", 0, 1, configLoad),
    DUDI_COMMAND("config/match", "<fqdn pattern>", 1, 1, configMatch),
    DUDI_COMMAND("get/version", "", 0, 0, getVersion),
};
#undef DUDI_COMMAND

struct TestCommand {
  CliServer::TestHandler handler;
};

// Registered test commands; never freed, since the library keeps pointers to them.
std::map<std::string, TestCommand*>& testCommands() {
  static auto* commands = new std::map<std::string, TestCommand*>();
  return *commands;
}

void onTestCommand(unixctl_conn* conn, int argc, const char* argv[], void* aux) {
  auto* command = static_cast<TestCommand*>(aux);
  CliServer::Reply reply;
  {
    CliServer::CommandInProgress running(*CliServer::instance());
    reply = guardedCall([&] { return command->handler(Args(argv + 1, argv + argc)); });
  }
  sendReply(conn, reply);
}

// The library's own diagnostics stay off the service's stderr (errors excepted) and out of the
// process's syslog(3) settings: its default would call openlog(). Its built-in "version"
// command answers with the program name and version given here (an empty line without them).
// Runs before the first server thread exists: the library reads the name without a lock.
void prepareLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    ovs_set_program_name("qor-dudi", DUDI_VERSION);
    vlog_set_syslog_method("null");
    vlog_set_levels(nullptr, VLF_CONSOLE, VLL_ERR);
    vlog_set_levels(nullptr, VLF_SYSLOG, VLL_OFF);
    vlog_set_levels(nullptr, VLF_FILE, VLL_OFF);
  });
}

// Who may connect besides root: the group named in QOR_DUDI_SOCKET_GROUP, if it exists.
struct Access {
  bool withGroup = false;
  gid_t group = 0;
};

Access socketAccess() {
  Access access;
  const char* name = getenv("QOR_DUDI_SOCKET_GROUP");
  if (!name || !*name) return access;
  struct group entry {};
  struct group* found = nullptr;
  std::vector<char> buffer(1 << 16);
  if (getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    DUDI_ERROR("Control socket group %s not found: the socket is for root only", name);
    return access;
  }
  access.withGroup = true;
  access.group = found->gr_gid;
  return access;
}

std::string directoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Creates the socket's directory, with missing parents (0755), and makes it private: 0700, or
// 0750 with the group. An existing directory is made private only when it is the service's own
// (the default one): a development path may sit in a shared directory such as /tmp, where the
// socket's own mode is the guard. Returns 0 or an errno value.
int prepareSocketDirectory(const std::string& socketPath, const Access& access) {
  const std::string dir = directoryOf(socketPath);
  if (dir.empty()) return 0;
  for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
    if (mkdir(dir.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  bool created = mkdir(dir.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) return errno;
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (!created && dir != directoryOf(kDefaultSocketPath)) return 0;
  // Someone else's folder could be opened up again by its owner.
  if (st.st_uid != geteuid()) return EPERM;
  if (access.withGroup && chown(dir.c_str(), static_cast<uid_t>(-1), access.group) != 0) {
    return errno;
  }
  return chmod(dir.c_str(), access.withGroup ? 0750 : 0700) == 0 ? 0 : errno;
}

int restrictSocket(const std::string& socketPath, const Access& access) {
  if (access.withGroup && chown(socketPath.c_str(), static_cast<uid_t>(-1), access.group) != 0) {
    return errno;
  }
  return chmod(socketPath.c_str(), access.withGroup ? 0660 : 0600) == 0 ? 0 : errno;
}

// Opens a client connection to the server and closes it at once, so that a server thread
// blocked in its poll wakes up. False when no connection could be made.
// The library writes without MSG_NOSIGNAL: a server that closes at that moment raises SIGPIPE on
// this thread, which must not end a process that does not ignore it. The signal is held back
// and discarded.
// At the descriptor limit every accept fails while the listening socket stays readable, so the
// server's poll returns at once, round after round.
bool atDescriptorLimit() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EMFILE || errno == ENFILE;
}

bool wakeServer(const std::string& socketPath) {
  sigset_t pipeSignal;
  sigset_t old;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
  struct jsonrpc* client = nullptr;
  bool woken = unixctl_client_create(socketPath.c_str(), &client) == 0;
  if (woken) jsonrpc_close(client);
  const timespec noWait{0, 0};
  while (sigtimedwait(&pipeSignal, nullptr, &noWait) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return woken;
}

}  // namespace

bool CliServer::lockInstance(std::string* why) {
  const std::string socket = socketPath();
  const std::string path = socket + ".lock";
  int error =
      socket.empty() || socket[0] != '/' ? EINVAL : prepareSocketDirectory(socket, socketAccess());
  int fd = -1;
  if (error == 0) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) error = errno;
  }
  if (error != 0) {
    *why = "cannot use the lock file " + path + ": " + strerror(error);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int lockError = errno;
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    ::close(fd);
    const std::string holder = n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
    if (lockError == EWOULDBLOCK) {
      *why =
          "another qor-dudi" +
          (holder.empty() ? std::string() : " (pid " + holder.substr(0, holder.find('\n')) + ")") +
          " serves the control socket " + socket + " (it holds " + path + ")";
    } else {
      *why = "cannot lock " + path + ": " + strerror(lockError);
    }
    return false;
  }
  // Kept open, and so locked, for the life of the process.
  const std::string pid = std::to_string(getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    DUDI_WARN("cannot write the pid into %s: %s", path.c_str(), strerror(errno));
  }
  return true;
}

CliServer* CliServer::instance() {
  Locks::ScopedLock lock(gInstanceMutex);
  if (!gInstance) {
    gInstance = new (std::nothrow) CliServer();
    if (!gInstance) DUDI_ERROR("Out of memory\n");
  }
  return gInstance;
}

std::string CliServer::socketPath() {
  const char* path = getenv("QOR_DUDI_SOCKET");
  return path && *path ? path : kDefaultSocketPath;
}

CliServer::Service CliServer::service() const {
  std::lock_guard<std::mutex> lock(serviceMutex_);
  if (!service_) return {};
  return {true, service_->statsControl(), service_->dpiVersions()};
}

void CliServer::start(const distdpi::ServiceView* service) {
  prepareLibrary();
  // A server thread of an earlier start ends first: it shares the running flag, the library's
  // state and, possibly, the socket path.
  endServerThread();

  gSocketPath = socketPath();
  for (uint32_t i = 0; i < std::size(kLibLevelNames); ++i) {
    gLibLevelByName.emplace(kLibLevelNames[i], i);
    gLibLevelNameByNumber.emplace(i, kLibLevelNames[i]);
  }
  {
    std::lock_guard<std::mutex> lock(serviceMutex_);
    service_ = service;
  }
  DUDI_INFO("Registering DUDI CLI commands");
  for (const Command& c : kCommands) {
    unixctl_command_register(c.name, c.usage, c.minArgs, c.maxArgs, c.callback, this);
  }

  // Only absolute paths: the library would put a relative one in its own run directory.
  const Access access = socketAccess();
  int error = gSocketPath.empty() || gSocketPath[0] != '/'
                  ? EINVAL
                  : prepareSocketDirectory(gSocketPath, access);
  unixctl_server* server = nullptr;
  if (error == 0) error = unixctl_server_create(gSocketPath.c_str(), &server);
  if (error == 0) {
    error = restrictSocket(gSocketPath, access);
    if (error != 0) unixctl_server_destroy(server);
  }
  if (error != 0) {
    DUDI_ERROR("Cannot create qor-dudi unixctl server: %s", strerror(error));
    return;
  }
  server_.store(server);
  {
    std::lock_guard<std::mutex> lock(finishedMutex_);
    finished_ = false;
  }
  // Set here rather than by the thread, so that a stop right after start is not lost.
  running_.store(true);
  thread_ = std::make_unique<std::thread>(&CliServer::run, this);
  DUDI_INFO("DUDI CLI server is running");
}

void CliServer::run() {
  // A client that leaves before its reply must not end the process with SIGPIPE; the write
  // then just fails. Only this thread's mask changes.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  unixctl_server* server = server_.load();
  bool atLimit = false;
  for (;;) {
    unixctl_server_run(server);
    if (!running_.load()) break;
    // Backs off instead of spinning: the connections already accepted are still served every
    // round, new ones once a descriptor is free again.
    if (atDescriptorLimit()) {
      if (!atLimit) {
        DUDI_WARN("control socket: the file descriptor limit is reached; accepting again in %d ms",
                  static_cast<int>(kDescriptorLimitPause.count()));
      }
      atLimit = true;
      std::this_thread::sleep_for(kDescriptorLimitPause);
      continue;
    }
    if (atLimit) DUDI_INFO("control socket: accepting again");
    atLimit = false;
    unixctl_server_wait(server);
    poll_block();
  }
  unixctl_server_destroy(server);
  server_.compare_exchange_strong(server, nullptr);
  DUDI_INFO("Cli server terminated");
  std::lock_guard<std::mutex> lock(finishedMutex_);
  finished_ = true;
  finishedCv_.notify_all();
}

void CliServer::endServerThread() {
  if (!thread_) return;
  running_.store(false);
  wakeServer(gSocketPath);
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(finishedMutex_);
    ended = finishedCv_.wait_for(lock, std::chrono::seconds(5), [&] { return finished_; });
  }
  if (ended) {
    thread_->join();
  } else {
    thread_->detach();
  }
  thread_.reset();
}

CliServer::CommandInProgress::CommandInProgress(CliServer& cli) : cli_(cli) {
  std::lock_guard<std::mutex> lock(cli_.commandsMutex_);
  ++cli_.commandsRunning_;
}

CliServer::CommandInProgress::~CommandInProgress() {
  {
    std::lock_guard<std::mutex> lock(cli_.commandsMutex_);
    --cli_.commandsRunning_;
  }
  cli_.commandsCv_.notify_all();
}

void CliServer::stop() {
  {
    std::lock_guard<std::mutex> lock(serviceMutex_);
    service_ = nullptr;
  }
  running_.exchange(false);
  // A command that took the service before it was cleared may still use it: the stop sequence
  // must not take the service's parts down under it. Commands that come now find no service.
  // (A command never stops the server, but if it did, it would not wait for itself.)
  if (!thread_ || thread_->get_id() != std::this_thread::get_id()) {
    std::unique_lock<std::mutex> lock(commandsMutex_);
    if (!commandsCv_.wait_for(lock, kStopWaitForCommand,
                              [this] { return commandsRunning_ == 0; })) {
      DUDI_ERROR("control socket: a command still runs after %d s; stopping without it",
                 static_cast<int>(kStopWaitForCommand.count()));
    }
  }
  // Nothing to wake without a server (its creation failed, or its thread already ended).
  if (!wakeOnStop_ || !server_.load()) return;
  if (!wakeServer(gSocketPath)) DUDI_ERROR("unixctl client create failed");
}

CliServer::Reply CliServer::execute(const std::vector<std::string>& argv) {
  if (argv.empty()) return {"no command", true};
  CommandInProgress running(*this);
  const std::string& name = argv[0];
  int count = static_cast<int>(argv.size()) - 1;
  for (const Command& c : kCommands) {
    if (name != c.name) continue;
    // The texts of the library's own argument check.
    if (count < c.minArgs) {
      return {
          "\"" + name + "\" command requires at least " + std::to_string(c.minArgs) + " arguments",
          true};
    }
    if (count > c.maxArgs) {
      return {"\"" + name + "\" command takes at most " + std::to_string(c.maxArgs) + " arguments",
              true};
    }
    Handler handler = c.handler;
    return guardedCall([&] { return handler(*this, argv); });
  }
  return {"\"" + name + "\" is not a valid command", true};
}

void CliServer::registerCommandForTesting(const std::string& name, int minArgs, int maxArgs,
                                          TestHandler handler) {
  prepareLibrary();
  if (CliServer* cli = instance()) cli->endServerThread();
  auto*& command = testCommands()[name];
  if (command) {
    command->handler = std::move(handler);
    return;
  }
  command = new TestCommand{std::move(handler)};
  unixctl_command_register(name.c_str(), "", minArgs, maxArgs, onTestCommand, command);
}

}  // namespace DpiCLI
