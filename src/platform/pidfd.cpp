/*
 * Wraps the raw pidfd system calls; a pidfd polls as readable once its process has ended.
 */
#include "platform/pidfd.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

PidFd::PidFd(int pid) : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

bool PidFd::Ended(std::chrono::milliseconds timeout) const {
  pollfd p{fd_.get(), POLLIN, 0};
  const int wait = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
  int n;
  while ((n = ::poll(&p, 1, wait)) < 0 && errno == EINTR) {
  }
  // 0 is a timeout and -1 a failed poll; both count as not ended.
  return n > 0;
}

int PidFd::Signal(int signo) const {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd_.get(), signo, nullptr, 0));
}

}  // namespace platform
