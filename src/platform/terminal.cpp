#include "platform/terminal.h"

#include <sys/ioctl.h>

#include <cerrno>

namespace platform {

bool IsTerminal(int fd) {
  termios attrs;
  return ::tcgetattr(fd, &attrs) == 0;
}

helper::Error GetAttributes(int fd, termios* out) {
  if (::tcgetattr(fd, out) != 0) return helper::Error::Errno("tcgetattr", errno);
  return {};
}

helper::Error SetAttributes(int fd, const termios& attrs) {
  while (::tcsetattr(fd, TCSANOW, &attrs) != 0) {
    if (errno != EINTR) return helper::Error::Errno("tcsetattr", errno);
  }
  return {};
}

void MakeRaw(termios* attrs) {
  attrs->c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  attrs->c_oflag &= ~static_cast<tcflag_t>(OPOST);
  attrs->c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  attrs->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  attrs->c_cflag |= CS8;
  attrs->c_cc[VMIN] = 1;
  attrs->c_cc[VTIME] = 0;
}

helper::Error GetWindowSize(int fd, WindowSize* out) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return helper::Error::Errno("ioctl TIOCGWINSZ", errno);
  out->rows = ws.ws_row;
  out->cols = ws.ws_col;
  return {};
}

}  // namespace platform
