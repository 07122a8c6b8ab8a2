// Enforcement on a router, measured in network namespaces (tests/integration/enforce/scene.sh):
//
//   1. Packets per second through the netfilter queue path: a client sends small UDP flows
//      (a few packets each, every flow new) through the router to a sink on the server, as fast
//      as it can, for a few seconds. The router queues them (1 queue, then 4), read either by a
//      reader that accepts every packet at once (the packet channel with the pipeline's ceiling
//      consumer, bench/pipeline) or by the service deciding (qor-dudi, nftables backend). Both
//      readers run on the same traffic in one run. Fail-open passes what a full queue cannot
//      hold, so the rate of packets given a verdict is the reader's capacity.
//   2. New TCP connections per second through the queue path, and how many of them the
//      service classified: client threads open connections to a TLS-looking server (each sends
//      a ClientHello with a name of its own, the server answers with a ServerHello, the client
//      resets), many at a time, for a few seconds; the same readers as in 1. A connection the
//      service decided carries its mark in the router's connection tracking.
//   3. The latency the queue adds to the first packets of a connection: a SYN (connect, until
//      the SYN-ACK is back), a ClientHello (until the server's answer is back) and a DNS answer
//      (the client asks the server's resolver for a name it never asked before, so the service
//      programs one new element per answer), one at a time: through a router that diverts
//      nothing, through a no-op reader that queues every forwarded packet, and through the
//      service, in one run.
//
// Needs root. Prints one table per part. Options: --seconds N (each rate run, 5), --queries N
// (each latency run, 500), --flow-packets N (4), --senders N (4), --in-flight N (connections
// each sender keeps open at once in part 2, 32).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kSinkPort = 7000;
constexpr uint16_t kTlsPort = 8443;
constexpr uint32_t kServerAddress = 0x0AB50202;  // 10.181.2.2
constexpr int kBatch = 64;
constexpr int kTlsServerThreads = 2;

struct Settings {
  int seconds = 5;
  int queries = 500;
  int flowPackets = 4;
  int senders = 4;
  int inFlight = 32;
};

std::string id;
std::string dir;
std::string client;
std::string router;
std::string server;

int sh(const std::string& command) {
  int status = std::system(("{ " + command + "; } >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` on a thread inside network namespace `ns`.
std::thread inNamespace(const std::string& ns, const std::function<void()>& body) {
  return std::thread([ns, body] {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "queue_bench: cannot enter %s\n", ns.c_str());
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    body();
  });
}

// The router's queues: the ids the kernel gave out, summed.
uint64_t queuedIds() {
  uint64_t total = 0;
  std::thread t = inNamespace(router, [&] {
    std::ifstream in("/proc/thread-self/net/netfilter/nfnetlink_queue");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      uint64_t v[8];
      for (uint64_t& x : v) f >> x;
      if (f) total += v[7];
    }
  });
  t.join();
  return total;
}

pid_t spawn(const std::vector<std::string>& env, const std::vector<std::string>& argv,
            const std::string& log) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
  }
  std::vector<std::string> all = {"/usr/sbin/ip", "netns", "exec", router, "env"};
  all.insert(all.end(), env.begin(), env.end());
  all.insert(all.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  args.reserve(all.size() + 1);
  for (std::string& a : all) args.push_back(a.data());
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

void stopChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool waitReading(const std::string& socket) {
  for (int i = 0; i < 150; ++i) {
    std::string cmd = std::string(OVS_APPCTL) + " -T 5 -t " + socket +
                      " get/stats 2>/dev/null | grep -q '\"bitmap_set\":3'";
    if (std::system(cmd.c_str()) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// The service on queues first..last, or the no-op reader fed by one FORWARD rule per match
// (every forwarded packet for an empty match); 0 when it did not come up.
pid_t startReader(bool service, int queues, const std::string& tag,
                  const std::vector<std::string>& noopMatches = {}) {
  const std::string source =
      "SLIPGATE_SOURCE=nfqueue:0" + (queues > 1 ? "-" + std::to_string(queues - 1) : "");
  if (!service) {
    const std::string balance =
        queues > 1 ? "--queue-balance 0:" + std::to_string(queues - 1) : "--queue-num 0";
    for (const std::string& match : noopMatches) {
      sh("ip netns exec " + router + " iptables -w -A FORWARD " + match + " -j NFQUEUE " + balance +
         " --queue-bypass");
    }
    // Holding nothing: each packet goes back as it arrives.
    pid_t pid = spawn({source, "SLIPGATE_POOL_2K=16384"}, {PIPELINE_CEILING_BINARY, "0"},
                      dir + "/" + tag + ".txt");
    // The reader binds within milliseconds; its queue counters show it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return pid;
  }
  const std::string socket = dir + "/" + tag + ".sock";
  pid_t pid = spawn({source, "SLIPGATE_POOL_2K=16384", "TARNFW_BACKEND=nftables",
                     "TARNFW_NFT_QUEUES=" + source.substr(std::strlen("SLIPGATE_SOURCE=nfqueue:")),
                     "TARNFW_NFT_HOOKS=forward", "QOR_DUDI_SOCKET=" + socket,
                     "QOR_LOG_SOCKET=" + dir + "/no-log.sock", "LOAMDB_ENDPOINT=tcp://127.0.0.1:1"},
                    {SERVICE_BINARY}, dir + "/" + tag + ".txt");
  if (!waitReading(socket)) {
    stopChild(pid);
    return 0;
  }
  return pid;
}

void clearRouter() {
  sh("ip netns exec " + router + " iptables -w -F FORWARD");
  sh("ip netns exec " + router + " nft delete table inet qor_dudi");
  sh("ip netns exec " + router + " conntrack -F");
}

struct Rate {
  double offered = 0;  // packets per second the client sent
  double queued = 0;   // ... given a verdict by the reader
  double arrived = 0;  // ... that reached the sink (queued and accepted, or passed unqueued)
};

Rate blast(const Settings& s) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> arrived{0};
  std::atomic<bool> sinkReady{false};
  std::thread sink = inNamespace(server, [&] {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 64 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kSinkPort);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      std::fprintf(stderr, "queue_bench: the sink cannot bind port %u\n", kSinkPort);
    sinkReady = true;
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<iovec> iov(kBatch);
    std::vector<std::array<char, 256>> bufs(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int n = recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n > 0) arrived += static_cast<uint64_t>(n);
    }
    close(fd);
  });
  while (!sinkReady) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const uint64_t idsBefore = queuedIds();
  const uint64_t arrivedBefore = arrived;
  std::vector<std::thread> senders;
  senders.reserve(static_cast<size_t>(s.senders));
  for (int t = 0; t < s.senders; ++t) {
    senders.push_back(inNamespace(client, [&, t] {
      int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
      // Each sender has its own source address, so that the kernel spreads them over queues.
      const uint32_t src = htonl(0x0AB50114 + static_cast<uint32_t>(t % 8));  // 10.181.1.20+
      const uint32_t dst = htonl(0x0AB50202);                                 // 10.181.2.2
      constexpr size_t kPayload = 18;
      std::vector<std::array<uint8_t, 64>> packets(kBatch);
      std::vector<iovec> iov(kBatch);
      std::vector<mmsghdr> msgs(kBatch);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = dst;
      uint32_t flow = 0;
      int inFlow = 0;
      while (!stop) {
        for (int i = 0; i < kBatch; ++i) {
          if (inFlow++ == s.flowPackets) {
            inFlow = 1;
            ++flow;
          }
          uint8_t* p = packets[i].data();
          std::memset(p, 0, 64);
          auto* ip = reinterpret_cast<iphdr*>(p);
          ip->version = 4;
          ip->ihl = 5;
          ip->ttl = 64;
          ip->protocol = IPPROTO_UDP;
          ip->tot_len = htons(sizeof(iphdr) + sizeof(udphdr) + kPayload);
          ip->saddr = src;
          ip->daddr = dst;
          auto* udp = reinterpret_cast<udphdr*>(p + sizeof(iphdr));
          udp->source = htons(static_cast<uint16_t>(1024 + flow % 64000));
          udp->dest = htons(kSinkPort);
          udp->len = htons(sizeof(udphdr) + kPayload);
          // Flows differ in source port first, then in the payload's flow number.
          std::memcpy(p + sizeof(iphdr) + sizeof(udphdr), &flow, sizeof flow);
          iov[i] = {p, sizeof(iphdr) + sizeof(udphdr) + kPayload};
          msgs[i] = {};
          msgs[i].msg_hdr.msg_name = &to;
          msgs[i].msg_hdr.msg_namelen = sizeof to;
          msgs[i].msg_hdr.msg_iov = &iov[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = sendmmsg(fd, msgs.data(), kBatch, 0);
        if (n > 0) sent += static_cast<uint64_t>(n);
      }
      close(fd);
    }));
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(s.seconds));
  stop = true;
  for (std::thread& t : senders) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Whatever is still in the queue gets its verdict within a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t idsAfter = queuedIds();
  sink.join();
  Rate r;
  r.offered = static_cast<double>(sent) / elapsed;
  r.queued = static_cast<double>(idsAfter - idsBefore) / elapsed;
  r.arrived = static_cast<double>(arrived - arrivedBefore) / elapsed;
  return r;
}

std::vector<uint8_t> query(uint16_t txn, const std::string& name) {
  std::vector<uint8_t> q = {
      static_cast<uint8_t>(txn >> 8), static_cast<uint8_t>(txn), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::stringstream labels(name);
  std::string label;
  while (std::getline(labels, label, '.')) {
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// TLS records of the size and shape a real handshake starts with.
void put16(std::vector<uint8_t>& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

std::vector<uint8_t> tlsRecord(uint8_t handshakeType, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> r = {22, 3, 1};
  put16(r, body.size() + 4);
  r.push_back(handshakeType);
  r.push_back(0);
  put16(r, body.size());
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

std::vector<uint8_t> clientHello(const std::string& name) {
  std::vector<uint8_t> b = {3, 3};
  b.insert(b.end(), 32, 0x42);
  b.push_back(0);  // no session id
  put16(b, 4);
  b.insert(b.end(), {0x13, 0x01, 0xC0, 0x2F});
  b.insert(b.end(), {1, 0});
  std::vector<uint8_t> ext;
  put16(ext, 0);  // server_name
  put16(ext, name.size() + 5);
  put16(ext, name.size() + 3);
  ext.push_back(0);
  put16(ext, name.size());
  ext.insert(ext.end(), name.begin(), name.end());
  ext.insert(ext.end(), {0, 43, 0, 3, 2, 3, 4});            // supported_versions: TLS 1.3
  ext.insert(ext.end(), {0, 16, 0, 5, 0, 3, 2, 'h', '2'});  // ALPN h2
  ext.insert(ext.end(), {0, 10, 0, 4, 0, 2, 0, 0x1D});      // supported_groups: x25519
  put16(b, ext.size());
  b.insert(b.end(), ext.begin(), ext.end());
  return tlsRecord(1, b);
}

const std::vector<uint8_t>& serverHello() {
  static const std::vector<uint8_t> hello = [] {
    std::vector<uint8_t> b = {3, 3};
    b.insert(b.end(), 32, 0x5A);
    b.push_back(0);
    b.insert(b.end(), {0x13, 0x01, 0});
    b.insert(b.end(), {0, 6, 0, 43, 0, 2, 3, 4});
    return tlsRecord(2, b);
  }();
  return hello;
}

sockaddr_in tlsServerAddress() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kTlsPort);
  a.sin_addr.s_addr = htonl(kServerAddress);
  return a;
}

// The server side of part 2 and 3: answers the first bytes of a connection with a ServerHello
// and closes when the client does. Threads in the server's namespace until `stop`.
std::vector<std::thread> startTlsServer(std::atomic<bool>& stop, std::atomic<int>& ready) {
  std::vector<std::thread> threads;
  threads.reserve(kTlsServerThreads);
  for (int t = 0; t < kTlsServerThreads; ++t) {
    threads.push_back(inNamespace(server, [&stop, &ready] {
      int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      sockaddr_in a = tlsServerAddress();
      if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          listen(listener, 4096) != 0) {
        std::fprintf(stderr, "queue_bench: the TLS server cannot listen on %u\n", kTlsPort);
        close(listener);
        ++ready;
        return;
      }
      int ep = epoll_create1(EPOLL_CLOEXEC);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = listener;
      epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
      ++ready;
      std::vector<int> open;
      epoll_event events[64];
      char buf[2048];
      while (!stop) {
        int n = epoll_wait(ep, events, 64, 50);
        for (int i = 0; i < n; ++i) {
          const int fd = events[i].data.fd;
          if (fd == listener) {
            int c;
            while ((c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
              epoll_event cev{};
              cev.events = EPOLLIN;
              cev.data.fd = c;
              epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
              open.push_back(c);
            }
            continue;
          }
          ssize_t got = recv(fd, buf, sizeof buf, 0);
          if (got > 0) {
            (void)!send(fd, serverHello().data(), serverHello().size(), MSG_NOSIGNAL);
          } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
            close(fd);
            open.erase(std::find(open.begin(), open.end(), fd));
          }
        }
      }
      for (int fd : open) close(fd);
      close(ep);
      close(listener);
    }));
  }
  return threads;
}

// A client socket for the TLS server from one of the client's source addresses: connecting
// (non-blocking), reset at its close so that nothing lingers in TIME_WAIT.
int connectTls(uint32_t sourceAddress) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = sourceAddress;
  sockaddr_in dst = tlsServerAddress();
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

struct ConnectionRate {
  double completed = 0;  // connections per second: handshake, ClientHello, answer
  double failed = 0;     // ... refused or without an answer within 2 s
  uint64_t total = 0;
};

// Each sender keeps s.inFlight connections going: connect, ClientHello, the answer, reset.
ConnectionRate connectionBlast(const Settings& s) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> completed{0};
  std::atomic<uint64_t> failed{0};
  std::vector<std::thread> senders;
  senders.reserve(static_cast<size_t>(s.senders));
  for (int t = 0; t < s.senders; ++t) {
    senders.push_back(inNamespace(client, [&, t] {
      const uint32_t src = htonl(0x0AB50114 + static_cast<uint32_t>(t % 8));  // 10.181.1.20+
      struct Slot {
        int fd = -1;
        bool connected = false;
        Clock::time_point started;
      };
      std::vector<Slot> slots(static_cast<size_t>(s.inFlight));
      int ep = epoll_create1(EPOLL_CLOEXEC);
      uint64_t serial = 0;
      auto open = [&](size_t i) {
        Slot& slot = slots[i];
        slot = Slot{};
        slot.fd = connectTls(src);
        slot.started = Clock::now();
        if (slot.fd < 0) return;
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, slot.fd, &ev);
      };
      auto finish = [&](size_t i, bool ok) {
        Slot& slot = slots[i];
        if (slot.fd >= 0) {
          epoll_ctl(ep, EPOLL_CTL_DEL, slot.fd, nullptr);
          close(slot.fd);
        }
        slot.fd = -1;
        ++(ok ? completed : failed);
        if (!stop) open(i);
      };
      for (size_t i = 0; i < slots.size(); ++i) open(i);
      epoll_event events[64];
      char buf[2048];
      auto lastSweep = Clock::now();
      while (!stop) {
        int n = epoll_wait(ep, events, 64, 20);
        for (int e = 0; e < n; ++e) {
          const auto i = static_cast<size_t>(events[e].data.u64);
          Slot& slot = slots[i];
          if (slot.fd < 0) continue;
          if (!slot.connected) {
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            const std::vector<uint8_t> hello = clientHello(
                "c" + std::to_string(t) + "-" + std::to_string(serial++) + ".bench.alpha.test");
            if (error != 0 || send(slot.fd, hello.data(), hello.size(), MSG_NOSIGNAL) < 0) {
              finish(i, false);
              continue;
            }
            slot.connected = true;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            epoll_ctl(ep, EPOLL_CTL_MOD, slot.fd, &ev);
            continue;
          }
          ssize_t got = recv(slot.fd, buf, sizeof buf, 0);
          if (got > 0) {
            finish(i, true);
          } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            finish(i, false);
          }
        }
        const auto now = Clock::now();
        if (now - lastSweep > std::chrono::milliseconds(100)) {
          lastSweep = now;
          for (size_t i = 0; i < slots.size(); ++i) {
            if (slots[i].fd < 0 || now - slots[i].started > std::chrono::seconds(2))
              finish(i, false);
          }
        }
      }
      for (Slot& slot : slots) {
        if (slot.fd >= 0) close(slot.fd);
      }
      close(ep);
    }));
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(s.seconds));
  stop = true;
  for (std::thread& t : senders) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ConnectionRate r;
  r.total = completed;
  r.completed = static_cast<double>(completed) / elapsed;
  r.failed = static_cast<double>(failed) / elapsed;
  return r;
}

// The router's tracked connections to the TLS server, and how many of them carry a mark (the
// service decided them), with the commonest mark.
struct Classified {
  uint64_t tracked = 0;
  uint64_t marked = 0;
  std::string commonMark;
};

Classified classifiedConnections() {
  Classified c;
  FILE* p = popen(("ip netns exec " + router + " conntrack -L -p tcp --dport " +
                   std::to_string(kTlsPort) + " 2>/dev/null")
                      .c_str(),
                  "r");
  if (!p) return c;
  std::map<std::string, uint64_t> marks;
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    ++c.tracked;
    const char* m = std::strstr(line, "mark=");
    if (!m) continue;
    std::string mark(m + 5, std::strcspn(m + 5, " \n"));
    if (mark == "0") continue;
    ++c.marked;
    ++marks[mark];
  }
  pclose(p);
  uint64_t best = 0;
  for (const auto& [mark, count] : marks) {
    if (count > best) {
      best = count;
      c.commonMark = mark;
    }
  }
  return c;
}

std::string dnsName(int round, int i) {
  char name[96];
  std::snprintf(name, sizeof name, "10-182-%d-%d.bench.alpha.test", round * 8 + i / 250,
                i % 250 + 1);
  return name;
}

double microsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

struct FirstPackets {
  std::vector<double> syn;    // connect until established
  std::vector<double> hello;  // ClientHello sent until the ServerHello is back
  std::vector<double> dns;    // query for a new name until its answer
};

// `count` connections and `count` DNS queries, one at a time, alternating; names of `round`.
FirstPackets firstPackets(int count, int round) {
  FirstPackets f;
  std::thread t = inNamespace(client, [&] {
    int dnsFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    to.sin_addr.s_addr = htonl(kServerAddress);
    if (connect(dnsFd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(dnsFd);
      return;
    }
    uint8_t reply[2048];
    for (int i = 0; i < count; ++i) {
      auto t0 = Clock::now();
      int fd = connectTls(htonl(0x0AB50102));  // 10.181.1.2
      pollfd p{fd, POLLOUT, 0};
      int error = -1;
      socklen_t length = sizeof error;
      if (fd >= 0 && poll(&p, 1, 2000) > 0 &&
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
        f.syn.push_back(microsSince(t0));
        const std::vector<uint8_t> hello =
            clientHello("h" + std::to_string(round) + "-" + std::to_string(i) + ".alpha.test");
        t0 = Clock::now();
        p = {fd, POLLIN, 0};
        if (send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) > 0 && poll(&p, 1, 2000) > 0 &&
            recv(fd, reply, sizeof reply, 0) > 0)
          f.hello.push_back(microsSince(t0));
      }
      if (fd >= 0) close(fd);
      const std::vector<uint8_t> q = query(static_cast<uint16_t>(i), dnsName(round, i));
      t0 = Clock::now();
      send(dnsFd, q.data(), q.size(), 0);
      p = {dnsFd, POLLIN, 0};
      if (poll(&p, 1, 2000) > 0 && recv(dnsFd, reply, sizeof reply, 0) >= 12)
        f.dns.push_back(microsSince(t0));
    }
    close(dnsFd);
  });
  t.join();
  std::sort(f.syn.begin(), f.syn.end());
  std::sort(f.hello.begin(), f.hello.end());
  std::sort(f.dns.begin(), f.dns.end());
  return f;
}

double percentile(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void printLatencies(const char* router, const FirstPackets& f, const FirstPackets* plain) {
  const std::pair<const char*, const std::vector<double>*> rows[] = {
      {"SYN", &f.syn}, {"ClientHello", &f.hello}, {"DNS answer", &f.dns}};
  const std::vector<double>* plainRows[] = {plain ? &plain->syn : nullptr,
                                            plain ? &plain->hello : nullptr,
                                            plain ? &plain->dns : nullptr};
  for (size_t i = 0; i < 3; ++i) {
    const std::vector<double>& v = *rows[i].second;
    std::printf("%-34s %-12s %8zu %9.0f %9.0f %9.0f", router, rows[i].first, v.size(),
                percentile(v, 0.5), percentile(v, 0.9), percentile(v, 0.99));
    if (plainRows[i]) {
      std::printf(" %9.0f", percentile(v, 0.5) - percentile(*plainRows[i], 0.5));
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  std::string parts = "123";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string o = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (o == "--seconds") s.seconds = std::max(1, v);
    if (o == "--queries") s.queries = std::max(10, std::min(v, 2000));
    if (o == "--flow-packets") s.flowPackets = std::max(1, v);
    if (o == "--senders") s.senders = std::max(1, std::min(v, 8));
    if (o == "--in-flight") s.inFlight = std::max(1, std::min(v, 1024));
    if (o == "--parts") parts = argv[i + 1];
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "queue_bench: needs root\n");
    return 1;
  }
  id = std::to_string(getpid() % 10000000);
  client = "qdc" + id;
  router = "qdr" + id;
  server = "qds" + id;
  char tmpl[] = "/tmp/qor-dudi-queue-bench.XXXXXX";
  dir = mkdtemp(tmpl);
  if (sh(std::string(SCENE_SCRIPT) + " up " + id + " " + dir) != 0) {
    std::fprintf(stderr, "queue_bench: cannot build the namespaces\n");
    return 1;
  }
  for (int a = 20; a < 28; ++a)
    sh("ip netns exec " + client + " ip addr add 10.181.1." + std::to_string(a) + "/24 dev qd" +
       id + "ca");
  // Every flow is new and short; old entries go quickly so that the table never fills. Reset
  // connections stay tracked long enough to be counted after their run.
  sh("ip netns exec " + router + " sysctl -q -w net.netfilter.nf_conntrack_udp_timeout=2");
  sh("ip netns exec " + router + " sysctl -q -w net.netfilter.nf_conntrack_tcp_timeout_close=120");
  sh("ip netns exec " + client + " sysctl -q -w net.ipv4.ip_local_port_range='10000 65000'");
  std::atomic<bool> serverStop{false};
  std::atomic<int> serverReady{0};
  std::vector<std::thread> tlsServer = startTlsServer(serverStop, serverReady);
  while (serverReady < kTlsServerThreads) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const char* noopName = "no-op (accepts at once)";
  const char* serviceName = "qor-dudi (deciding)";

  if (parts.find('1') != std::string::npos) {
    std::printf("queue path: small UDP flows of %d packets, %d senders, %d s per run\n",
                s.flowPackets, s.senders, s.seconds);
    std::printf("%-8s %-28s %14s %14s %14s\n", "queues", "reader", "offered pps", "verdicts/s",
                "arrived pps");
    for (int queues : {1, 4}) {
      for (bool service : {false, true}) {
        clearRouter();
        const std::string tag = std::string(service ? "service" : "noop") + std::to_string(queues);
        pid_t reader =
            startReader(service, queues, tag, {"-p udp --dport " + std::to_string(kSinkPort)});
        if (reader <= 0) {
          std::printf("%-8d %-28s did not start (see %s/%s.txt)\n", queues,
                      service ? "qor-dudi" : "no-op", dir.c_str(), tag.c_str());
          continue;
        }
        Rate r = blast(s);
        stopChild(reader);
        std::printf("%-8d %-28s %14.0f %14.0f %14.0f\n", queues, service ? serviceName : noopName,
                    r.offered, r.queued, r.arrived);
      }
    }
    clearRouter();
  }

  if (parts.find('2') != std::string::npos) {
    std::printf(
        "\nnew TCP connections (handshake, ClientHello, ServerHello, reset): %d senders, %d at "
        "a time each, %d s per run\n",
        s.senders, s.inFlight, s.seconds);
    std::printf("%-8s %-28s %14s %14s %12s %s\n", "queues", "reader", "connections/s", "failed/s",
                "classified", "(commonest mark)");
    clearRouter();
    {
      ConnectionRate r = connectionBlast(s);
      std::printf("%-8s %-28s %14.0f %14.0f\n", "-", "no diversion", r.completed, r.failed);
    }
    for (int queues : {1, 4}) {
      for (bool service : {false, true}) {
        clearRouter();
        const std::string tag =
            std::string(service ? "tcp-service" : "tcp-noop") + std::to_string(queues);
        const std::string port = std::to_string(kTlsPort);
        pid_t reader =
            startReader(service, queues, tag, {"-p tcp --dport " + port, "-p tcp --sport " + port});
        if (reader <= 0) {
          std::printf("%-8d %-28s did not start (see %s/%s.txt)\n", queues,
                      service ? "qor-dudi" : "no-op", dir.c_str(), tag.c_str());
          continue;
        }
        ConnectionRate r = connectionBlast(s);
        // What the service still holds gets its decision within a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Classified c = classifiedConnections();
        stopChild(reader);
        const double share =
            c.tracked == 0 ? 0
                           : 100.0 * static_cast<double>(c.marked) / static_cast<double>(c.tracked);
        std::printf("%-8d %-28s %14.0f %14.0f %11.1f%% %s\n", queues,
                    service ? serviceName : noopName, r.completed, r.failed, share,
                    c.commonMark.empty() ? "" : ("(mark=" + c.commonMark + ")").c_str());
      }
    }
    clearRouter();
  }

  if (parts.find('3') != std::string::npos) {
    std::printf(
        "\nfirst packets, one at a time: %d connections and %d DNS queries for new names per "
        "router, microseconds (added: median less the median without diversion)\n",
        s.queries, s.queries);
    std::printf("%-34s %-12s %8s %9s %9s %9s %9s\n", "router", "packet", "samples", "median", "p90",
                "p99", "added");
    clearRouter();
    const FirstPackets plain = firstPackets(s.queries, 0);
    printLatencies("no diversion", plain, nullptr);
    pid_t noop = startReader(false, 1, "first-noop", {""});
    if (noop > 0) {
      const FirstPackets queued = firstPackets(s.queries, 1);
      stopChild(noop);
      printLatencies("no-op reader (every packet queued)", queued, &plain);
    }
    clearRouter();
    pid_t service = startReader(true, 1, "dns");
    if (service > 0) {
      std::ofstream(dir + "/profiles.txt")
          << "{\n\t{\n\t\tEXPRESSION: .+?\\.alpha\\.test\n\t\t{\n\t\t\tUUID: "
             "a1a1a1a1-0000-4000-8000-000000000001\n\t\t}\n\t}\n}\n";
      sh(std::string(OVS_APPCTL) + " -T 5 -t " + dir + "/dns.sock config/load " + dir +
         "/profiles.txt");
      const FirstPackets decided = firstPackets(s.queries, 2);
      stopChild(service);
      printLatencies("qor-dudi (DNS: one set element)", decided, &plain);
    }
    clearRouter();
  }
  serverStop = true;
  for (std::thread& t : tlsServer) t.join();
  sh(std::string(SCENE_SCRIPT) + " down " + id);
  sh("rm -rf " + dir);
  return 0;
}
