// One DNS exchange (query header and name, response header, one A answer, the classify step)
// on a flow that already holds `backlog` unanswered queries, against the same exchange on a
// flow without any: with transactions indexed by id the two cost the same.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "config/config_store.h"
#include "connector/filter_connector.h"
#include "distdpi/flow.h"
#include "dpi/dns_context.h"
#include "slipgate/slipgate_testing.h"
#include "tarnfw/tarnfw_testing.h"

namespace {

using distdpi::DNSContext;
using Bytes = std::vector<uint8_t>;

Bytes header(uint16_t id, uint16_t flags, uint16_t answers) {
  return {static_cast<uint8_t>(id >> 8),
          static_cast<uint8_t>(id),
          static_cast<uint8_t>(flags >> 8),
          static_cast<uint8_t>(flags),
          0,
          1,
          0,
          static_cast<uint8_t>(answers),
          0,
          0,
          0,
          0};
}

// An A record after a compression pointer to the query name.
const Bytes kAnswer = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
const std::string kName = "www.example.com";

void attr(distdpi::FlowRecord& flow, int kind, const Bytes& value) {
  flow.dns.processDNSAttribute(flow, kind, value.data(), static_cast<int>(value.size()));
}

void query(distdpi::FlowRecord& flow, uint16_t id) {
  attr(flow, DNSContext::kQueryHeader, header(id, 0x0120, 0));
  attr(flow, DNSContext::kQueryName, Bytes(kName.begin(), kName.end()));
}

// The firewall model and the packet channel's filter, set up once: the exchange programs the
// firewall as the service does.
struct Platform {
  Platform() {
    tarnfw::testing::setJournalPath("");
    tarnfw::testing::reset();
    slipgate::testing::reset(slipgate::testing::testConfig());
    filterHash = slipgate::testing::addFilter("bench-filter", false, 1);
    distdpi::FilterConnectorAL::setConnector(std::make_shared<distdpi::FilterConnectorImpl>());
    distdpi::fwInitialize(&fw);
    // A fixed clock: the backlog must not expire while the benchmark runs.
    distdpi::Clock::setForTesting(1'700'000'000);
  }
  TarnFwHandle* fw = nullptr;
  uint64_t filterHash = 0;
};

void BM_DnsExchange(benchmark::State& state) {
  static Platform platform;
  const auto backlog = static_cast<uint32_t>(state.range(0));
  distdpi::FlowRecord flow(distdpi::FlowKey{1, platform.filterHash});
  // Ids 0 to 4095 wait for answers that never come (a larger backlog pushes the oldest out);
  // the exchanges use the ids above.
  for (uint32_t i = 0; i < backlog; ++i) query(flow, static_cast<uint16_t>(i % 4096));
  uint32_t errors = 0;
  uint32_t timeouts = 0;
  uint32_t next = 0;
  for (auto _ : state) {
    const auto id = static_cast<uint16_t>(8192 + next++ % 50000);
    query(flow, id);
    attr(flow, DNSContext::kResponseHeader, header(id, 0x8580, 1));
    attr(flow, DNSContext::kAnswerRecord, kAnswer);
    flow.dns.classifyCallBack(flow, errors, timeouts);
  }
  state.counters["held"] = static_cast<double>(flow.dns.transactions.size());
  state.counters["errors"] = errors;
}
BENCHMARK(BM_DnsExchange)->Arg(0)->Arg(4096)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
