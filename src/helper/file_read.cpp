/*
 * Reads files in chunks of up to 64 KiB until read reports the end, so no size has to be known
 * beforehand. Both entry points share that loop, and the Fd closes the descriptor on every return.
 */
#include "helper/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "helper/fd.h"

namespace helper {
namespace {

Error ReadAll(int fd, const std::string& path, std::string* out) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Kept before the string work below, which could change errno.
      int saved = errno;
      // Drops chunks already appended, so a failure midway leaves no partial content.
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
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return Error::Errno("open " + path, errno);
  return ReadAll(fd.get(), path, out);
}

Error ReadRegularFile(const std::string& path, std::string* out, struct stat* st) {
  out->clear();
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  // On a regular file it changes nothing.
  Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok()) return Error::Errno("open " + path, errno);
  // Asks the open descriptor, not the path, so the check holds for the very file that is read.
  if (fstat(fd.get(), st) != 0) return Error::Errno("stat " + path, errno);
  if (!S_ISREG(st->st_mode)) return Error("read " + path + ": not a regular file");
  return ReadAll(fd.get(), path, out);
}

}  // namespace helper
