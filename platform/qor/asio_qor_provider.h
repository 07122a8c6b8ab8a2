// The I/O service of the platform clients: one boost::asio::io_context served by Run(n) threads.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qor {

class AsioQorProvider {
 public:
  struct Options {
    // Passed to the io_context; 1 lets Asio skip locking when only one thread serves it.
    int concurrencyHint = 1;
  };

  AsioQorProvider(Options options, std::string name);
  // Stops and joins the helper threads; pending handlers are dropped.
  ~AsioQorProvider();
  AsioQorProvider(const AsioQorProvider&) = delete;
  AsioQorProvider& operator=(const AsioQorProvider&) = delete;

  // Serves the io_context on the calling thread plus n - 1 helper threads and blocks until
  // Stop(): Run(1) makes the caller the provider's one I/O thread. A handler that throws is
  // logged to stderr and the thread goes on serving.
  void Run(int n);
  // Any thread; makes Run return once the handlers in progress have finished. Final: a Run that
  // starts after Stop() returns at once.
  void Stop();
  bool running() const { return running_.load(); }

  template <typename F>
  void Post(F&& f) {
    boost::asio::post(ioContext_, std::forward<F>(f));
  }

  boost::asio::io_context& io_context() { return ioContext_; }
  const std::string& name() const { return name_; }

 private:
  void serve();

  Options options_;
  std::string name_;
  boost::asio::io_context ioContext_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace qor
