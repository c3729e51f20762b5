#include "platform/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include "helper/fd.h"
#include "support/ends.h"

namespace platform {
namespace {

// Only pipes and sockets can lose their reader; a file or /dev/null cannot.
TEST(PipesAndSocketsTest, KeepsOnlyPipesAndSockets) {
  helper::Fd p[2], s[2];
  ASSERT_NO_FATAL_FAILURE(testsupport::OpenEnds(testsupport::End::kPipe, false, p));
  ASSERT_NO_FATAL_FAILURE(testsupport::OpenEnds(testsupport::End::kSocket, false, s));
  const helper::Fd &pw = p[0], &s0 = s[0];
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
    helper::Fd p[2], half[2], s[2];
    ASSERT_NO_FATAL_FAILURE(testsupport::OpenEnds(testsupport::End::kPipe, false, p));
    ASSERT_NO_FATAL_FAILURE(testsupport::OpenEnds(testsupport::End::kSocket, false, half));
    ASSERT_NO_FATAL_FAILURE(testsupport::OpenEnds(testsupport::End::kSocket, false, s));
    helper::Fd &pw = p[0], &pr = p[1], &h0 = half[0], &h1 = half[1], &s0 = s[0], &s1 = s[1];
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
