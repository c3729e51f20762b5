#include "shell/expand.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace shell {
namespace {

TEST(ExpandEnv, Table) {
  setenv("USER", "alice", 1);
  setenv("HOME", "/home/alice", 1);
  setenv("YVT_REF", "$HOME", 1);
  setenv("YVT_EMPTY", "", 1);
  setenv("1", "one", 1);
  unsetenv("UNSET");
  unsetenv("UNSET_");
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"/home/$USER/www", "/home/alice/www"},
      {"${HOME}/data", "/home/alice/data"},
      {"$UNSET/x", "/x"},
      {"$UNSET_x/y", "/y"},  // the longest run of name characters is the name
      {"$USER$USER", "alicealice"},
      {"${USER}s", "alices"},
      {"$YVT_EMPTY|", "|"},
      {"$YVT_REF", "$HOME"},  // inserted values are not scanned again
      // Faulty forms.
      {"a$", "a$"},
      {"a$/b", "a$/b"},
      {"$ x", "$ x"},
      {"$.$,$}", "$.$,$}"},
      {"${abc", "abc"},
      {"x${abc", "xabc"},
      {"x${}y", "xy"},
      {"${", ""},
      {"$${HOME}", "{HOME}"},  // "$$" names the variable "$"
      // Special one-character names.
      {"$1a", "onea"},
      {"$12", "one2"},
      {"$*$#$@$!$?$-", ""},
      // Braces take everything up to the first "}".
      {"${US}ER}", "ER}"},
      {"${a b}", ""},
      {"${A=B}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandEnv(c.in), c.want) << c.in;
  unsetenv("1");
}

}  // namespace
}  // namespace shell
