/*
 * Turns pthread error codes into exceptions. A ScopedLock keeps a pointer to its Mutex, so the
 * Mutex must outlive it.
 */
#include "common/locks.h"

#include <cstdio>
#include <cstring>

namespace Locks {

LockException::LockException(int error)
    : error_(error), message_(std::string("LockException: ") + strerror(error)) {}

Mutex::Mutex() {
  int rc = pthread_mutex_init(&mutex_, nullptr);
  if (rc != 0) throw LockException(rc);
}

Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }

ScopedLock::ScopedLock(Mutex& mutex) : mutex_(&mutex) {
  int rc = pthread_mutex_lock(mutex_->native());
  if (rc != 0) throw LockException(rc);
}

ScopedLock::~ScopedLock() {
  int rc = pthread_mutex_unlock(mutex_->native());
  if (rc != 0) {
    // Destructors are noexcept, so throwing here would terminate the process; the exception only
    // formats the text.
    LockException e(rc);
    fprintf(stderr, "failed to mutex unlock: %s\n", e.what());
  }
}

}  // namespace Locks
