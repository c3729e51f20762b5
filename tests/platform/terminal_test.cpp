#include "platform/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "helper/fd.h"
#include "platform/io.h"

namespace platform {
namespace {

// Reads from fd until want bytes came or nothing more comes within a while
// (a byte the terminal swallowed would otherwise leave the test waiting).
std::string ReadBytes(int fd, size_t want) {
  std::string got;
  char buf[512];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = read(fd, buf, std::min(sizeof buf, want - got.size()));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Raw mode as a program on the terminal sees it, starting from a cooked
// terminal with every translation on: each of the 256 byte values typed
// reaches the reader as it is (no signal, flow-control, line-editing, CR/NL
// or 8th-bit handling, and no waiting for a line), nothing is echoed, and
// output goes out untranslated.
TEST(Terminal, MakeRawPassesEveryByteBothWaysUnchanged) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios cooked;
  ASSERT_FALSE(GetAttributes(slave, &cooked));
  cooked.c_iflag |= BRKINT | ISTRIP | INLCR | ICRNL | IXON;
  cooked.c_oflag |= OPOST | ONLCR;
  cooked.c_lflag |= ECHO | ECHONL | ICANON | ISIG | IEXTEN;
  ASSERT_FALSE(SetAttributes(slave, cooked));

  termios raw;
  ASSERT_FALSE(GetAttributes(slave, &raw));
  MakeRaw(&raw);
  ASSERT_FALSE(SetAttributes(slave, raw));

  std::string typed;
  for (int b = 0; b < 256; ++b) typed.push_back(static_cast<char>(b));
  ASSERT_FALSE(helper::WriteAll(master, typed));
  EXPECT_EQ(ReadBytes(slave, typed.size()), typed);

  // An echo would come out before the program's own output.
  const std::string output = "a\nb\r\n\tend";
  ASSERT_FALSE(helper::WriteAll(slave, output));
  EXPECT_EQ(ReadBytes(master, output.size()), output);

  close(master);
  close(slave);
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
