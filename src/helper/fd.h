// Descriptors: the one owner that closes a descriptor, and the loops that
// write a whole buffer, or a line in parts, to one.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <vector>

#include "helper/error.h"

namespace helper {

/// Owns a descriptor and closes it when destroyed; -1 holds nothing.
/// Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  /// Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  /// Closes the held descriptor, if any, and takes fd.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

/// The loop that writes a whole buffer: calls write_some(p, n), which acts
/// like write(2) (bytes written, or -1 with errno set), again after a
/// partial write or EINTR, until all of data is out or an error stops it.
/// *written, when given, is how many bytes went out. The error reads
/// "<what>: <strerror>".
template <typename WriteSome>
Error WriteAllWith(std::string_view data, std::string_view what, size_t* written,
                   WriteSome write_some) {
  size_t done = 0;
  Error err;
  while (done < data.size()) {
    ssize_t w = write_some(data.data() + done, data.size() - done);
    if (w >= 0) {
      done += static_cast<size_t>(w);
    } else if (errno != EINTR) {
      err = Error::Errno(what, errno);
      break;
    }
  }
  if (written != nullptr) *written = done;
  return err;
}

/// Writes all of data to fd with write(2) (WriteAllWith).
Error WriteAll(int fd, std::string_view data, std::string_view what = "write",
               size_t* written = nullptr);

/// Writes all of parts, in order, to fd with writev(2): one call unless the
/// kernel takes less, then again from where it stopped. parts is used up.
/// The error reads as WriteAll's.
Error WriteAllParts(int fd, std::vector<iovec>& parts, std::string_view what = "write");

}  // namespace helper
