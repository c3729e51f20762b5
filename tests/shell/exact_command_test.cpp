// Commands with bytes outside UTF-8, rebuilt by a real /bin/sh.
#include "shell/exact_command.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace shell {
namespace {

// Runs argv (no shell in between) with env and returns its standard output;
// *status gets the exit status, or -1.
std::string Output(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   int* status) {
  *status = -1;
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> vars;
    for (const std::string& v : env) vars.push_back(const_cast<char*>(v.c_str()));
    vars.push_back(nullptr);
    execve(args[0], args.data(), vars.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int st = 0;
  if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st)) *status = WEXITSTATUS(st);
  return out;
}

// The JSON the engine gets for the command, read back: what the container runs.
std::vector<std::string> ThroughJson(const std::vector<std::string>& cmd) {
  const std::string text =
      nlohmann::json(cmd).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(text).get<std::vector<std::string>>();
}

std::string Shown(const std::string& s) {
  std::string o;
  for (unsigned char c : s) {
    char b[8];
    snprintf(b, sizeof b, (c < 0x20 || c >= 0x7f) ? "\\x%02x" : "%c", c);
    o += b;
  }
  return o;
}

TEST(ExactCommandTest, EveryByteReachesTheProgramAsGiven) {
  std::string high;
  for (int b = 0x80; b <= 0xff; ++b) high += static_cast<char>(b);
  std::string all;
  for (int b = 1; b <= 0xff; ++b) all += static_cast<char>(b);
  const std::vector<std::string> cases = {
      "\xe9",
      "printf %s \xe9",
      high,
      all,
      "caf\xc3\xa9 \xe9t\xe9",                   // UTF-8 beside Latin-1
      "\xed\xa0\x80 \xc0\xaf \xf4\x90\x80\x80",  // a surrogate, an overlong, past U+10FFFF
      "'\xe9'\"\\'\\\\'",
      "it's \xe9",
      "%s %d %% \\n \\0101 \\c \xff",
      "\\351 \\0351 \\x e9",
      "\xe9\n",
      "\xe9\n\n\n",
      "\n\xe9",
      "\xe9\r\n\t\v\f",
      "\xe9 $HOME `id` $(id) ${x} *",
      "\xe9"
      "0123",
      "-\xe9",
      "",
  };
  const std::string printf_path = "/usr/bin/printf";
  ASSERT_EQ(access(printf_path.c_str(), X_OK), 0);
  // The shell images put at /bin/sh, where this machine has them, and a
  // locale whose multi-byte rules could trip a shell that applies them.
  std::vector<std::vector<std::string>> shells = {{"/bin/sh"}};
  if (access("/bin/bash", X_OK) == 0) shells.push_back({"/bin/bash", "--posix"});
  if (access("/bin/busybox", X_OK) == 0) shells.push_back({"/bin/busybox", "sh"});
  for (const auto& shell : shells) {
    for (const std::string locale : {"LC_ALL=C", "LC_ALL=C.UTF-8"}) {
      for (const std::string& text : cases) {
        // "\xff" makes every case go the rebuilt way, the empty text too.
        const std::vector<std::string> cmd = {printf_path, "%s\\0", text, "\xff", ""};
        std::vector<std::string> sent = ThroughJson(ExactCommand(cmd));
        ASSERT_GE(sent.size(), 1u);
        EXPECT_EQ(sent[0], "/bin/sh");
        sent.erase(sent.begin());
        sent.insert(sent.begin(), shell.begin(), shell.end());
        int status = 0;
        const std::string out = Output(sent, {locale}, &status);
        const std::string where = shell[0] + " " + locale + ": " + Shown(text);
        EXPECT_EQ(status, 0) << where;
        EXPECT_EQ(Shown(out), Shown(text + '\0' + "\xff" + '\0' + '\0')) << where;
      }
    }
  }
}

TEST(ExactCommandTest, ACommandAllUtf8IsSentAsItIs) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"/bin/bash"},
      {"/bin/bash", "-c", "printf '%s' caf\xc3\xa9 \\351"},
      {"/bin/bash", "", "-l", "-c", "a\nb\n"},
  };
  for (const auto& cmd : cases) {
    EXPECT_EQ(ExactCommand(cmd), cmd) << testing::PrintToString(cmd);
  }
}

TEST(ExactCommandTest, TheRebuiltCommandIsAllUtf8AndRunsTheSameProgram) {
  const std::vector<std::string> cmd = {"/bin/bash", "-l", "-c", "cat \xe9\xff"};
  const std::vector<std::string> sent = ExactCommand(cmd);
  EXPECT_EQ(ThroughJson(sent), sent);
  ASSERT_EQ(sent.size(), 4 + cmd.size());
  EXPECT_EQ(sent[1], "-c");
  EXPECT_EQ(sent[4], "'/bin/bash'");
  EXPECT_EQ(sent[7], "'cat \\351\\377'");
}

}  // namespace
}  // namespace shell
