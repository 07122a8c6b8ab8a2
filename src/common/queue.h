// The blocking FIFO that carries work between the service's threads. Every queue of the service
// has exactly one consumer, which is why push wakes a waiter only when the queue turns
// non-empty.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace distdpi {

template <typename T>
class Queue {
 public:
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // An allocation failure leaves the queue unchanged and reaches the caller as std::bad_alloc.
  void push(T item) {
    bool wasEmpty;
    {
      std::lock_guard<std::mutex> g(mu_);
      wasEmpty = items_.empty();
      items_.push_back(std::move(item));
    }
    if (wasEmpty) cv_.notify_one();
  }

  // For queues whose producers rely on a wake-up per item (the configuration queue).
  void pushAndNotify(T item) {
    {
      std::lock_guard<std::mutex> g(mu_);
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
  }

  T pop() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [this] { return !items_.empty(); });
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  bool tryPop(T& item) {
    std::lock_guard<std::mutex> g(mu_);
    if (items_.empty()) return false;
    item = std::move(items_.front());
    items_.pop_front();
    return true;
  }

  // Pointer items are not deleted; callers that own them drain with tryPop instead.
  void clear() {
    {
      std::lock_guard<std::mutex> g(mu_);
      items_.clear();
    }
    cv_.notify_all();
  }

  size_t size() const {
    std::lock_guard<std::mutex> g(mu_);
    return items_.size();
  }

 private:
  std::deque<T> items_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace distdpi
