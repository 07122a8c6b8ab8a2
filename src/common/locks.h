// Mutex classes that report failures as exceptions; they guard only the creation of the control
// socket server singleton.
#pragma once

#include <pthread.h>

#include <exception>
#include <string>

namespace Locks {

class LockException : public std::exception {
 public:
  explicit LockException(int error);
  const char* what() const noexcept override { return message_.c_str(); }
  int error() const { return error_; }

 private:
  int error_;
  std::string message_;
};

class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  pthread_mutex_t* native() { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
};

class ScopedLock {
 public:
  explicit ScopedLock(Mutex& mutex);
  ~ScopedLock();
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Mutex* mutex_;
};

}  // namespace Locks
