// The two ends of a new pipe, socket pair or file, for tests of code that
// reads or writes a descriptor: one end for the code, one for the test.
//
// Usage:
//   helper::Fd out[2];
//   testsupport::OpenEnds(testsupport::End::kPipe, false, out);
//   platform::FdWriter dst(out[0].get());  // the code writes; the test reads out[1]
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "helper/fd.h"

namespace testsupport {

enum class End { kPipe, kSocket, kFile };

inline const char* Name(End e) {
  switch (e) {
    case End::kPipe:
      return "pipe";
    case End::kSocket:
      return "socket";
    case End::kFile:
      return "file";
  }
  return "?";
}

/// ends[0] for the code under test, ends[1] for the test, both close-on-exec.
/// A pipe: ends[0] is its read end when code_reads, else its write end. A
/// socket pair: connected stream sockets. A file (made under /tmp and
/// unlinked at once): the one file opened twice, each end with its own
/// offset, so that the test reads from the start what the code wrote.
/// Failures are the test's; the ends stay closed then.
inline void OpenEnds(End kind, bool code_reads, helper::Fd ends[2]) {
  int fds[2];
  switch (kind) {
    case End::kPipe:
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0) << "pipe2: " << errno;
      ends[0].reset(code_reads ? fds[0] : fds[1]);
      ends[1].reset(code_reads ? fds[1] : fds[0]);
      return;
    case End::kSocket:
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0)
          << "socketpair: " << errno;
      ends[0].reset(fds[0]);
      ends[1].reset(fds[1]);
      return;
    case End::kFile: {
      char path[] = "/tmp/yv-test-ends.XXXXXX";
      const int fd = ::mkostemp(path, O_CLOEXEC);
      ASSERT_GE(fd, 0) << "mkostemp: " << errno;
      ::unlink(path);
      ends[0].reset(fd);
      ends[1].reset(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(ends[1].ok()) << "reopen: " << errno;
      return;
    }
  }
}

/// Everything read from fd until its end (or an error other than EINTR).
inline std::string ReadToEnd(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace testsupport
