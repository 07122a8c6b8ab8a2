// Feeds one flow's DNS context with the values the DPI library would hand over, then runs the
// classify step against the firewall model. Input: records of [op: 1 byte][length: 2 bytes, big
// endian][value]. Ops 0 to 3 are the attribute kinds of processDNSAttribute, 4 a CNAME host
// name, 5 the answer TTL (4 bytes, host order), 6 moves the clock by the value's first byte in
// seconds, 7 runs the classify step. The classify step also runs at the end. Every firewall
// handle must be released when it returns.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/clock.h"
#include "config/config_store.h"
#include "config/trie_regex_interface.h"
#include "connector/filter_connector.h"
#include "distdpi/flow.h"
#include "dpi/dns_context.h"
#include "slipgate/slipgate_testing.h"
#include "tarnfw/tarnfw_testing.h"

namespace {

constexpr char kFilter[] = "dns-filter";
uint64_t gFilterHash = 0;

void classify(distdpi::FlowRecord& flow) {
  uint32_t errors = 0;
  uint32_t timeouts = 0;
  flow.dns.classifyCallBack(flow, errors, timeouts);
  if (tarnfw::testing::handleCounters().live != 0) {
    fprintf(stderr, "firewall handle left alive by the classify step\n");
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  namespace sg = slipgate::testing;
  tarnfw::testing::setJournalPath("");
  sg::reset(sg::testConfig());
  gFilterHash = sg::addFilter(kFilter, false, 0x42);
  distdpi::FilterConnectorAL::setConnector(std::make_shared<distdpi::FilterConnectorImpl>());
  TarnFwHandle* fw = nullptr;
  if (distdpi::fwInitialize(&fw) != 0) abort();

  auto matcher = std::make_shared<distdpi::TrieRegexInterface>(0);
  distdpi::Uuid u{};
  const char* expressions[] = {"www\\.alpha\\.test", ".+?\\.beta\\.test", "[^.]+\\.alpha\\.test"};
  for (const char* e : expressions) {
    ++u[0];
    matcher->add(e, u);
  }
  matcher->setGeneration(5);
  distdpi::MatcherPtr installed = std::move(matcher);
  distdpi::ConfigStore::instance().setMatcher(installed);
  distdpi::Clock::setForTesting(1'700'000'000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  distdpi::FlowRecord flow(distdpi::FlowKey{1, gFilterHash});
  size_t at = 0;
  while (at + 3 <= size) {
    uint8_t op = data[at];
    size_t length = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    // A copy of exactly the value's length, so reads past it are caught.
    std::unique_ptr<uint8_t[]> value(new uint8_t[length == 0 ? 1 : length]);
    if (length) memcpy(value.get(), data + at, length);
    at += length;
    const int n = static_cast<int>(length);
    switch (op % 8) {
      case 4:
        flow.dns.hostType = 5;
        flow.dns.processCnameRR(flow, value.get(), n);
        flow.dns.hostType = -1;
        break;
      case 5:
        if (length >= 4) memcpy(&flow.dns.ttl, value.get(), 4);
        break;
      case 6:
        distdpi::Clock::advanceForTesting(length ? value[0] : 1);
        break;
      case 7:
        classify(flow);
        break;
      default:
        flow.dns.processDNSAttribute(flow, op % 8, value.get(), n);
        break;
    }
  }
  classify(flow);
  return 0;
}
