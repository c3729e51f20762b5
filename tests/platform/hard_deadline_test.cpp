#include "platform/hard_deadline.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace platform {
namespace {

// The deadline ends a process whose every thread is stuck, with the status
// set by then: here a child whose threads all wait for a lock that is never
// let go, as they would for one held across a write to a stalled file
// system. A later setting replaces an earlier one.
TEST(HardDeadline, EndsAProcessWhoseThreadsAreAllStuck) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static std::atomic<int> status{3};
    if (PrepareHardDeadline(&status)) _exit(100);
    ArmHardDeadline(std::chrono::seconds(30));
    ArmHardDeadline(std::chrono::milliseconds(200));  // replaces the first
    status = 7;
    static std::mutex stuck;
    stuck.lock();
    std::thread([] { stuck.lock(); }).detach();
    std::thread([] { stuck.lock(); }).join();  // never returns
    _exit(101);
  }
  int wstatus = 0;
  // No timed assertion: a deadline that never came would hang the test
  // until ctest's own timeout.
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus)) << wstatus;
  EXPECT_EQ(WEXITSTATUS(wstatus), 7);
}

}  // namespace
}  // namespace platform
