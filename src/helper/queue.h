// A small bounded queue between threads, standing in for the program's
// hand-over points (room for one value, non-blocking put, close).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "helper/thread_annotations.h"

namespace helper {

/// Thread-safe FIFO with a fixed room. Guarded by its own mutex.
template <typename T>
class Queue {
 public:
  explicit Queue(size_t room) : room_(room) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  /// Puts without waiting; false (value dropped) when full or closed.
  [[nodiscard]] bool TryPut(T value) {
    MutexLock lock(mu_);
    if (closed_ || items_.size() >= room_) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  /// Waits for room; false when the queue is or becomes closed.
  [[nodiscard]] bool Put(T value) {
    MutexLock lock(mu_);
    lock.Wait(cv_, [&]() REQUIRES(mu_) { return closed_ || items_.size() < room_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  /// Waits for a value; nullopt once the queue is closed and empty.
  std::optional<T> Take() {
    MutexLock lock(mu_);
    lock.Wait(cv_, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  /// Like Take, but gives up after timeout.
  template <typename Rep, typename Period>
  std::optional<T> TakeFor(std::chrono::duration<Rep, Period> timeout) {
    MutexLock lock(mu_);
    lock.WaitFor(cv_, timeout, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  /// Wakes every waiter; values already queued can still be taken.
  void Close() {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::optional<T> PopLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return value;
  }

  const size_t room_;
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace helper
