// The built service while its firewall fails a share of the calls of one kind: several recorded
// captures, re-timed into one, are replayed at their recorded pace with a last frame held back,
// so that the counters can be read through the control socket once everything before it is
// handled. One service per call kind, all running at once.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "held_service.h"
#include "support/files.h"

namespace {

using namespace qor_dudi_faults;

enum class Accounting {
  kFlowOrDnsError,   // a connection not programmed, or a DNS programming error
  kDnsError,         // a DNS programming error
  kFlowOrIntLogged,  // a connection not programmed, or an integer attribute logged as lost
  kStrLogged,        // a string attribute logged as lost
  kReleaseOnly,      // nothing to count: the handle is released all the same
};

struct Case {
  const char* call;
  Accounting accounting;
};

const Case kCases[] = {
    {"CreateConnectionAttr", Accounting::kFlowOrDnsError},
    {"SetConnectionAttr", Accounting::kFlowOrDnsError},
    {"AddAttrINT", Accounting::kFlowOrIntLogged},
    {"AddAttrSTR", Accounting::kStrLogged},
    {"AddAttrDNS", Accounting::kDnsError},
    {"ReleaseConnectionAttr", Accounting::kReleaseOnly},
    {"CreateDomain2IPHandle", Accounting::kDnsError},
    {"AddIPAddress", Accounting::kDnsError},
    {"SetDomain2IP", Accounting::kDnsError},
    {"ReleaseDomain2IPHandle", Accounting::kDnsError},
    {"CreateDomainUuidModifyCmd", Accounting::kDnsError},
    {"AddDomainUuidEntry", Accounting::kDnsError},
    {"ExecuteDomainUuidModifyCmd", Accounting::kDnsError},
    {"ReleaseDomainUuidModifyCmd", Accounting::kDnsError},
};

TEST(FirewallFaults, EveryFailingCallKindIsSurvivedCountedAndLeavesNothingBehind) {
  const fs::path root = dudi_test::freshDirectory("qor-dudi-faults");
  const std::string capture = (root / "held.pcap").string();
  const size_t frames = writeHeldCapture(capture, kHoldSeconds);
  LogCapture sink;

  std::vector<std::unique_ptr<Service>> services;
  for (const Case& c : kCases) {
    // Every second call of the kind fails.
    services.push_back(std::make_unique<Service>(
        root / c.call, capture, Service::Env{{"TARNFW_FAULTS", std::string(c.call) + ":2:22"}},
        sink.path()));
  }
  std::vector<pid_t> pids;
  for (auto& s : services) pids.push_back(s->pid());
  auto started = Clock::now();
  for (auto& s : services) ASSERT_TRUE(s->serving(started + std::chrono::seconds(4)));
  for (auto& s : services) {
    auto reply = s->appctl({"config/load", (s->dir() / "profiles.dat").string()});
    ASSERT_EQ(reply.status, 0) << reply.err;
  }
  ASSERT_LT(Clock::now() - started, std::chrono::seconds(5))
      << "the profiles came too late for the first packets";

  std::vector<Observed> seen(services.size());
  std::vector<std::thread> watchers;
  for (size_t i = 0; i < services.size(); ++i) {
    watchers.emplace_back([&, i] {
      services[i]->observe(frames, &seen[i]);
      seen[i].exitStatus = services[i]->waitForExit(Clock::now() + std::chrono::seconds(40));
    });
  }
  for (std::thread& t : watchers) t.join();
  std::vector<std::string> logs = sink.drain();

  for (size_t i = 0; i < services.size(); ++i) {
    const Case& c = kCases[i];
    const Service& s = *services[i];
    const Observed& o = seen[i];
    SCOPED_TRACE(c.call);
    EXPECT_EQ(o.exitStatus, 0) << readFile(s.dir() / "stderr.txt");
    ASSERT_TRUE(o.quiet) << "the counters did not settle before the held frame";

    const std::string name = std::string("faults.") + c.call;
    uint64_t injected = o.report.at(name + ".injected");
    EXPECT_GE(o.report.at(name + ".calls"), 2u) << "the replay does not exercise this call";
    EXPECT_EQ(injected, o.report.at(name + ".calls") / 2);
    EXPECT_EQ(o.report.at("handles.live"), 0u);
    EXPECT_EQ(o.report.at("handles.created"), o.report.at("handles.released"));
    EXPECT_EQ(o.report.at("handles.misused"), 0u);

    uint64_t notProgrammed = o.counters.at("dp_flows_not_programmed");
    uint64_t dnsErrors = o.counters.at("dpi_dns_ioctl_errors");
    switch (c.accounting) {
      case Accounting::kFlowOrDnsError:
        EXPECT_EQ(notProgrammed + dnsErrors, injected);
        break;
      case Accounting::kDnsError:
        EXPECT_EQ(notProgrammed, 0u);
        EXPECT_EQ(dnsErrors, injected);
        break;
      case Accounting::kFlowOrIntLogged:
        EXPECT_EQ(dnsErrors, 0u);
        EXPECT_EQ(notProgrammed + logged(logs, pids[i], "failed to add INT attribute keyid"),
                  injected);
        break;
      case Accounting::kStrLogged:
        EXPECT_EQ(notProgrammed + dnsErrors, 0u);
        EXPECT_EQ(logged(logs, pids[i], "failed to add STR attribute keyid"), injected);
        break;
      case Accounting::kReleaseOnly:
        EXPECT_EQ(notProgrammed + dnsErrors, 0u);
        break;
    }

    EXPECT_TRUE(everyPacketBackOnce(s.replaySummary(), frames));
    EXPECT_EQ(o.counters.at("dp_packets_out_err"), 0u);
  }
  if (!HasFailure()) fs::remove_all(root);
}

}  // namespace
