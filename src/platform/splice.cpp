#include "platform/splice.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// Moves len bytes from -> to; stops early only at the source's end or on a
// failure, reported as what. The relay's own pipe is blocking, so EAGAIN can
// only come from the other end, wait_fd, which is then awaited for events.
SpliceResult Move(int from, int to, size_t len, const char* what, int wait_fd, short events) {
  SpliceResult r;
  while (r.n < len) {
    ssize_t n = ::splice(from, nullptr, to, nullptr, len - r.n, SPLICE_F_MOVE);
    if (n > 0) {
      r.n += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      r.ended = true;
      return r;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd p{wait_fd, events, 0};
      (void)::poll(&p, 1, -1);  // a failure shows in the next splice
      continue;
    }
    if (errno == EINVAL && r.n == 0) {
      r.refused = true;
      return r;
    }
    r.err = helper::Error::Errno(what, errno);
    return r;
  }
  return r;
}

}  // namespace

helper::Error OpenSplicePipe(size_t capacity, SplicePipe* pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return helper::Error::Errno("pipe", errno);
  pipe->read_end.reset(fds[0]);
  pipe->write_end.reset(fds[1]);
  // An account over its pipe allowance gets pipes of a page or two, which
  // would block a staged piece for good with no one draining it.
  int size = ::fcntl(fds[1], F_GETPIPE_SZ);
  if (size >= 0 && static_cast<size_t>(size) < capacity) {
    size = ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(capacity));
  }
  if (size < 0) return helper::Error::Errno("fcntl F_SETPIPE_SZ", errno);
  if (static_cast<size_t>(size) < capacity) return helper::Error("pipe too small");
  return {};
}

SpliceResult SpliceIn(int from, int to, size_t len) {
  return Move(from, to, len, "read", from, POLLIN);
}

SpliceResult SpliceOut(int from, int to, size_t len) {
  SpliceResult r = Move(from, to, len, "write", to, POLLOUT);
  // The pipe held every byte: an end can only mean a broken promise.
  if (r.ended && !r.err) r.err = helper::Error("short write");
  return r;
}

}  // namespace platform
