#include "shell/record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace shell {
namespace {

TEST(Utf8Chunks, SequencesCutAtAChunksEndWaitForTheNext) {
  const struct {
    std::vector<std::string> chunks;
    std::vector<std::string> want;  // what each chunk gives, then the flush
  } cases[] = {
      {{"plain"}, {"plain", ""}},
      {{"caf\xC3", "\xA9!"}, {"caf", "\xC3\xA9!", ""}},
      {{"\xE2", "\x82", "\xAC"}, {"", "", "\xE2\x82\xAC", ""}},
      {{"\xF0\x9F\x98", "\x80"}, {"", "\xF0\x9F\x98\x80", ""}},
      // Whole sequences and stray bytes pass (the encoder replaces the latter).
      {{"\xE2\x82\xAC"}, {"\xE2\x82\xAC", ""}},
      {{"a\x80"}, {"a\x80", ""}},
      {{"a\xFF"}, {"a\xFF", ""}},
      // A session that ends inside a sequence: the rest comes with the end.
      {{"x\xE2\x82"}, {"x", "\xE2\x82"}},
  };
  for (const auto& c : cases) {
    Utf8Chunks text;
    std::vector<std::string> got;
    for (const std::string& chunk : c.chunks) got.push_back(text.Next(chunk));
    got.push_back(text.Flush());
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.chunks);
  }
}

TEST(AppendJsonString, WritesWhatTheLibraryWrites) {
  for (const std::string text :
       {std::string(""), std::string("plain text"), std::string("a\"b\\c"),
        std::string("\x1b[1;31mred\x1b[0m\r\n"), std::string("caf\xC3\xA9 \xE2\x82\xAC"),
        std::string("bad \xFF and cut \xE2\x82 x"), std::string("nul\0in", 6),
        std::string("\xF0\x9F\x98\x80\t\x7f")}) {
    std::string got;
    AppendJsonString(text, &got);
    EXPECT_EQ(got,
              nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << ::testing::PrintToString(text);
  }
}

TEST(OpenRecordFile, MakesTheUsersDirectoryAndRefusesLinksAndOthersFiles) {
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  RecordHeader header;
  header.user = "alice";
  header.session_id = "abc123";
  header.terminal = true;

  const struct {
    const char* name;
    std::function<void(const testsupport::TempDir&)> before;
    const char* why;  // part of the error; null: opens
  } cases[] = {
      {"fresh", nullptr, nullptr},
      {"the file exists",
       [](const testsupport::TempDir& d) { d.Write("alice/20270115T080000Z-abc123.cast", ""); },
       "File exists"},
      {"the file is a link",
       [](const testsupport::TempDir& d) {
         mkdir(d.File("alice").c_str(), 0750);
         symlink("/tmp/elsewhere", d.File("alice/20270115T080000Z-abc123.cast").c_str());
       },
       "File exists"},
      {"the user's directory is a link",
       [](const testsupport::TempDir& d) { symlink("/tmp", d.File("alice").c_str()); }, "alice"},
      {"others can write the user's directory",
       [](const testsupport::TempDir& d) {
         mkdir(d.File("alice").c_str(), 0750);
         chmod(d.File("alice").c_str(), 0777);
       },
       "others can write to it"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    if (c.before) c.before(dir);
    helper::Fd fd;
    std::string path;
    helper::Error err = OpenRecordFile(dir.path(), header, start, &fd, &path);
    if (c.why == nullptr) {
      ASSERT_FALSE(err) << c.name << ": " << err.message();
      EXPECT_EQ(path, dir.File("alice/20270115T080000Z-abc123.cast"));
      struct stat st;
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      ASSERT_EQ(lstat(dir.File("alice").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0750u);
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_NE(err.message().find(c.why), std::string::npos) << c.name << ": " << err.message();
    }
  }
  testsupport::TempDir dir;
  helper::Fd fd;
  std::string path;
  for (const char* user : {"", ".", "..", "a/b"}) {
    header.user = user;
    EXPECT_TRUE(OpenRecordFile(dir.path(), header, start, &fd, &path)) << user;
  }
}

}  // namespace
}  // namespace shell
