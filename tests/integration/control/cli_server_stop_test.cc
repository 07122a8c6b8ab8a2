// The control server of a whole service object run in this process: the stop sequence waits for
// a command in progress; a request that arrives while the server thread still serves after the
// stop sequence detached the service gets the replies for a missing service, and the thread
// ends after it.
// clang-format off
// The Open vSwitch build's config.h must precede its library-internal headers.
#include "config.h"
// clang-format on

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "jsonrpc.h"
}
#include <gtest/gtest.h>

#include "connector/filter_connector.h"
#include "control/cli_server.h"
#include "lifecycle/dist_dpi.h"
#include "openvswitch/json.h"
#include "support/log_capture.h"
#include "unixctl.h"

namespace {

using distdpi::DistDpi;
using DpiCLI::CliServer;
using dudi_test::LogCapture;

// One client connection whose request is sent in full before the server reads it.
struct Client {
  explicit Client(const std::string& socket) {
    EXPECT_EQ(0, unixctl_client_create(socket.c_str(), &rpc));
  }
  ~Client() {
    if (rpc) jsonrpc_close(rpc);
  }
  void send(const std::string& method) {
    struct jsonrpc_msg* request =
        jsonrpc_create_request(method.c_str(), json_array_create_empty(), nullptr);
    EXPECT_EQ(0, jsonrpc_send_block(rpc, request));
  }
  std::string receive() {
    struct jsonrpc_msg* reply = nullptr;
    if (jsonrpc_recv_block(rpc, &reply) != 0 || !reply) return "<no reply>";
    std::string text = reply->result && reply->result->type == JSON_STRING
                           ? json_string(reply->result)
                           : "<error reply>";
    jsonrpc_msg_destroy(reply);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  std::string call(const std::string& method) {
    send(method);
    return receive();
  }
  struct jsonrpc* rpc = nullptr;
};

// Holds the server thread inside a command until the test lets it go.
class Hold {
 public:
  std::string enter() {
    std::unique_lock<std::mutex> lock(mu_);
    int mine = ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ >= mine; });
    return "held";
  }
  bool waitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    ++released_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  int released_ = 0;
};

bool waitFor(LogCapture& sink, std::vector<std::string>& seen, const std::string& body) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& d : seen) {
      if (LogCapture::body(d) == body) return true;
    }
    std::vector<std::string> more = sink.drain();
    seen.insert(seen.end(), more.begin(), more.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(CliServerStopTest, RequestsAfterStopGetFailedReplies) {
  std::string socket = ::testing::TempDir() + "cli-stop-" + std::to_string(getpid()) + "/dudi.sock";
  setenv("QOR_DUDI_SOCKET", socket.c_str(), 1);
  setenv("KELP_LOG_LEVEL", "warning", 1);
  unsetenv("SLIPGATE_SOURCE");
  LogCapture sink;
  std::vector<std::string> seen;

  Hold hold;
  CliServer::registerCommandForTesting(
      "test/hold", 0, 0, [&](const std::vector<std::string>&) { return hold.enter(); });

  // Told when the stop sequence has passed CliServer::stop.
  std::mutex mu;
  std::condition_variable cv;
  bool cliStopped = false;
  distdpi::DistDpiOptions options;
  options.supervisionWait = std::chrono::milliseconds(20);
  options.stepObserver = [&](const std::string& step) {
    if (step != DistDpi::kStepStopPacketHandler) return;
    std::lock_guard<std::mutex> lock(mu);
    cliStopped = true;
    cv.notify_all();
  };
  auto* dudi = new DistDpi(std::make_shared<distdpi::FilterConnectorImpl>(), options);
  std::thread supervisor(&DistDpi::run, dudi);
  ASSERT_TRUE(waitFor(sink, seen, "DUDI CLI server is running"));

  {
    Client attached(socket);
    EXPECT_EQ(R"({"result":"success"})", attached.call("debug/disable"));
  }

  Client first(socket);
  first.send("test/hold");
  ASSERT_TRUE(hold.waitEntered(1));
  // While the server is held these wait in the listener's queue, and its next pass accepts and
  // reads them together.
  Client second(socket);
  second.send("test/hold");
  Client stats(socket);
  stats.send("get/stats");
  Client debug(socket);
  debug.send("debug/enable");
  Client threads(socket);
  threads.send("test/threads");
  Client version(socket);
  version.send("get/version");
  hold.release();
  ASSERT_TRUE(hold.waitEntered(2));

  dudi->requestStop();
  {
    // The command in progress holds the stop sequence at the control server's stop: it may still
    // use the parts of the service that the next steps take down.
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(700), [&] { return cliStopped; }))
        << "the stop sequence went on while a command was running";
  }
  hold.release();
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return cliStopped; }));
  }

  EXPECT_EQ("held", first.receive());
  EXPECT_EQ("held", second.receive());
  EXPECT_EQ(R"({"result":"failed"})", stats.receive());
  EXPECT_EQ(R"({"result":"failed"})", debug.receive());
  EXPECT_EQ("{}", threads.receive());
  EXPECT_EQ(R"({"unknown":"failed"})", version.receive());
  EXPECT_TRUE(waitFor(sink, seen, "Cli server terminated"));
  supervisor.join();
  delete dudi;
  EXPECT_FALSE(std::filesystem::exists(socket));
  sink.drain();
}

}  // namespace
