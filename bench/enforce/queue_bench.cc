// Enforcement on a router, measured in network namespaces (tests/integration/enforce/scene.sh):
//
//   1. Packets per second through the netfilter queue path: a client sends small UDP flows
//      (a few packets each, every flow new) through the router to a sink on the server, as fast
//      as it can, for a few seconds. The router queues them (1 queue, then 4), read either by a
//      reader that accepts every packet at once (the packet channel with the pipeline's ceiling
//      consumer, bench/pipeline) or by the service deciding (qor-dudi, nftables backend). Both
//      readers run on the same traffic in one run. Fail-open passes what a full queue cannot
//      hold, so the rate of packets given a verdict is the reader's capacity.
//   2. The latency the queue adds to a DNS answer: the client asks the server's resolver for
//      names it has never asked before (each a new address, so the service programs one element
//      per answer), first through a router that diverts nothing, then through the service.
//
// Needs root. Prints one table per part. Options: --seconds N (each rate run, 5), --queries N
// (each latency run, 500), --flow-packets N (4), --senders N (4).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kSinkPort = 7000;
constexpr int kBatch = 64;

struct Settings {
  int seconds = 5;
  int queries = 500;
  int flowPackets = 4;
  int senders = 4;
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

// The service on queues first..last, or the no-op reader; 0 when it did not come up.
pid_t startReader(bool service, int queues, const std::string& tag) {
  const std::string source =
      "SLIPGATE_SOURCE=nfqueue:0" + (queues > 1 ? "-" + std::to_string(queues - 1) : "");
  if (!service) {
    const std::string balance =
        queues > 1 ? "--queue-balance 0:" + std::to_string(queues - 1) : "--queue-num 0";
    sh("ip netns exec " + router + " iptables -w -A FORWARD -p udp --dport " +
       std::to_string(kSinkPort) + " -j NFQUEUE " + balance + " --queue-bypass");
    pid_t pid = spawn({source, "SLIPGATE_POOL_2K=16384"}, {PIPELINE_CEILING_BINARY},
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

// Round trips in microseconds of `count` queries for names never asked before.
std::vector<double> askNames(int count, int round) {
  std::vector<double> rtts;
  std::thread t = inNamespace(client, [&] {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    to.sin_addr.s_addr = htonl(0x0AB50202);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      return;
    }
    uint8_t reply[512];
    for (int i = 0; i < count; ++i) {
      char name[96];
      std::snprintf(name, sizeof name, "10-182-%d-%d.bench.alpha.test", round * 8 + i / 250,
                    i % 250 + 1);
      std::vector<uint8_t> q = query(static_cast<uint16_t>(i), name);
      const auto t0 = Clock::now();
      send(fd, q.data(), q.size(), 0);
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) continue;
      if (recv(fd, reply, sizeof reply, 0) < 12) continue;
      rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    close(fd);
  });
  t.join();
  std::sort(rtts.begin(), rtts.end());
  return rtts;
}

double percentile(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string o = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (o == "--seconds") s.seconds = std::max(1, v);
    if (o == "--queries") s.queries = std::max(10, std::min(v, 2000));
    if (o == "--flow-packets") s.flowPackets = std::max(1, v);
    if (o == "--senders") s.senders = std::max(1, std::min(v, 8));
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
  // Every flow is new and short; old entries go quickly so that the table never fills.
  sh("ip netns exec " + router + " sysctl -q -w net.netfilter.nf_conntrack_udp_timeout=2");
  std::printf("queue path: small UDP flows of %d packets, %d senders, %d s per run\n",
              s.flowPackets, s.senders, s.seconds);
  std::printf("%-8s %-28s %14s %14s %14s\n", "queues", "reader", "offered pps", "verdicts/s",
              "arrived pps");
  for (int queues : {1, 4}) {
    for (bool service : {false, true}) {
      clearRouter();
      const std::string tag = std::string(service ? "service" : "noop") + std::to_string(queues);
      pid_t reader = startReader(service, queues, tag);
      if (reader <= 0) {
        std::printf("%-8d %-28s did not start (see %s/%s.txt)\n", queues,
                    service ? "qor-dudi" : "no-op", dir.c_str(), tag.c_str());
        continue;
      }
      Rate r = blast(s);
      stopChild(reader);
      std::printf("%-8d %-28s %14.0f %14.0f %14.0f\n", queues,
                  service ? "qor-dudi (deciding)" : "no-op (accepts at once)", r.offered, r.queued,
                  r.arrived);
    }
  }
  clearRouter();

  std::printf("\nDNS answer latency: %d queries for new names, microseconds\n", s.queries);
  std::printf("%-32s %10s %10s %10s %10s\n", "router", "answers", "median", "p90", "p99");
  std::vector<double> plain = askNames(s.queries, 0);
  std::printf("%-32s %10zu %10.0f %10.0f %10.0f\n", "no diversion", plain.size(),
              percentile(plain, 0.5), percentile(plain, 0.9), percentile(plain, 0.99));
  pid_t service = startReader(true, 1, "dns");
  if (service > 0) {
    std::ofstream(dir + "/profiles.txt")
        << "{\n\t{\n\t\tEXPRESSION: .+?\\.alpha\\.test\n\t\t{\n\t\t\tUUID: "
           "a1a1a1a1-0000-4000-8000-000000000001\n\t\t}\n\t}\n}\n";
    sh(std::string(OVS_APPCTL) + " -T 5 -t " + dir + "/dns.sock config/load " + dir +
       "/profiles.txt");
    std::vector<double> queued = askNames(s.queries, 1);
    stopChild(service);
    std::printf("%-32s %10zu %10.0f %10.0f %10.0f\n", "qor-dudi (queue, one set element)",
                queued.size(), percentile(queued, 0.5), percentile(queued, 0.9),
                percentile(queued, 0.99));
  }
  sh(std::string(SCENE_SCRIPT) + " down " + id);
  sh("rm -rf " + dir);
  return 0;
}
