/*
 * Checks that a scoped lock holds a pthread mutex for exactly its block, and how failures of the
 * pthread calls surface. A failed lock throws from the constructor with the error number, whereas
 * a failed unlock in the destructor only writes to standard error. Two tests swap the wrapped
 * mutex for an error-checking one to provoke these failures.
 */
#include "common/locks.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

TEST(LockExceptionTest, MessageAndNumber) {
  Locks::LockException e(EINVAL);
  EXPECT_EQ(EINVAL, e.error());
  EXPECT_EQ(std::string("LockException: ") + strerror(EINVAL), e.what());
}

TEST(ScopedLockTest, HoldsTheMutexForItsScope) {
  Locks::Mutex m;
  {
    Locks::ScopedLock lock(m);
    EXPECT_EQ(EBUSY, pthread_mutex_trylock(m.native()));
  }
  ASSERT_EQ(0, pthread_mutex_trylock(m.native()));
  pthread_mutex_unlock(m.native());
}

// An error-checking mutex reports the failed unlock that a default one cannot: the scoped lock
// writes the message and does not throw.
TEST(ScopedLockTest, UnlockFailureIsReportedNotThrown) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer reports the deliberate misuse on standard error itself";
#endif
  Locks::Mutex m;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  // The type is fixed at initialisation, so the wrapped mutex is destroyed and initialised again
  // in place before anything locks it.
  pthread_mutex_destroy(m.native());
  ASSERT_EQ(0, pthread_mutex_init(m.native(), &attr));
  pthread_mutexattr_destroy(&attr);

  testing::internal::CaptureStderr();
  {
    Locks::ScopedLock lock(m);
    // The thread gives up the mutex early, so the destructor's unlock at the closing brace finds
    // it unowned and gets EPERM.
    ASSERT_EQ(0, pthread_mutex_unlock(m.native()));
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string("failed to mutex unlock: LockException: ") + strerror(EPERM) + "\n", err);
}

TEST(ScopedLockTest, LockFailureThrowsWithTheErrorNumber) {
  Locks::Mutex m;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_destroy(m.native());
  ASSERT_EQ(0, pthread_mutex_init(m.native(), &attr));
  pthread_mutexattr_destroy(&attr);

  Locks::ScopedLock outer(m);
  try {
    Locks::ScopedLock again(m);
    FAIL() << "relocking an error-checking mutex must throw";
  } catch (const Locks::LockException& e) {
    EXPECT_EQ(EDEADLK, e.error());
    EXPECT_EQ(std::string("LockException: ") + strerror(EDEADLK), e.what());
  }
}

}  // namespace
