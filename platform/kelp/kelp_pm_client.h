// Client of the host's health agent. On this platform the agent is systemd: when the process runs
// as a Type=notify unit (NOTIFY_SOCKET set), Start sends READY=1, every heartbeat WATCHDOG=1 and
// Stop STOPPING=1. Without systemd the heartbeats are DEBUG lines of the client's own log
// (standard error, threshold KELP_LOG_LEVEL; see platform/kelp/README.md).
//
// One object per process; its operations are called from one thread (the service's supervising
// thread). The heartbeat runs on a thread of its own between StartProcessHeartbeat and
// StopProcessHeartbeat.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class KelpPmClient {
 public:
  explicit KelpPmClient(std::string processName);
  ~KelpPmClient();
  KelpPmClient(const KelpPmClient&) = delete;
  KelpPmClient& operator=(const KelpPmClient&) = delete;

  // Registers with the agent. False when the agent's socket cannot be reached (logged).
  bool Start();

  // Starts the heartbeat thread: one heartbeat at once, then one every interval seconds; the
  // agent treats the process as hung when no heartbeat came for timeout seconds (under systemd
  // the watchdog time-out is set to it). A running heartbeat is replaced. False (logged) when
  // interval is not positive or timeout is shorter than interval.
  bool StartProcessHeartbeat(int interval, int timeout);
  bool StartProcessHeartbeat(std::chrono::milliseconds interval, std::chrono::milliseconds timeout);

  void StopProcessHeartbeat();

  // Asked before every heartbeat, on the heartbeat thread: false withholds that heartbeat, so
  // that the agent takes a process whose work is stuck for hung although its heartbeat thread
  // still runs. Set before StartProcessHeartbeat.
  void setHealthCheck(std::function<bool()> healthy);

  // Tells the agent that the process is stopping; stops the heartbeat first.
  void Stop();

  const std::string& processName() const { return processName_; }
  // Heartbeats sent since construction, and withheld by the health check (any thread).
  uint64_t heartbeats() const;
  uint64_t withheld() const;

 private:
  void heartbeatLoop(std::chrono::milliseconds interval);
  // False when the health check withheld it.
  bool heartbeat();
  bool notify(const std::string& state);

  std::string processName_;
  int logLevel_;
  // Set by Start from NOTIFY_SOCKET; empty when not under systemd.
  std::string notifySocket_;
  int fd_ = -1;
  bool started_ = false;

  std::function<bool()> healthy_;
  // Heartbeat thread only: the last check failed.
  bool unhealthy_ = false;
  std::thread heartbeatThread_;
  // Guards stopHeartbeat_, heartbeats_ and withheld_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopHeartbeat_ = false;
  uint64_t heartbeats_ = 0;
  uint64_t withheld_ = 0;
};
