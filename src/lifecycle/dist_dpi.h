// The service object: brings the components up in their fixed order on the supervising thread,
// idles until a stop is requested, and takes them down in the stop order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/queue.h"
#include "distdpi/service_view.h"
#include "tarnfw/tarnfw.h"

class KelpPmClient;

namespace qor {
class AsioQorProvider;
}

namespace distdpi {

class CfgMsgDispatcher;
class DataPathUpdate;
class DPIEngine;
class DUDIStats;
class FilterConnectorAL;
class FlowTable;
class LoamdbClient;
class MetricsServer;
class PacketHandler;
struct ConfigQueueEntry;

class SignalHandler {
 public:
  virtual void requestStop() = 0;
  virtual ~SignalHandler() = default;

  // Installs the process-wide handler for each listed signal, in list order. The handler ends
  // the process at once with status 0 (no stop sequence, no log line), except for a SIGABRT that
  // the process raised itself (abort(), a failed assertion, std::terminate): that one keeps its
  // default action, so that a crash is not reported as a clean exit.
  static void registerSignals(const std::vector<int>& signals);
};

struct DistDpiOptions {
  // One supervision wait; the stop-requested flag is tested after each.
  std::chrono::milliseconds supervisionWait = std::chrono::seconds(60);
  // Told the name of every start-up and stop step just before it runs (the names are the
  // kStep* constants below). Tests use it to see the order; the service leaves it empty.
  // kStepSupervise is reported with the stop mutex held, just before the first wait: a
  // requestStop from another thread then lands inside the wait. Calling requestStop from the
  // observer itself at that step would deadlock.
  std::function<void(const std::string& step)> stepObserver;
};

class DistDpi : public SignalHandler, public ServiceView {
 public:
  static constexpr int kDpiQueueCount = 6;
  static constexpr int kHeartbeatInterval = 5;
  static constexpr int kHeartbeatTimeout = 30;
  // A packet path thread that holds one item, or leaves its work waiting, this long stops the
  // heartbeat.
  static constexpr std::chrono::seconds kPacketPathStallLimit{10};

  // Installs `connector` as the process-wide filter connector (replacing any earlier one).
  explicit DistDpi(std::shared_ptr<FilterConnectorAL> connector, DistDpiOptions options = {});
  // Runs the stop sequence when it has not completed. The component threads are detached, not
  // joined; each keeps its component alive through its own reference.
  ~DistDpi() override;
  DistDpi(const DistDpi&) = delete;
  DistDpi& operator=(const DistDpi&) = delete;

  // The supervising thread's body: start-up, supervision, stop sequence; returns after
  // "Exiting dUDI ".
  void run();
  // Any thread; returns at once.
  void requestStop() override;
  // The stop sequence. Supervising thread (or the destructor).
  void cleanup();

  // For tests; read on the supervising thread or after run returned.
  size_t threadCount() const { return threads_.size(); }
  bool running() const { return running_; }
  TarnFwHandle* firewallHandle() const {
    std::lock_guard<std::mutex> g(fwMutex_);
    return fwHandle_;
  }
  // What the process ends with: 0, or kExitNotStarted when it refused to start (another
  // instance holds the control socket).
  int exitStatus() const { return exitStatus_; }
  static constexpr int kExitNotStarted = 1;

  // Null before run created them.
  std::shared_ptr<DUDIStats> stats() const { return stats_; }
  std::shared_ptr<DPIEngine> dpiEngine() const { return dpiEngine_; }
  // The control socket's view, read on its thread, which CliServer::start launches after both
  // exist.
  std::shared_ptr<DUDIStatsControl> statsControl() const override;
  std::shared_ptr<DPIVersionInterface> dpiVersions() const override;

  static constexpr const char* kStepLockInstance = "lock the control socket";
  static constexpr const char* kStepRegisterSignals = "register signals";
  static constexpr const char* kStepEnvironment = "set packet channel environment";
  static constexpr const char* kStepFwInitialize = "FW_Initialize";
  static constexpr const char* kStepCreateStats = "create DUDIStats";
  static constexpr const char* kStepCreateDataPathUpdate = "create DataPathUpdate";
  static constexpr const char* kStepCreateFlowTable = "create FlowTable";
  static constexpr const char* kStepCreateDpiEngine = "create DPIEngine";
  static constexpr const char* kStepCreatePacketHandler = "create PacketHandler";
  static constexpr const char* kStepCreateConfigQueue = "create configuration queue";
  static constexpr const char* kStepCreateQorProvider = "create AsioQorProvider";
  static constexpr const char* kStepCreateLoamdbClient = "create LoamdbClient";
  static constexpr const char* kStepCreateDispatcher = "create CfgMsgDispatcher";
  static constexpr const char* kStepStartDispatcher = "start CfgMsgDispatcher::run";
  static constexpr const char* kStepStartLoamdbClient = "LoamdbClient::start";
  static constexpr const char* kStepStartQorProvider = "start AsioQorProvider::Run(1)";
  static constexpr const char* kStepStartDataPathUpdate = "start DataPathUpdate::run";
  static constexpr const char* kStepStartPacketHandler = "start PacketHandler::run";
  static constexpr const char* kStepStartDpiEngine = "start DPIEngine::run";
  static constexpr const char* kStepStartFlowTable = "start FlowTable::start";
  static constexpr const char* kStepStartStats = "start DUDIStats::run";
  static constexpr const char* kStepStartCliServer = "CliServer::start";
  // Reported only when QOR_DUDI_METRICS is set.
  static constexpr const char* kStepStartMetrics = "MetricsServer::start";
  static constexpr const char* kStepStopMetrics = "MetricsServer::stop";
  static constexpr const char* kStepStartKelp = "KelpPmClient::Start";
  static constexpr const char* kStepStartHeartbeat = "KelpPmClient::StartProcessHeartbeat";
  static constexpr const char* kStepSupervise = "supervise";
  static constexpr const char* kStepFwExit = "FW_Exit";
  static constexpr const char* kStepStopCliServer = "CliServer::stop";
  static constexpr const char* kStepStopPacketHandler = "PacketHandler::stop";
  static constexpr const char* kStepStopFlowTable = "FlowTable::stop";
  static constexpr const char* kStepStopDpiEngine = "DPIEngine::stop";
  static constexpr const char* kStepStopDataPathUpdate = "DataPathUpdate::stop";
  static constexpr const char* kStepStopStats = "DUDIStats::shutdownSocket";
  static constexpr const char* kStepStopLoamdbClient = "LoamdbClient::stop";
  static constexpr const char* kStepStopDispatcher = "CfgMsgDispatcher::stop";
  static constexpr const char* kStepStopHeartbeat = "KelpPmClient::StopProcessHeartbeat";
  static constexpr const char* kStepStopKelp = "KelpPmClient::Stop";

 private:
  void step(const char* name);
  // The parts of run, in order: signals, the packet channel's environment and the firewall;
  // the components; their threads; the control socket and the health heartbeat; the wait for
  // a stop request.
  void prepareProcess();
  void createComponents();
  void startComponents();
  void startControlAndHealth();
  void supervise();
  void watchPacketPath();
  // Closes the firewall library once, whoever comes first.
  void closeFirewall();
  // After the control socket: the metrics endpoint, when QOR_DUDI_METRICS names an address. A
  // failure is logged; the service runs on without it.
  void startMetrics();

  DistDpiOptions options_;

  std::vector<int> signals_;
  std::shared_ptr<DPIEngine> dpiEngine_;
  std::shared_ptr<FlowTable> flowTable_;
  std::shared_ptr<DataPathUpdate> dataPathUpdate_;
  std::unique_ptr<PacketHandler> packetHandler_;
  std::shared_ptr<DUDIStats> stats_;
  std::shared_ptr<LoamdbClient> loamdbClient_;
  std::shared_ptr<qor::AsioQorProvider> qorProvider_;
  std::shared_ptr<Queue<ConfigQueueEntry*>> configQueue_;
  std::shared_ptr<CfgMsgDispatcher> dispatcher_;
  std::vector<std::thread> threads_;
  std::shared_ptr<KelpPmClient> kelp_;
  // The Prometheus endpoint, only when QOR_DUDI_METRICS names an address.
  std::unique_ptr<MetricsServer> metrics_;

  // Guards stopRequested_; cv_ wakes the supervising thread.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopRequested_ = false;
  // Supervising thread (and destructor) only.
  bool running_ = false;
  // Guards fwHandle_: the stop sequence and the end of the packet channel may both close it.
  mutable std::mutex fwMutex_;
  TarnFwHandle* fwHandle_ = nullptr;
  int exitStatus_ = 0;
};

}  // namespace distdpi
