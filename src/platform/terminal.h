// The few terminal controls the program needs: attributes, raw mode and the
// window size of a descriptor, over termios and ioctl.
#pragma once

#include <termios.h>

#include "helper/error.h"

namespace platform {

/// Whether fd is a terminal, that is, reading its attributes succeeds.
bool IsTerminal(int fd);

/// Reads the attributes of the terminal at fd.
helper::Error GetAttributes(int fd, termios* out);

/// Writes attrs to the terminal at fd at once (TCSANOW), retrying EINTR.
helper::Error SetAttributes(int fd, const termios& attrs);

/// Turns attrs into raw mode exactly as cfmakeraw does: no input
/// translation, break or flow control, no output processing, no echo,
/// canonical mode or signal characters, 8-bit characters without parity,
/// and reads that return as soon as one byte is there (VMIN 1, VTIME 0).
void MakeRaw(termios* attrs);

/// A window size in character cells.
struct WindowSize {
  unsigned rows = 0;
  unsigned cols = 0;
};

/// Reads the window size of the terminal at fd (TIOCGWINSZ).
helper::Error GetWindowSize(int fd, WindowSize* out);

}  // namespace platform
