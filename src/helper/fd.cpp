/*
 * Closes owned descriptors and writes buffers or part lists in full, going on after partial writes
 * and EINTR.
 */
#include "helper/fd.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace helper {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error WriteAll(int fd, std::string_view data, std::string_view what, size_t* written) {
  return WriteAllWith(data, what, written,
                      [fd](const char* p, size_t n) { return ::write(fd, p, n); });
}

Error WriteAllParts(int fd, std::vector<iovec>& parts, std::string_view what) {
  size_t next = 0;
  while (next < parts.size()) {
    // writev refuses more than IOV_MAX entries, so a longer list takes several calls.
    const int count = static_cast<int>(std::min<size_t>(parts.size() - next, IOV_MAX));
    const ssize_t w = ::writev(fd, parts.data() + next, count);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::Errno(what, errno);
    }
    // With parts of 3 and 5 bytes and w = 6, the first is skipped and the second keeps its last 2.
    auto left = static_cast<size_t>(w);
    while (next < parts.size() && left >= parts[next].iov_len) left -= parts[next++].iov_len;
    if (left > 0) {
      parts[next].iov_base = static_cast<char*>(parts[next].iov_base) + left;
      parts[next].iov_len -= left;
    }
  }
  return {};
}

}  // namespace helper
