// The start of a confined process, run in a child that root makes confined
// here (an effective group other than its real one), with what a caller
// could hand the set-group-id binary.
#include "shell/confined.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The kernel's timer slack for a process nobody changed it for.
constexpr int kUsualSlackNs = 50'000;

// Exit statuses of the child, beside SecureStart's own 1 (a refusal).
constexpr int kSlackKept = 3;
constexpr int kNoSetup = 4;

// Waits for pid; its exit status, or -1 when it did not exit.
int ExitStatus(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The timer slack outlives exec, set-group-id or not: a caller's hours of it
// would make every timed wait of the login (the idle limit, the terminal
// output's short gathering waits) that late.
TEST(SecureStartTest, PutsTheCallersTimerSlackBack) {
  if (geteuid() != 0) GTEST_SKIP() << "making a process confined needs root";
  const struct {
    const char* name;
    unsigned long slack;
    bool forked_after;  // the caller forked after setting it: it is the default too
  } cases[] = {
      {"an hour of slack", 3'600'000'000'000UL, false},
      {"an hour of slack, the default of a forked caller", 3'600'000'000'000UL, true},
  };
  for (const auto& c : cases) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (prctl(PR_SET_TIMERSLACK, c.slack, 0, 0, 0) != 0) _exit(kNoSetup);
      if (c.forked_after) {
        const pid_t inner = fork();
        if (inner < 0) _exit(kNoSetup);
        if (inner > 0) {
          const int status = ExitStatus(inner);
          _exit(status < 0 ? kNoSetup : status);
        }
      }
      if (setresgid(65534, getegid(), getegid()) != 0 || !shell::Confined()) _exit(kNoSetup);
      shell::SecureStart();
      _exit(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) == kUsualSlackNs ? 0 : kSlackKept);
    }
    EXPECT_EQ(ExitStatus(pid), 0) << c.name << " (" << kSlackKept << ": the caller's slack stayed, "
                                  << kNoSetup << ": the child could not be set up, 1: refused)";
  }
}

}  // namespace
