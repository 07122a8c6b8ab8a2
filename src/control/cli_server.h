// The operators' control socket: JSON commands on the Open vSwitch unixctl server, served by one
// thread of its own.
//
// Access: the socket is reachable by root only, or also by the group named in
// QOR_DUDI_SOCKET_GROUP: the directory the service creates for it is 0700 (0750 with the
// group), the socket 0600 (0660).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "distdpi/service_view.h"

struct unixctl_server;

namespace DpiCLI {

inline constexpr const char* kDefaultSocketPath = "/var/run/orvane/qor-dudi/dudi.sock";

class CliServer {
 public:
  // The process-wide server, created on first use and never destroyed; null only when it could
  // not be allocated.
  static CliServer* instance();

  // Supervising thread: registers the commands, opens the socket and starts the server thread.
  // Runs again after stop (tests); an earlier server thread is ended first. `service` stays
  // valid until stop; null serves every command as without a service.
  void start(const distdpi::ServiceView* service);
  // The server thread's body.
  void run();
  // Supervising thread: detaches the service and wakes the server thread, which then ends.
  // Returns without waiting for it.
  // Also waits, at most 30 seconds, for a command already running: it may be using the parts of
  // the service that the stop sequence takes down next.
  void stop();

  // QOR_DUDI_SOCKET when set (development and tests), else the default path.
  static std::string socketPath();

  // Makes the process the one service of its control socket: an exclusive lock (flock) on
  // "<socket path>.lock", held until the process ends, with the holder's pid in the file. The
  // socket's directory is made as start makes it. False, with `why` saying so (and naming the
  // other instance), when another process holds it or the lock file cannot be had. Call once,
  // before the socket or the packet channel is touched.
  static bool lockInstance(std::string* why);

  // What a command's handler replies: the text, and whether it is an error reply.
  struct Reply {
    std::string text;
    bool error = false;
  };

  // Runs one command ("name", args...) as the socket would, argument counts included, on the
  // calling thread. For tests and fuzzing: the server thread must not be serving meanwhile.
  Reply execute(const std::vector<std::string>& argv);

  // Registers an extra command on the socket, guarded like the service's own. Tests only; call
  // before start. The handler gets the arguments without the command name.
  using TestHandler = std::function<std::string(const std::vector<std::string>& args)>;
  static void registerCommandForTesting(const std::string& name, int minArgs, int maxArgs,
                                        TestHandler handler);

  // When off, stop does not wake the server thread, which then ends after serving the next
  // request: the replies after stop can be seen through the socket. Tests only.
  void setWakeOnStopForTesting(bool wake) { wakeOnStop_ = wake; }

  // Ends the server thread of the last start and waits for it (bounded). Tests, which must not
  // leave the thread behind at exit.
  void joinForTesting() { endServerThread(); }

  // The service's statistics object and DPI engine as handlers see them; both null while no
  // service is attached. `attached` tells whether one is.
  struct Service {
    bool attached = false;
    std::shared_ptr<distdpi::DUDIStatsControl> stats;
    std::shared_ptr<distdpi::DPIVersionInterface> engine;
  };
  Service service() const;

 private:
  CliServer() = default;
  // Supervising thread: ends the server thread of an earlier start and waits for it, for a
  // bounded time (it cannot be woken once its socket is gone; it is then left detached).
  void endServerThread();

  // Written by start (before the thread exists) and by the server thread as it ends.
  std::atomic<unixctl_server*> server_{nullptr};
  std::atomic<bool> running_{false};
  // Supervising thread only.
  std::unique_ptr<std::thread> thread_;
  // Guarded by serviceMutex_: stop cannot complete while a handler takes the service's parts.
  mutable std::mutex serviceMutex_;
  const distdpi::ServiceView* service_ = nullptr;
  std::atomic<bool> wakeOnStop_{true};
  // Set by the server thread as its last step; guarded by finishedMutex_.
  std::mutex finishedMutex_;
  std::condition_variable finishedCv_;
  bool finished_ = false;
  // Commands being handled (by the server thread, or execute), which stop waits for: they may
  // still use the service's parts. Guarded by commandsMutex_.
  std::mutex commandsMutex_;
  std::condition_variable commandsCv_;
  int commandsRunning_ = 0;

 public:
  // Held while a command runs; stop waits until none is held.
  class CommandInProgress {
   public:
    explicit CommandInProgress(CliServer& cli);
    ~CommandInProgress();
    CommandInProgress(const CommandInProgress&) = delete;
    CommandInProgress& operator=(const CommandInProgress&) = delete;

   private:
    CliServer& cli_;
  };
};

}  // namespace DpiCLI
