// The built service replaying recorded captures re-timed into one, with its last frame held back
// so that counters can be read through the control socket once everything before it is
// handled; shared by the whole-binary fault tests.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/appctl.h"
#include "support/log_sink.h"

namespace qor_dudi_faults {

namespace fs = std::filesystem;
using distdpi::testing_support::Json;
using distdpi::testing_support::LogSink;
using distdpi::testing_support::parseJson;
using Clock = std::chrono::steady_clock;

inline const std::string kCaptures = std::string(DUDI_FIXTURES) + "/captures/";
// DNS over UDP and TCP with CNAMEs, IPv6, and flows of many applications.
inline const char* const kSources[] = {
    "dns_udp_tcp.pcap", "dns_http_ipv6.pcap",   "mixed.pcap",     "http_nginx.pcap",
    "tls12_nginx.pcap", "smb2_smb3_samba.pcap", "ftp_vsftpd.pcap"};
// The service takes packets 5 s after it starts; the held frame comes this long after the rest
// (time to read the counters, or to run the 8-second thread test as well).
constexpr int kHoldSeconds = 10;
constexpr int kLongHoldSeconds = 20;

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void put32(std::string& out, uint32_t v) {
  out.append(reinterpret_cast<const char*>(&v), 4);
}

// The sources' frames 1 ms apart, then their last frame again `hold` seconds later. Returns the
// number of frames written.
inline size_t writeHeldCapture(const fs::path& path, int hold) {
  std::string out;
  put32(out, 0xA1B2C3D4);
  out.append("\x02\x00\x04\x00", 4);
  put32(out, 0);
  put32(out, 0);
  put32(out, 65535);
  put32(out, 1);
  uint64_t us = 1700000000ull * 1000000;
  size_t count = 0;
  std::string last;
  auto record = [&](const std::string& frame) {
    put32(out, static_cast<uint32_t>(us / 1000000));
    put32(out, static_cast<uint32_t>(us % 1000000));
    put32(out, static_cast<uint32_t>(frame.size()));
    put32(out, static_cast<uint32_t>(frame.size()));
    out += frame;
    ++count;
  };
  for (const char* source : kSources) {
    std::string data = readFile(kCaptures + source);
    for (size_t at = 24; at + 16 <= data.size();) {
      uint32_t length;
      memcpy(&length, data.data() + at + 8, 4);
      last = data.substr(at + 16, length);
      at += 16 + length;
      us += 1000;
      record(last);
    }
  }
  us += hold * 1000000ull;
  record(last);
  std::ofstream(path, std::ios::binary) << out;
  return count;
}

// Profiles for every name the captures ask for, so that each answer is programmed in full.
constexpr char kProfiles[] =
    "{\n\t{\n\t\tEXPRESSION: .+?\\.test\n\t\t{\n\t\t\tUUID: 11111111-0000-0000-0000-000000000001"
    "\n\t\t}\n\t}\n\t{\n\t\tEXPRESSION: .+?\\.com\n\t\t{\n\t\t\tUUID: "
    "22222222-0000-0000-0000-000000000002\n\t\t}\n\t}\n}\n";

// How the service accounts for one injected failure of a call kind.
inline std::map<std::string, uint64_t> readReport(const fs::path& path) {
  std::map<std::string, uint64_t> values;
  std::istringstream in(readFile(path));
  std::string name;
  uint64_t value;
  while (in >> name >> value) values[name] = value;
  return values;
}

struct Observed {
  bool quiet = false;  // the counters settled before the held frame came
  std::map<std::string, uint64_t> counters;
  std::map<std::string, uint64_t> report;
  int exitStatus = -1;
};

class Service {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;
  Service(const fs::path& dir, const std::string& capture, const Env& env,
          const std::string& logSocket)
      : dir_(dir) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "profiles.dat") << kProfiles;
    pid_ = fork();
    if (pid_ == 0) {
      for (const char* name :
           {"QOR_LOG_STDERR", "QOR_LOG_LEVEL", "QOR_DUDI_SOCKET_GROUP", "NOTIFY_SOCKET",
            "SLIPGATE_IDS", "SLIPGATE_FILTER", "SLIPGATE_OUTPUT", "TARNFW_PUBLISH_FILE",
            "SLIPGATE_POOL_2K", "SLIPGATE_POOL_10K", "SLIPGATE_POOL_64K", "LOAMDB_ENDPOINT",
            "TARNFW_FAULTS", "QMDPI_FAULT_WORKER"}) {
        unsetenv(name);
      }
      const std::string journal = (dir_ / "journal.jsonl").string();
      setenv("QOR_LOG_SOCKET", logSocket.c_str(), 1);
      setenv("QOR_DUDI_SOCKET", socket().c_str(), 1);
      setenv("SLIPGATE_SOURCE", ("pcap:" + capture).c_str(), 1);
      setenv("SLIPGATE_REPLAY", "realtime", 1);
      setenv("SLIPGATE_JOURNAL", journal.c_str(), 1);
      setenv("TARNFW_JOURNAL", journal.c_str(), 1);
      setenv("TARNFW_FAULT_REPORT", (dir_ / "report.txt").c_str(), 1);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      FILE* err = freopen((dir_ / "stderr.txt").c_str(), "w", stderr);
      (void)err;
      execl(QOR_DUDI_BINARY, QOR_DUDI_BINARY, nullptr);
      _exit(127);
    }
  }
  ~Service() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string socket() const { return (dir_ / "dudi.sock").string(); }
  pid_t pid() const { return pid_; }
  const fs::path& dir() const { return dir_; }

  bool serving(Clock::time_point deadline) const {
    while (Clock::now() < deadline) {
      if (fs::exists(socket())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  distdpi::testing_support::AppctlResult appctl(const std::vector<std::string>& command) const {
    return distdpi::testing_support::appctl(socket(), command);
  }

  std::map<std::string, uint64_t> counters() const {
    std::map<std::string, uint64_t> out;
    auto reply = appctl({"get/stats"});
    if (reply.status != 0) return out;
    Json stats = parseJson(reply.out);
    for (const char* group : {"producer statistics", "slipgateuser statistics"}) {
      for (const auto& member : stats.get_child(group)) {
        out[member.first] = member.second.get_value<uint64_t>();
      }
    }
    return out;
  }

  // Everything but the held frame delivered and back, no firewall handle alive, and the
  // counters the same over half a second.
  void observe(size_t frames, Observed* seen) const {
    std::map<std::string, uint64_t> previous;
    auto deadline = Clock::now() + std::chrono::seconds(5 + kLongHoldSeconds + 10);
    while (Clock::now() < deadline) {
      std::map<std::string, uint64_t> now = counters();
      std::map<std::string, uint64_t> report = readReport(dir_ / "report.txt");
      if (now["packets_in"] >= frames) break;
      if (now["packets_in"] == frames - 1 && now["dp_packets_out"] == frames - 1 &&
          report["handles.live"] == 0 && now == previous) {
        seen->quiet = true;
        seen->counters = now;
        seen->report = report;
        return;
      }
      previous = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }

  int waitForExit(Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  Json replaySummary() const {
    std::istringstream in(readFile(dir_ / "journal.jsonl"));
    Json summary;
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"replay_summary\"") != std::string::npos) summary = parseJson(line);
    }
    return summary;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

inline ::testing::AssertionResult everyPacketBackOnce(const Json& summary, size_t frames) {
  std::ostringstream text;
  boost::property_tree::write_json(text, summary, false);
  if (summary.get<std::string>("ended", "") == "source_exhausted" &&
      summary.get<size_t>("delivered", 0) == frames && summary.get<size_t>("sent", 0) == frames &&
      summary.get<int>("outstanding", -1) == 0 && summary.get<int>("double_releases", -1) == 0 &&
      summary.get<int>("unknown_releases", -1) == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << frames << " frames, replay summary " << text.str();
}

inline size_t logged(const std::vector<std::string>& datagrams, pid_t pid,
                     const std::string& prefix) {
  const std::string from = "QOR " + std::to_string(pid) + " ";
  size_t n = 0;
  for (const std::string& d : datagrams) {
    if (d.find(from) != std::string::npos && LogSink::body(d).rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

}  // namespace qor_dudi_faults
