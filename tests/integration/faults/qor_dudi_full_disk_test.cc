// The built service replaying captures while its journals and output capture sit on a file
// system that fills up (a 64 KiB tmpfs mounted for the test, most of it taken): the replay still
// ends well, each writer says once that it could not write and, at the end, how much it lost, and
// no file is left with a torn record.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/appctl.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using dudi_test::LogCapture;

// A small tmpfs at `path` for the test's life.
class SmallDisk {
 public:
  explicit SmallDisk(fs::path path) : path_(std::move(path)) {
    fs::create_directories(path_);
    mounted_ =
        ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path path_;
  bool mounted_ = false;
  std::string error_;
};

// Every line of `text` a JSON object; the number of lines, or -1 at the first that is not.
int jsonLines(const std::string& text, std::string* bad) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    try {
      dudi_test::parseJson(line);
    } catch (const std::exception&) {
      *bad = line;
      return -1;
    }
    ++n;
  }
  if (!text.empty() && text.back() != '\n') {
    *bad = "(no newline at the end)";
    return -1;
  }
  return n;
}

// The frames of a pcap file written by the channel, or -1 when it does not end on a frame.
int wholeFrames(const std::string& data) {
  if (data.size() < 24) return -1;
  size_t at = 24;
  int n = 0;
  while (at < data.size()) {
    if (data.size() - at < 16) return -1;
    uint32_t caplen;
    std::memcpy(&caplen, data.data() + at + 8, 4);
    if (data.size() - at - 16 < caplen) return -1;
    at += 16 + caplen;
    ++n;
  }
  return n;
}

size_t linesStartingWith(const std::vector<std::string>& bodies, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& b : bodies) n += b.rfind(prefix, 0) == 0;
  return n;
}

TEST(FullDisk, JournalsAndOutputLoseWholeRecordsAndSaySo) {
  const fs::path dir = dudi_test::freshDirectory("qor-dudi-full-disk");
  const fs::path disk = dir / "disk";
  SmallDisk small(disk);
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << small.error();
  // Room for a few lines of each file only: every writer meets the full disk during the replay.
  dudi_test::writeFile(disk / "filler", std::string(size_t{48} * 1024, 'x'));

  const std::string captures = std::string(DUDI_FIXTURES) + "/captures/";
  std::string source = "pcap:";
  for (const char* name : {"mixed.pcap", "dns_udp_tcp.pcap", "http_nginx.pcap", "tls12_nginx.pcap",
                           "smb2_smb3_samba.pcap", "ftp_vsftpd.pcap", "snmp_v1_v2c_v3.pcap"}) {
    source += (source.size() > 5 ? "," : "") + captures + name;
  }
  const std::string channelJournal = (disk / "channel.jsonl").string();
  const std::string firewallJournal = (disk / "firewall.jsonl").string();
  const std::string output = (disk / "out.pcap").string();
  LogCapture log;
  dudi_test::Process service(dudi_test::serviceLaunch(QOR_DUDI_BINARY, dir,
                                                      {{"QOR_LOG_SOCKET", log.path()},
                                                       {"SLIPGATE_SOURCE", source},
                                                       {"SLIPGATE_JOURNAL", channelJournal},
                                                       {"TARNFW_JOURNAL", firewallJournal},
                                                       {"SLIPGATE_OUTPUT", output}}));
  ASSERT_EQ(service.waitFor(std::chrono::seconds(60)), 0)
      << dudi_test::readFile(dir / "stderr.txt");
  const std::string stderrText = dudi_test::readFile(dir / "stderr.txt");
  std::vector<std::string> errors;
  std::vector<std::string> infos;
  for (const dudi_test::LogLine& l : log.lines()) {
    if (l.level == "ERROR") errors.push_back(l.body);
    if (l.level == "INFO") infos.push_back(l.body);
  }

  // The disk did fill up: each writer said so once, with the error, and counted what it lost.
  EXPECT_EQ(linesStartingWith(errors, "journal " + channelJournal +
                                          ": a line could not be written: No space left on device"),
            1u)
      << ::testing::PrintToString(errors);
  EXPECT_EQ(linesStartingWith(errors, "journal " + channelJournal + ": "), 2u)
      << "the failure and the count at the end";
  EXPECT_EQ(linesStartingWith(errors, "output capture " + output +
                                          ": frames could not be written: No space left on device"),
            1u);
  EXPECT_EQ(linesStartingWith(errors, "output capture " + output + ": "), 2u);
  EXPECT_NE(stderrText.find("tarnfw: journal " + firewallJournal + ": line "), std::string::npos)
      << stderrText;
  EXPECT_NE(stderrText.find("lines not written"), std::string::npos) << stderrText;
  // The run's summary is in the log even when the journal could not take it.
  EXPECT_EQ(linesStartingWith(infos, "source_exhausted: delivered "), 1u);

  // Nothing torn: every line a record, the capture frame by frame to its end.
  std::string bad;
  EXPECT_GE(jsonLines(dudi_test::readFile(channelJournal), &bad), 0) << bad;
  EXPECT_GE(jsonLines(dudi_test::readFile(firewallJournal), &bad), 0) << bad;
  EXPECT_GE(wholeFrames(dudi_test::readFile(output)), 0);
}

}  // namespace
