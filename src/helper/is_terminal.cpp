/*
 * Makes standard output blocking where needed, then takes a successful attribute query as the
 * answer and drops the attributes.
 */
#include "helper/is_terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace helper {

bool IsTerminal() {
  int flags = fcntl(STDOUT_FILENO, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
    fcntl(STDOUT_FILENO, F_SETFL, flags & ~O_NONBLOCK);
  }
  struct termios attrs;
  return ioctl(STDOUT_FILENO, TCGETS, &attrs) == 0;
}

}  // namespace helper
