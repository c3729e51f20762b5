#include "platform/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include "helper/fd.h"

namespace platform {
namespace {

// Only pipes and sockets can lose their reader; a file or /dev/null cannot.
TEST(PipesAndSocketsTest, KeepsOnlyPipesAndSockets) {
  int p[2], s[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
  helper::Fd pr(p[0]), pw(p[1]), s0(s[0]), s1(s[1]);
  helper::Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(null.ok());
  EXPECT_EQ(PipesAndSockets({pw.get(), null.get(), s0.get(), 1000}),
            (std::vector<int>{pw.get(), s0.get()}));
}

// A client that only closed its input has not gone: its side of the
// connection shut down for sending wakes nothing. A pipe whose reader closed,
// and a socket whose peer closed, have: the wait ends with that descriptor.
// (The half-closed socket stays in each wait, so that a wake by it would show
// as the wrong descriptor.)
TEST(WaitForGoneReaderTest, EndsForTheGoneReaderOnly) {
  for (const std::string gone : {"pipe", "socket"}) {
    SCOPED_TRACE(gone);
    int p[2], half[2], s[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, half), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
    helper::Fd pr(p[0]), pw(p[1]), h0(half[0]), h1(half[1]), s0(s[0]), s1(s[1]);
    ASSERT_EQ(::shutdown(h1.get(), SHUT_WR), 0);  // the client closed its input

    std::future<int> woke = std::async(std::launch::async, [&] {
      return WaitForGoneReader({h0.get(), pw.get(), s0.get()});
    });
    const int want = gone == "pipe" ? pw.get() : s0.get();
    if (gone == "pipe") {
      pr.reset();
    } else {
      s1.reset();
    }
    EXPECT_EQ(woke.get(), want);
  }
}

}  // namespace
}  // namespace platform
