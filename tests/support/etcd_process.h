// A private etcd for one test: free loopback ports, a temporary data directory, started and
// stopped by the test. Restarting keeps the data (and, unless told otherwise, the ports).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loamdb/loamdb_writer.h"
#include "support/process.h"

namespace dudi_test {

inline uint16_t freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

class EtcdProcess {
 public:
  EtcdProcess() : clientPort_(freeLoopbackPort()), peerPort_(freeLoopbackPort()) {
    char tmpl[] = "/tmp/dudi-etcd-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    start();
  }

  ~EtcdProcess() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string endpoint() const { return "tcp://127.0.0.1:" + std::to_string(clientPort_); }

  // Serves the same data on another client port (the test's clients keep trying the old one).
  void startOnPort(uint16_t clientPort) {
    servingPort_ = clientPort;
    launch();
  }
  void start() { startOnPort(clientPort_); }

  void stop() { process_ = Process(); }

  std::string servingEndpoint() const { return "tcp://127.0.0.1:" + std::to_string(servingPort_); }

 private:
  void launch() {
    const std::string url = "http://127.0.0.1:" + std::to_string(servingPort_);
    const std::string peer = "http://127.0.0.1:" + std::to_string(peerPort_);
    Launch launch;
    launch.argv = {"/usr/bin/etcd",
                   "--name=test",
                   "--data-dir=" + dir_ + "/data",
                   "--listen-client-urls=" + url,
                   "--advertise-client-urls=" + url,
                   "--listen-peer-urls=" + peer,
                   "--initial-advertise-peer-urls=" + peer,
                   "--initial-cluster=test=" + peer,
                   "--log-outputs=" + dir_ + "/etcd.log",
                   "--logger=zap"};
    // etcd writes some of its own client's complaints to stderr; keep them out of the test log.
    launch.stdoutPath = launch.stderrPath = dir_ + "/etcd.stderr";
    process_ = Process(launch);
    if (process_.pid() <= 0) throw std::runtime_error("cannot start /usr/bin/etcd");
    // Ready once a read succeeds.
    qor::loamdb::LoamDbWriter probe(qor::net::Endpoint(servingEndpoint()),
                                    std::chrono::milliseconds(200));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<orvane::qor::loamdb::TypedObjectMsg> objects;
    while (!probe.list(0, &objects).ok()) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("etcd did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  uint16_t clientPort_;
  uint16_t peerPort_;
  uint16_t servingPort_ = 0;
  std::string dir_;
  Process process_;
};

}  // namespace dudi_test
