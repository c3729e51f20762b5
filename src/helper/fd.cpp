#include "helper/fd.h"

#include <unistd.h>

namespace helper {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error WriteAll(int fd, std::string_view data, std::string_view what, size_t* written) {
  return WriteAllWith(data, what, written,
                      [fd](const char* p, size_t n) { return ::write(fd, p, n); });
}

}  // namespace helper
