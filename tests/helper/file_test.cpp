// ReadFile and IsTerminal against real files, pipes and a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "helper/file_read.h"
#include "helper/is_terminal.h"

namespace {

namespace fs = std::filesystem;

TEST(ReadFileTest, ContentOrNamedError) {
  char tmpl[] = "/tmp/yv-read-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Larger than one read buffer, with NUL bytes in it.
  std::string big(200 * 1024, 'x');
  big[5] = '\0';
  std::ofstream(dir + "/big", std::ios::binary) << big;
  std::ofstream(dir + "/empty", std::ios::binary);

  const struct {
    std::string path;
    std::string content;
    std::string error;
  } cases[] = {
      {dir + "/big", big, ""},
      {dir + "/empty", "", ""},
      {dir + "/missing", "", "open " + dir + "/missing: No such file or directory"},
      {dir, "", "read " + dir + ": Is a directory"},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    helper::Error err = helper::ReadFile(c.path, &out);
    EXPECT_EQ(err.message(), c.error) << c.path;
    EXPECT_TRUE(out == c.content) << c.path;
  }
  fs::remove_all(dir);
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

// 1: a terminal; +2: standard output still non-blocking afterwards.
int Probe() {
  int result = helper::IsTerminal() ? 1 : 0;
  if (fcntl(STDOUT_FILENO, F_GETFL) & O_NONBLOCK) result += 2;
  return result;
}

TEST(IsTerminalTest, TerminalsPipesAndFiles) {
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
