// Runs the packet channel's ceiling, the service and the nDPI peer on the same corpus, one after
// the other in each round, and prints their rates and the ratios between runs of the same round
// (the machine is shared: only ratios of neighbouring runs mean something).
//
// Each run replays through the channel with SLIPGATE_LATENCY set, so its rate is measured over
// the replay itself (first delivery to last return), not over the process's start and stop. The
// first round runs the service with its journals on, to count what it identified; the other
// rounds run it without journals. CPU time is the whole process's (wait4).
#include <arpa/inet.h>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

constexpr int kClassCount = 8;  // 198.18.<class>.x; 0 is "not from the corpus generator"
const char* const kClassNames[kClassCount] = {"other", "dns",  "tls",         "http",
                                              "ssh",   "snmp", "unknown_tcp", "unknown_udp"};
// What each classifier must name a class for the flow to count as identified correctly.
const std::set<int> kServiceIds[kClassCount] = {{}, {32}, {199, 68}, {67}, {596}, {190}, {}, {}};
const char* const kPeerNames[kClassCount] = {"", "DNS", "TLS", "HTTP", "SSH", "SNMP", "", ""};
constexpr int kUnknownAppId = 2;

struct Corpus {
  uint64_t packets = 0;
  uint64_t flows = 0;
  std::vector<bool> dnsResponse;  // by record number
};

Corpus readCorpus(const std::string& path) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  if (!p) {
    std::fprintf(stderr, "pipeline_bench: %s: %s\n", path.c_str(), err);
    std::exit(1);
  }
  Corpus c;
  std::set<std::tuple<uint32_t, uint32_t, uint16_t, uint16_t, uint8_t>> flows;
  pcap_pkthdr* h;
  const u_char* d;
  while (pcap_next_ex(p, &h, &d) == 1) {
    c.packets++;
    bool response = false;
    if (h->caplen >= 42 && d[12] == 0x08 && d[13] == 0x00) {
      const u_char* ip = d + 14;
      const u_char* l4 = ip + (ip[0] & 0x0F) * 4;
      uint32_t a, b;
      std::memcpy(&a, ip + 12, 4);
      std::memcpy(&b, ip + 16, 4);
      uint16_t pa = uint16_t(l4[0] << 8 | l4[1]), pb = uint16_t(l4[2] << 8 | l4[3]);
      if (std::make_pair(a, pa) > std::make_pair(b, pb)) std::swap(a, b), std::swap(pa, pb);
      flows.emplace(a, b, pa, pb, ip[9]);
      response = ip[9] == 17 && l4[0] == 0 && l4[1] == 53;
    }
    c.dnsResponse.push_back(response);
  }
  pcap_close(p);
  c.flows = flows.size();
  return c;
}

struct Run {
  bool ok = false;
  double spanSeconds = 0;
  double cpuSeconds = 0;
  long maxRssKb = 0;
  std::vector<std::pair<uint64_t, uint32_t>> latencies;  // record, ns
  std::string stdoutPath;
  // Sampled from the control socket while the service ran (largest seen).
  uint64_t flowsTableSize = 0, dpiMemSize = 0, rssAtSampleKb = 0;
};

bool readLatency(const std::string& path, Run& run, bool keep) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  long long span = 0;
  if (std::fscanf(f, "# span_ns %lld %*s %*s %*s %*s\n", &span) != 1) span = 0;
  run.spanSeconds = double(span) / 1e9;
  unsigned long long record, ns;
  char how;
  while (keep && std::fscanf(f, "%llu %llu %c\n", &record, &ns, &how) == 3) {
    if (how == 's') run.latencies.emplace_back(record, uint32_t(ns));
  }
  std::fclose(f);
  return span > 0;
}

uint64_t numberAfter(const std::string& text, const std::string& key) {
  size_t at = text.find("\"" + key + "\":");
  return at == std::string::npos ? 0
                                 : std::strtoull(text.c_str() + at + key.size() + 3, nullptr, 10);
}

std::string capture(const std::string& command) {
  std::string out;
  if (std::FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

long rssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Starts argv with the extra environment, waits, and fills the run. `socket`: poll the service's
// control socket for its memory figures while it runs.
Run runChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& dir, const std::string& name, const std::string& socket,
             bool keepLatencies) {
  Run run;
  std::string latency = dir + "/" + name + ".latency";
  run.stdoutPath = dir + "/" + name + ".out";
  unlink(latency.c_str());
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(run.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int errFd = open((dir + "/" + name + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) dup2(out, 1);
    if (errFd >= 0) dup2(errFd, 2);
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    setenv("SLIPGATE_LATENCY", latency.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  std::atomic<bool> done{false};
  std::thread sampler;
  if (!socket.empty()) {
    sampler = std::thread([&] {
      while (!done.load()) {
        std::string stats = capture("ovs-appctl -T 1 -t " + socket + " get/stats 2>/dev/null");
        uint64_t table = numberAfter(stats, "flows_table_size");
        uint64_t mem = numberAfter(stats, "dpi_engine_mem_size");
        if (table + mem > run.flowsTableSize + run.dpiMemSize) {
          run.flowsTableSize = table;
          run.dpiMemSize = mem;
          run.rssAtSampleKb = uint64_t(rssKb(pid));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  done.store(true);
  if (sampler.joinable()) sampler.join();
  run.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.maxRssKb = usage.ru_maxrss;
  run.ok =
      WIFEXITED(status) && WEXITSTATUS(status) == 0 && readLatency(latency, run, keepLatencies);
  if (!run.ok)
    std::fprintf(stderr, "pipeline_bench: %s failed (status %d); see %s/%s.err\n", name.c_str(),
                 status, dir.c_str(), name.c_str());
  unlink(latency.c_str());
  return run;
}

struct Tally {
  uint64_t flows[kClassCount] = {};
  uint64_t identified[kClassCount] = {};
  uint64_t correct[kClassCount] = {};
};

int classOf(const std::string& line, const char* field) {
  size_t at = line.find(std::string("\"") + field + "\":\"198.18.");
  if (at == std::string::npos) return -1;
  int c = std::atoi(line.c_str() + at + std::strlen(field) + 11);
  return c > 0 && c < kClassCount ? c : 0;
}

// From the shared journal: connections by the channel's lines, applications by the firewall's.
Tally serviceTally(const std::string& journal) {
  std::map<uint64_t, int> classes;
  std::map<uint64_t, std::set<int>> apps;
  std::ifstream in(journal);
  for (std::string line; std::getline(in, line);) {
    uint64_t id = numberAfter(line, "conn_id");
    if (line.find("\"event\":\"connection_opened\"") != std::string::npos) {
      int c = classOf(line, "dst");
      if (c < 0) c = std::max(classOf(line, "src"), 0);
      classes[id] = c;
    } else if (line.find("\"event\":\"connection_attributes\"") != std::string::npos) {
      size_t at = line.find("\"app_ids\":[");
      if (at == std::string::npos) continue;
      std::istringstream ids(line.substr(at + 11, line.find(']', at) - at - 11));
      for (std::string id2; std::getline(ids, id2, ',');)
        if (!id2.empty()) apps[id].insert(std::atoi(id2.c_str()));
    }
  }
  Tally t;
  for (const auto& [id, c] : classes) {
    t.flows[c]++;
    auto it = apps.find(id);
    if (it == apps.end()) continue;
    bool known = false, right = false;
    for (int app : it->second) {
      known = known || app != kUnknownAppId;
      right = right || kServiceIds[c].count(app) > 0;
    }
    t.identified[c] += known;
    t.correct[c] += right;
  }
  return t;
}

Tally peerTally(const std::string& out, unsigned* flowStructSize) {
  Tally t;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    int c = 0;
    unsigned long long flows = 0, identified = 0;
    if (std::sscanf(line.c_str(), "ndpi_flow_struct %u", flowStructSize) == 1) continue;
    if (std::sscanf(line.c_str(), "class %d flows %llu identified %llu", &c, &flows, &identified) !=
            3 ||
        c < 0 || c >= kClassCount) {
      continue;
    }
    t.flows[c] += flows;
    t.identified[c] += identified;
    std::string want = std::string(" ") + kPeerNames[c] + "=";
    size_t at = line.find(want);
    if (kPeerNames[c][0] && at != std::string::npos)
      t.correct[c] += std::strtoull(line.c_str() + at + want.size(), nullptr, 10);
  }
  return t;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void dnsLatency(const Run& run, const Corpus& corpus, const char* label) {
  std::vector<double> us;
  for (const auto& [record, ns] : run.latencies)
    if (record < corpus.dnsResponse.size() && corpus.dnsResponse[record]) us.push_back(ns / 1e3);
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  std::printf(
      "DNS response latency (%s): %zu responses, median %.1f us, p99 %.1f us, max %.1f us\n", label,
      us.size(), us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], us.back());
}

void usage() {
  std::fprintf(stderr,
               "usage: pipeline_bench --corpus FILE [--rounds N] [--workers N] [--service PATH]\n"
               "                      [--baseline FILE] [--light FILE] [--dir DIR]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpusPath, baselinePath, lightPath, service = DUDI_SERVICE_BINARY, dir;
  int rounds = 3, workers = 6;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--corpus")
      corpusPath = v;
    else if (a == "--rounds")
      rounds = std::atoi(v.c_str());
    else if (a == "--workers")
      workers = std::atoi(v.c_str());
    else if (a == "--service")
      service = v;
    else if (a == "--baseline")
      baselinePath = v;
    else if (a == "--light")
      lightPath = v;
    else if (a == "--dir")
      dir = v;
    else
      return usage(), 2;
  }
  if (corpusPath.empty() || rounds < 1 || workers < 1 || argc % 2 == 0) return usage(), 2;
  if (dir.empty()) {
    char pattern[] = "/tmp/pipeline_bench_XXXXXX";
    if (!mkdtemp(pattern)) return std::perror("mkdtemp"), 1;
    dir = pattern;
  }
  mkdir(dir.c_str(), 0700);
  signal(SIGPIPE, SIG_IGN);
  std::string bin = DUDI_BENCH_BIN_DIR;
  std::string ceiling = bin + "/pipeline_ceiling", peer = bin + "/pipeline_ndpi_peer";
  bool havePeer = access(peer.c_str(), X_OK) == 0;
  Corpus corpus = readCorpus(corpusPath);
  cpu_set_t cores;
  int usable = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 0;
  std::printf("corpus %s: %llu packets, %llu flows; %d of %u cores usable; %d peer workers\n",
              corpusPath.c_str(), (unsigned long long)corpus.packets,
              (unsigned long long)corpus.flows, usable, std::thread::hardware_concurrency(),
              workers);

  std::string source = "SLIPGATE_SOURCE=pcap:" + corpusPath;
  std::string socket = dir + "/dudi.sock";
  std::vector<std::string> serviceEnv = {source, "QOR_DUDI_SOCKET=" + socket,
                                         "QOR_LOG_SOCKET=" + dir + "/no-log-reader"};
  std::string journal = dir + "/journal.jsonl";

  // CPU of start and stop alone (the baseline corpus), taken off each run's CPU time.
  double baseCpu[3] = {};
  Run serviceBase;
  if (!baselinePath.empty()) {
    std::string baseSource = "SLIPGATE_SOURCE=pcap:" + baselinePath;
    std::vector<std::string> env = serviceEnv;
    env[0] = baseSource;
    baseCpu[0] = runChild({ceiling}, {baseSource}, dir, "ceiling-baseline", "", false).cpuSeconds;
    serviceBase = runChild({service}, env, dir, "service-baseline", "", false);
    baseCpu[1] = serviceBase.cpuSeconds;
    if (havePeer) {
      baseCpu[2] =
          runChild({peer, std::to_string(workers)}, {baseSource}, dir, "peer-baseline", "", false)
              .cpuSeconds;
    }
  }

  std::vector<double> ratioCeiling, ratioPeer;
  std::map<std::string, std::vector<double>> pps, cpu;
  Run lastService;
  Tally service0, peer0;
  unsigned flowStruct = 0;
  long serviceRss = 0;
  for (int r = 0; r <= rounds; ++r) {
    bool counting = r == 0;  // the first round counts identification and is not timed
    std::vector<std::string> env = serviceEnv;
    if (counting) {
      unlink(journal.c_str());
      env.push_back("SLIPGATE_JOURNAL=" + journal);
      env.push_back("TARNFW_JOURNAL=" + journal);
    }
    // Rotate the order so that no one always runs first on a cold cache.
    std::vector<int> order = {0, 1, 2};
    std::rotate(order.begin(), order.begin() + r % 3, order.end());
    Run runs[3];
    for (int who : order) {
      if (who == 0) runs[0] = runChild({ceiling}, {source}, dir, "ceiling", "", false);
      if (who == 1)
        runs[1] = runChild({service}, env, dir, "service", counting ? "" : socket, !counting);
      if (who == 2 && havePeer)
        runs[2] = runChild({peer, std::to_string(workers)}, {source}, dir, "peer", "", false);
    }
    if (counting) {
      service0 = serviceTally(journal);
      if (havePeer) peer0 = peerTally(runs[2].stdoutPath, &flowStruct);
      continue;
    }
    const char* names[3] = {"ceiling", "service", "peer"};
    for (int k = 0; k < 3; ++k) {
      if (!runs[k].ok) continue;
      pps[names[k]].push_back(double(corpus.packets) / runs[k].spanSeconds);
      cpu[names[k]].push_back((runs[k].cpuSeconds - baseCpu[k]) / double(corpus.packets) * 1e6);
    }
    if (runs[1].ok && runs[0].ok) ratioCeiling.push_back(runs[0].spanSeconds / runs[1].spanSeconds);
    if (runs[1].ok && runs[2].ok) ratioPeer.push_back(runs[2].spanSeconds / runs[1].spanSeconds);
    std::printf("round %d: ceiling %.3f s, service %.3f s, peer %.3f s\n", r, runs[0].spanSeconds,
                runs[1].spanSeconds, runs[2].spanSeconds);
    if (runs[1].ok) lastService = runs[1], serviceRss = std::max(serviceRss, runs[1].maxRssKb);
  }

  std::printf("\n%-8s %14s %12s %18s\n", "run", "packets/s", "flows/s", "CPU s / M packets");
  if (!baselinePath.empty()) std::printf("(CPU less that of a run on the baseline corpus)\n");
  for (const char* name : {"ceiling", "service", "peer"}) {
    if (pps[name].empty()) continue;
    double p = median(pps[name]);
    std::printf("%-8s %14.0f %12.0f %18.2f\n", name, p,
                p * double(corpus.flows) / double(corpus.packets), median(cpu[name]));
  }
  std::printf("service/ceiling %.3f (median of %zu rounds), service/peer %.3f (median of %zu)\n",
              median(ratioCeiling), ratioCeiling.size(), median(ratioPeer), ratioPeer.size());

  std::printf("\nidentified flows (identified as the expected protocol / flows)\n");
  std::printf("%-12s %24s %24s\n", "class", "service", "peer");
  for (int c = 0; c < kClassCount; ++c) {
    if (!service0.flows[c] && !peer0.flows[c]) continue;
    char s[64], p[64];
    std::snprintf(
        s, sizeof s, "%llu/%llu (%.1f%%)", (unsigned long long)service0.correct[c],
        (unsigned long long)service0.flows[c],
        service0.flows[c] ? 100.0 * double(service0.correct[c]) / double(service0.flows[c]) : 0);
    std::snprintf(p, sizeof p, "%llu/%llu (%.1f%%)", (unsigned long long)peer0.correct[c],
                  (unsigned long long)peer0.flows[c],
                  peer0.flows[c] ? 100.0 * double(peer0.correct[c]) / double(peer0.flows[c]) : 0);
    std::printf("%-12s %24s %24s", kClassNames[c], s, p);
    if (!kPeerNames[c][0]) {
      std::printf("  (named a protocol: service %llu, peer %llu)",
                  (unsigned long long)service0.identified[c],
                  (unsigned long long)peer0.identified[c]);
    }
    std::printf("\n");
  }

  std::printf("\nmemory at %llu concurrent flows\n", (unsigned long long)corpus.flows);
  std::printf(
      "service own figures (largest sample): flows_table_size %llu, dpi_engine_mem_size %llu"
      " -> %.0f bytes per flow; RSS then %llu KiB\n",
      (unsigned long long)lastService.flowsTableSize, (unsigned long long)lastService.dpiMemSize,
      double(lastService.flowsTableSize + lastService.dpiMemSize) / double(corpus.flows),
      (unsigned long long)lastService.rssAtSampleKb);
  if (serviceBase.ok) {
    Corpus baseCorpus = readCorpus(baselinePath);
    if (corpus.flows > baseCorpus.flows) {
      std::printf("service peak RSS %ld KiB, %ld KiB on %llu flows -> %.0f bytes per added flow\n",
                  serviceRss, serviceBase.maxRssKb, (unsigned long long)baseCorpus.flows,
                  double(serviceRss - serviceBase.maxRssKb) * 1024.0 /
                      double(corpus.flows - baseCorpus.flows));
    }
  }
  if (flowStruct) std::printf("nDPI flow struct: %u bytes\n", flowStruct);

  dnsLatency(lastService, corpus, "full load, fast replay");
  if (!lightPath.empty()) {
    std::vector<std::string> env = serviceEnv;
    env[0] = "SLIPGATE_SOURCE=pcap:" + lightPath;
    env.push_back("SLIPGATE_REPLAY=realtime");
    Run light = runChild({service}, env, dir, "service-light", "", true);
    Corpus lightCorpus = readCorpus(lightPath);
    if (light.ok) {
      std::printf("light load: %.0f packets/s (recorded spacing)\n",
                  double(lightCorpus.packets) / light.spanSeconds);
      dnsLatency(light, lightCorpus, "light load");
    }
  }
  return 0;
}
