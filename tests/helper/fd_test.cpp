// The descriptor owner, the write-everything loop and the path join.
#include "helper/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "helper/path.h"

namespace {

// F_GETFD only reads the descriptor's flags, so asking changes nothing; it fails when the number
// is not open.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(FdTest, ClosesWhatItOwnsOnlyOnce) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    // The inner scope runs the destructors before the checks below.
    helper::Fd read_end(p[0]);
    helper::Fd moved(std::move(read_end));
    // The moved-from object must be empty, or both would close the same number, which might by
    // then belong to another file.
    EXPECT_FALSE(read_end.ok());
    EXPECT_EQ(moved.get(), p[0]);
    helper::Fd write_end(p[1]);
    EXPECT_EQ(write_end.release(), p[1]);
    EXPECT_FALSE(write_end.ok());
  }
  EXPECT_FALSE(IsOpen(p[0])) << "owned: closed";
  EXPECT_TRUE(IsOpen(p[1])) << "released: left open";
  // After release() no owner is left to close it, so the test does.
  close(p[1]);
}

// Each step of a scripted write: how many bytes it takes, or -1 with errno.
struct Step {
  ssize_t result;
  // Read only when result is negative, so steps that take bytes leave it out.
  int err = 0;
};

TEST(WriteAllTest, RetriesPartialWritesAndInterruptsUntilAnError) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::string want_out;
    std::string want_err;
  } cases[] = {
      {"one write", {{6}}, "abcdef", ""},
      {"partial writes", {{1}, {2}, {3}}, "abcdef", ""},
      {"interrupted", {{2}, {-1, EINTR}, {-1, EINTR}, {4}}, "abcdef", ""},
      {"an error stops it", {{4}, {-1, EPIPE}}, "abcd", "write x: Broken pipe"},
  };
  for (const auto& c : cases) {
    std::string out;
    size_t next = 0;
    // No case expects 99, so a count that was never set is noticed.
    size_t written = 99;
    helper::Error err = helper::WriteAllWith(
        "abcdef", "write x", &written, [&](const char* p, size_t n) -> ssize_t {
          if (next >= c.steps.size()) {
            // Reports a loop that goes on too long and hands it an error, rather than reading past
            // the end of the steps.
            ADD_FAILURE() << c.name << ": a write past the script";
            errno = EIO;
            return -1;
          }
          const Step& step = c.steps[next++];
          if (step.result < 0) {
            errno = step.err;
            return -1;
          }
          // A step may allow more than is left to write; no more than n bytes may be read from p.
          const size_t take = std::min(n, static_cast<size_t>(step.result));
          out.append(p, take);
          return static_cast<ssize_t>(take);
        });
    EXPECT_EQ(out, c.want_out) << c.name;
    // The count is right after a failure too: the EPIPE case reports the 4 bytes taken before it.
    EXPECT_EQ(written, c.want_out.size()) << c.name;
    EXPECT_EQ(err.message(), c.want_err) << c.name;
    // Steps left over would mean that the loop gave up early, for example on EINTR.
    EXPECT_EQ(next, c.steps.size()) << c.name;
  }
}

TEST(WriteAllTest, WritesAWholeBufferThroughAPipe) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  helper::Fd read_end(p[0]);
  helper::Fd write_end(p[1]);
  // Small enough for the pipe's buffer; with no reader running yet, a larger write could block
  // forever.
  const std::string data(1000, 'x');
  size_t written = 0;
  EXPECT_FALSE(helper::WriteAll(write_end.get(), data, "write", &written));
  EXPECT_EQ(written, data.size());
  write_end.reset();
  // Larger than the data, so surplus bytes would show up in the comparison.
  std::string got(2000, '\0');
  ssize_t n = read(read_end.get(), got.data(), got.size());
  EXPECT_EQ(std::string(got.data(), n > 0 ? n : 0), data);

  // A closed descriptor gives the errno's text.
  EXPECT_EQ(helper::WriteAll(-1, "x").message(), "write: Bad file descriptor");
}

TEST(JoinPathTest, Table) {
  // An empty directory adds no slash, which would turn a relative name into one at the root.
  const struct {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"", "a.log", "a.log"},
      {"/", "a.log", "/a.log"},
      {"/var/log", "a.log", "/var/log/a.log"},
      {"/var/log/", "a.log", "/var/log/a.log"},
      {"rel", "a", "rel/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helper::JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
}

}  // namespace
