// Intrusive reference counting for objects handed to platform libraries that keep raw pointers.
#pragma once

#include <atomic>
#include <cstdint>

namespace qor {

class IRefCountable {
 public:
  virtual ~IRefCountable() = default;
  virtual void AddRef() = 0;
  // Deletes the object when the count drops to zero.
  virtual void Release() = 0;
};

// T must derive from RefCounted<T, I>; I is the interface that declares AddRef and Release.
template <typename T, typename I>
class RefCounted : public I {
 public:
  void AddRef() override { refCount_.fetch_add(1, std::memory_order_relaxed); }

  void Release() override {
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete static_cast<T*>(this);
  }

  int32_t refCount() const { return refCount_.load(std::memory_order_relaxed); }

  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

 protected:
  RefCounted() = default;

 private:
  std::atomic<int32_t> refCount_{0};
};

}  // namespace qor
