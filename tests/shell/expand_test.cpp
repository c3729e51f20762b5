#include "shell/expand.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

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

TEST(ExpandSetting, ConfinedExpandsOnlyTheUsersVariables) {
  setenv("USER", "alice", 1);
  setenv("HOME", "/home/alice", 1);
  setenv("LOGNAME", "alice", 1);
  setenv("YV_EXPAND_OTHER", "/../etc", 1);
  const struct {
    const char* in;
    const char* confined;
    const char* open;
  } cases[] = {
      {"$HOME/$USER-${LOGNAME}", "/home/alice/alice-alice", "/home/alice/alice-alice"},
      {"/tmp$YV_EXPAND_OTHER", "/tmp", "/tmp/../etc"},
      {"${YV_EXPAND_OTHER}$HOME", "/home/alice", "/../etc/home/alice"},
      {"$$ $1 plain", "  plain", "  plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpandSetting(c.in, true, "test"), c.confined) << c.in;
    EXPECT_EQ(ExpandSetting(c.in, false, "test"), c.open) << c.in;
  }
  unsetenv("YV_EXPAND_OTHER");
}

TEST(ReferencedNames, EachOnceInOrder) {
  EXPECT_EQ(ReferencedNames("$HOME/${X}/$HOME/$1"), (std::vector<std::string>{"HOME", "X", "1"}));
  EXPECT_EQ(ReferencedNames("plain $ text"), std::vector<std::string>{});
}

}  // namespace
}  // namespace shell
