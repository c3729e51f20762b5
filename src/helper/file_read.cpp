#include "helper/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace helper {
namespace {

// Closes the descriptor on every way out.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

Error ReadAll(int fd, const std::string& path, std::string* out) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      out->clear();
      return Error::Errno("read " + path, saved);
    }
    if (r == 0) return {};
    out->append(buf, static_cast<size_t>(r));
  }
}

}  // namespace

Error ReadFile(const std::string& path, std::string* out) {
  out->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Errno("open " + path, errno);
  FdCloser closer(fd);
  return ReadAll(fd, path, out);
}

Error ReadRegularFile(const std::string& path, std::string* out, struct stat* st) {
  out->clear();
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  // On a regular file it changes nothing.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Error::Errno("open " + path, errno);
  FdCloser closer(fd);
  if (fstat(fd, st) != 0) return Error::Errno("stat " + path, errno);
  if (!S_ISREG(st->st_mode)) return Error("read " + path + ": not a regular file");
  return ReadAll(fd, path, out);
}

}  // namespace helper
