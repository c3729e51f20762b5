// A handle on one process that, unlike its number, can never come to stand
// for another process once the first has ended.
#pragma once

#include <chrono>

#include "helper/fd.h"

namespace platform {

/// A pidfd (pidfd_open) of one process, closed when destroyed.
class PidFd {
 public:
  /// Opens a pidfd for pid; when that fails, ok() is false and errno says why.
  explicit PidFd(int pid);
  bool ok() const { return fd_.ok(); }
  int pid() const { return pid_; }
  /// Whether the process has ended, waiting up to timeout for it; a
  /// negative timeout waits for as long as it takes.
  bool Ended(std::chrono::milliseconds timeout) const;
  /// Sends signo to the process: 0, or -1 with errno set.
  int Signal(int signo) const;

 private:
  int pid_;
  helper::Fd fd_;
};

}  // namespace platform
