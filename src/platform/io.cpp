#include "platform/io.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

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
  size_t done = 0;
  while (done < len) {
    ssize_t w = ::write(fd_, buf + done, len - done);
    if (w >= 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    return {done, helper::Error::Errno("write", errno)};
  }
  return {done, {}};
}

helper::Error WriteAll(int fd, const char* buf, size_t len) {
  return FdWriter(fd).Write(buf, len).err;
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
