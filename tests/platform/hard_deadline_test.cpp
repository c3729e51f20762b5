#include "platform/hard_deadline.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace platform {
namespace {

// The deadline ends a process that is stuck, with the status set by then:
// here a child blocked for good in a read that nothing answers, as a write
// to a stalled file system would stay. A later setting replaces an earlier
// one. (The child starts no thread: this test's process may have several,
// and a sanitizer refuses threads after such a fork.)
TEST(HardDeadline, EndsAStuckProcessWithTheStatusSetByThen) {
  int never[2];
  ASSERT_EQ(pipe(never), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static std::atomic<int> status{3};
    if (PrepareHardDeadline(&status)) _exit(100);
    ArmHardDeadline(std::chrono::seconds(30));
    ArmHardDeadline(std::chrono::milliseconds(200));  // replaces the first
    status = 7;
    char byte;
    while (read(never[0], &byte, 1) != 0) {
    }
    _exit(101);
  }
  int wstatus = 0;
  // No timed assertion: a deadline that never came would hang the test
  // until ctest's own timeout.
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  close(never[0]);
  close(never[1]);
  ASSERT_TRUE(WIFEXITED(wstatus)) << wstatus;
  EXPECT_EQ(WEXITSTATUS(wstatus), 7);
}

}  // namespace
}  // namespace platform
