// Shared pieces of the DNS and revalidation tests: a firewall model with one open firewall and
// one filter known to the packet channel, an installed FQDN matcher, a fixed clock, and builders
// of the raw DNS values that the DPI library hands over.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "config/config_store.h"
#include "config/trie_regex_interface.h"
#include "connector/filter_connector.h"
#include "distdpi/flow.h"
#include "slipgate/slipgate_testing.h"
#include "support/log_capture.h"
#include "tarnfw/tarnfw_testing.h"

namespace distdpi::dns_test {

namespace tt = tarnfw::testing;
namespace sg = slipgate::testing;

inline constexpr char kFilter[] = "dns-filter";
inline constexpr time_t kStart = 1'700'000'000;
inline constexpr int kFault = 113;

inline Uuid uuidOf(uint8_t first, uint8_t last = 0) {
  Uuid u{};
  u[0] = first;
  u[15] = last;
  return u;
}

inline std::vector<tt::Uuid> asModel(std::vector<Uuid> uuids) {
  std::vector<tt::Uuid> out;
  for (const Uuid& u : uuids) out.push_back(u);
  return out;
}

struct Profile {
  std::string expression;  // the matcher's form: labels joined by "\."
  Uuid uuid;
};

// Makes a matcher of these profiles, compiled for `generation`, the active one.
inline void installProfiles(const std::vector<Profile>& profiles, uint64_t generation) {
  auto matcher = std::make_shared<TrieRegexInterface>(0);
  for (const Profile& p : profiles) ASSERT_TRUE(matcher->add(p.expression, p.uuid));
  matcher->setGeneration(generation);
  MatcherPtr installed = std::move(matcher);
  ConfigStore::instance().setMatcher(installed);
}

class FirewallFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tt::setJournalPath("");
    tt::reset();
    sg::reset(sg::testConfig());
    filterHash_ = sg::addFilter(kFilter, false, 0x42);
    ASSERT_NE(filterHash_, 0u);
    FilterConnectorAL::setConnector(std::make_shared<FilterConnectorImpl>());
    ASSERT_EQ(fwInitialize(&fw_), 0);
    ConfigStore::instance().resetForTesting();
    Clock::setForTesting(kStart);
  }
  void TearDown() override {
    tt::HandleCounters handles = tt::handleCounters();
    EXPECT_EQ(handles.live, 0u) << "a handle was left alive";
    EXPECT_EQ(handles.doubleReleases, 0u);
    EXPECT_EQ(handles.created, handles.released);
    fwExit(fw_);
    tt::reset();
    FilterConnectorAL::setConnector(nullptr);
    ConfigStore::instance().resetForTesting();
    Clock::setForTesting(0);
  }

  TarnFwHandle* fw_ = nullptr;
  uint64_t filterHash_ = 0;
};

// Raw DNS values.
using Bytes = std::vector<uint8_t>;

inline Bytes header(uint16_t id, uint16_t flags, uint16_t answers = 0) {
  return {static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id),
          static_cast<uint8_t>(flags >> 8),
          static_cast<uint8_t>(flags),
          0,
          1,
          static_cast<uint8_t>(answers >> 8),
          static_cast<uint8_t>(answers),
          0,
          0,
          0,
          0};
}
inline constexpr uint16_t kQueryFlags = 0x0120;
inline constexpr uint16_t kAnswerFlags = 0x8580;

// One answer record: `owner` (already encoded), then type, class IN, TTL and the data.
inline Bytes record(Bytes owner, uint16_t type, uint32_t ttl, const Bytes& data) {
  Bytes r = std::move(owner);
  uint8_t fixed[] = {static_cast<uint8_t>(type >> 8),
                     static_cast<uint8_t>(type),
                     0,
                     1,
                     static_cast<uint8_t>(ttl >> 24),
                     static_cast<uint8_t>(ttl >> 16),
                     static_cast<uint8_t>(ttl >> 8),
                     static_cast<uint8_t>(ttl),
                     static_cast<uint8_t>(data.size() >> 8),
                     static_cast<uint8_t>(data.size())};
  r.insert(r.end(), fixed, fixed + sizeof fixed);
  r.insert(r.end(), data.begin(), data.end());
  return r;
}
inline const Bytes kPointer = {0xC0, 0x0C};

// What the DPI library delivers for one DNS exchange, fed in its order: query header, name,
// response header, then per answer the raw record, its type and TTL, and a CNAME's target.
struct Answer {
  uint16_t type;
  uint32_t ttl;
  Bytes data;          // A and AAAA: the address bytes
  std::string target;  // CNAME
};

class DnsFeeder {
 public:
  explicit DnsFeeder(FlowRecord& flow) : flow_(flow) {}

  void query(uint16_t id, const std::string& name) {
    Bytes h = header(id, kQueryFlags);
    attr(DNSContext::kQueryHeader, h);
    attr(DNSContext::kQueryName, Bytes(name.begin(), name.end()));
  }
  void response(uint16_t id, const std::vector<Answer>& answers, uint8_t rcode = 0) {
    Bytes h = header(id, kAnswerFlags | rcode, static_cast<uint16_t>(answers.size()));
    attr(DNSContext::kResponseHeader, h);
    for (const Answer& a : answers) {
      Bytes data = a.data;
      if (a.type == 5) data = Bytes(a.target.size() + 2, 1);
      attr(DNSContext::kAnswerRecord, record(kPointer, a.type, a.ttl, data));
      flow_.dns.hostType = static_cast<int16_t>(a.type);
      flow_.dns.ttl = a.ttl;
      if (a.type == 5) {
        flow_.dns.processCnameRR(flow_, reinterpret_cast<const uint8_t*>(a.target.data()),
                                 static_cast<int>(a.target.size()));
        flow_.dns.hostType = -1;
      }
    }
  }
  void attr(int kind, const Bytes& value) {
    flow_.dns.processDNSAttribute(flow_, kind, value.data(), static_cast<int>(value.size()));
  }

 private:
  FlowRecord& flow_;
};

inline Answer a(uint8_t w, uint8_t x, uint8_t y, uint8_t z, uint32_t ttl) {
  return {1, ttl, {w, x, y, z}, ""};
}
inline Answer aaaa(uint8_t last, uint32_t ttl) {
  Bytes address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
  return {28, ttl, address, ""};
}
inline Answer cname(const std::string& target, uint32_t ttl) { return {5, ttl, {}, target}; }

}  // namespace distdpi::dns_test
