#include "platform/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/io.h"

namespace platform {
namespace {

// The C library's cfmakeraw is the reference for raw mode.
TEST(Terminal, MakeRawMatchesCfmakeraw) {
  struct Case {
    const char* name;
    unsigned char fill;
  };
  for (const Case& c :
       {Case{"all bits clear", 0x00}, Case{"all bits set", 0xff}, Case{"alternating bits", 0x5a}}) {
    termios ours;
    std::memset(&ours, c.fill, sizeof ours);
    termios theirs = ours;
    MakeRaw(&ours);
    ::cfmakeraw(&theirs);
    EXPECT_EQ(ours.c_iflag, theirs.c_iflag) << c.name;
    EXPECT_EQ(ours.c_oflag, theirs.c_oflag) << c.name;
    EXPECT_EQ(ours.c_cflag, theirs.c_cflag) << c.name;
    EXPECT_EQ(ours.c_lflag, theirs.c_lflag) << c.name;
    EXPECT_TRUE(std::equal(ours.c_cc, ours.c_cc + NCCS, theirs.c_cc)) << c.name;
    EXPECT_EQ(ours.c_cc[VMIN], 1) << c.name;
    EXPECT_EQ(ours.c_cc[VTIME], 0) << c.name;
  }
}

// Runs fn in a child with fd as its standard output; returns fn's result.
int WithStdout(int fd, const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, STDOUT_FILENO);
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The start-up's probe of its standard output. 1: a terminal; +2: standard
// output still non-blocking afterwards.
int Probe() {
  MakeBlocking(STDOUT_FILENO);
  int result = IsTerminal(STDOUT_FILENO) ? 1 : 0;
  if (fcntl(STDOUT_FILENO, F_GETFL) & O_NONBLOCK) result += 2;
  return result;
}

TEST(Terminal, IsTerminalOnTerminalsPipesAndFiles) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  int devnull = open("/dev/null", O_WRONLY);

  EXPECT_EQ(WithStdout(slave, Probe), 1) << "pseudo-terminal";
  EXPECT_EQ(WithStdout(pipe_fds[1], Probe), 0) << "pipe";
  EXPECT_EQ(WithStdout(devnull, Probe), 0) << "/dev/null";

  // A terminal inherited non-blocking is made blocking, and still detected.
  fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
  EXPECT_EQ(WithStdout(slave, Probe), 1) << "non-blocking pseudo-terminal";
  fcntl(pipe_fds[1], F_SETFL, fcntl(pipe_fds[1], F_GETFL) | O_NONBLOCK);
  EXPECT_EQ(WithStdout(pipe_fds[1], Probe), 0) << "non-blocking pipe";

  for (int fd : {master, slave, pipe_fds[0], pipe_fds[1], devnull}) close(fd);
}

}  // namespace
}  // namespace platform
