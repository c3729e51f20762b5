/*
 * Checks how a container's session limits and recording directory are parsed, reported and
 * applied. ParseDuration runs over a table of texts on its own. Then one good Container goes
 * through both OversightProblems and CheckedOversight, and copies of it with one setting spoiled
 * must be named by the first and left out by the second. The record cases use real paths in a
 * temporary directory, since their outcome depends on what is on disk.
 */
#include "shell/oversight.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/sandbox.h"

namespace shell {
namespace {

TEST(ParseDuration, UnitsNoneAndFaults) {
  // A null why marks a text that must parse: "8h" gives 8 * 3600 = 28800. The upper limit is
  // inclusive, so 3650d passes and 3651d does not, and zero is the one number accepted without a
  // unit.
  const struct {
    const char* text;
    int64_t want;     // seconds, when it parses
    const char* why;  // part of the error, when it does not
  } cases[] = {
      {"", 0, nullptr},
      {"0", 0, nullptr},
      {"90s", 90, nullptr},
      {"30m", 1800, nullptr},
      {"8h", 28800, nullptr},
      {"2d", 172800, nullptr},
      {"0s", 0, nullptr},
      {"3650d", 3650 * 86400, nullptr},
      {"-5m", 0, "it is negative"},
      {"5", 0, "it has no unit"},
      {"5w", 0, "unknown unit \"w\""},
      {"5 m", 0, "unknown unit \" m\""},
      {"5mm", 0, "unknown unit \"mm\""},
      {"m", 0, "it does not begin with a number"},
      {"1.5h", 0, "unknown unit \".5h\""},
      {"3651d", 0, "longer than ten years"},
      {"99999999999999999999s", 0, "too large"},
  };
  for (const auto& c : cases) {
    // Starts at -1, which no row expects, so a call that leaves the output untouched fails on
    // either branch.
    std::chrono::seconds got{-1};
    helper::Error err = ParseDuration(c.text, &got);
    if (c.why == nullptr) {
      EXPECT_FALSE(err) << c.text << ": " << err.message();
      EXPECT_EQ(got.count(), c.want) << c.text;
    } else {
      ASSERT_TRUE(err) << c.text;
      EXPECT_NE(err.message().find(c.why), std::string::npos) << c.text << ": " << err.message();
      EXPECT_EQ(got.count(), 0) << "a bad value means none: " << c.text;
    }
  }
}

TEST(OversightProblems, NameEachBadSettingAndLeaveItOut) {
  testsupport::TempDir dir;
  dir.Write("records/.keep", "");
  ASSERT_EQ(symlink(dir.File("records").c_str(), dir.File("link").c_str()), 0);

  // The baseline has to pass without a problem, or the count of one problem per spoiled copy below
  // would mean nothing.
  Container good;
  good.IdleTimeout = "30m";
  good.DetachedTimeout = "8h";
  good.MaxSessions = 3;
  good.Record = RecordSettings{dir.File("records"), true};
  EXPECT_TRUE(OversightProblems(good).empty());
  const Oversight o = CheckedOversight(good);
  EXPECT_EQ(o.idle, std::chrono::minutes(30));
  EXPECT_EQ(o.detached, std::chrono::hours(8));
  EXPECT_EQ(o.max_sessions, 3);
  ASSERT_TRUE(o.record);
  EXPECT_TRUE(o.record->Input);

  const struct {
    const char* setting;
    // A plain function pointer takes lambdas without captures, so the directory comes in as an
    // argument.
    void (*spoil)(Container*, const testsupport::TempDir&);
    const char* why;
  } cases[] = {
      {"idleTimeout", [](Container* c, const testsupport::TempDir&) { c->IdleTimeout = "-1m"; },
       "negative"},
      {"detachedTimeout",
       [](Container* c, const testsupport::TempDir&) { c->DetachedTimeout = "1y"; },
       "unknown unit"},
      {"maxSessions", [](Container* c, const testsupport::TempDir&) { c->MaxSessions = -2; },
       "negative"},
      {"record",
       [](Container* c, const testsupport::TempDir& d) { c->Record->Dir = d.File("link"); },
       "is a symbolic link"},
      {"record",
       [](Container* c, const testsupport::TempDir& d) { c->Record->Dir = d.File("missing"); },
       "No such file"},
      {"record", [](Container* c, const testsupport::TempDir&) { c->Record->Dir = "rel/dir"; },
       "not an absolute path"},
  };
  for (const auto& c : cases) {
    Container bad = good;
    c.spoil(&bad, dir);
    const auto problems = OversightProblems(bad);
    ASSERT_EQ(problems.size(), 1u) << c.setting;
    EXPECT_EQ(problems[0].first, c.setting);
    EXPECT_NE(problems[0].second.find(c.why), std::string::npos) << problems[0].second;
    // The bad one is left out, the others stay.
    const Oversight left = CheckedOversight(bad);
    const std::string setting = c.setting;
    // Each comparison holds both ways: a setting is zero or absent exactly when it was the one
    // spoiled. With maxSessions at -2, max_sessions is 0 while idle stays at 30 minutes.
    EXPECT_EQ(left.idle.count() == 0, setting == "idleTimeout");
    EXPECT_EQ(left.detached.count() == 0, setting == "detachedTimeout");
    EXPECT_EQ(left.max_sessions == 0, setting == "maxSessions");
    EXPECT_EQ(!left.record, setting == "record");
  }
}

}  // namespace
}  // namespace shell
