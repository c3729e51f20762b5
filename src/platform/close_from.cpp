#include "platform/close_from.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace platform {
namespace {

// The record getdents64 fills in (the C library declares none).
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// A descriptor number as the directory names it; -1 for "." and "..".
int FdNumber(const char* name) {
  if (*name == '\0') return -1;
  long n = 0;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || n > INT_MAX / 10) return -1;
    n = n * 10 + (*p - '0');
  }
  return n <= INT_MAX ? static_cast<int>(n) : -1;
}

// Closes what one pass over the directory lists; false when it listed
// nothing to close (or could not be read any further).
bool CloseListed(int dir, int first) {
  bool closed_any = false;
  alignas(LinuxDirent64) char buf[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) return closed_any;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const LinuxDirent64*>(buf + off);
      off += d->d_reclen;
      const int fd = FdNumber(d->d_name);
      if (fd >= first && fd != dir) {
        ::close(fd);
        closed_any = true;
      }
    }
  }
}

}  // namespace

ClosedBy CloseEachFrom(int first, const char* fd_dir) {
  const int dir = ::open(fd_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // Closing while listing can make the listing skip an entry, so a pass
    // that closed something is followed by another from the start.
    while (CloseListed(dir, first) && ::lseek(dir, 0, SEEK_SET) == 0) {
    }
    ::close(dir);
    return ClosedBy::kListed;
  }
  rlimit limit{};
  rlim_t end = rlim_t{1} << 20;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    end = std::max(limit.rlim_cur == RLIM_INFINITY ? 0 : limit.rlim_cur,
                   limit.rlim_max == RLIM_INFINITY ? end : limit.rlim_max);
  }
  end = std::min<rlim_t>(end, INT_MAX);
  for (int fd = first; static_cast<rlim_t>(fd) < end; ++fd) ::close(fd);
  return ClosedBy::kLimit;
}

ClosedBy CloseFrom(int first) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) == 0) {
    return ClosedBy::kCloseRange;
  }
  return CloseEachFrom(first);
}

}  // namespace platform
