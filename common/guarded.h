// A value stored together with the mutex that guards it.
#pragma once

#include <mutex>
#include <utility>

#include "common/thread_annotations.h"

namespace tey {

class TEY_CAPABILITY("mutex") Mutex {
 public:
  void lock() TEY_ACQUIRE() { mu_.lock(); }
  void unlock() TEY_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class TEY_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TEY_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() TEY_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Thread-safe: every access to the value runs under the mutex, for the length of one call of
// `with`. The callable must not take another Guarded's lock (no lock nesting in this codebase).
template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <class F>
  decltype(auto) with(F&& f) TEY_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return std::forward<F>(f)(value_);
  }

  template <class F>
  decltype(auto) with(F&& f) const TEY_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return std::forward<F>(f)(std::as_const(value_));
  }

 private:
  mutable Mutex mu_;
  T value_ TEY_GUARDED_BY(mu_);
};

}  // namespace tey
