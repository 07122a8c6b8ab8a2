// The metrics endpoint over real sockets: what it answers, and how it bounds hostile clients.
#include "control/metrics_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using distdpi::MetricsServer;

// Returns a connected loopback descriptor that the caller must close, or -1 with its own
// descriptor already closed. The kernel completes the handshake from the listen queue, so success
// here does not mean that the server has accepted the connection yet.
int connectTo(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes, or what came within `timeoutMs`.
std::string readAll(int fd, int timeoutMs = 5000) {
  std::string out;
  // The deadline is fixed once and each poll gets what is left of it, so a peer that trickles
  // bytes cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd p{fd, POLLIN, 0};
    // The test on `left` has to come first: a negative time-out would make poll wait without
    // limit.
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    // Zero is the peer's close and a negative value an error such as a reset; both end the loop
    // and keep the bytes already read.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends one request on a connection of its own. The reply ends when the server closes, so a
// connection left open would cost the full 5000 ms of readAll. An empty result means no connection
// or no answer.
std::string exchange(unsigned short port, const std::string& request) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  (void)!write(fd, request.data(), request.size());
  std::string reply = readAll(fd);
  close(fd);
  return reply;
}

class MetricsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Port 0 lets the kernel pick a free port, which port() then reports, so the tests do not
    // depend on a fixed one.
    ASSERT_TRUE(server_.start("127.0.0.1:0", &error)) << error;
    ASSERT_NE(0, server_.port());
  }
  // Declared before server_, so it is built first and destroyed last: the callback below
  // increments it through `this`. It is atomic because the callback may run on another thread than
  // the test's.
  std::atomic<int> renders_{0};
  MetricsServer server_{[this] {
                          ++renders_;
                          return std::string(
                              "# HELP x_total x\n# TYPE x_total counter\n"
                              "x_total 1\n");
                        },
                        std::chrono::milliseconds(300)};
};

TEST_F(MetricsServerTest, AnswersEachRequest) {
  struct Case {
    std::string request;
    std::string status;
    std::string body;  // "" : not checked
  };
  const std::vector<Case> cases = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "x_total 1\n"},
      {"GET /metrics?name=x HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "x_total 1\n"},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", ""},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "GET /metrics"},
      {"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
      {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", ""},
      {"nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"GET /metrics HTTP/1.1\r\n" + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters so that the request with 9000 filler bytes does not flood a failure
    // message.
    SCOPED_TRACE(c.request.substr(0, 40));
    std::string reply = exchange(server_.port(), c.request);
    // rfind with position 0 can match at the start alone, which makes this a prefix test; the
    // added line end rules out a longer status text.
    EXPECT_EQ(0u, reply.rfind(c.status + "\r\n", 0)) << reply.substr(0, 200);
    if (!c.body.empty()) {
      EXPECT_NE(std::string::npos, reply.find(c.body)) << reply;
    }
  }
  std::string metrics = exchange(server_.port(), "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_NE(std::string::npos,
            metrics.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  // The three lines of the fixture's text have 17, 23 and 10 bytes, line ends included: 50
  // together.
  EXPECT_NE(std::string::npos, metrics.find("Content-Length: 50\r\n")) << metrics;
}

// A client that sends nothing is closed after the request time-out; one past the limit is
// closed at once; the server goes on answering.
TEST_F(MetricsServerTest, SilentAndSurplusClientsAreClosed) {
  std::vector<int> idle;
  for (int i = 0; i < MetricsServer::kMaxConnections; ++i) {
    int fd = connectTo(server_.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Let the server accept them all before the surplus one comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int surplus = connectTo(server_.port());
  ASSERT_GE(surplus, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("", readAll(surplus, 2000));
  // readAll also returns an empty string when its own time runs out, so the elapsed time is what
  // shows the close. The bound lies under the 300 ms request time-out, so the client must have
  // been closed for being surplus, not for being silent.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  close(surplus);
  for (int fd : idle) {
    EXPECT_EQ("", readAll(fd, 3000));  // closed by the 300 ms time-out
    close(fd);
  }
  std::string reply = exchange(server_.port(), "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(0u, reply.rfind("HTTP/1.1 200 OK\r\n", 0)) << reply;
  // The one rendering belongs to the last request; neither the idle clients nor the surplus one
  // reached the callback.
  EXPECT_EQ(1, renders_.load());
}

TEST(MetricsServer, StartRefusesBadAddressesAndStopsTwice) {
  std::string error;
  // Among the refused forms are a port without a host, a host name instead of a numeric address,
  // an empty port, ports just outside the range (65536 and -1), IPv6 without brackets or without a
  // port, and an IPv4 address of five parts.
  for (const char* address : {"", "9464", "localhost:9464", "127.0.0.1:", "127.0.0.1:65536",
                              "127.0.0.1:-1", "::1:9464", "[::1]", "1.2.3.4.5:1"}) {
    MetricsServer server([] { return std::string(); });
    EXPECT_FALSE(server.start(address, &error)) << address;
    EXPECT_FALSE(error.empty());
  }
  MetricsServer first([] { return std::string(); });
  ASSERT_TRUE(first.start("127.0.0.1:0", &error)) << error;
  MetricsServer second([] { return std::string(); });
  // `first` is still listening here, so binding its port again has to fail, and the message has to
  // say why.
  EXPECT_FALSE(second.start("127.0.0.1:" + std::to_string(first.port()), &error));
  EXPECT_NE(std::string::npos, error.find("in use")) << error;
  MetricsServer v6([] { return std::string("six"); });
  // A host may have no IPv6 loopback, so a failed start is accepted here.
  if (v6.start("[::1]:0", &error)) {
    v6.stop();
  }
  // The second stop finds the server already stopped and must return without harm.
  first.stop();
  first.stop();
}

}  // namespace
