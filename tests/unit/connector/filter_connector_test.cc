/*
 * Exercises the wrappers around the tarnfw firewall library, the building of a filter identity and
 * the shared connector instance. Failures are injected through the library's testing interface.
 * The log lines they cause are read back from a private datagram socket, so both the returned code
 * and the written text are checked. The wrappers work on one process-wide open firewall, which
 * fwInitialize sets up and fwExit closes. The connector is process-wide too, so each test that
 * installs one sets it back to null at its end.
 */
#include "connector/filter_connector.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.h"
#include "slipgate/slipgate_testing.h"
#include "tarnfw/tarnfw_testing.h"

namespace distdpi {
namespace {

namespace tt = tarnfw::testing;

// A syslog priority is the facility times 8 plus the severity, so an error line starts with 179
// and an info line with 182.
constexpr int kPriError = 22 * 8 + 3;
constexpr int kPriInfo = 22 * 8 + 6;
// The code injected into failing library calls. The expected messages below spell it out as "rc
// 113", so the two must change together.
constexpr int kCode = 113;

// Binds a datagram socket of its own and points the system log writer at it.
class LogSocket {
 public:
  // The path carries the process id, which keeps test binaries running side by side apart. A file
  // left at that path would make bind fail, hence the unlink first. The log writer is redirected
  // only after bind, when there is a socket to receive its lines. addr starts zeroed and strncpy
  // stops one byte short, so the path stays terminated.
  LogSocket() {
    path_ = "/tmp/dudi-connector-log-" + std::to_string(getpid());
    unlink(path_.c_str());
    fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    qor::setLogSocketPath(path_);
  }
  // The writer is pointed back at the system socket before this one closes, so no later line is
  // sent to a socket that is gone.
  ~LogSocket() {
    qor::setLogSocketPath("/dev/log");
    close(fd_);
    unlink(path_.c_str());
  }

  // The next datagram as (priority, body after the "qor-dudi: " header), or an empty body when
  // none arrives within `ms`.
  std::pair<int, std::string> next(int ms = 1000) {
    // Splits the wait into seconds and microseconds: 1000 gives {1, 0}, 100 gives {0, 100000}.
    // Pass a positive value, since a zero timeout makes recv block without limit.
    timeval tv{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return {-1, ""};
    std::string d(buf, n);
    // A datagram starts like "<179>", so parsing begins after the bracket and atoi stops at the
    // closing one.
    int pri = atoi(d.c_str() + 1);
    size_t body = d.find("qor-dudi: ");
    // The header "qor-dudi: " is 10 characters long. A datagram without it is returned whole, so a
    // mismatch shows the full text in the test output.
    return {pri, body == std::string::npos ? d : d.substr(body + 10)};
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The record starts zeroed, so the 10 agent bytes copied without their terminator still read as a
// string. The name is the one the expected log messages carry.
FilterIdentity webFilter() {
  FilterIdentity f{};
  strcpy(f.name, "web-filter");
  memcpy(f.agent, "orvane-sfw", 10);
  f.value[3] = 7;
  return f;
}

// Opens the firewall for each test and checks afterwards that no handle is still live, before
// closing and resetting the library. The log socket is a member, so it exists before SetUp runs
// and outlives TearDown, and it also catches lines written while opening and closing.
class FirewallWrappers : public ::testing::Test {
 protected:
  void SetUp() override {
    tt::reset();
    ASSERT_EQ(fwInitialize(&fw_), 0);
    ASSERT_NE(fw_, nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(tt::handleCounters().live, 0u) << "every wrapper path releases its handles";
    fwExit(fw_);
    tt::reset();
  }

  // This helper and the three below call the library directly instead of the wrappers. The wrapper
  // under test is then the only one that runs in a case, and the caller has to release what it
  // gets.
  TarnAttr* attr() {
    TarnAttr* a = nullptr;
    EXPECT_EQ(FW_CreateConnectionAttr(fw_, &filter_, 0, 0, 1, &a), 0);
    return a;
  }
  TarnDomain* domain() {
    TarnDomain* d = nullptr;
    // The length 12 counts the terminating zero of the 11-character name.
    EXPECT_EQ(FW_CreateDomain2IPHandle(fw_, &filter_, "example.com", 12, &d), 0);
    return d;
  }
  TarnUuidCmd* command() {
    TarnUuidCmd* c = nullptr;
    EXPECT_EQ(FW_CreateDomainUuidModifyCmd(fw_, &filter_, nullptr, 0, &c), 0);
    return c;
  }
  // Returns a map that has already been executed, which is the state needed for reading entries.
  // The caller releases the map together with the data pointer filled in here.
  TarnUuidMap* executedMap(void** data) {
    TarnUuidMap* m = nullptr;
    EXPECT_EQ(FW_CreateGetDomainUuidCmd(fw_, &filter_, 0, 3, 1, 0, 0, 1, &m), 0);
    EXPECT_EQ(FW_ExecuteGetDomainUuidCmd(fw_, 0, m, data), 0);
    return m;
  }

  LogSocket log_;
  TarnFwHandle* fw_ = nullptr;
  FilterIdentity filter_ = webFilter();
};

// Each row names the library call to fail, a lambda that reaches it through its wrapper, and the
// exact line expected. Preparation inside a lambda uses other library calls, so the armed failure
// hits the wrapper and not the setup.
TEST_F(FirewallWrappers, FailuresAreLoggedAndReturnedUnchanged) {
  uint8_t block[144] = {1};
  uint8_t uuid[16] = {};
  char name[255];
  struct Case {
    tt::Call call;
    std::function<int()> run;
    std::string message;
    // Rows that leave this out expect an error line. Only the failed setting of a domain's
    // addresses is logged at info priority.
    int priority = kPriError;
  } cases[] = {
      {tt::Call::CreateConnectionAttr,
       [&] {
         TarnAttr* a = nullptr;
         return fwCreateConnectionAttr(1, filter_, &a);
       },
       "Failed to CreateConnAttr for filter web-filter. rc 113\n"},
      {tt::Call::AddAttrINT,
       [&] {
         TarnAttr* a = attr();
         int rc = fwAddAttrInt(a, 1, -5);
         FW_ReleaseConnectionAttr(a);
         return rc;
       },
       "Failed to add INT attr for keyID (1), value(-5). rc 113\n"},
      {tt::Call::AddAttrSTR,
       [&] {
         TarnAttr* a = attr();
         // The length 3 cuts "GET /" down to the "GET" seen in the message, which shows that the
         // wrapper goes by length and not by terminator.
         int rc = fwAddAttrStr(a, 4, "GET /", 3);
         FW_ReleaseConnectionAttr(a);
         return rc;
       },
       "Failed to add STR attr for keyID (4), value(GET), rc 113\n"},
      {tt::Call::AddAttrDNS,
       [&] {
         TarnAttr* a = attr();
         int rc = fwAddAttrDns(a, 17, "example.com", 11, 1, 0, 77);
         FW_ReleaseConnectionAttr(a);
         return rc;
       },
       "Failed to add DNS attr for keyID (17), domain(example.com), txn_id(77). rc 113\n"},
      {tt::Call::SetConnectionAttr,
       [&] {
         TarnAttr* a = attr();
         int rc = fwSetConnectionAttr(filter_, 0, a);
         FW_ReleaseConnectionAttr(a);
         return rc;
       },
       "Failed to set attr for filter web-filter. rc 113\n"},
      {tt::Call::ReleaseConnectionAttr,
       [&] {
         fwReleaseConnectionAttr(attr());
         // The wrapper's result is not used here, so the lambda supplies the code itself. This row
         // rests on the log line and the handle count.
         return kCode;
       },
       "Failed to release attr for filter rc 113\n"},
      {tt::Call::CreateDomain2IPHandle,
       [&] {
         TarnDomain* d = nullptr;
         return fwCreateDomain2IPHandle(filter_, "example.com", 12, &d);
       },
       "Failed to Create domain to ip handle for filter web-filter. rc 113\n"},
      {tt::Call::AddIPAddress,
       [&] {
         TarnDomain* d = domain();
         int rc = fwAddIPAddress(d, block, 28, 60);
         FW_ReleaseDomain2IPHandle(fw_, d);
         return rc;
       },
       "Failed to add domain ip address type (28), ttl (60). rc 113\n"},
      {tt::Call::SetDomain2IP, [&] { return fwSetDomain2IP(domain()); },
       "Failed to set domain to ip map. rc 113\n", kPriInfo},
      {tt::Call::ReleaseDomain2IPHandle, [&] { return fwSetDomain2IP(domain()); },
       "Failed to release domain to ip map. rc 113\n"},
      {tt::Call::CreateDomainUuidModifyCmd,
       [&] {
         TarnUuidCmd* c = nullptr;
         return fwCreateDomainUuidModifyCmd(filter_, nullptr, 0, &c);
       },
       "Failed to Create domain to uuid handle for filter web-filter. rc 113\n"},
      {tt::Call::AddDomainUuidEntry,
       [&] {
         TarnUuidCmd* c = command();
         // Here 12 is the number that the message prints as gennum, not a length as in the address
         // calls.
         int rc = fwAddDomainUuidEntry("example.com", 1, uuid, 12, 0, c);
         FW_ReleaseDomainUuidModifyCmd(c);
         return rc;
       },
       "Failed to add domain uuid set for domain example.com, gennum (12). rc 113\n"},
      {tt::Call::ExecuteDomainUuidModifyCmd,
       [&] {
         TarnUuidCmd* c = command();
         int rc = fwExecuteDomainUuidModifyCmd(filter_, c, nullptr);
         FW_ReleaseDomainUuidModifyCmd(c);
         return rc;
       },
       "Failed to set domain to uuid map for filter web-filter. rc 113\n"},
      {tt::Call::ReleaseDomainUuidModifyCmd,
       [&] { return fwReleaseDomainUuidModifyCmd(command()); },
       "Failed to release domain to uuid map. rc 113\n"},
      {tt::Call::CreateGetDomainUuidCmd,
       [&] {
         TarnUuidMap* m = nullptr;
         return fwCreateGetDomainUuidCmd(filter_, 3, 1, 0, 4, 5, &m);
       },
       "Failed to Create get domain uuid map handle for filter web-filter. rc 113\n"},
      {tt::Call::GetDomainUuidNumAndSize,
       [&] {
         uint32_t count, size;
         return fwGetDomainUuidNumAndSize(filter_, 1, 4, 5, &count, &size);
       },
       "Failed to get domain uuid map number and size for filter web-filter. rc 113\n"},
      {tt::Call::ExecuteGetDomainUuidCmd,
       [&] {
         TarnUuidMap* m = nullptr;
         void* data = nullptr;
         FW_CreateGetDomainUuidCmd(fw_, &filter_, 0, 3, 1, 0, 0, 1, &m);
         int rc = fwExecuteGetDomainUuidCmd(m, &data);
         // The map is released although its execution failed. Otherwise the live count checked
         // after each row would stay above zero.
         FW_ReleaseGetDomainUuidMapCmd(fw_, m, data);
         return rc;
       },
       "Failed to set domain to uuid map. rc 113\n"},
      {tt::Call::GetDomainUuidEntry,
       [&] {
         void* data = nullptr;
         TarnUuidMap* m = executedMap(&data);
         int rc = fwGetDomainUuidEntry(m, 1, 0, name, sizeof name, nullptr, nullptr, 0, nullptr,
                                       nullptr, nullptr, nullptr);
         FW_ReleaseGetDomainUuidMapCmd(fw_, m, data);
         return rc;
       },
       "Failed to get domain uuid entry. rc 113\n"},
      {tt::Call::ReleaseGetDomainUuidMapCmd,
       [&] {
         void* data = nullptr;
         TarnUuidMap* m = executedMap(&data);
         return fwReleaseGetDomainUuidMapCmd(m, data);
       },
       "Failed to release get domain uuid map handle . rc 113\n"},
      {tt::Call::SetDNSRevalDone, [&] { return fwSetDNSRevalDone(filter_, 3); },
       "Failed to set dns revalidation to done for filter web-filter. rc 113\n"},
      {tt::Call::SetIDSFlowAttr, [&] { return IdsDropCallback(&uuid, 99); },
       "Failed to SetIDSFlowAttr for state_id 99. rc 113\n"},
      {tt::Call::BypassIDSFlow, [&] { return IdsBypassCallback(&uuid, 5, 1); },
       "Failed to set bypass for IDS flow 113\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Arms exactly one failure, just before the row runs. A surplus log line would stay queued in
    // the socket and turn up as the next row's message. The read after the loop catches one left
    // by the last row.
    tt::failNext(c.call, 1, kCode);
    EXPECT_EQ(c.run(), kCode);
    auto [pri, body] = log_.next();
    EXPECT_EQ(body, c.message);
    EXPECT_EQ(pri, c.priority);
    EXPECT_EQ(tt::handleCounters().live, 0u);
  }
  EXPECT_EQ(log_.next(100).second, "") << "one line per failure";
}

TEST_F(FirewallWrappers, SuccessesAreSilentAndReachTheFirewall) {
  TarnAttr* a = nullptr;
  ASSERT_EQ(fwCreateConnectionAttr(9, filter_, &a), 0);
  ASSERT_EQ(fwAddAttrInt(a, 0, 67), 0);
  ASSERT_EQ(fwAddAttrStr(a, 4, "POST", 4), 0);
  ASSERT_EQ(fwSetConnectionAttr(filter_, 0, a), 0);
  fwReleaseConnectionAttr(a);
  TarnDomain* d = nullptr;
  uint8_t block[144] = {1, 0, 0, 0, 192, 0, 2, 1};
  ASSERT_EQ(fwCreateDomain2IPHandle(filter_, "example.com", 12, &d), 0);
  ASSERT_EQ(fwAddIPAddress(d, block, 1, 30), 0);
  // No release follows, because this wrapper gives up the domain handle itself. TearDown would
  // report it as live otherwise.
  ASSERT_EQ(fwSetDomain2IP(d), 0);

  auto c = tt::connection("web-filter", 9);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->appIds, (std::vector<int64_t>{67}));
  EXPECT_EQ(c->strAttrs.at(4), "POST");
  EXPECT_EQ(tt::domainAddresses("web-filter").at("example.com").at(0).address, "192.0.2.1");
  EXPECT_EQ(log_.next(100).second, "");
}

TEST_F(FirewallWrappers, SetDomainToIpFailureStillReleasesAndReturnsTheSetsCode) {
  // Two different codes tell the failures apart: the caller must get 5 from the set, while the 6
  // from the release appears only in the log. The info line for the set comes first, then the line
  // for the release.
  tt::failNext(tt::Call::SetDomain2IP, 1, 5);
  tt::failNext(tt::Call::ReleaseDomain2IPHandle, 1, 6);
  TarnDomain* d = nullptr;
  ASSERT_EQ(fwCreateDomain2IPHandle(filter_, "example.com", 12, &d), 0);
  EXPECT_EQ(fwSetDomain2IP(d), 5);
  EXPECT_EQ(tt::callCount(tt::Call::ReleaseDomain2IPHandle), 1u);
  EXPECT_EQ(tt::handleCounters().released, 1u);
  EXPECT_EQ(log_.next(),
            std::make_pair(kPriInfo, std::string("Failed to set domain to ip map. rc 5\n")));
  EXPECT_EQ(log_.next().second, "Failed to release domain to ip map. rc 6\n");
  EXPECT_TRUE(tt::domainAddresses("web-filter").empty());
}

TEST_F(FirewallWrappers, NetworkTextIsPrintedBoundedAndWithoutControlBytes) {
  TarnAttr* a = attr();
  tt::failNext(tt::Call::AddAttrSTR, 1, kCode);
  // The array has no terminator and is longer than the length passed. Printing beyond 3 bytes
  // would therefore show "XY", and the newline must come out as the four characters \x0a.
  const char method[] = {'G', '\n', 'T', 'X', 'Y'};
  EXPECT_EQ(fwAddAttrStr(a, 4, method, 3), kCode);
  EXPECT_EQ(log_.next().second, "Failed to add STR attr for keyID (4), value(G\\x0aT), rc 113\n");
  FW_ReleaseConnectionAttr(a);
}

TEST(FirewallLifecycle, WithoutAnOpenFirewallWrappersRefuseWithoutCallingTheLibrary) {
  LogSocket log;
  tt::reset();
  tt::failNext(tt::Call::Initialize, 1, 19);
  // A non-null marker that is only compared, never dereferenced. It tells an untouched handle from
  // one that a failed open set to null.
  TarnFwHandle* sentinel = reinterpret_cast<TarnFwHandle*>(0x1);
  TarnFwHandle* handle = sentinel;
  EXPECT_EQ(fwInitialize(&handle), -1);
  EXPECT_EQ(handle, sentinel) << "a failed open leaves the handle as it was";
  EXPECT_EQ(tt::handleCounters().openFirewalls, 0u);
  EXPECT_EQ(log.next(100).second, "") << "a failed open writes nothing";

  FilterIdentity f = webFilter();
  TarnAttr* a = nullptr;
  EXPECT_EQ(fwCreateConnectionAttr(1, f, &a), kFwNotOpen);
  EXPECT_EQ(log.next().second, "Failed to CreateConnAttr for filter web-filter. rc 19\n");
  EXPECT_EQ(fwSetDNSRevalDone(f, 1), kFwNotOpen);
  EXPECT_EQ(log.next().second,
            "Failed to set dns revalidation to done for filter web-filter. rc 19\n");
  // Zero calls show that the refusal comes from the wrapper itself, before the library is reached.
  EXPECT_EQ(tt::callCount(tt::Call::CreateConnectionAttr), 0u);
  EXPECT_EQ(tt::callCount(tt::Call::SetDNSRevalDone), 0u);

  TarnFwHandle* fw = nullptr;
  ASSERT_EQ(fwInitialize(&fw), 0);
  fwExit(fw);
  EXPECT_EQ(tt::handleCounters().openFirewalls, 0u);
  EXPECT_EQ(fwCreateConnectionAttr(1, f, &a), kFwNotOpen) << "closed again after fwExit";
  EXPECT_EQ(log.next().second, "Failed to CreateConnAttr for filter web-filter. rc 19\n");
  tt::reset();
}

// Four threads keep calling a wrapper while the main thread closes the firewall. A close that did
// not wait for running calls could show up as use after release or as an unknown handle.
TEST(FirewallLifecycle, ClosingWaitsForWrapperCallsStillUsingTheHandle) {
  // Each thread ends on a refused call, and refusals are logged. This path keeps those lines out
  // of the system log.
  qor::setLogSocketPath("/nonexistent/dudi-connector-test");
  tt::reset();
  TarnFwHandle* fw = nullptr;
  ASSERT_EQ(fwInitialize(&fw), 0);
  std::atomic<bool> started[4] = {};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> callers;
  for (std::atomic<bool>& flag : started) {
    // The pointer to the flag is copied into the lambda, so each thread marks its own flag
    // whatever the loop variable does next.
    callers.emplace_back([&, seen = &flag] {
      FilterIdentity f = webFilter();
      uint32_t count, size;
      // Until the close is seen; a call on a closed handle would be misuse and abort.
      while (true) {
        int rc = fwGetDomainUuidNumAndSize(f, 1, 0, 1, &count, &size);
        *seen = true;
        if (rc == kFwNotOpen) break;
        if (rc != 0) ++unexpected;
      }
    });
  }
  // Waits until every thread has finished at least one call, so that the close meets callers that
  // are already running.
  for (auto& s : started) {
    while (!s) std::this_thread::yield();
  }
  fwExit(fw);
  for (auto& c : callers) c.join();
  EXPECT_EQ(unexpected, 0);
  auto n = tt::handleCounters();
  EXPECT_EQ(n.openFirewalls, 0u);
  EXPECT_EQ(n.useAfterRelease + n.unknownHandles, 0u);
  qor::setLogSocketPath("/dev/log");
  tt::reset();
}

// Hands out a filter name and value, and remembers what it was asked.
class NamingConnector : public FilterConnectorImpl {
 public:
  bool GetFilterInfoFromHash(uint64_t filterHash, FilterIdentity* identity, uint32_t maxNameLength,
                             uint32_t* value) override {
    // The arguments are recorded before the check of known, so a refused lookup leaves its traces
    // too.
    askedHash = filterHash;
    askedLength = maxNameLength;
    valueOnEntry = *value;
    agentOnEntry.assign(identity->agent);
    if (!known) return false;
    // Copies the terminator as well, so a 63-character name fills all 64 bytes of the name field.
    memcpy(identity->name, name.c_str(), name.size() + 1);
    *value = returnedValue;
    return true;
  }
  bool known = true;
  std::string name;
  uint32_t returnedValue = 0;
  uint64_t askedHash = 0;
  uint32_t askedLength = 0;
  // Starts at a value other than zero, so the later check for 0 proves that the caller cleared the
  // value before asking.
  uint32_t valueOnEntry = 99;
  std::string agentOnEntry;
};

// The name takes bytes 0 to 63, the agent 64 to 95 and the tag 96 to 99. The value is stored low
// byte first: 0xab123456 gives 0x56, 0x34, 0x12, and the fourth byte is 7 in place of 0xab.
TEST(FilterIdentityRecord, LayoutOfTheHundredBytes) {
  auto naming = std::make_shared<NamingConnector>();
  naming->name = std::string(63, 'n');
  naming->returnedValue = 0xab123456;
  FilterConnectorAL::setConnector(naming);

  FilterIdentity id;
  // Filling the record with 0xee first exposes any byte that the function fails to write, such as
  // the padding behind the agent.
  memset(&id, 0xee, sizeof id);
  ASSERT_TRUE(prepareFilterIdentity(0x1122334455667788ull, &id));
  const auto* bytes = reinterpret_cast<const uint8_t*>(&id);
  EXPECT_EQ(naming->askedHash, 0x1122334455667788ull);
  EXPECT_EQ(naming->askedLength, 63u);
  EXPECT_EQ(naming->valueOnEntry, 0u);
  EXPECT_EQ(naming->agentOnEntry, "orvane-sfw") << "the agent is written before the lookup";
  EXPECT_EQ(std::string(id.name), naming->name);
  EXPECT_EQ(bytes[63], 0);
  EXPECT_EQ(memcmp(bytes + 64, "orvane-sfw", 10), 0);
  for (int i = 74; i < 96; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
  EXPECT_EQ(bytes[96], 0x56);
  EXPECT_EQ(bytes[97], 0x34);
  EXPECT_EQ(bytes[98], 0x12);
  EXPECT_EQ(bytes[99], 7) << "the value's high byte never reaches the tag";

  // The same record is reused after a 63-character name, so bytes 5 to 63 are zero only if the old
  // name was wiped.
  naming->name = "short";
  ASSERT_TRUE(prepareFilterIdentity(1, &id));
  for (int i = 5; i < 64; ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;

  // Two separate refusals: first the connector does not know the filter, then there is no
  // connector at all.
  naming->known = false;
  EXPECT_FALSE(prepareFilterIdentity(2, &id));
  FilterConnectorAL::setConnector(nullptr);
  EXPECT_FALSE(prepareFilterIdentity(2, &id));
}

TEST(ConnectorAccess, AThreadsCachedInstanceFollowsEveryReplacement) {
  auto first = std::make_shared<NamingConnector>();
  auto second = std::make_shared<NamingConnector>();
  std::weak_ptr<NamingConnector> firstWatch = first;
  FilterConnectorAL::setConnector(first);
  // Drops the test's own reference, so that firstWatch expires once the connector slot and the
  // reader have let go.
  first.reset();

  std::atomic<int> step{0};
  std::vector<FilterConnectorAL*> seen;
  std::thread reader([&] {
    // The step counter orders the two threads: the reader fetches the first instance and sets 1,
    // the main thread replaces it and sets 2, then the reader fetches twice more. Only the reader
    // writes to seen, and it is read after the join, so it needs no lock.
    seen.push_back(FilterConnectorAL::current());
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    seen.push_back(FilterConnectorAL::current());
    seen.push_back(FilterConnectorAL::current());
  });
  while (step.load() != 1) std::this_thread::yield();
  EXPECT_FALSE(firstWatch.expired()) << "the reader's copy keeps the instance it uses alive";
  FilterConnectorAL::setConnector(second);
  step = 2;
  reader.join();

  ASSERT_EQ(seen.size(), 3u);
  // Only compared with null, because the first instance may already be destroyed by now.
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[1], second.get());
  EXPECT_EQ(seen[2], second.get());
  EXPECT_TRUE(firstWatch.expired()) << "a replaced instance is not kept past its users";
  EXPECT_EQ(FilterConnectorAL::current(), second.get());
  FilterConnectorAL::setConnector(nullptr);
  EXPECT_EQ(FilterConnectorAL::current(), nullptr);
}

// Runs the real connector against a filter registered in the packet channel's test setup. The
// value 0x00abcdef comes back as 0xef, 0xcd, 0xab and then the fixed 7, and a hash that was not
// registered is refused.
TEST(FilterConnectorImpl, ForwardsTheFilterLookupToThePacketChannel) {
  slipgate::testing::reset(slipgate::testing::testConfig());
  std::string name(63, 'f');
  uint64_t hash = slipgate::testing::addFilter(name, false, 0x00abcdef);
  ASSERT_NE(hash, 0u);
  FilterConnectorAL::setConnector(std::make_shared<FilterConnectorImpl>());
  ASSERT_NE(FilterConnectorAL::connector(), nullptr);

  FilterIdentity id;
  ASSERT_TRUE(prepareFilterIdentity(hash, &id));
  EXPECT_EQ(std::string(id.name), name);
  EXPECT_EQ(id.value[0], 0xef);
  EXPECT_EQ(id.value[1], 0xcd);
  EXPECT_EQ(id.value[2], 0xab);
  EXPECT_EQ(id.value[3], 7);
  EXPECT_FALSE(prepareFilterIdentity(hash + 1, &id));
  FilterConnectorAL::setConnector(nullptr);
}

}  // namespace
}  // namespace distdpi
