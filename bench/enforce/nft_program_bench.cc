// The time the firewall takes to program DNS answers, with the nftables backend (the model, then
// one nft transaction into the kernel's sets) beside the model alone, on the same calls: one
// answer of 1 000 addresses, and 1 000 answers of one address each. Runs in a network namespace
// of its own (unshare), so the host's ruleset is never touched; needs root.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "tarnfw/nft_testing.h"
#include "tarnfw/tarnfw.h"
#include "tarnfw/tarnfw_testing.h"

namespace {

namespace tt = tarnfw::testing;

constexpr int kBigDomains = 1000;

std::array<uint8_t, 100> filterRecord() {
  std::array<uint8_t, 100> r{};
  std::memcpy(r.data(), "bench", 5);
  std::memcpy(r.data() + 64, "orvane-sfw", 10);
  r[99] = 7;
  return r;
}

// An open firewall, with the nftables backend or the model alone, for one benchmark run.
class Firewall {
 public:
  explicit Firewall(bool nftables) {
    tt::setJournalPath("");
    tt::reset();
    if (nftables) {
      tarnfw::nft::Options options;
      options.table = "qd_bench";
      options.hooks = {tarnfw::nft::Hook::kForward};
      tt::useNftables(options, nullptr);
    } else {
      tt::useModelOnly();
    }
    const char* opts[] = {"FWIODeviceName", "/dev/qor-tarn"};
    uint32_t info = 0;
    ok_ = FW_Initialize(65536, &info, 1, 2, opts, &fw_) == 0;
    if (!ok_) return;
    TarnUuidCmd* cmd = nullptr;
    FW_CreateDomainUuidModifyCmd(fw_, filter_.data(), nullptr, 0, &cmd);
    const uint8_t uuid[16] = {0xa1};
    // Every domain of the runs below matches the same profile.
    for (int d = 0; d < 1000; ++d) {
      std::string name = "d" + std::to_string(d) + ".bench.test";
      FW_AddDomainUuidEntry(name.c_str(), 1, uuid, 1, 0, cmd);
    }
    // A fresh domain per large answer, so that the model's own list of a domain's addresses
    // does not grow from one iteration to the next.
    for (int d = 0; d < kBigDomains; ++d) {
      std::string name = "big" + std::to_string(d) + ".bench.test";
      FW_AddDomainUuidEntry(name.c_str(), 1, uuid, 1, 0, cmd);
    }
    FW_ExecuteDomainUuidModifyCmd(fw_, filter_.data(), cmd, nullptr);
    FW_ReleaseDomainUuidModifyCmd(cmd);
  }
  ~Firewall() {
    if (fw_) FW_Exit(fw_);
    tt::useModelOnly();
  }
  bool ok() const { return ok_; }

  // One answer for `domain` with `count` addresses starting at `first` (a fresh block each time,
  // so that every element is new to the kernel).
  bool answer(const std::string& domain, uint32_t first, int count) {
    TarnDomain* d = nullptr;
    if (FW_CreateDomain2IPHandle(fw_, filter_.data(), domain.c_str(),
                                 static_cast<uint32_t>(domain.size() + 1), &d) != 0)
      return false;
    std::array<uint8_t, 144> block{};
    const uint16_t family = 1;
    std::memcpy(block.data(), &family, 2);
    for (int i = 0; i < count; ++i) {
      uint32_t address = htonl(first + static_cast<uint32_t>(i));
      std::memcpy(block.data() + 4, &address, 4);
      FW_AddIPAddress(d, block.data(), 300);
    }
    int rc = FW_SetDomain2IP(fw_, d);
    FW_ReleaseDomain2IPHandle(fw_, d);
    return rc == 0;
  }

 private:
  TarnFwHandle* fw_ = nullptr;
  bool ok_ = false;
  std::array<uint8_t, 100> filter_ = filterRecord();
};

uint32_t nextBlock = 0x0A000000;  // 10.0.0.0, 1 000 addresses further each time

void BM_OneAnswerOf1000Addresses(benchmark::State& state) {
  Firewall fw(state.range(0) != 0);
  if (!fw.ok()) {
    state.SkipWithError("the firewall cannot open (no nf_tables?)");
    return;
  }
  int domain = 0;
  for (auto _ : state) {
    if (!fw.answer("big" + std::to_string(domain++ % kBigDomains) + ".bench.test", nextBlock, 1000))
      state.SkipWithError("programming failed");
    nextBlock += 1000;
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetLabel(state.range(0) ? "nftables" : "model");
}

void BM_1000AnswersOfOneAddress(benchmark::State& state) {
  Firewall fw(state.range(0) != 0);
  if (!fw.ok()) {
    state.SkipWithError("the firewall cannot open (no nf_tables?)");
    return;
  }
  for (auto _ : state) {
    for (int d = 0; d < 1000; ++d) {
      if (!fw.answer("d" + std::to_string(d) + ".bench.test", nextBlock + d, 1))
        state.SkipWithError("programming failed");
    }
    nextBlock += 1000;
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetLabel(state.range(0) ? "nftables" : "model");
}

BENCHMARK(BM_OneAnswerOf1000Addresses)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_1000AnswersOfOneAddress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "nft_program_bench: needs root (a network namespace of its own)\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
