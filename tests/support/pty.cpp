/*
 * Opens a pseudo-terminal pair and carries text through its master side: Type writes what the
 * slave reads as input, and ReadUntil collects what comes back under one overall deadline. A Pty
 * owns both descriptors from Open until its destructor.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

std::string ReadUntil(int fd, std::string_view needle, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  std::string got;
  for (;;) {
    // The whole text is searched each time, so a needle split between two reads is still found.
    if (!got.empty() && got.find(needle) != std::string::npos) return got;
    // Computed anew on each round, so that trickling output can't stretch the wait: 300 ms into a
    // timeout of 1000, poll gets at most 700.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return got;
    pollfd p = {fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return got;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

std::unique_ptr<Pty> Pty::Open(helper::Error* error) {
  int master = -1;
  int slave = -1;
  char name[256] = {};
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    *error = helper::Error::Errno("openpty", errno);
    return nullptr;
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<Pty>(new Pty(master, slave, name));
}

Pty::~Pty() {
  ::close(slave_);
  ::close(master_);
}

helper::Error Pty::SetSize(unsigned short rows, unsigned short cols) {
  winsize ws = {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return helper::Error::Errno("TIOCSWINSZ", errno);
  return {};
}

helper::Error Pty::Type(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(master_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return helper::Error::Errno("write", errno);
    // A write may take only part of the text; the next round continues after it.
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace testsupport
