// Lock annotations that clang's -Wthread-safety checks, and the mutex types
// that carry them.
//
// libstdc++'s std::mutex is not annotated, so a member marked
// OSTREL_GUARDED_BY(m) must be guarded by an Ostrel::Mutex and locked through
// Ostrel::MutexLock. Other compilers see empty macros and plain std::mutex.
//
//   Ostrel::Mutex mutex_;
//   int count_ OSTREL_GUARDED_BY(mutex_) = 0;
//
//   void Add() {
//     Ostrel::MutexLock lock(mutex_);
//     ++count_;
//   }
//
// A member read by many and written by few: Ostrel::SharedMutex, read under
// Ostrel::ReaderLock (functions that only read marked OSTREL_REQUIRES_SHARED)
// and written under Ostrel::WriterLock.
//
// A lock taken by try_lock() is handed to a MutexLock with std::adopt_lock, so
// that the rest of the scope holds it the usual way:
//
//   if (!mutex_.try_lock()) return;
//   Ostrel::MutexLock lock(mutex_, std::adopt_lock);
//
// Waiting on a condition: Ostrel::CondVar takes the MutexLock, and the
// analysis treats the mutex as held across the wait, which it is whenever the
// caller's code runs. Test the condition in the caller's own loop (or in a
// lambda marked OSTREL_REQUIRES(mutex_)) so that the guarded reads are checked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define OSTREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OSTREL_THREAD_ANNOTATION(x)
#endif

#define OSTREL_CAPABILITY(x) OSTREL_THREAD_ANNOTATION(capability(x))
#define OSTREL_SCOPED_CAPABILITY OSTREL_THREAD_ANNOTATION(scoped_lockable)
#define OSTREL_GUARDED_BY(x) OSTREL_THREAD_ANNOTATION(guarded_by(x))
#define OSTREL_PT_GUARDED_BY(x) OSTREL_THREAD_ANNOTATION(pt_guarded_by(x))
#define OSTREL_ACQUIRED_BEFORE(...) OSTREL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define OSTREL_ACQUIRED_AFTER(...) OSTREL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define OSTREL_REQUIRES(...) OSTREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define OSTREL_ACQUIRE(...) OSTREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define OSTREL_RELEASE(...) OSTREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define OSTREL_TRY_ACQUIRE(...) OSTREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define OSTREL_REQUIRES_SHARED(...) \
  OSTREL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define OSTREL_ACQUIRE_SHARED(...) OSTREL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define OSTREL_RELEASE_SHARED(...) OSTREL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define OSTREL_TRY_ACQUIRE_SHARED(...) \
  OSTREL_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define OSTREL_EXCLUDES(...) OSTREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define OSTREL_RETURN_CAPABILITY(x) OSTREL_THREAD_ANNOTATION(lock_returned(x))
// For the rare function whose locking the analysis cannot follow; say why
// beside each use.
#define OSTREL_NO_THREAD_SAFETY_ANALYSIS OSTREL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace Ostrel {

class OSTREL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() OSTREL_ACQUIRE() { mutex_.lock(); }
  void unlock() OSTREL_RELEASE() { mutex_.unlock(); }
  bool try_lock() OSTREL_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope; Unlock()/Lock() let a caller step out of the
// lock for a while (a callback that may take other locks, say).
class OSTREL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) OSTREL_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  // Takes over a mutex the caller locked (a successful try_lock()).
  MutexLock(Mutex& mutex, std::adopt_lock_t) OSTREL_REQUIRES(mutex)
      : lock_(mutex.mutex_, std::adopt_lock) {}
  ~MutexLock() OSTREL_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() OSTREL_RELEASE() { lock_.unlock(); }
  void Lock() OSTREL_ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

class OSTREL_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() OSTREL_ACQUIRE() { mutex_.lock(); }
  void unlock() OSTREL_RELEASE() { mutex_.unlock(); }
  void lock_shared() OSTREL_ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() OSTREL_RELEASE_SHARED() { mutex_.unlock_shared(); }

 private:
  friend class ReaderLock;
  friend class WriterLock;
  std::shared_mutex mutex_;
};

// Holds a SharedMutex shared (with other readers) for its scope.
class OSTREL_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) OSTREL_ACQUIRE_SHARED(mutex) : lock_(mutex.mutex_) {}
  ~ReaderLock() OSTREL_RELEASE() = default;
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// Holds a SharedMutex exclusively for its scope.
class OSTREL_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) OSTREL_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~WriterLock() OSTREL_RELEASE() = default;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  std::unique_lock<std::shared_mutex> lock_;
};

class CondVar {
 public:
  void Wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  // Returns false when the deadline passed first.
  template <class Clock, class Duration>
  bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }
  template <class Rep, class Period>
  bool WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
    return cv_.wait_for(lock.lock_, timeout) == std::cv_status::no_timeout;
  }
  // The predicate runs with the mutex held; mark it OSTREL_REQUIRES(mutex).
  template <class Predicate>
  void Wait(MutexLock& lock, Predicate ready) {
    cv_.wait(lock.lock_, ready);
  }
  template <class Clock, class Duration, class Predicate>
  bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate ready) {
    return cv_.wait_until(lock.lock_, deadline, ready);
  }
  template <class Rep, class Period, class Predicate>
  bool WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout,
               Predicate ready) {
    return cv_.wait_for(lock.lock_, timeout, ready);
  }

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace Ostrel

// The project's code lives in Corvane::Ostrel, where a bare `Ostrel::` names
// that namespace: the types are declared there too, so `Ostrel::Mutex` means
// the same type inside the project's namespaces and outside them.
namespace Corvane::Ostrel {
using ::Ostrel::CondVar;
using ::Ostrel::Mutex;
using ::Ostrel::MutexLock;
using ::Ostrel::ReaderLock;
using ::Ostrel::SharedMutex;
using ::Ostrel::WriterLock;
}  // namespace Corvane::Ostrel
