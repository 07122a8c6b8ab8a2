// A Prometheus metrics endpoint: a small HTTP server (Boost.Asio) on its own thread that answers
// GET /metrics with the text that `render` returns at that moment. Off unless the service is
// given an address (QOR_DUDI_METRICS=HOST:PORT).
//
// Threads: start and stop on the supervising thread; `render` runs on the server's thread, one
// request at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace distdpi {

class MetricsServer {
 public:
  using Render = std::function<std::string()>;

  // A request must arrive whole within `requestTimeout`; tests shorten it.
  explicit MetricsServer(Render render,
                         std::chrono::milliseconds requestTimeout = std::chrono::seconds(5));
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens on `address` ("127.0.0.1:9464", "[::1]:9464"; port 0 picks a free one) and starts
  // the thread. False, with the reason in `error`, when the address is malformed or cannot be
  // bound.
  bool start(const std::string& address, std::string* error);
  // Closes the listener and every connection and joins the thread. Safe to call twice.
  void stop();
  // The port bound by start (0 before).
  unsigned short port() const;

  // Most connections served at once; later ones are closed unanswered until one ends.
  static constexpr int kMaxConnections = 16;
  // The most bytes of a request head.
  static constexpr size_t kMaxRequestBytes = 8192;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

// Parses "HOST:PORT" (IPv4, or IPv6 in brackets; port 0 to 65535). False when malformed.
bool parseMetricsAddress(const std::string& text, std::string* host, unsigned short* port);

}  // namespace distdpi
