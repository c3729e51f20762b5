// Closing every descriptor above a number, with and without close_range.
#include "platform/close_from.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace platform {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Descriptors at numbers far above what the test process holds, a few of
// them in a row and some with gaps, closed when the fixture ends.
class CloseFromTest : public ::testing::Test {
 protected:
  static constexpr int kFirst = 400;
  static constexpr int kBelow = kFirst - 1;

  void SetUp() override {
    for (int fd = kBelow; fd < 1024; ++fd) {
      ASSERT_FALSE(IsOpen(fd)) << "the test process already holds " << fd;
    }
    const int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(base, 0);
    for (int fd : {kBelow, kFirst, kFirst + 1, kFirst + 2, 517, 1000}) {
      ASSERT_EQ(dup2(base, fd), fd);
      opened_.push_back(fd);
    }
    close(base);
  }
  void TearDown() override {
    for (int fd : opened_) close(fd);
  }

  // Whether exactly the descriptors below kFirst stayed open.
  void ExpectClosedFromFirst(const std::string& how) {
    EXPECT_TRUE(IsOpen(kBelow)) << how;
    for (int fd : opened_) {
      if (fd >= kFirst) {
        EXPECT_FALSE(IsOpen(fd)) << how << ": " << fd;
      }
    }
    for (int fd = 0; fd <= 2; ++fd) EXPECT_TRUE(IsOpen(fd)) << how << ": " << fd;
  }

  std::vector<int> opened_;
};

TEST_F(CloseFromTest, ListedOneByOne) {
  EXPECT_EQ(CloseEachFrom(kFirst), ClosedBy::kListed);
  ExpectClosedFromFirst("listed");
}

TEST_F(CloseFromTest, ByTheLimitsWithoutTheDirectory) {
  // A soft limit lowered below open descriptors: the hard one still reaches them.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GT(saved.rlim_max, 1000u) << "the hard limit is below the test's descriptors";
  rlimit low = saved;
  low.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const ClosedBy how = CloseEachFrom(kFirst, "/nonexistent/yv-close-from-test");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(how, ClosedBy::kLimit);
  ExpectClosedFromFirst("by the limits");
}

TEST_F(CloseFromTest, AnyWayClosesTheSame) {
  CloseFrom(kFirst);  // close_range where the kernel has it
  ExpectClosedFromFirst("CloseFrom");
}

// Far more descriptors than one read of the directory returns: closing
// while listing loses none of them.
TEST_F(CloseFromTest, ListedBeyondOneReadOfTheDirectory) {
  const int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(base, 0);
  for (int fd = kFirst + 3; fd < kFirst + 3 + 500; ++fd) {
    if (fd == 517) continue;
    ASSERT_EQ(dup2(base, fd), fd);
    opened_.push_back(fd);
  }
  close(base);
  EXPECT_EQ(CloseEachFrom(kFirst), ClosedBy::kListed);
  ExpectClosedFromFirst("listed, many");
}

}  // namespace
}  // namespace platform
