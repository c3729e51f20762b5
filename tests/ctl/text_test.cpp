// What yv-shellctl prints of texts that users or the engine wrote: every
// control character and non-printing byte escaped, and tables laid out by
// the columns the text takes on a terminal.
#include "ctl/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kWide = "\xe4\xb8\xad\xe6\x96\x87";  // two characters two columns wide each
const std::string kAcute = "e\xcc\x81";                // e and a combining accent: one column

TEST(ShownTest, EscapesWhatWouldActOnTheTerminal) {
  const struct {
    std::string in;
    std::string want;
    size_t columns;
  } cases[] = {
      {"alice", "alice", 5},
      {"", "", 0},
      // Cursor moves, erasing, a window title, a made-up row.
      {"carol\x1b[1A\x1b[2K", "carol\\u001b[1A\\u001b[2K", 23},
      {"x\x1b]0;pwned\x07", "x\\u001b]0;pwned\\u0007", 21},
      {"carol\r\nroot  yv-root", "carol\\r\\nroot  yv-root", 22},
      {"a\tb\bc\x7f", "a\\tb\\u0008c\\u007f", 17},
      {std::string("nul\0x", 5), "nul\\u0000x", 10},
      {"back\\slash", "back\\\\slash", 11},
      // C1 controls, CSI among them, in their UTF-8 form.
      {"\xc2\x9b"
       "2J\xc2\x85",
       "\\u009b2J\\u0085", 14},
      // Bidirectional overrides and isolates reorder what follows them.
      {"abc\xe2\x80\xae"
       "fed\xe2\x81\xa6",
       "abc\\u202efed\\u2066", 18},
      {"line\xe2\x80\xa8sep", "line\\u2028sep", 13},
      // Bytes outside well-formed UTF-8, one by one.
      {"bad\xff\xfe", "bad\\xff\\xfe", 11},
      {"\xe4\xb8", "\\xe4\\xb8", 8},
      {"\xc0\xaf", "\\xc0\\xaf", 8},
      // What prints is kept: wide, combining, accented, emoji.
      {kWide, kWide, 4},
      {"caf" + kAcute, "caf" + kAcute, 4},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", 3},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", 2},
  };
  for (const auto& c : cases) {
    const std::string shown = ctl::Shown(c.in);
    EXPECT_EQ(shown, c.want) << "input: " << testing::PrintToString(c.in);
    EXPECT_EQ(ctl::Columns(shown), c.columns) << "input: " << testing::PrintToString(c.in);
  }
}

TEST(TableTest, ColumnsLineUpOnTheTerminal) {
  const std::string table = ctl::Table({{"USER", "CONTAINER", "STATE"},
                                        {kWide, "box-1", "running"},
                                        {"caf" + kAcute, "box-2", "exited"},
                                        {"carol\r\nroot", "box-3", "created"}});
  EXPECT_EQ(table, "USER           CONTAINER  STATE\n" + kWide + "           box-1      running\n" +
                       "caf" + kAcute + "           box-2      exited\n" +
                       "carol\\r\\nroot  box-3      created\n");
}

}  // namespace
