#include "platform/splice.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

namespace platform {

namespace {

// The most SpliceCopy moves at once, and the size its own pipe and a pipe
// it reads from are grown to where the account's pipe allowance lets them:
// a writer faster than the relay leaves more per wakeup, and each move
// takes it all. Never a splice from the source straight to the destination:
// a move holds the pipe's lock for as long as the other end makes it wait,
// and a writer that polls its non-blocking end (as sshd does) would then
// block on that lock, no longer read what comes back, and the session
// would stall for good.
constexpr size_t kMoveSize = 256 * 1024;

// Moves len bytes from -> to; stops early only at the source's end or on a
// failure, reported as what. The relay's own pipe is blocking, so EAGAIN can
// only come from the other end, wait_fd, which is then awaited for events.
// With wait_fd -1 it waits for nothing: EAGAIN stops it with would_wait.
SpliceResult Move(int from, int to, size_t len, const char* what, int wait_fd, short events) {
  SpliceResult r;
  const unsigned flags = SPLICE_F_MOVE | (wait_fd < 0 ? SPLICE_F_NONBLOCK : 0);
  while (r.n < len) {
    ssize_t n = ::splice(from, nullptr, to, nullptr, len - r.n, flags);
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
      if (wait_fd < 0) {
        r.would_wait = true;
        return r;
      }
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

// Holds SIGPIPE blocked on this thread while it lives, and takes back one
// that a splice to a gone reader raised meanwhile, so that it is never
// delivered: splice(2) has no MSG_NOSIGNAL.
class NoSigPipe {
 public:
  NoSigPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    if (pthread_sigmask(SIG_BLOCK, &pipe_, &old_) != 0) return;
    armed_ = true;
    // One already pending (from outside) is not ours to take.
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~NoSigPipe() {
    if (!armed_) return;
    if (!was_pending_) {
      const timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigPipe(const NoSigPipe&) = delete;
  NoSigPipe& operator=(const NoSigPipe&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool armed_ = false;
  bool was_pending_ = false;
};

// One splice that moves at least a byte, the end (0) or a failure.
ssize_t SpliceSome(int from, int to, size_t len) {
  for (;;) {
    ssize_t n = ::splice(from, nullptr, to, nullptr, len, SPLICE_F_MOVE);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return -1;
    pollfd p{from, POLLIN, 0};
    (void)::poll(&p, 1, -1);
  }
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

size_t GrowPipe(int fd, size_t want) {
  int size = ::fcntl(fd, F_GETPIPE_SZ);
  if (size >= 0 && static_cast<size_t>(size) < want) {
    const int grown = ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(want));
    if (grown >= 0) size = grown;
  }
  return size < 0 ? 0 : static_cast<size_t>(size);
}

SpliceResult SpliceIn(int from, int to, size_t len) {
  return Move(from, to, len, "read", from, POLLIN);
}

SpliceResult SpliceInNoWait(int from, int to, size_t len) {
  return Move(from, to, len, "read", -1, 0);
}

SpliceResult SpliceOut(int from, int to, size_t len) {
  SpliceResult r = Move(from, to, len, "write", to, POLLOUT);
  // The pipe held every byte: an end can only mean a broken promise.
  if (r.ended && !r.err) r.err = helper::Error("short write");
  return r;
}

bool CanSplice(const Reader& src, std::initializer_list<const Writer*> dsts) {
  if (src.SpliceFd() < 0) return false;
  for (const Writer* dst : dsts) {
    if (dst != nullptr && dst->SpliceFd() >= 0) return true;
  }
  return false;
}

IoResult SpliceCopy(Writer& dst, Reader& src, bool* spliced) {
  bool any = false;
  if (spliced == nullptr) spliced = &any;
  *spliced = false;
  const int from = src.SpliceFd();
  const int to = dst.SpliceFd();
  bool splice_out = true;
  // Only ever touched when a destination refuses splice(2).
  std::unique_ptr<char[]> scratch;
  size_t total = 0;
  // What src holds in memory goes first, as it came.
  while (src.Buffered() > 0) {
    char buf[4096];
    IoResult r = src.Read(buf, std::min(src.Buffered(), sizeof buf));
    if (r.n > 0) {
      IoResult w = dst.Write(buf, r.n);
      total += w.n;
      if (w.err) return {total, w.err};
      if (w.n < r.n) return {total, helper::Error("short write")};
    }
    if (r.err) return {total, r.err};
  }
  SplicePipe pipe;
  if (OpenSplicePipe(kCopyBufferSize, &pipe)) {
    IoResult r = Copy(dst, src);
    return {total + r.n, r.err};
  }
  size_t move = kCopyBufferSize;
  if (GrowPipe(pipe.write_end.get(), kMoveSize) >= kMoveSize) {
    move = kMoveSize;
    (void)GrowPipe(from, kMoveSize);  // a source pipe; else as it is
  }
  NoSigPipe no_sigpipe;
  for (;;) {
    ssize_t n = SpliceSome(from, pipe.write_end.get(), move);
    if (n == 0) return {total, {}};
    if (n < 0) {
      if (errno == EINVAL && !*spliced) {
        IoResult r = Copy(dst, src);
        return {total + r.n, r.err};
      }
      return {total, helper::Error::Errno("read", errno)};
    }
    const auto len = static_cast<size_t>(n);
    if (splice_out) {
      SpliceResult w = SpliceOut(pipe.read_end.get(), to, len);
      total += w.n;
      if (w.err) return {total, w.err};
      if (!w.refused) {
        *spliced = true;
        continue;
      }
      splice_out = false;
    }
    // The pipe holds the len bytes, which one read takes.
    if (!scratch) scratch = std::make_unique_for_overwrite<char[]>(kMoveSize);
    ssize_t got;
    while ((got = ::read(pipe.read_end.get(), scratch.get(), len)) < 0 && errno == EINTR) {
    }
    if (got != n) return {total, helper::Error::Errno("read", got < 0 ? errno : EPIPE)};
    IoResult w = dst.Write(scratch.get(), len);
    total += w.n;
    if (w.err) return {total, w.err};
    if (w.n < len) return {total, helper::Error("short write")};
  }
}

}  // namespace platform
