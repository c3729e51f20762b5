/*
 * Moves bytes through descriptors and waits on them, starting reads, sleeps and polls again when a
 * signal interrupts. Copy joins a Reader to a Writer through one buffer, while the free functions
 * work on plain descriptors: GatherMore sleeps, then asks Queued for its answer. Nothing here
 * closes a descriptor.
 */
#include "platform/io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "helper/fd.h"

namespace platform {

IoResult FdReader::Read(char* buf, size_t len) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, len);
    if (r > 0) return {static_cast<size_t>(r), {}};
    if (r == 0) return {0, helper::Error::Eof()};
    if (errno == EINTR) continue;
    return {0, helper::Error::Errno("read", errno)};
  }
}

IoResult FdWriter::Write(const char* buf, size_t len) {
  IoResult r;
  r.err = helper::WriteAll(fd_, {buf, len}, "write", &r.n);
  return r;
}

void MakeBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  // The flag belongs to the open file description, so the change shows through every duplicate of
  // fd, in other processes too.
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

std::vector<int> PipesAndSockets(std::initializer_list<int> fds) {
  std::vector<int> out;
  for (int fd : fds) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
      out.push_back(fd);
    }
  }
  return out;
}

size_t GatherMore(int fd, size_t room, std::chrono::microseconds wait) {
  // tv_sec stays 0, so wait must be below one second; 300 microseconds become 300000 ns. nanosleep
  // writes the time left back into ts, so an interrupted sleep resumes.
  timespec ts{0, static_cast<long>(std::chrono::nanoseconds(wait).count())};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return std::min(room, Queued(fd));
}

size_t Queued(int fd) {
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0 || queued <= 0) return 0;
  return static_cast<size_t>(queued);
}

void WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

int WaitForGoneReader(const std::vector<int>& fds) {
  std::vector<pollfd> polled;
  // No event is asked for: POLLERR and POLLHUP are always reported, and a
  // writable pipe or an input that ended (POLLIN, POLLRDHUP) wake nothing.
  for (int fd : fds) polled.push_back({fd, 0, 0});
  for (;;) {
    // Once every entry has been dropped, poll has nothing to watch and blocks for good.
    int n = ::poll(polled.data(), polled.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    for (const pollfd& p : polled) {
      if ((p.revents & (POLLERR | POLLHUP)) != 0) return p.fd;
      // POLLNVAL: closed under us; not a gone reader.
    }
    // Only POLLNVAL came: stop watching those.
    std::erase_if(polled, [](const pollfd& p) { return (p.revents & POLLNVAL) != 0; });
  }
}

IoResult Copy(Writer& dst, Reader& src) {
  auto buf = std::make_unique<char[]>(kCopyBufferSize);
  size_t total = 0;
  for (;;) {
    IoResult r = src.Read(buf.get(), kCopyBufferSize);
    // Bytes are written before the error is looked at, since a read may return its last bytes
    // together with the end.
    if (r.n > 0) {
      IoResult w = dst.Write(buf.get(), r.n);
      total += w.n;
      if (w.err) return {total, w.err};
      if (w.n < r.n) return {total, helper::Error("short write")};
    }
    if (r.err) {
      if (r.err.IsEof()) return {total, {}};
      return {total, r.err};
    }
  }
}

}  // namespace platform
