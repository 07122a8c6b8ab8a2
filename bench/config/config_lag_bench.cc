// Configuration churn: 8 writers store 1 000 context profiles each, one etcd transaction per
// update, every update with the next generation number, while the service's database client,
// dispatcher and configuration store (the real ones, in this process) apply them. Measured:
// how far the active matcher trails the database during the churn and after the last write,
// with queued transactions merged into one compile, and beside it, on the same input against a
// fresh database, the baseline that compiles once per transaction.
//
//   config_lag_bench [--writers N] [--updates-per-writer N] [--baseline-cap SECONDS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/cfg_msg_dispatcher.h"
#include "config/config_queue_entry.h"
#include "config/config_store.h"
#include "config/loamdb_client.h"
#include "loamdb/loamdb_writer.h"
#include "qor/asio_qor_provider.h"
#include "support/config_messages.h"
#include "support/etcd_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using distdpi::ConfigStore;

struct Result {
  double writeSeconds = 0;
  double maxLagSeconds = 0;    // oldest committed write not yet in the active matcher
  double finalLagSeconds = 0;  // from the last commit until the matcher holds everything
  bool complete = false;       // within the cap
  size_t compiles = 0;
};

// Matcher generation g holds the update of generation g and every earlier one that had been
// committed when it was compiled; the lag at a moment is the age of the oldest committed update
// whose generation is above the active one.
Result run(bool merge, int writers, int perWriter, std::chrono::seconds cap) {
  Result result;
  dudi_test::EtcdProcess etcd;
  ConfigStore::instance().resetForTesting();
  auto queue = std::make_shared<distdpi::ConfigQueue>();
  qor::AsioQorProvider provider(qor::AsioQorProvider::Options(), "");
  auto client = std::make_shared<distdpi::LoamdbClient>(provider, queue, etcd.endpoint());
  distdpi::CfgMsgDispatcher dispatcher(queue, client);
  dispatcher.setMergeQueued(merge);
  std::thread dispatch([&] { dispatcher.run(); });
  client->start();
  std::thread io([&] { provider.Run(1); });

  const uint64_t total = static_cast<uint64_t>(writers) * perWriter;
  std::vector<std::atomic<int64_t>> committedAt(total + 1);  // ns since start, -1 not yet
  for (auto& c : committedAt) c.store(-1);
  std::atomic<uint64_t> nextGeneration{1};
  const Clock::time_point start = Clock::now();
  auto since = [&](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t - start).count();
  };

  std::vector<std::thread> threads;
  threads.reserve(writers);
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      qor::loamdb::LoamDbWriter writer{qor::net::Endpoint(etcd.endpoint())};
      for (int i = 0; i < perWriter; ++i) {
        const uint64_t generation = nextGeneration.fetch_add(1);
        const std::string name = "p" + std::to_string(i) + ".w" + std::to_string(w) + ".example";
        auto profile = distdpi::testing::profileMsg(
            distdpi::testing::uuidMsg(static_cast<uint64_t>(w) + 1, static_cast<uint64_t>(i) + 1),
            {{static_cast<uint32_t>(w * perWriter + i + 1), name}}, generation);
        auto status = writer
                          .commit({qor::loamdb::LoamDbWriter::set(
                              distdpi::kObjectTypeContextProfile, profile)})
                          .status;
        if (!status.ok()) {
          std::fprintf(stderr, "write failed: %s\n", status.message.c_str());
          std::exit(1);
        }
        committedAt[generation].store(since(Clock::now()));
      }
    });
  }

  uint64_t scanFrom = 1;  // below it every generation is committed and applied
  int64_t lastWrite = 0;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int64_t now = since(Clock::now());
    const uint64_t active = ConfigStore::instance().getMatcher()->generation();
    while (scanFrom <= active && committedAt[scanFrom].load() >= 0) ++scanFrom;
    for (uint64_t g = std::max(scanFrom, active + 1); g <= total; ++g) {
      const int64_t at = committedAt[g].load();
      if (at >= 0) {
        result.maxLagSeconds = std::max(result.maxLagSeconds, static_cast<double>(now - at) / 1e9);
        break;
      }
    }
    if (nextGeneration.load() > total) {
      bool written = true;
      for (uint64_t g = 1; g <= total && written; ++g) written = committedAt[g].load() >= 0;
      if (written && lastWrite == 0) {
        for (uint64_t g = 1; g <= total; ++g)
          lastWrite = std::max(lastWrite, committedAt[g].load());
      }
      if (written && active == total && ConfigStore::instance().profileCount() == total) {
        result.complete = true;
        result.finalLagSeconds = static_cast<double>(now - lastWrite) / 1e9;
        break;
      }
    }
    if (Clock::now() - start > cap) break;
  }
  for (std::thread& t : threads) t.join();
  result.writeSeconds = static_cast<double>(lastWrite) / 1e9;
  result.compiles = dispatcher.compiles();

  client->stop();
  dispatcher.stop();
  dispatch.join();
  provider.Stop();
  io.join();
  client.reset();
  return result;
}

void print(const char* name, const Result& r) {
  if (r.complete) {
    std::printf(
        "%-26s writes %6.2f s  compiles %5zu  max lag %7.2f s  after the last write %7.2f s\n",
        name, r.writeSeconds, r.compiles, r.maxLagSeconds, r.finalLagSeconds);
  } else {
    std::printf(
        "%-26s writes %6.2f s  compiles %5zu  max lag > %6.2f s  not caught up within the cap\n",
        name, r.writeSeconds, r.compiles, r.maxLagSeconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int writers = 8;
  int perWriter = 1000;
  int cap = 600;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--writers") == 0) writers = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--updates-per-writer") == 0) perWriter = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--baseline-cap") == 0) cap = std::atoi(argv[i + 1]);
  }
  std::printf("%d writers x %d profile updates, one transaction each\n", writers, perWriter);
  print("merged (the service)", run(true, writers, perWriter, std::chrono::seconds(600)));
  print("one compile per entry", run(false, writers, perWriter, std::chrono::seconds(cap)));
  return 0;
}
