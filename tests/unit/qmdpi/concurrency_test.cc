// Workers on their own threads share nothing but the engine's figures: several threads classify
// the same captures at once while another reads the engine-wide figures.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qmdpi_harness.h"

namespace {

// Joins the recordings into one list in the order given. The frames are moved out of each file's
// list, not copied.
std::vector<dudi_test::Bytes> readAll(const std::vector<std::string>& files) {
  std::vector<dudi_test::Bytes> frames;
  for (const std::string& file : files) {
    for (dudi_test::Bytes& f : dudi_test::readCapture(dudi_test::fixtureCapture(file))) {
      frames.push_back(std::move(f));
    }
  }
  return frames;
}

TEST(ConcurrencyTest, WorkersRunInParallelWithFiguresRead) {
  constexpr int kWorkers = 4;
  auto frames = readAll({"mixed.pcap", "dns_udp_tcp.pcap"});
  ASSERT_FALSE(frames.empty());
  // The worker limit has to keep up with kWorkers, as each thread creates its own worker. The flow
  // limit of 400 is the bound checked on maxFlows at the end.
  qmdpi_engine* e = qmdpi_engine_create("nb_workers=4;nb_flows=400;");
  qmdpi_bundle* b = qmdpi_bundle_create_from_file(e, nullptr);
  ASSERT_EQ(qmdpi_bundle_signature_enable_all(b), 0);
  ASSERT_EQ(qmdpi_bundle_activate(b), 0);
  ASSERT_EQ(qmdpi_bundle_attr_register(b, "dns", "dns_query"), 0);
  std::atomic<bool> done{false};
  // One counter per thread, set to 0 before its thread starts.
  std::atomic<int> names[kWorkers];
  std::vector<std::thread> threads;
  for (std::atomic<int>& name : names) {
    name = 0;
    threads.emplace_back([&, count = &name] {
      qmdpi_worker* w = qmdpi_worker_create(e);
      // A failed ASSERT leaves only this thread's function; its counter then stays at 0 and the
      // totals below fail.
      ASSERT_NE(w, nullptr);
      for (int round = 0; round < 3; ++round) {
        for (const auto& f : frames) {
          struct timeval tv = {1000 + round, 0};
          if (qmdpi_worker_pdu_set(w, f.data(), static_cast<int>(f.size()), &tv, 1, 2,
                                   static_cast<uint64_t>(round)) != 0) {
            continue;
          }
          int ret;
          // One frame can give several results: a return of 1 means call again without a new
          // frame. The attributes are read out before the next call, and r may stay null.
          do {
            qmdpi_result* r = nullptr;
            ret = qmdpi_worker_process(w, nullptr, &r);
            int proto, id, len, flags;
            const char* value;
            while (r != nullptr &&
                   qmdpi_result_attr_getnext(r, &proto, &id, &value, &len, &flags) == 0) {
              if (id == 581) ++*count;
            }
          } while (ret == 1);
        }
      }
      qmdpi_worker_destroy(w);
    });
  }
  // A plain integer is enough: the reader alone writes it, and it is read here after the join.
  uint64_t maxFlows = 0;
  std::thread reader([&] {
    while (!done) {
      maxFlows = std::max(maxFlows, qmdpi_engine_pool_get_used(e, 1));
      qmdpi_engine_malloc_get_size(e);
      qmdpi_engine_malloc_get_total_size(e);
    }
  });
  for (auto& t : threads) t.join();
  // Set after the workers are joined, so the reader keeps polling for as long as they run.
  done = true;
  reader.join();
  // Each worker saw every DNS message of both files in each of the three rounds.
  for (const std::atomic<int>& name : names) EXPECT_EQ(name.load(), names[0].load());
  // mixed.pcap has one DNS flow with a query and a response, dns_udp_tcp.pcap twenty messages: 3 *
  // 22 = 66.
  EXPECT_EQ(names[0].load(), 3 * (2 + 20));
  EXPECT_LE(maxFlows, 400u);
  // Destroying the workers must have given back their flows.
  EXPECT_EQ(qmdpi_engine_pool_get_used(e, 1), 0u);
  qmdpi_bundle_destroy(b);
  qmdpi_engine_destroy(e);
}

}  // namespace
