#include "platform/io.h"

#include <fcntl.h>
#include <unistd.h>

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
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

IoResult Copy(Writer& dst, Reader& src) {
  auto buf = std::make_unique<char[]>(kCopyBufferSize);
  size_t total = 0;
  for (;;) {
    IoResult r = src.Read(buf.get(), kCopyBufferSize);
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
