#include "shell/oversight_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/sandbox.h"

namespace shell {
namespace {

TEST(OversightProblems, NameEachBadSettingAndLeaveItOut) {
  testsupport::TempDir dir;
  dir.Write("records/.keep", "");
  ASSERT_EQ(symlink(dir.File("records").c_str(), dir.File("link").c_str()), 0);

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
    EXPECT_EQ(left.idle.count() == 0, setting == "idleTimeout");
    EXPECT_EQ(left.detached.count() == 0, setting == "detachedTimeout");
    EXPECT_EQ(left.max_sessions == 0, setting == "maxSessions");
    EXPECT_EQ(!left.record, setting == "record");
  }
}

}  // namespace
}  // namespace shell
