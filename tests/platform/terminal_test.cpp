#include "platform/terminal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace platform {
namespace {

// The C library's cfmakeraw is the reference for raw mode.
TEST(Terminal, MakeRawMatchesCfmakeraw) {
  struct Case {
    const char* name;
    unsigned char fill;
  };
  for (const Case& c :
       {Case{"all bits clear", 0x00}, Case{"all bits set", 0xff}, Case{"alternating bits", 0x5a}}) {
    termios ours;
    std::memset(&ours, c.fill, sizeof ours);
    termios theirs = ours;
    MakeRaw(&ours);
    ::cfmakeraw(&theirs);
    EXPECT_EQ(ours.c_iflag, theirs.c_iflag) << c.name;
    EXPECT_EQ(ours.c_oflag, theirs.c_oflag) << c.name;
    EXPECT_EQ(ours.c_cflag, theirs.c_cflag) << c.name;
    EXPECT_EQ(ours.c_lflag, theirs.c_lflag) << c.name;
    EXPECT_TRUE(std::equal(ours.c_cc, ours.c_cc + NCCS, theirs.c_cc)) << c.name;
    EXPECT_EQ(ours.c_cc[VMIN], 1) << c.name;
    EXPECT_EQ(ours.c_cc[VTIME], 0) << c.name;
  }
}

}  // namespace
}  // namespace platform
