// Runs the packet channel's ceiling, the service (and, with --compare, a second build of it), the
// strong nDPI peer and the locked nDPI peer on the same corpus, one after the other in each
// round, and prints their rates and the ratios between runs of the same round (the machine is
// shared: only ratios of neighbouring runs mean something).
//
// Each run replays through the channel with SLIPGATE_LATENCY set, so its rate is measured over
// the replay itself (first delivery to last return), not over the process's start and stop. The
// first round runs the service with its journals on, to count what it identified; the other
// rounds run it without journals. CPU time is the whole process's (wait4).
#include <arpa/inet.h>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "journal/journal_format.h"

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
      const u_char* l4 = ip + static_cast<size_t>(ip[0] & 0x0F) * 4;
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
  // Sampled from the control socket while the service ran: the largest of each figure, the RSS
  // when their sum was largest, and how many samples were asked for and answered.
  uint64_t flowsTableSize = 0, dpiMemSize = 0, rssAtSampleKb = 0;
  unsigned samplesAsked = 0, samplesAnswered = 0;
  // The latest sample: entries the update thread took (dp_update_queue[0..2]) and packets in.
  uint64_t updateEntries = 0, packetsIn = 0;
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

// False when the key is not in the reply (no reply at all, or not one of get/stats).
bool numberAfter(const std::string& text, const std::string& key, uint64_t* value) {
  size_t at = text.find("\"" + key + "\":");
  if (at == std::string::npos) return false;
  *value = std::strtoull(text.c_str() + at + key.size() + 3, nullptr, 10);
  return true;
}

uint64_t numberAfter(const std::string& text, const std::string& key) {
  uint64_t value = 0;
  return numberAfter(text, key, &value) ? value : 0;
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
    args.reserve(argv.size() + 1);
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
        ++run.samplesAsked;
        std::string stats = capture("ovs-appctl -T 1 -t " + socket + " get/stats 2>/dev/null");
        uint64_t table = 0, mem = 0;
        if (numberAfter(stats, "flows_table_size", &table) &&
            numberAfter(stats, "dpi_engine_mem_size", &mem)) {
          ++run.samplesAnswered;
          if (table + mem > run.flowsTableSize + run.dpiMemSize) {
            run.rssAtSampleKb = uint64_t(rssKb(pid));
          }
          run.flowsTableSize = std::max(run.flowsTableSize, table);
          run.dpiMemSize = std::max(run.dpiMemSize, mem);
        }
        if (uint64_t in = numberAfter(stats, "packets_in"); in > 0) {
          run.packetsIn = in;
          run.updateEntries = 0;
          for (int q = 0; q < 3; ++q)
            run.updateEntries += numberAfter(stats, "dp_update_queue[" + std::to_string(q) + "]");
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

// The corpus class of an address 198.18.<class>.x; -1 for another address.
int classOf(const nlohmann::json& line, const char* field) {
  const auto it = line.find(field);
  if (it == line.end() || !it->is_string()) return -1;
  const std::string address = *it;
  if (address.rfind("198.18.", 0) != 0) return -1;
  int c = std::atoi(address.c_str() + 7);
  return c > 0 && c < kClassCount ? c : 0;
}

// From the shared journal: connections by the channel's lines, applications by the firewall's.
Tally serviceTally(const std::string& journalPath) {
  namespace jf = journal::field;
  std::map<uint64_t, int> classes;
  std::map<uint64_t, std::set<int>> apps;
  std::ifstream in(journalPath);
  for (std::string text; std::getline(in, text);) {
    std::optional<nlohmann::json> line = journal::parseLine(text);
    if (!line || !line->is_object() || !line->contains(jf::kConnId)) continue;
    const uint64_t id = line->value(jf::kConnId, uint64_t{0});
    const std::string event = line->value(jf::kEvent, "");
    if (event == journal::event::kConnectionOpened) {
      int c = classOf(*line, jf::kDst);
      if (c < 0) c = std::max(classOf(*line, jf::kSrc), 0);
      classes[id] = c;
    } else if (event == journal::event::kConnectionAttributes) {
      for (const nlohmann::json& app : line->value(jf::kAppIds, nlohmann::json::array())) {
        if (app.is_number_integer()) apps[id].insert(app.get<int>());
      }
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

void dnsLatency(const Run& run, const Corpus& corpus, const std::string& label) {
  std::vector<double> us;
  for (const auto& [record, ns] : run.latencies)
    if (record < corpus.dnsResponse.size() && corpus.dnsResponse[record]) us.push_back(ns / 1e3);
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  std::printf(
      "DNS response latency (%s): %zu responses, median %.1f us, p99 %.1f us, max %.1f us\n",
      label.c_str(), us.size(), us[us.size() / 2],
      us[std::min(us.size() - 1, us.size() * 99 / 100)], us.back());
}

void usage() {
  std::fprintf(stderr,
               "usage: pipeline_bench --corpus FILE [--rounds N] [--workers N] [--service PATH]\n"
               "                      [--baseline FILE] [--light FILE] [--dir DIR]\n"
               "                      [--compare PATH] [--hold N]\n");
}

struct Options {
  std::string corpus, baseline, light, service = DUDI_SERVICE_BINARY, dir, compare;
  // workers: the locked peer's; hold: the buffers the ceiling keeps out, as a receiver would.
  int rounds = 3, workers = 6, hold = 1024;
};

bool parseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--corpus")
      o->corpus = v;
    else if (a == "--rounds")
      o->rounds = std::atoi(v.c_str());
    else if (a == "--workers")
      o->workers = std::atoi(v.c_str());
    else if (a == "--service")
      o->service = v;
    else if (a == "--baseline")
      o->baseline = v;
    else if (a == "--light")
      o->light = v;
    else if (a == "--dir")
      o->dir = v;
    else if (a == "--compare")
      o->compare = v;
    else if (a == "--hold")
      o->hold = std::atoi(v.c_str());
    else
      return false;
  }
  return !o->corpus.empty() && o->rounds >= 1 && o->workers >= 1 && o->hold >= 0 && argc % 2 == 1;
}

// Who runs in every round, side by side. Contestant 1 is the service whose figures are reported.
struct Contestant {
  std::string name;
  std::vector<std::string> argv;
  bool service = false;
};

// What every run of one benchmark shares.
struct Bench {
  Options options;
  std::string dir, source, socket, journal;
  Corpus corpus;
  std::vector<std::string> serviceEnv;
  std::vector<Contestant> contestants;

  Run run(size_t k, const std::string& name, const std::string& src,
          const std::vector<std::string>& env, bool sample, bool keepLatencies) const {
    const Contestant& c = contestants[k];
    if (!c.service) return runChild(c.argv, {src}, dir, name, "", false);
    return runChild(c.argv, env, dir, name, sample ? socket : "", keepLatencies);
  }
  int indexOf(const std::string& name) const {
    for (size_t k = 0; k < contestants.size(); ++k)
      if (contestants[k].name == name) return int(k);
    return -1;
  }
};

// CPU of start and stop alone (the baseline corpus), taken off each run's CPU time.
struct Baseline {
  std::vector<double> cpu;
  Run service;
};

Baseline baselineRuns(const Bench& b) {
  Baseline base;
  base.cpu.assign(b.contestants.size(), 0);
  if (b.options.baseline.empty()) return base;
  std::string baseSource = "SLIPGATE_SOURCE=pcap:" + b.options.baseline;
  std::vector<std::string> env = b.serviceEnv;
  env[0] = baseSource;
  for (size_t k = 0; k < b.contestants.size(); ++k) {
    Run run = b.run(k, b.contestants[k].name + "-baseline", baseSource, env, false, false);
    base.cpu[k] = run.cpuSeconds;
    if (k == 1) base.service = run;
  }
  return base;
}

struct Results {
  // "service/ceiling", "service/peer", ...: per-round ratios of every service to every other run.
  std::map<std::string, std::vector<double>> ratios;
  std::map<std::string, std::vector<double>> pps, cpu;
  Run lastService;
  // The last timed run of every service, and per round the share of its packets that went
  // through the update thread.
  std::map<std::string, Run> lastRuns;
  std::map<std::string, std::vector<double>> updateShare;
  Tally service0, peer0;
  unsigned flowStruct = 0;
  long serviceRss = 0;
};

// Round 0 counts identification (journals on; the service and the strong peer only) and is not
// timed; the others are timed.
void runRound(const Bench& b, int r, const Baseline& base, Results& res) {
  bool counting = r == 0;
  std::vector<std::string> env = b.serviceEnv;
  if (counting) {
    unlink(b.journal.c_str());
    env.push_back("SLIPGATE_JOURNAL=" + b.journal);
    env.push_back("TARNFW_JOURNAL=" + b.journal);
  }
  const size_t n = b.contestants.size();
  const int peer = b.indexOf("peer");
  std::vector<Run> runs(n);
  // Rotate the order so that no one always runs first on a cold cache.
  for (size_t i = 0; i < n; ++i) {
    const size_t k = (i + size_t(r)) % n;
    if (counting && k != 1 && int(k) != peer) continue;
    runs[k] = b.run(k, b.contestants[k].name, b.source, env, !counting && b.contestants[k].service,
                    !counting);
  }
  if (counting) {
    res.service0 = serviceTally(b.journal);
    if (peer >= 0) res.peer0 = peerTally(runs[size_t(peer)].stdoutPath, &res.flowStruct);
    return;
  }
  std::printf("round %d:", r);
  for (size_t k = 0; k < n; ++k) {
    const std::string& name = b.contestants[k].name;
    std::printf(" %s %.3f s", name.c_str(), runs[k].spanSeconds);
    if (!runs[k].ok) continue;
    res.pps[name].push_back(double(b.corpus.packets) / runs[k].spanSeconds);
    res.cpu[name].push_back((runs[k].cpuSeconds - base.cpu[k]) / double(b.corpus.packets) * 1e6);
  }
  std::printf("\n");
  for (size_t k = 0; k < n; ++k) {
    if (!b.contestants[k].service || !runs[k].ok) continue;
    for (size_t o = 0; o < n; ++o) {
      if (o == k || !runs[o].ok) continue;
      res.ratios[b.contestants[k].name + "/" + b.contestants[o].name].push_back(
          runs[o].spanSeconds / runs[k].spanSeconds);
    }
  }
  for (size_t k = 0; k < n; ++k) {
    if (!b.contestants[k].service || !runs[k].ok) continue;
    if (runs[k].packetsIn > 0) {
      res.updateShare[b.contestants[k].name].push_back(double(runs[k].updateEntries) /
                                                       double(runs[k].packetsIn));
    }
    res.lastRuns[b.contestants[k].name] = runs[k];
  }
  if (runs[1].ok)
    res.lastService = runs[1], res.serviceRss = std::max(res.serviceRss, runs[1].maxRssKb);
}

void printRates(const Bench& b, const Results& res) {
  std::printf("\n%-12s %14s %12s %18s\n", "run", "packets/s", "flows/s", "CPU s / M packets");
  if (!b.options.baseline.empty()) std::printf("(CPU less that of a run on the baseline corpus)\n");
  for (const Contestant& c : b.contestants) {
    auto p = res.pps.find(c.name);
    if (p == res.pps.end() || p->second.empty()) continue;
    double rate = median(p->second);
    std::printf("%-12s %14.0f %12.0f %18.2f\n", c.name.c_str(), rate,
                rate * double(b.corpus.flows) / double(b.corpus.packets),
                median(res.cpu.at(c.name)));
  }
  for (const auto& [name, values] : res.ratios)
    std::printf("%s %.3f (median of %zu rounds)\n", name.c_str(), median(values), values.size());
  for (const auto& [name, values] : res.updateShare) {
    std::printf("%s: update thread entries / packets in %.3f (median of %zu rounds)\n",
                name.c_str(), median(values), values.size());
  }
}

std::string share(uint64_t part, uint64_t whole) {
  char text[64];
  std::snprintf(text, sizeof text, "%llu/%llu (%.1f%%)", (unsigned long long)part,
                (unsigned long long)whole, whole ? 100.0 * double(part) / double(whole) : 0);
  return text;
}

void printIdentified(const Results& res) {
  std::printf("\nidentified flows (identified as the expected protocol / flows)\n");
  std::printf("%-12s %24s %24s\n", "class", "service", "peer");
  const Tally& s = res.service0;
  const Tally& p = res.peer0;
  for (int c = 0; c < kClassCount; ++c) {
    if (!s.flows[c] && !p.flows[c]) continue;
    std::printf("%-12s %24s %24s", kClassNames[c], share(s.correct[c], s.flows[c]).c_str(),
                share(p.correct[c], p.flows[c]).c_str());
    if (!kPeerNames[c][0]) {
      std::printf("  (named a protocol: service %llu, peer %llu)",
                  (unsigned long long)s.identified[c], (unsigned long long)p.identified[c]);
    }
    std::printf("\n");
  }
}

void printMemory(const Bench& b, const Baseline& base, const Results& res) {
  const Run& last = res.lastService;
  std::printf("\nmemory at %llu concurrent flows\n", (unsigned long long)b.corpus.flows);
  if (last.samplesAnswered == 0) {
    std::printf("service own figures: get/stats answered none of %u samples\n", last.samplesAsked);
  } else {
    std::printf(
        "service own figures (largest of %u samples answered of %u): flows_table_size %llu,"
        " dpi_engine_mem_size %llu -> %.0f bytes per flow; RSS then %llu KiB\n",
        last.samplesAnswered, last.samplesAsked, (unsigned long long)last.flowsTableSize,
        (unsigned long long)last.dpiMemSize,
        double(last.flowsTableSize + last.dpiMemSize) / double(b.corpus.flows),
        (unsigned long long)last.rssAtSampleKb);
    // The flow table counts its flows in its once-a-second pass: a replay shorter than that
    // may end before any pass saw a flow.
    if (last.flowsTableSize == 0) {
      std::printf(
          "  (flows_table_size 0: the replay ended before a pass of the flow table"
          " counted its flows)\n");
    }
  }
  if (base.service.ok) {
    Corpus baseCorpus = readCorpus(b.options.baseline);
    if (b.corpus.flows > baseCorpus.flows) {
      std::printf("service peak RSS %ld KiB, %ld KiB on %llu flows -> %.0f bytes per added flow\n",
                  res.serviceRss, base.service.maxRssKb, (unsigned long long)baseCorpus.flows,
                  double(res.serviceRss - base.service.maxRssKb) * 1024.0 /
                      double(b.corpus.flows - baseCorpus.flows));
    }
  }
  if (res.flowStruct) std::printf("nDPI flow struct: %u bytes\n", res.flowStruct);
}

void lightLoad(const Bench& b) {
  if (b.options.light.empty()) return;
  std::vector<std::string> env = b.serviceEnv;
  env[0] = "SLIPGATE_SOURCE=pcap:" + b.options.light;
  env.emplace_back("SLIPGATE_REPLAY=realtime");
  Corpus lightCorpus = readCorpus(b.options.light);
  for (size_t k = 0; k < b.contestants.size(); ++k) {
    const Contestant& c = b.contestants[k];
    if (!c.service) continue;
    Run light = b.run(k, c.name + "-light", "", env, false, true);
    if (!light.ok) continue;
    std::printf("%s light load: %.0f packets/s (recorded spacing)\n", c.name.c_str(),
                double(lightCorpus.packets) / light.spanSeconds);
    dnsLatency(light, lightCorpus, c.name + ", light load");
  }
}

// Everything but the runs: the directory, the programs, the corpus and the service's
// environment. False when no directory can be made.
bool prepare(const Options& options, Bench* b) {
  b->options = options;
  b->dir = options.dir;
  if (b->dir.empty()) {
    char pattern[] = "/tmp/pipeline_bench_XXXXXX";
    if (!mkdtemp(pattern)) return std::perror("mkdtemp"), false;
    b->dir = pattern;
  }
  mkdir(b->dir.c_str(), 0700);
  std::string bin = DUDI_BENCH_BIN_DIR;
  std::string peer = bin + "/pipeline_ndpi_peer";
  b->contestants = {{"ceiling", {bin + "/pipeline_ceiling", std::to_string(options.hold)}, false},
                    {"service", {options.service}, true}};
  if (!options.compare.empty()) b->contestants.push_back({"compared", {options.compare}, true});
  if (access(peer.c_str(), X_OK) == 0) {
    // The strong peer: nDPI run to completion in the delivery callback on one or two cores,
    // flow-affine workers fed through lock-free lanes on more.
    cpu_set_t cores;
    int usable = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 0;
    std::vector<std::string> strong = {peer, "inline"};
    if (usable > 2) strong = {peer, "spsc", std::to_string(std::min(usable - 1, 14))};
    b->contestants.push_back({"peer", strong, false});
    b->contestants.push_back({"peer-locked", {peer, std::to_string(options.workers)}, false});
  }
  b->corpus = readCorpus(options.corpus);
  b->source = "SLIPGATE_SOURCE=pcap:" + options.corpus;
  b->socket = b->dir + "/dudi.sock";
  b->serviceEnv = {b->source, "QOR_DUDI_SOCKET=" + b->socket,
                   "QOR_LOG_SOCKET=" + b->dir + "/no-log-reader"};
  b->journal = b->dir + "/journal.jsonl";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, &options)) return usage(), 2;
  Bench b;
  if (!prepare(options, &b)) return 1;
  signal(SIGPIPE, SIG_IGN);
  cpu_set_t cores;
  int usable = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 0;
  std::printf(
      "corpus %s: %llu packets, %llu flows; %d of %u cores usable; ceiling holds %d buffers\n",
      options.corpus.c_str(), (unsigned long long)b.corpus.packets,
      (unsigned long long)b.corpus.flows, usable, std::thread::hardware_concurrency(),
      options.hold);
  for (const Contestant& c : b.contestants) {
    std::printf("  %s:", c.name.c_str());
    for (const std::string& a : c.argv) std::printf(" %s", a.c_str());
    std::printf("\n");
  }

  Baseline base = baselineRuns(b);
  Results res;
  for (int r = 0; r <= options.rounds; ++r) runRound(b, r, base, res);
  printRates(b, res);
  printIdentified(res);
  printMemory(b, base, res);
  for (const auto& [name, run] : res.lastRuns)
    dnsLatency(run, b.corpus, name + ", full load, fast replay");
  lightLoad(b);
  return 0;
}
