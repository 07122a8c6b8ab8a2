// The built service on recorded captures with the project's packet channel and firewall: what
// the firewall journal holds for each connection, and the channel's account of every packet.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/frames.h"
#include "support/process.h"

namespace {

using boost::property_tree::ptree;

// One connection_attributes journal line in a form that can be compared. The maps ignore the order
// in which the journal lists attributes, but apps is a vector, so the order of the application ids
// counts.
struct Programmed {
  std::vector<int64_t> apps;
  std::map<std::string, int64_t> ints;
  std::map<std::string, std::string> strs;

  bool operator==(const Programmed& o) const {
    return apps == o.apps && ints == o.ints && strs == o.strs;
  }
};

std::ostream& operator<<(std::ostream& os, const Programmed& p) {
  os << "apps [";
  for (int64_t a : p.apps) os << " " << a;
  os << " ] ints {";
  for (const auto& [k, v] : p.ints) os << " " << k << ":" << v;
  os << " } strs {";
  for (const auto& [k, v] : p.strs) os << " " << k << ":" << v;
  return os << " }";
}

// What the server side of a connection was, and what its connection must be programmed with.
struct Connection {
  // The exact port when serverPortHigh is 0, otherwise the lowest port accepted.
  uint16_t serverPort;
  Programmed expected;
  // Passive FTP data ports change from one recording to the next, within this range.
  uint16_t serverPortHigh = 0;
};

struct Capture {
  const char* name;
  std::vector<Connection> connections;  // in the order they open in the capture
};

// Runs the service until the replay ends; false when it did not end by itself in time.
bool runService(const std::string& captures, const std::string& dir, int* status) {
  // The packet channel and the firewall get the same path, so the openings, the attributes and the
  // final summary are read back from one file.
  const std::string journal = dir + "/journal.jsonl";
  dudi_test::Launch launch = dudi_test::serviceLaunch(QOR_DUDI_BINARY, dir,
                                                      {{"SLIPGATE_SOURCE", "pcap:" + captures},
                                                       {"SLIPGATE_JOURNAL", journal},
                                                       {"SLIPGATE_ABORT_ON_MISUSE", "1"},
                                                       {"TARNFW_JOURNAL", journal},
                                                       {"TARNFW_ABORT_ON_MISUSE", "1"},
                                                       {"QOR_LOG_SOCKET", dir + "/no-log.sock"},
                                                       // FTP data after its announcement
                                                       {"SLIPGATE_REPLAY", "stepwise"}});
  // The test ends with rmdir, which removes only an empty directory, so any file left beside the
  // journal would keep the directory in place.
  launch.stderrPath.clear();
  launch.stopSignal = SIGKILL;
  dudi_test::Process service(launch);
  // The result is taken before the stop below, so a service that had to be killed after 60 seconds
  // does not count as one that ended with the replay.
  const bool ended = service.waitUntil(dudi_test::Clock::now() + std::chrono::seconds(60)) != -1;
  service.stop(SIGKILL);
  *status = service.waitStatus();
  return ended;
}

std::vector<ptree> readJournal(const std::string& path) {
  std::vector<ptree> lines;
  std::ifstream in(path);
  // Each line is a JSON document of its own. read_json throws on a blank or cut line, which fails
  // the test; a journal that cannot be opened gives an empty vector.
  for (std::string line; std::getline(in, line);) {
    std::istringstream text(line);
    ptree tree;
    boost::property_tree::read_json(text, tree);
    lines.push_back(tree);
  }
  return lines;
}

// get_child throws when a member is absent, so all three must be in the line even if empty. A JSON
// array becomes children without names, hence only app.second is read.
Programmed programmedOf(const ptree& line) {
  Programmed p;
  for (const auto& app : line.get_child("app_ids"))
    p.apps.push_back(app.second.get_value<int64_t>());
  for (const auto& [key, value] : line.get_child("int_attrs")) {
    p.ints[key] = value.get_value<int64_t>();
  }
  for (const auto& [key, value] : line.get_child("str_attrs")) {
    p.strs[key] = value.get_value<std::string>();
  }
  return p;
}

// The recorded clients asked for www.alpha.test (HTTP) and tls.alpha.test (TLS).
Programmed http(const char* method) {
  return {{67}, {}, {{"4", method}, {"10", "www.alpha.test"}}};
}
// The journal's numbers are read as decimal text: tls(0x0303, 0xC02F) expects 771 under "1" and
// 49199 under "2".
Programmed tls(int64_t version, int64_t cipher) {
  return {{68, 199}, {{"1", version}, {"2", cipher}}, {{"9", "tls.alpha.test"}}};
}
Programmed ftp(const char* commandClass) { return {{45}, {}, {{"6", commandClass}}}; }
// Only the major version is expected, so SMB 3.1.1 is smb(3).
Programmed smb(int64_t version) { return {{185, 5330}, {{"3", version}}, {}}; }
Programmed snmp(int64_t versionApp) { return {{190, versionApp}, {}, {}}; }
const Programmed kFtpData = {{6175}, {}, {}};

// The order of captures and of their connections is part of the expectation, since the test pairs
// them with the journal's openings by position.
const Capture kCaptures[] = {
    Capture{"http_nginx.pcap", {{80, http("GET")}, {80, http("HEAD")}, {80, http("POST")}}},
    Capture{"tls12_nginx.pcap", {{443, tls(0x0303, 0xC02F)}}},
    Capture{"tls13_nginx.pcap", {{443, tls(0x0304, 0x1302)}}},
    // Each control connection is followed by the data connection its 229 reply announced.
    Capture{"ftp_vsftpd.pcap",
            {{21, ftp("LS")},
             {30000, kFtpData, 30009},
             {21, ftp("GET")},
             {30000, kFtpData, 30009},
             {21, ftp("PUT")},
             {30000, kFtpData, 30009}}},
    // SMB 2.1, then SMB 3.1.1.
    Capture{"smb2_smb3_samba.pcap", {{445, smb(2)}, {445, smb(3)}}},
    Capture{"snmp_v1_v2c_v3.pcap", {{161, snmp(5358)}, {161, snmp(5359)}, {161, snmp(5360)}}},
};

// One run over all captures, replayed one after the other: the service starts once.
TEST(ClassificationTest, EachConnectionIsProgrammedOnceAndEveryPacketComesBack) {
  std::string captures;
  uint64_t frames = 0;
  std::vector<std::pair<std::string, const Connection*>> expected;
  for (const Capture& c : kCaptures) {
    const std::string path = std::string(DUDI_FIXTURES) + "/captures/" + c.name;
    // The frame count read straight from the files is the figure that the channel's delivered and
    // sent totals must reach.
    const size_t n = dudi_test::readCapture(path).size();
    ASSERT_GT(n, 0u) << path;
    frames += n;
    captures += (captures.empty() ? "" : ",") + path;
    // The pointers go into kCaptures, which lives as long as the program, so they stay valid.
    for (const Connection& connection : c.connections) expected.emplace_back(c.name, &connection);
  }
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/qor-dudi-classification-XXXXXX";
  const std::string dir = mkdtemp(pattern);

  int status = 0;
  ASSERT_TRUE(runService(captures, dir, &status)) << "the service did not end with the replay";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

  const std::vector<ptree> journal = readJournal(dir + "/journal.jsonl");
  std::vector<std::pair<int64_t, uint16_t>> opened;  // connection id, server port
  std::map<int64_t, std::vector<Programmed>> programmed;
  const ptree* summary = nullptr;
  for (const ptree& line : journal) {
    const std::string event = line.get<std::string>("event");
    if (event == "connection_opened") {
      opened.emplace_back(line.get<int64_t>("conn_id"), line.get<uint16_t>("dst_port"));
    } else if (event == "connection_attributes") {
      // Appending keeps a second programming of the same connection visible as a size of 2 instead
      // of overwriting the first.
      programmed[line.get<int64_t>("conn_id")].push_back(programmedOf(line));
    } else if (event == "replay_summary") {
      // Points into journal, which must stay unchanged while summary is in use.
      summary = &line;
    }
  }

  // Fatal, because the loop uses the same index for both vectors.
  ASSERT_EQ(expected.size(), opened.size());
  for (size_t i = 0; i < opened.size(); ++i) {
    const auto [id, port] = opened[i];
    const Connection& connection = *expected[i].second;
    SCOPED_TRACE(expected[i].first + ", connection " + std::to_string(id));
    if (connection.serverPortHigh == 0) {
      EXPECT_EQ(connection.serverPort, port);
    } else {
      EXPECT_TRUE(port >= connection.serverPort && port <= connection.serverPortHigh) << port;
    }
    // For a connection that was not programmed, operator[] adds an empty list, so the size is 0
    // and the test stops before element 0 is read.
    ASSERT_EQ(1u, programmed[id].size()) << "programmed once";
    EXPECT_EQ(connection.expected, programmed[id][0]);
  }
  // The loop found an entry for each opened id, so a larger map here means that attributes were
  // written for an id that was not opened.
  EXPECT_EQ(opened.size(), programmed.size()) << "only the connections of the captures";

  ASSERT_NE(nullptr, summary) << "the channel wrote its summary";
  EXPECT_EQ("source_exhausted", summary->get<std::string>("ended"));
  EXPECT_EQ(frames, summary->get<uint64_t>("delivered"));
  EXPECT_EQ(frames, summary->get<uint64_t>("sent")) << "every in-path packet went on";
  for (const char* reason : {"freed.0", "freed.1", "freed.2", "freed.3", "freed.other"}) {
    EXPECT_EQ(0u, summary->get<uint64_t>(reason)) << reason;
  }
  EXPECT_EQ(0u, summary->get<uint64_t>("outstanding"));
  EXPECT_EQ(0u, summary->get<uint64_t>("double_releases"));
  EXPECT_EQ(0u, summary->get<uint64_t>("unknown_releases"));

  // The file goes first because rmdir needs an empty directory. A fatal assertion above returns
  // earlier and leaves both in place.
  std::remove((dir + "/journal.jsonl").c_str());
  rmdir(dir.c_str());
}

}  // namespace
