#include "platform/pattern.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/sandbox.h"

namespace platform {
namespace {

struct MatchCase {
  const char* pattern;
  const char* name;
  PatternMatch want;
};

constexpr PatternMatch kYes = PatternMatch::kYes;
constexpr PatternMatch kNo = PatternMatch::kNo;
constexpr PatternMatch kBad = PatternMatch::kMalformed;

TEST(MatchName, Table) {
  const MatchCase cases[] = {
      // Literals and stars.
      {"abc", "abc", kYes},
      {"abc", "abd", kNo},
      {"abc", "ab", kNo},
      {"*", "", kYes},
      {"*", "anything.json", kYes},
      {"*.json", "10-staff.json", kYes},
      {"*.json", "10-staff.json~", kNo},
      {"a*b*c", "abc", kYes},
      {"a*b*c", "axxbyyc", kYes},
      {"a*b*c", "axxbyy", kNo},
      {"a*b", "abab", kYes},  // the star must take "ba", not stop at the first "b"
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac", kNo},
      {"**", "x", kYes},
      // Dot files are matched like any other name.
      {"*", ".hidden", kYes},
      {"?hidden", ".hidden", kYes},
      {"[.]x", ".x", kYes},
      // "?" takes exactly one character; a UTF-8 sequence is one character.
      {"?", "", kNo},
      {"??", "a", kNo},
      {"a?c", "abc", kYes},
      {"?", "\xc3\xa9", kYes},
      {"??", "\xc3\xa9", kNo},
      {"?", "\xff", kYes},  // a stray byte counts as one character too
      {"\xff", "\xff", kYes},
      // Classes, ranges, negation.
      {"[abc]", "b", kYes},
      {"[abc]", "d", kNo},
      {"[a-c]x", "bx", kYes},
      {"[a-c]x", "dx", kNo},
      {"[^a-c]", "d", kYes},
      {"[^a-c]", "b", kNo},
      {"[0-9][0-9]-*", "10-staff.json", kYes},
      {"[a-cx-z]", "y", kYes},
      {"[z-a]", "m", kNo},  // an empty range matches nothing
      {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", kYes},
      {"[!a]", "!", kYes},  // "!" is no negation here, just a character
      {"[!a]", "b", kNo},
      {"[a^]", "^", kYes},
      {"[a]]", "a]", kYes},  // "]" after the first item closes; the second is literal
      // Escapes.
      {"\\*", "*", kYes},
      {"\\*", "a", kNo},
      {"a\\?", "a?", kYes},
      {"\\[x]", "[x]", kYes},
      {"\\\\", "\\", kYes},
      {"[\\]]", "]", kYes},
      {"[\\-a]", "-", kYes},
      {"[a\\-z]", "b", kNo},
      {"\\a", "a", kYes},
      // Malformed, whatever the name.
      {"[", "[", kBad},
      {"[a", "a", kBad},
      {"[]", "]", kBad},
      {"[]a]", "a", kBad},
      {"[^]", "x", kBad},
      {"[-a]", "-", kBad},
      {"[a-]", "a", kBad},
      {"[a-\\", "a", kBad},
      {"a\\", "a", kBad},
      {"x[", "y", kBad},
      {"*[", "", kBad},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(MatchName(c.pattern, c.name), c.want)
        << "pattern \"" << c.pattern << "\" name \"" << c.name << "\"";
  }
}

// A directory tree:
//   conf.d/ 10-staff.json 20-alice.json B.json _x.json .hidden.json notes.txt sub/ sub2/
//   conf.d/sub/ a.json      conf.d/sub2/ b.json c.json      weird/ *.json a.json
//   locked/ (mode 0 when not root, else unused)
class ExpandPatternTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"conf.d", "conf.d/sub", "conf.d/sub2", "weird", "empty"}) {
      ASSERT_EQ(mkdir(dir_.File(d).c_str(), 0755), 0) << d;
    }
    for (const char* f :
         {"conf.d/10-staff.json", "conf.d/20-alice.json", "conf.d/B.json", "conf.d/_x.json",
          "conf.d/.hidden.json", "conf.d/notes.txt", "conf.d/sub/a.json", "conf.d/sub2/b.json",
          "conf.d/sub2/c.json", "weird/*.json", "weird/a.json"}) {
      dir_.Write(f, "{}");
    }
  }

  std::vector<std::string> Rel(std::vector<std::string> names) {
    for (std::string& n : names) n = dir_.path() + "/" + n;
    return names;
  }

  testsupport::TempDir dir_;
};

TEST_F(ExpandPatternTest, SortsByBytesWithinADirectory) {
  // Bytes: "." < "1" < "2" < "B" < "_" < "s".
  EXPECT_EQ(ExpandPattern(dir_.File("conf.d/*.json")),
            Rel({"conf.d/.hidden.json", "conf.d/10-staff.json", "conf.d/20-alice.json",
                 "conf.d/B.json", "conf.d/_x.json"}));
}

TEST_F(ExpandPatternTest, WildcardsInDirectoryComponents) {
  // Directory by directory, in the order the directory part expands.
  EXPECT_EQ(ExpandPattern(dir_.File("conf.d/s*/*.json")),
            Rel({"conf.d/sub/a.json", "conf.d/sub2/b.json", "conf.d/sub2/c.json"}));
  EXPECT_EQ(ExpandPattern(dir_.File("*/a.json")), Rel({"weird/a.json"}));
  // Files matched in a directory position contribute nothing.
  EXPECT_EQ(ExpandPattern(dir_.File("conf.d/*/b.json")), Rel({"conf.d/sub2/b.json"}));
}

TEST_F(ExpandPatternTest, LiteralPatterns) {
  EXPECT_EQ(ExpandPattern(dir_.File("conf.d/B.json")), Rel({"conf.d/B.json"}));
  EXPECT_EQ(ExpandPattern(dir_.File("conf.d/missing.json")), std::vector<std::string>{});
  // An escaped star names the file called "*.json" only.
  EXPECT_EQ(ExpandPattern(dir_.File("weird/\\*.json")), Rel({"weird/*.json"}));
  EXPECT_EQ(ExpandPattern(dir_.File("weird/\\*.js[o]n")), Rel({"weird/*.json"}));
  // A trailing slash asks for a directory.
  EXPECT_EQ(ExpandPattern(dir_.File("conf.d/")), Rel({"conf.d/"}));
  EXPECT_EQ(ExpandPattern(dir_.File("conf.d/B.json/")), std::vector<std::string>{});
}

TEST_F(ExpandPatternTest, NothingForEmptyMalformedOrUnmatchedPatterns) {
  for (const std::string& pattern :
       {std::string(""), dir_.File("conf.d/[*.json"), dir_.File("conf.d/*.json\\"),
        dir_.File("[/conf.d/*.json"), dir_.File("nowhere/*.json"), dir_.File("empty/*"),
        dir_.File("conf.d/*.yaml")}) {
    EXPECT_EQ(ExpandPattern(pattern), std::vector<std::string>{}) << pattern;
  }
}

TEST_F(ExpandPatternTest, RelativePatternsStartAtTheWorkingDirectory) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  std::vector<std::string> got = ExpandPattern("conf.d/sub*/?.json");
  std::vector<std::string> top = ExpandPattern("*");
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(got, (std::vector<std::string>{"conf.d/sub/a.json", "conf.d/sub2/b.json",
                                           "conf.d/sub2/c.json"}));
  EXPECT_EQ(top, (std::vector<std::string>{"conf.d", "empty", "weird"}));
}

TEST_F(ExpandPatternTest, UnreadableDirectoryAddsNothing) {
  // Root reads every directory; drop to another user in a child to see the refusal.
  ASSERT_EQ(chmod(dir_.File("conf.d/sub").c_str(), 0311), 0);  // searchable, not listable
  const std::string pattern = dir_.File("conf.d/sub*/*.json");
  const std::string literal = dir_.File("conf.d/sub/a.json");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(2);
    bool ok = ExpandPattern(pattern) == Rel({"conf.d/sub2/b.json", "conf.d/sub2/c.json"}) &&
              ExpandPattern(literal) == std::vector<std::string>{literal};
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the listing of an unreadable directory should add nothing";
}

}  // namespace
}  // namespace platform
