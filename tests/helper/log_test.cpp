// The process-wide logger end to end. InitLog is once per process, so each
// case runs in a child (a death test) and the parent reads the file it left.
#include "helper/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/file_read.h"
#include "helper/json_value.h"

namespace {

namespace fs = std::filesystem;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yv-log-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/yv-shell.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> Lines() {
    std::string content;
    EXPECT_FALSE(helper::ReadFile(path_, &content)) << path_;
    std::vector<std::string> lines;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_TRUE(content.empty() || content.back() == '\n') << content;
    return lines;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(LogTest, LineFormat) {
  // A fixed time layout makes the whole line predictable.
  const struct {
    void (*make)();
    std::string want;
  } cases[] = {
      {[] { helper::LogInfo().Msgf("Shell login from %s", "alice"); },
       R"({"level":"info","time":"T","message":"Shell login from alice"})"},
      {[] { helper::LogDebug().Err(helper::Error("boom")).Msg(""); },
       R"({"level":"debug","error":"boom","time":"T"})"},
      {[] { helper::LogWarn().Err(helper::Error()).Msg("no error field"); },
       R"({"level":"warn","time":"T","message":"no error field"})"},
      {[] { helper::LogError().Msg("say \"hi\"\tthen\nbye"); },
       R"({"level":"error","time":"T","message":"say \"hi\"\tthen\nbye"})"},
      {[] { helper::LogDebug().Str("k\xff", "v\xc3").Str("user", "alice").Msg("x\x7f"); },
       R"({"level":"debug","k\ufffd":"v\ufffd","user":"alice","time":"T","message":"x\u007f"})"},
      {[] {
         helper::LogDebug().Json("cmd", helper::EncodeStringList({"/bin/sh", "<&>"})).Msg("");
       },
       R"({"level":"debug","cmd":["/bin/sh","\u003c\u0026\u003e"],"time":"T"})"},
      // What users supply can't make a record of its own size.
      {[] {
         helper::LogInfo()
             .Str("value", std::string(helper::kMaxRecordText + 10, 'v'))
             .Msg(std::string(helper::kMaxRecordText + 20, 'm'));
       },
       R"({"level":"info","value":")" + std::string(helper::kMaxRecordText, 'v') +
           R"( [10 bytes left out]","time":"T","message":")" +
           std::string(helper::kMaxRecordText, 'm') + R"( [20 bytes left out]"})"},
  };
  EXPECT_EXIT(
      {
        helper::SetTimeLayout("T");
        helper::InitLog(path_, 0);
        for (const auto& c : cases) c.make();
        helper::LogFatal(helper::Error("last"));
      },
      testing::ExitedWithCode(1), "");
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(lines[i], cases[i].want) << "case " << i;
  EXPECT_EQ(lines.back(), R"({"level":"fatal","error":"last","time":"T"})");
}

TEST_F(LogTest, DefaultTimeLayoutIsLocalDateAndTime) {
  EXPECT_EXIT(
      {
        helper::InitLog(path_, 0);
        helper::LogInfo().Msg("m");
        helper::Exit(0);
      },
      testing::ExitedWithCode(0), "");
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(R"(\{"level":"info","time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d","message":"m"\})")))
      << lines[0];
}

// Every level writes what is at or above it, and a fatal record ends the
// process with status 1 even when the filter drops it.
TEST_F(LogTest, LevelFilterAndFatalExit) {
  const struct {
    int8_t level;
    std::vector<std::string> want;  // level names in the file; empty: no file at all
  } cases[] = {
      {-5, {"debug", "info", "warn", "error", "fatal"}},
      {0, {"debug", "info", "warn", "error", "fatal"}},
      {3, {"error", "fatal"}},
      {5, {}},
      {7, {}},
      {100, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    fs::remove(path_);
    EXPECT_EXIT(
        {
          helper::SetTimeLayout("T");
          helper::InitLog(path_, c.level);
          helper::LogDebug().Msg("");
          helper::LogInfo().Msg("");
          helper::LogWarn().Msg("");
          helper::LogError().Msg("");
          helper::LogFatal(helper::Error("bye"));
        },
        testing::ExitedWithCode(1), "");
    if (c.want.empty()) {
      EXPECT_FALSE(fs::exists(path_));
      continue;
    }
    std::vector<std::string> levels;
    for (const std::string& line : Lines()) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, std::regex(R"re(^\{"level":"(\w+)")re"))) << line;
      levels.push_back(m[1]);
    }
    EXPECT_EQ(levels, c.want);
  }
}

// The standard-error line of a fatal end may carry a context; the record
// carries the error alone.
TEST_F(LogTest, FatalLineWithAndWithoutContext) {
  const struct {
    const char* context;
    const char* want_line;  // a regular expression over the whole of stderr
  } cases[] = {
      {"", "^yv-shell: user: unknown user x\n$"},
      {"Unable to resolve the login user: ",
       "^yv-shell: Unable to resolve the login user: user: unknown user x\n$"},
  };
  for (const auto& c : cases) {
    fs::remove(path_);
    EXPECT_EXIT(
        {
          helper::SetTimeLayout("T");
          helper::InitLog(path_, 0);
          helper::LogFatal(helper::Error("user: unknown user x"), c.context);
        },
        testing::ExitedWithCode(1), c.want_line)
        << c.context;
    EXPECT_EQ(
        Lines(),
        std::vector<std::string>{R"({"level":"fatal","error":"user: unknown user x","time":"T"})"})
        << c.context;
  }
}

// What reaches a terminal: no control character, in any encoding a terminal
// takes one in; well-formed UTF-8 that prints stays as it is.
TEST(TerminalTextTest, ControlsAndMalformedBytesBecomeQuestionMarks) {
  const struct {
    const char* what;
    std::string text, want;
  } cases[] = {
      {"plain", "manifest unknown: r\xc3\xa9pertoire", "manifest unknown: r\xc3\xa9pertoire"},
      {"C0 and DEL", "a\x1b[2Jb\r\nc\x07\x7f", "a?[2Jb??c??"},
      {"C1 in UTF-8", "a\xc2\x9b" "2J\xc2\x9d" "52;c;eA==\xc2\x9c", "a?2J?52;c;eA==?"},
      {"the first printable after C1", "\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},
      {"C1 as bytes", "a\x9b" "2J\x9d", "a?2J?"},
      {"malformed", "\xff\xc3x\xe2\x82", "??x??"},
      {"wide and four bytes", "\xe6\x97\xa5\xf0\x9f\x90\xb3", "\xe6\x97\xa5\xf0\x9f\x90\xb3"},
  };
  for (const auto& c : cases) EXPECT_EQ(helper::TerminalText(c.text), c.want) << c.what;
}

// The fatal record is the last line even while other threads keep writing
// until the process ends.
TEST_F(LogTest, NothingFollowsTheFatalRecord) {
  // This process may keep the background thread of earlier tests' log
  // clean-ups, and a child forked from a process with threads must start
  // none (ThreadSanitizer ends it): the child is a fresh run of this test,
  // told this run's log by its environment, and drops the directory its own
  // set-up made.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("YV_LOG_TEST_PATH", path_.c_str(), /*overwrite=*/0);  // the child keeps this run's
  EXPECT_EXIT(
      {
        fs::remove_all(dir_);
        helper::SetTimeLayout("T");
        helper::InitLog(getenv("YV_LOG_TEST_PATH"), 0);
        std::atomic<int> started{0};
        for (int i = 0; i < 2; ++i) {
          std::thread([&started] {
            started.fetch_add(1);
            for (;;) helper::LogDebug().Msg("busy");
          }).detach();
        }
        while (started.load() < 2) std::this_thread::yield();
        helper::LogDebug().Msg("busy");  // the others are writing by now
        helper::LogFatal(helper::Error("last"));
      },
      testing::ExitedWithCode(1), "");
  unsetenv("YV_LOG_TEST_PATH");
  std::vector<std::string> lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"level":"fatal","error":"last","time":"T"})");
}

TEST_F(LogTest, LostRecordGoesToStandardError) {
  WriteText(dir_ + "/file", "");
  std::string path = dir_ + "/file/yv-shell.log";
  EXPECT_EXIT(
      {
        helper::InitLog(path, 0);
        helper::LogInfo().Msg("one");
        helper::Exit(0);
      },
      testing::ExitedWithCode(0),
      "^yv-shell log: could not write event: error getting log file info: stat .*/file/"
      "yv-shell.log: Not a directory\n$");
}

TEST(StderrLineTest, PlainLayout) {
  EXPECT_EXIT(
      {
        helper::StderrLine("Error reading config file: x");
        helper::Exit(0);
      },
      testing::ExitedWithCode(0),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error reading config file: x\n$");
}

}  // namespace
