// A process that holds a lock on a file and is stopped while it holds it,
// as a login suspended (kill -STOP) at the wrong moment would: for tests
// that nothing ever waits on such a holder.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace testsupport {

/// A child that opens path (read-only), takes flock(2)'s exclusive lock on
/// it and stops itself; killed and reaped by End() or when the object goes.
class StoppedLockHolder {
 public:
  explicit StoppedLockHolder(const std::string& path) {
    const char* file = path.c_str();  // before fork: the child makes only async-signal-safe calls
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(file, O_RDONLY | O_CLOEXEC);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
      raise(SIGSTOP);
      _exit(0);
    }
    int status = 0;
    holding_ = pid_ > 0 && waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  ~StoppedLockHolder() { End(); }
  StoppedLockHolder(const StoppedLockHolder&) = delete;
  StoppedLockHolder& operator=(const StoppedLockHolder&) = delete;

  /// Whether the child took the lock and stopped holding it.
  bool holding() const { return holding_; }

  /// Kills the child, which lets the lock go, and reaps it.
  void End() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    holding_ = false;
  }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

}  // namespace testsupport
