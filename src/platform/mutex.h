#pragma once
// The lock that shared state is guarded by: std::mutex with the annotations clang checks. Held
// only for a copy or a write of a line, never across an exchange, a pause or a wait.
#include <mutex>

#include "platform/thread_annotations.h"

namespace kestovar {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Takes the lock, waiting for it.
  void Lock() ACQUIRE() { mu_.lock(); }
  // Gives the lock back.
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its lifetime.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace kestovar
