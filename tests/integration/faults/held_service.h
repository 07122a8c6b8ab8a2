// The built service replaying recorded captures re-timed into one, with its last frame held back
// so that counters can be read through the control socket once everything before it is
// handled; shared by the whole-binary fault tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <chrono>
#include <csignal>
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
#include "support/files.h"
#include "support/frames.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace qor_dudi_faults {

namespace fs = std::filesystem;
using dudi_test::Json;
using dudi_test::LogCapture;
using dudi_test::parseJson;
using dudi_test::readFile;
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

// The sources' frames 1 ms apart, then their last frame again `hold` seconds later. Returns the
// number of frames written.
inline size_t writeHeldCapture(const fs::path& path, int hold) {
  std::vector<dudi_test::Bytes> frames;
  for (const char* source : kSources) {
    for (dudi_test::Bytes& frame : dudi_test::readCapture(kCaptures + source)) {
      frames.push_back(std::move(frame));
    }
  }
  std::vector<int64_t> microseconds;
  int64_t us = 1700000000ll * 1000000;
  for (size_t i = 0; i < frames.size(); ++i) microseconds.push_back(us += 1000);
  frames.push_back(frames.back());
  microseconds.push_back(us + hold * 1000000ll);
  dudi_test::writeCapture(path.string(), frames, DLT_EN10MB, microseconds);
  return frames.size();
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
  using Env = dudi_test::Env;
  Service(fs::path dir, const std::string& capture, const Env& env, const std::string& logSocket)
      : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "profiles.dat") << kProfiles;
    const std::string journal = (dir_ / "journal.jsonl").string();
    Env all = {
        {"QOR_LOG_SOCKET", logSocket},   {"SLIPGATE_SOURCE", "pcap:" + capture},
        {"SLIPGATE_REPLAY", "realtime"}, {"SLIPGATE_JOURNAL", journal},
        {"TARNFW_JOURNAL", journal},     {"TARNFW_FAULT_REPORT", (dir_ / "report.txt").string()}};
    all.insert(all.end(), env.begin(), env.end());
    dudi_test::Launch launch = dudi_test::serviceLaunch(QOR_DUDI_BINARY, dir_, all);
    launch.stopSignal = SIGKILL;
    process_ = dudi_test::Process(launch);
  }

  std::string socket() const { return (dir_ / "dudi.sock").string(); }
  pid_t pid() const { return process_.pid(); }
  const fs::path& dir() const { return dir_; }

  bool serving(Clock::time_point deadline) const {
    return dudi_test::waitForPath(socket(), deadline);
  }

  dudi_test::AppctlResult appctl(const std::vector<std::string>& command) const {
    return dudi_test::appctl(socket(), command);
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
      // Reading the counters logs a line, which a stuck log reader makes one more dropped.
      std::map<std::string, uint64_t> settled = now;
      settled.erase("log_messages_dropped");
      if (now["packets_in"] == frames - 1 && now["dp_packets_out"] == frames - 1 &&
          report["handles.live"] == 0 && settled == previous) {
        seen->quiet = true;
        seen->counters = now;
        seen->report = report;
        return;
      }
      previous = settled;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }

  int waitForExit(Clock::time_point deadline) { return process_.waitUntil(deadline); }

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
  dudi_test::Process process_;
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
    if (d.find(from) != std::string::npos && LogCapture::body(d).rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

}  // namespace qor_dudi_faults
