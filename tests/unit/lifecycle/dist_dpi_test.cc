#include "lifecycle/dist_dpi.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "connector/filter_connector.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "tarnfw/tarnfw_testing.h"

namespace distdpi {
namespace {

using dudi_test::ChildResult;
using dudi_test::LogCapture;
using dudi_test::runInChild;
using Steps = std::vector<std::string>;

const Steps kStartup = {
    DistDpi::kStepLockInstance,        DistDpi::kStepRegisterSignals,
    DistDpi::kStepEnvironment,         DistDpi::kStepFwInitialize,
    DistDpi::kStepCreateStats,         DistDpi::kStepCreateDataPathUpdate,
    DistDpi::kStepCreateFlowTable,     DistDpi::kStepCreateDpiEngine,
    DistDpi::kStepCreatePacketHandler, DistDpi::kStepCreateConfigQueue,
    DistDpi::kStepCreateQorProvider,   DistDpi::kStepCreateLoamdbClient,
    DistDpi::kStepCreateDispatcher,    DistDpi::kStepStartDispatcher,
    DistDpi::kStepStartLoamdbClient,   DistDpi::kStepStartQorProvider,
    DistDpi::kStepStartDataPathUpdate, DistDpi::kStepStartPacketHandler,
    DistDpi::kStepStartDpiEngine,      DistDpi::kStepStartFlowTable,
    DistDpi::kStepStartStats,          DistDpi::kStepStartCliServer,
    DistDpi::kStepStartKelp,           DistDpi::kStepStartHeartbeat,
    DistDpi::kStepSupervise,
};

// After FW_Exit (present only when the firewall was opened).
const Steps kStop = {
    DistDpi::kStepStopCliServer,    DistDpi::kStepStopPacketHandler,  DistDpi::kStepStopFlowTable,
    DistDpi::kStepStopDpiEngine,    DistDpi::kStepStopDataPathUpdate, DistDpi::kStepStopStats,
    DistDpi::kStepStopLoamdbClient, DistDpi::kStepStopDispatcher,     DistDpi::kStepStopHeartbeat,
    DistDpi::kStepStopKelp,
};

Steps concat(std::initializer_list<Steps> parts) {
  Steps all;
  for (const Steps& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The lines a child writes: "step <name>" per step, then "key=value" facts after run returned.
struct ServiceRun {
  Steps steps;
  std::vector<std::string> facts;
  ChildResult child;
};

ServiceRun split(ChildResult child) {
  ServiceRun run;
  for (const std::string& line : child.lines) {
    if (line == "started") continue;
    if (line.rfind("step ", 0) == 0) {
      run.steps.push_back(line.substr(5));
    } else {
      run.facts.push_back(line);
    }
  }
  run.child = std::move(child);
  return run;
}

struct RunConfig {
  std::chrono::milliseconds wait = std::chrono::milliseconds(20);
  bool failFwInitialize = false;
  // Step at whose start the observer throws.
  std::string throwAt;
  // Step at which a stop is requested: at kStepSupervise from another thread (landing in the
  // wait), at any other step from the observer itself.
  std::string stopAt = DistDpi::kStepSupervise;
};

// Runs DistDpi::run in a child, like the entry point does, and reports what happened.
// The sink's thread is paused while the child is made and resumed at the child's first line, so
// that the child's log lines are received while it runs.
ServiceRun runService(const RunConfig& config, LogCapture& sink) {
  sink.pause();
  return split(runInChild(
      [config](FILE* out) {
        fprintf(out, "started\n");
        setenv("KELP_LOG_LEVEL", "warning", 1);
        std::string socket = testing::TempDir() + "dudi-" + std::to_string(getpid()) + ".sock";
        setenv("QOR_DUDI_SOCKET", socket.c_str(), 1);
        setenv("SLIPGATELIB_NUM_SHMDEV", "9", 1);
        setenv("SLIPGATELIB_RYX_SHMDEV", "7", 1);
        if (config.failFwInitialize)
          tarnfw::testing::failNext(tarnfw::testing::Call::Initialize, 1, -1);
        DistDpi* self = nullptr;
        std::thread stopper;
        DistDpiOptions options;
        options.supervisionWait = config.wait;
        options.stepObserver = [&](const std::string& step) {
          fprintf(out, "step %s\n", step.c_str());
          if (step == config.throwAt) throw std::runtime_error("injected at " + step);
          if (step != config.stopAt) return;
          if (step == DistDpi::kStepSupervise) {
            stopper = std::thread([&self] { self->requestStop(); });
          } else {
            self->requestStop();
          }
        };
        auto* dudi = new DistDpi(std::make_shared<FilterConnectorImpl>(), options);
        self = dudi;
        auto start = std::chrono::steady_clock::now();
        dudi->run();
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        if (stopper.joinable()) stopper.join();
        fprintf(out, "threads=%zu\n", dudi->threadCount());
        fprintf(out, "running=%d\n", dudi->running() ? 1 : 0);
        fprintf(out, "handle=%s\n", dudi->firewallHandle() ? "set" : "null");
        fprintf(out, "env=%s,%s\n", getenv("SLIPGATELIB_NUM_SHMDEV"),
                getenv("SLIPGATELIB_RYX_SHMDEV"));
        fprintf(out, "FW_Exit calls=%llu\n",
                static_cast<unsigned long long>(
                    tarnfw::testing::callCount(tarnfw::testing::Call::Exit)));
        fprintf(out, "ms=%lld\n", static_cast<long long>(took.count()));
        struct sigaction pipeAction {};
        sigaction(SIGPIPE, nullptr, &pipeAction);
        fprintf(out, "SIGPIPE %s\n", pipeAction.sa_handler == SIG_IGN ? "ignored" : "not ignored");
      },
      std::chrono::seconds(20), [&sink](pid_t) { sink.resume(); }));
}

std::string describe(const ServiceRun& run) {
  std::string text =
      run.child.timedOut ? "timed out" : "wait status " + std::to_string(run.child.status);
  text += "; last step: " + (run.steps.empty() ? std::string("none") : run.steps.back());
  return text;
}

bool hasFact(const ServiceRun& run, const std::string& fact) {
  for (const std::string& f : run.facts) {
    if (f == fact) return true;
  }
  return false;
}

long long millis(const ServiceRun& run) {
  for (const std::string& f : run.facts) {
    if (f.rfind("ms=", 0) == 0) return atoll(f.c_str() + 3);
  }
  return -1;
}

// The child's log lines are collected while it runs: a full log socket would block it.
class DistDpiTest : public testing::Test {
 protected:
  // The service's log lines so far, bodies only.
  std::vector<std::string> bodies() {
    std::vector<std::string> all;
    for (const std::string& d : sink_.drain()) all.push_back(LogCapture::body(d));
    return all;
  }

  LogCapture sink_;
};

TEST_F(DistDpiTest, StartsAndStopsInOrder) {
  ServiceRun run = runService({}, sink_);
  ASSERT_TRUE(run.child.exitedWith(0)) << describe(run);
  EXPECT_EQ(concat({kStartup, {DistDpi::kStepFwExit}, kStop}), run.steps);
  EXPECT_TRUE(hasFact(run, "threads=7"));
  EXPECT_TRUE(hasFact(run, "running=0"));
  // Closed by the stop sequence, once.
  EXPECT_TRUE(hasFact(run, "handle=null"));
  EXPECT_TRUE(hasFact(run, "FW_Exit calls=1"));
  EXPECT_TRUE(hasFact(run, "SIGPIPE ignored"));
  // Component threads may still log after the supervising thread's last line.
  std::vector<std::string> lines = bodies();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("Starting dUDI  ", lines.front());
  auto cleanupLine = std::find(lines.begin(), lines.end(), "dUDI cleanup called ");
  EXPECT_NE(lines.end(), cleanupLine);
  EXPECT_NE(lines.end(), std::find(cleanupLine, lines.end(), "Exiting dUDI "));
}

// Values set before the service starts are replaced, before the packet channel reads them.
TEST_F(DistDpiTest, OverwritesPacketChannelEnvironment) {
  ServiceRun run = runService({}, sink_);
  ASSERT_TRUE(run.child.exitedWith(0)) << describe(run);
  EXPECT_TRUE(hasFact(run, "env=3,1"));
}

TEST_F(DistDpiTest, FirewallFailureStartsEverythingAndSkipsExit) {
  RunConfig config;
  config.failFwInitialize = true;
  ServiceRun run = runService(config, sink_);
  ASSERT_TRUE(run.child.exitedWith(0)) << describe(run);
  EXPECT_EQ(concat({kStartup, kStop}), run.steps);
  EXPECT_TRUE(hasFact(run, "threads=7"));
  EXPECT_TRUE(hasFact(run, "handle=null"));
  EXPECT_TRUE(hasFact(run, "FW_Exit calls=0"));
}

// A stop requested while the supervising thread waits ends the wait at once.
TEST_F(DistDpiTest, StopDuringWaitIsImmediate) {
  RunConfig config;
  config.wait = std::chrono::seconds(60);
  ServiceRun run = runService(config, sink_);
  ASSERT_FALSE(run.child.timedOut);
  ASSERT_TRUE(run.child.exitedWith(0)) << describe(run);
  EXPECT_EQ(concat({kStartup, {DistDpi::kStepFwExit}, kStop}), run.steps);
  EXPECT_LT(millis(run), 30000);
}

// A stop requested before the wait began is seen only when a wait has ended.
TEST_F(DistDpiTest, StopBeforeWaitTakesEffectAfterOneWait) {
  RunConfig config;
  config.wait = std::chrono::milliseconds(400);
  config.stopAt = DistDpi::kStepStartHeartbeat;
  ServiceRun run = runService(config, sink_);
  ASSERT_TRUE(run.child.exitedWith(0)) << describe(run);
  EXPECT_TRUE(hasFact(run, "running=0"));
  EXPECT_GE(millis(run), 400);
}

// An exception in the stop sequence ends it at the failing step; the service stays marked
// running.
TEST_F(DistDpiTest, ExceptionEndsStopSequence) {
  RunConfig config;
  config.throwAt = DistDpi::kStepStopDpiEngine;
  ServiceRun run = runService(config, sink_);
  ASSERT_TRUE(run.child.exitedWith(0)) << describe(run);
  Steps expected = concat({kStartup, {DistDpi::kStepFwExit}});
  expected.insert(expected.end(), kStop.begin(), kStop.begin() + 4);
  EXPECT_EQ(expected, run.steps);
  EXPECT_TRUE(hasFact(run, "running=1"));
  std::vector<std::string> lines = bodies();
  auto error = std::find(
      lines.begin(), lines.end(),
      "Exception received in cleanup: injected at " + std::string(DistDpi::kStepStopDpiEngine));
  EXPECT_NE(lines.end(), error);
  EXPECT_NE(lines.end(), std::find(error, lines.end(), "Exiting dUDI "));
}

// What each registered signal does, sent by another process or raised by the process itself.
TEST(SignalHandlerTest, RegisteredSignalsEndTheProcess) {
  struct Case {
    int signo;
    bool self;
    bool cleanExit;
  } cases[] = {
      {SIGHUP, false, true},
      {SIGTERM, false, true},
      {SIGABRT, false, true},
      {SIGHUP, true, true},
      {SIGTERM, true, true},
      // abort() and failed assertions stay crashes.
      {SIGABRT, true, false},
  };
  for (const Case& c : cases) {
    ChildResult child = runInChild(
        [&c](FILE* out) {
          rlimit noCore{0, 0};
          setrlimit(RLIMIT_CORE, &noCore);
          SignalHandler::registerSignals({SIGHUP, SIGABRT, SIGTERM});
          fprintf(out, "ready\n");
          if (c.self) {
            if (c.signo == SIGABRT) abort();
            raise(c.signo);
          } else {
            pause();
          }
          fprintf(out, "survived\n");
        },
        std::chrono::seconds(10),
        [&c](pid_t pid) {
          if (!c.self) kill(pid, c.signo);
        });
    std::string what = std::string(strsignal(c.signo)) + (c.self ? " raised" : " sent");
    ASSERT_FALSE(child.timedOut) << what;
    EXPECT_EQ(std::vector<std::string>{"ready"}, child.lines) << what;
    if (c.cleanExit) {
      EXPECT_TRUE(child.exitedWith(0)) << what << ": " << child.status;
    } else {
      EXPECT_TRUE(child.killedBy(SIGABRT)) << what << ": " << child.status;
    }
  }
}

}  // namespace
}  // namespace distdpi
