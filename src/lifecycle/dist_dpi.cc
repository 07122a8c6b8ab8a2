#include "lifecycle/dist_dpi.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common/logging.h"
#include "config/cfg_msg_dispatcher.h"
#include "config/config_queue_entry.h"
#include "config/loamdb_client.h"
#include "connector/filter_connector.h"
#include "control/cli_server.h"
#include "control/dudi_stats.h"
#include "control/metrics.h"
#include "control/metrics_server.h"
#include "dpi/dpi_engine.h"
#include "kelp/kelp_pm_client.h"
#include "packet/data_path_update.h"
#include "packet/flow_table.h"
#include "packet/packet_handler.h"
#include "qor/asio_qor_provider.h"

namespace distdpi {

namespace {

// Async-signal-safe: only getpid, signal, raise and _exit.
extern "C" void endProcess(int signo, siginfo_t* info, void*) {
  if (signo == SIGABRT && info && info->si_pid == getpid()) {
    signal(SIGABRT, SIG_DFL);
    raise(SIGABRT);
    return;
  }
  _exit(0);
}

}  // namespace

void SignalHandler::registerSignals(const std::vector<int>& signals) {
  for (int signo : signals) {
    struct sigaction action {};
    action.sa_sigaction = endProcess;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
  }
}

DistDpi::DistDpi(std::shared_ptr<FilterConnectorAL> connector, DistDpiOptions options)
    : options_(std::move(options)) {
  FilterConnectorAL::setConnector(std::move(connector));
}

DistDpi::~DistDpi() {
  if (running_) cleanup();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.detach();
  }
}

std::shared_ptr<DUDIStatsControl> DistDpi::statsControl() const { return stats_; }

std::shared_ptr<DPIVersionInterface> DistDpi::dpiVersions() const { return dpiEngine_; }

void DistDpi::step(const char* name) {
  if (options_.stepObserver) options_.stepObserver(name);
}

void DistDpi::startMetrics() {
  const char* address = std::getenv("QOR_DUDI_METRICS");
  if (address == nullptr || *address == '\0' || !stats_) return;
  step(kStepStartMetrics);
  std::shared_ptr<DUDIStats> stats = stats_;
  std::shared_ptr<DPIEngine> engine = dpiEngine_;
  auto server = std::make_unique<MetricsServer>([stats, engine] {
    return renderMetrics(gatherMetrics(stats->snapshotCounters(),
                                       engine ? engine->libraryCounters() : CounterTable{}));
  });
  std::string error;
  if (!server->start(address, &error)) {
    DUDI_ERROR("Cannot start the metrics endpoint on %s: %s", address, error.c_str());
    return;
  }
  DUDI_INFO("Metrics endpoint on %s (port %u)", address, static_cast<unsigned>(server->port()));
  metrics_ = std::move(server);
}

void DistDpi::run() {
  DUDI_INFO("Starting dUDI  ");
  // Before anything is touched: a second instance would take the first one's control socket
  // over and share its packet channel.
  step(kStepLockInstance);
  std::string why;
  if (!DpiCLI::CliServer::lockInstance(&why)) {
    DUDI_ERROR("%s; not starting", why.c_str());
    std::fprintf(stderr, "qor-dudi: %s; not starting\n", why.c_str());
    exitStatus_ = kExitNotStarted;
    DUDI_INFO("Exiting dUDI ");
    return;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    stopRequested_ = false;
  }
  running_ = true;
  prepareProcess();
  // Every component exists before the first thread starts.
  createComponents();
  startComponents();
  startControlAndHealth();
  supervise();
  if (running_) cleanup();
  DUDI_INFO("Exiting dUDI ");
}

void DistDpi::prepareProcess() {
  step(kStepRegisterSignals);
  signals_.push_back(SIGHUP);
  signals_.push_back(SIGABRT);
  signals_.push_back(SIGTERM);
  registerSignals(signals_);
  // A control socket client that goes away while it is answered must not end the service.
  signal(SIGPIPE, SIG_IGN);

  // Before any call into the packet channel library, which reads them once.
  step(kStepEnvironment);
  setenv("SLIPGATELIB_NUM_SHMDEV", "3", 1);
  setenv("SLIPGATELIB_RYX_SHMDEV", "1", 1);

  // A firewall that cannot be opened leaves the handle null; the components run without it.
  step(kStepFwInitialize);
  std::lock_guard<std::mutex> g(fwMutex_);
  if (fwInitialize(&fwHandle_) != 0) fwHandle_ = nullptr;
}

void DistDpi::createComponents() {
  step(kStepCreateStats);
  stats_ = std::make_shared<DUDIStats>();
  step(kStepCreateDataPathUpdate);
  dataPathUpdate_ = std::make_shared<DataPathUpdate>(stats_);
  step(kStepCreateFlowTable);
  flowTable_ = std::make_shared<FlowTable>(kDpiQueueCount, dataPathUpdate_, stats_);
  step(kStepCreateDpiEngine);
  dpiEngine_ = std::make_shared<DPIEngine>(flowTable_, kDpiQueueCount, stats_);
  step(kStepCreatePacketHandler);
  PacketHandlerOptions packetOptions;
  // The end of a replay ends the service once the data path has drained: the firewall library
  // is closed first, so that what it writes (its journal, its fault report) is complete.
  packetOptions.channelEnded = [this] {
    closeFirewall();
    raise(SIGHUP);
  };
  packetOptions.channelFailed = [this] {
    closeFirewall();
    _exit(kExitNotStarted);
  };
  packetHandler_ = std::make_unique<PacketHandler>(flowTable_, stats_, std::move(packetOptions));
  step(kStepCreateConfigQueue);
  configQueue_ = std::make_shared<Queue<ConfigQueueEntry*>>();
  step(kStepCreateQorProvider);
  qorProvider_ = std::make_shared<qor::AsioQorProvider>(qor::AsioQorProvider::Options(), "");
  step(kStepCreateLoamdbClient);
  loamdbClient_ = std::make_shared<LoamdbClient>(*qorProvider_, configQueue_);
  step(kStepCreateDispatcher);
  dispatcher_ = std::make_shared<CfgMsgDispatcher>(configQueue_, loamdbClient_);
}

void DistDpi::startComponents() {
  step(kStepStartDispatcher);
  threads_.emplace_back([dispatcher = dispatcher_] { dispatcher->run(); });
  step(kStepStartLoamdbClient);
  loamdbClient_->start();
  step(kStepStartQorProvider);
  threads_.emplace_back([provider = qorProvider_] { provider->Run(1); });
  step(kStepStartDataPathUpdate);
  threads_.emplace_back([dataPath = dataPathUpdate_] { dataPath->run(); });
  // These two start-up threads end once their inner threads run; the objects outlive them.
  step(kStepStartPacketHandler);
  threads_.emplace_back(&PacketHandler::run, packetHandler_.get());
  step(kStepStartDpiEngine);
  threads_.emplace_back(&DPIEngine::run, dpiEngine_.get());
  step(kStepStartFlowTable);
  threads_.emplace_back(
      [flows = flowTable_, queues = dpiEngine_->queues()] { flows->start(queues); });
  step(kStepStartStats);
  threads_.emplace_back([stats = stats_] { stats->run(); });
}

void DistDpi::startControlAndHealth() {
  step(kStepStartCliServer);
  if (DpiCLI::CliServer* cli = DpiCLI::CliServer::instance()) cli->start(this);
  startMetrics();

  step(kStepStartKelp);
  kelp_ = std::make_shared<KelpPmClient>("qor-dudi");
  kelp_->Start();
  watchPacketPath();
  step(kStepStartHeartbeat);
  kelp_->StartProcessHeartbeat(kHeartbeatInterval, kHeartbeatTimeout);
}

void DistDpi::supervise() {
  // The flag is tested only after a wait returns: a stop requested between two waits takes
  // effect at the end of the next one. Deadlines come from the monotonic clock.
  std::unique_lock<std::mutex> lock(mu_);
  step(kStepSupervise);
  for (;;) {
    cv_.wait_until(lock, std::chrono::steady_clock::now() + options_.supervisionWait);
    if (stopRequested_) break;
  }
}

// The heartbeat tells the service manager that the service works, not only that its heartbeat
// thread runs: it is withheld while a packet path thread is stuck, so that the watchdog
// restarts a wedged process.
void DistDpi::watchPacketPath() {
  kelp_->setHealthCheck([stats = stats_, stalled = false]() mutable {
    const std::string why =
        stats->progress()->stalled(ProgressWatch::Clock::now(), kPacketPathStallLimit);
    if (!why.empty()) {
      if (!stalled) DUDI_ERROR("packet path stalled: %s; watchdog heartbeat withheld", why.c_str());
      stalled = true;
      return false;
    }
    if (stalled) DUDI_INFO("packet path moving again; watchdog heartbeat resumed");
    stalled = false;
    return true;
  });
}

void DistDpi::closeFirewall() {
  std::lock_guard<std::mutex> g(fwMutex_);
  if (fwHandle_) fwExit(fwHandle_);
  fwHandle_ = nullptr;
}

void DistDpi::requestStop() {
  std::lock_guard<std::mutex> g(mu_);
  stopRequested_ = true;
  cv_.notify_one();
}

void DistDpi::cleanup() {
  DUDI_INFO("dUDI cleanup called ");
  try {
    if (firewallHandle()) {
      step(kStepFwExit);
      closeFirewall();
    }
    step(kStepStopCliServer);
    if (DpiCLI::CliServer* cli = DpiCLI::CliServer::instance()) cli->stop();
    if (metrics_) {
      step(kStepStopMetrics);
      metrics_->stop();
    }
    step(kStepStopPacketHandler);
    if (packetHandler_) packetHandler_->stop();
    step(kStepStopFlowTable);
    if (flowTable_) flowTable_->stop();
    step(kStepStopDpiEngine);
    if (dpiEngine_) dpiEngine_->stop();
    step(kStepStopDataPathUpdate);
    if (dataPathUpdate_) dataPathUpdate_->stop();
    step(kStepStopStats);
    if (stats_) stats_->shutdownSocket();
    step(kStepStopLoamdbClient);
    if (loamdbClient_) loamdbClient_->stop();
    step(kStepStopDispatcher);
    if (dispatcher_) dispatcher_->stop();
    step(kStepStopHeartbeat);
    if (kelp_) kelp_->StopProcessHeartbeat();
    step(kStepStopKelp);
    if (kelp_) kelp_->Stop();
    running_ = false;
  } catch (const std::exception& e) {
    DUDI_ERROR("Exception received in cleanup: %s", e.what());
  }
}

}  // namespace distdpi
