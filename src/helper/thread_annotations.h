// Lock rules the compiler checks: clang's thread-safety attributes
// (-Wthread-safety, in the clang build of scripts/tidy.sh), and a mutex and
// a scoped lock that carry them (libstdc++'s std::mutex carries none).
// Under g++ the attributes are empty and the types are thin wrappers.
//
//   helper::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void Bump() { helper::MutexLock lock(mu_); ++count_; }
//   void BumpLocked() REQUIRES(mu_) { ++count_; }
//
// A lambda is checked as a function of its own: one that reads guarded
// state under its caller's lock says so, [&]() REQUIRES(mu_) { ... }.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define YV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define YV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) YV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY YV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) YV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) YV_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) YV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) YV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) YV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) YV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) YV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) YV_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS YV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace helper {

/// std::mutex with the attributes. Lockable, so std::scoped_lock and
/// std::condition_variable_any take it, but MutexLock is the lock the
/// analysis follows.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

/// std::timed_mutex with the attributes.
class CAPABILITY("mutex") TimedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  template <typename Rep, typename Period>
  [[nodiscard]] bool TryLockFor(std::chrono::duration<Rep, Period> wait) TRY_ACQUIRE(true) {
    return mu_.try_lock_for(wait);
  }

 private:
  std::timed_mutex mu_;
};

/// Holds a Mutex for its scope; waits on a std::condition_variable with it
/// (the wait lets the mutex go and takes it again before it returns, so to
/// the analysis the mutex stays held).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  /// Lets the mutex go before the scope ends (and takes it again): the
  /// destructor lets go only what is held.
  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <typename Pred>
  void Wait(std::condition_variable& cv, Pred pred) {
    cv.wait(lock_, pred);
  }
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(std::condition_variable& cv, std::chrono::duration<Rep, Period> wait, Pred pred) {
    return cv.wait_for(lock_, wait, pred);
  }
  template <typename Clock, typename Duration, typename Pred>
  bool WaitUntil(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> deadline,
                 Pred pred) {
    return cv.wait_until(lock_, deadline, pred);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

/// Holds a TimedMutex for its scope.
class SCOPED_CAPABILITY TimedMutexLock {
 public:
  explicit TimedMutexLock(TimedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  /// Takes over a hold already had (TryLockFor).
  TimedMutexLock(TimedMutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~TimedMutexLock() RELEASE() { mu_.unlock(); }
  TimedMutexLock(const TimedMutexLock&) = delete;
  TimedMutexLock& operator=(const TimedMutexLock&) = delete;

 private:
  TimedMutex& mu_;
};

}  // namespace helper
