/*
 * Runs one io_context on the caller and its helper threads. The work guard keeps run() from
 * returning when the queue is empty, so serving lasts until Stop().
 */
#include "qor/asio_qor_provider.h"

#include <cstdio>
#include <exception>

namespace qor {

AsioQorProvider::AsioQorProvider(Options options, std::string name)
    : options_(options),
      name_(std::move(name)),
      ioContext_(options_.concurrencyHint),
      work_(boost::asio::make_work_guard(ioContext_)) {}

AsioQorProvider::~AsioQorProvider() { Stop(); }

void AsioQorProvider::serve() {
  for (;;) {
    try {
      // An exception leaves run() without stopping the io_context, so the loop can call it again
      // without restart().
      ioContext_.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: handler failed: %s\n", name_.c_str(), e.what());
    }
  }
}

void AsioQorProvider::Run(int n) {
  if (n < 1) n = 1;
  if (stopped_) return;
  running_ = true;
  std::vector<std::thread> helpers;
  for (int i = 1; i < n; ++i) helpers.emplace_back([this] { serve(); });
  serve();
  for (std::thread& t : helpers) t.join();
  running_ = false;
}

void AsioQorProvider::Stop() {
  stopped_ = true;
  ioContext_.stop();
}

}  // namespace qor
