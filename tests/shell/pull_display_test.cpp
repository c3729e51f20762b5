/*
 * Checks the text that a pull's progress display writes, by giving it a pipe and comparing the
 * exact bytes read back. Outside a terminal it writes a line at Begin and one at End; on a
 * terminal it rewrites a single line with carriage returns. Take empties the pipe, so several
 * displays can share one in turn.
 */
#include "shell/pull_display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// What the display wrote, through a pipe.
class Written {
 public:
  // Non-blocking because the write end stays open here: once the pipe is empty, read fails and
  // ends the loop in Take instead of waiting for more.
  Written() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Written() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  std::string Take() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(PullDisplayTest, ByteCountsInPowersOfAThousand) {
  // 26600 / 1000 gives 26.6 kB. TB is the largest unit shown, so 5 * 2^50 bytes come out as 5629.5
  // TB.
  const struct {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},
               {999, "999 B"},
               {1000, "1.0 kB"},
               {26600, "26.6 kB"},
               {40100000, "40.1 MB"},
               {1200000000, "1.2 GB"},
               {int64_t{5} << 50, "5629.5 TB"}};
  for (const auto& c : cases) EXPECT_EQ(shell::ByteCount(c.n), c.want) << c.n;
}

TEST(PullDisplayTest, LinesAtTheStartAndTheEndOutsideATerminal) {
  Written w;
  shell::PullDisplay d(w.fd(), "reg:5000/app:1", false);
  d.Begin();
  // The numbers are layers, layers done, bytes done and bytes in total. Updates write nothing
  // here, but the last one supplies the counts for the closing line.
  d.Update({1, 0, 10, 100});
  d.Update({2, 2, 2000, 2000});
  d.End({});
  EXPECT_EQ(w.Take(),
            "Pulling image reg:5000/app:1\nPulled image reg:5000/app:1: 2 layers, 2.0 kB\n");

  shell::PullDisplay no_layers(w.fd(), "app:1", false);
  no_layers.Begin();
  no_layers.End({});
  EXPECT_EQ(w.Take(), "Pulling image app:1\nPulled image app:1\n") << "no count without layers";

  shell::PullDisplay quiet(w.fd(), "app:1", false);
  quiet.Begin();
  quiet.End(helper::Error("said elsewhere"), /*with_reason=*/false);
  EXPECT_EQ(w.Take(), "Pulling image app:1\nPulling image app:1 failed\n");

  shell::PullDisplay failed(w.fd(), "app:1", false);
  failed.Begin();
  failed.End(helper::Error("Error response from daemon: manifest\r\x1b[2Junknown"));
  EXPECT_EQ(w.Take(),
            "Pulling image app:1\nPulling image app:1 failed: Error response from daemon: "
            "manifest??[2Junknown\n")
      << "no control character reaches the terminal";

  // A C1 control in UTF-8 (U+009B, U+009D) or as a byte: a control sequence
  // or command (OSC 52 sets the clipboard) to one terminal or another.
  shell::PullDisplay c1(w.fd(), "app:1\xc2\x9b" "2J", false);
  c1.Begin();
  c1.End(helper::Error("denied\xc2\x9d" "52;c;ZWNobw==\x07 \x9b" "2J"));
  EXPECT_EQ(w.Take(),
            "Pulling image app:1??2J\nPulling image app:1??2J failed: denied??52;c;ZWNobw==? ?2J\n")
      << "no C1 control reaches the terminal";
}

TEST(PullDisplayTest, OneLineRewrittenInPlaceOnATerminal) {
  Written w;
  // With an hour between redraws, the second update is sure to come too soon, however slow the
  // machine.
  shell::PullDisplay d(w.fd(), "app:1", true, std::chrono::hours(1));
  d.Begin();
  d.Update({3, 1, 100, 4000});
  // Too soon after the last: not shown, but counted at the end.
  d.Update({3, 3, 4000, 4000});
  d.End({});
  EXPECT_EQ(w.Take(),
            "Pulling image app:1 ...\rPulling image app:1: 1/3 layers, 100 B of 4.0 kB\x1b[K"
            "\rPulled image app:1: 3 layers, 4.0 kB\x1b[K\n");
}

}  // namespace
