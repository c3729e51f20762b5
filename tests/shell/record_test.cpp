#include "shell/record.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "helper/json_string.h"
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
  for (const std::string& text :
       {std::string(""), std::string("plain text"), std::string("a\"b\\c"),
        std::string("\x1b[1;31mred\x1b[0m\r\n"), std::string("caf\xC3\xA9 \xE2\x82\xAC"),
        std::string("bad \xFF and cut \xE2\x82 x"), std::string("nul\0in", 6),
        std::string("\xF0\x9F\x98\x80\t\x7f"), std::string("\x01\x1f\b\f\x1b[0m"),
        // Overlong forms, surrogates, past U+10FFFF, bytes that begin nothing.
        std::string("\xC0\x80 \xE0\x80\x80 \xED\xA0\x80 \xF4\x90\x80\x80 \xF5\x80"),
        std::string("\xE2\x82\xC3\xA9\xE2\x82\xAC\x80\x80\xF0\x9F\x98"),
        std::string("\xC3\xA9\xE0\xA0\x80\xED\x9F\xBF\xF4\x8F\xBF\xBF\xC2")}) {
    std::string got;
    helper::AppendJsonString(text, helper::JsonStringRules::kCast, &got);
    EXPECT_EQ(got,
              nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << ::testing::PrintToString(text);
  }
}

// Texts made of the bytes that each take another path of the encoder, in
// every order and at every offset of its sixteen- and eight-byte steps.
TEST(AppendJsonString, WritesWhatTheLibraryWritesForMixedBytes) {
  const std::string alphabet("aZ \"\\\n\r\x01\x1f\x7f\xC3\xA9\xE2\x82\xAC\xFF\xF0\x9F\xED\xA0", 21);
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245 + 12345;
    return seed >> 16;
  };
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const size_t len = next() % 80;
    // Mostly plain, so that runs of every length occur.
    for (size_t i = 0; i < len; ++i) {
      text.push_back(next() % 3 == 0 ? alphabet[next() % alphabet.size()] : 'p');
    }
    std::string got;
    helper::AppendJsonString(text, helper::JsonStringRules::kCast, &got);
    ASSERT_EQ(got,
              nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << ::testing::PrintToString(text);
  }
}

// The name a record gets: USER-START-RANDOM.EXT, RANDOM 32 hex digits.
bool RecordName(const std::string& name, const std::string& stem, const std::string& ext) {
  if (!name.starts_with(stem) || !name.ends_with(ext)) return false;
  const std::string random = name.substr(stem.size(), name.size() - stem.size() - ext.size());
  return random.size() == 32 && random.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(OpenRecordFile, CreatesAnUnguessableFileExclusivelyAndRefusesLinks) {
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  RecordHeader header;
  header.user = "alice";
  header.cast = true;
  const struct {
    const char* name;
    std::function<void(const testsupport::TempDir&)> before;
    const char* dir;  // under the temporary directory
    const char* why;  // part of the error; null: opens
  } cases[] = {
      {"a plain directory", nullptr, "", nullptr},
      {"1733: search and write, no read",
       [](const testsupport::TempDir& d) {
         mkdir(d.File("r").c_str(), 0700);
         chmod(d.File("r").c_str(), 01733);
       },
       "r", nullptr},
      {"1777",
       [](const testsupport::TempDir& d) {
         mkdir(d.File("r").c_str(), 0700);
         chmod(d.File("r").c_str(), 01777);
       },
       "r", nullptr},
      // Made by another account to switch the user's records off: no longer
      // in the way, as records are no longer kept below it.
      {"another's DIR/USER",
       [](const testsupport::TempDir& d) {
         mkdir(d.File("alice").c_str(), 0700);
         ASSERT_EQ(chown(d.File("alice").c_str(), 4321, 4321), 0) << strerror(errno);
       },
       "", nullptr},
      {"every user may write, not sticky",
       [](const testsupport::TempDir& d) {
         mkdir(d.File("r").c_str(), 0700);
         chmod(d.File("r").c_str(), 0777);
       },
       "r", "not sticky"},
      {"a link to a directory",
       [](const testsupport::TempDir& d) {
         ASSERT_EQ(symlink(d.path().c_str(), d.File("r").c_str()), 0) << strerror(errno);
       },
       "r", "open"},
      {"another account's directory",
       [](const testsupport::TempDir& d) {
         mkdir(d.File("r").c_str(), 0700);
         ASSERT_EQ(chown(d.File("r").c_str(), 4321, 4321), 0) << strerror(errno);
       },
       "r", "belongs to user id 4321"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    if (c.before) c.before(tmp);
    const std::string dir = *c.dir ? tmp.File(c.dir) : tmp.path();
    helper::Fd fd;
    std::string path;
    helper::Error err = OpenRecordFile(dir, header, start, &fd, &path);
    if (c.why != nullptr) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_NE(err.message().find(c.why), std::string::npos) << c.name << ": " << err.message();
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    ASSERT_TRUE(path.starts_with(dir + "/")) << path;
    EXPECT_TRUE(RecordName(path.substr(dir.size() + 1), "alice-20270115T080000Z-", ".cast"))
        << c.name << ": " << path;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "no one else reads it: " << c.name;
    // The next one, in the same second, gets a name of its own.
    helper::Fd again;
    std::string other;
    ASSERT_FALSE(OpenRecordFile(dir, header, start, &again, &other)) << c.name;
    EXPECT_NE(other, path);
  }
  testsupport::TempDir dir;
  helper::Fd fd;
  std::string path;
  for (const char* user : {"", ".", "..", "a/b"}) {
    header.user = user;
    EXPECT_TRUE(OpenRecordFile(dir.path(), header, start, &fd, &path)) << user;
  }
}

TEST(RecordDirProblem, NoOtherAccountCanTakeRecordsAway) {
  constexpr uid_t kMe = 1000;
  constexpr gid_t kMyGroup = 1000;
  constexpr gid_t kShellGroup = 50;  // a set-group-id yv-shell's
  const struct {
    uid_t owner;
    gid_t group;
    mode_t mode;
    gid_t egid;
    const char* why;  // part of the error; null: fine
  } cases[] = {
      {0, 0, S_IFDIR | 01733, kMyGroup, nullptr},
      {0, 0, S_IFDIR | 01777, kMyGroup, nullptr},
      {0, kShellGroup, S_IFDIR | 02770, kShellGroup, nullptr},  // confined
      {0, kShellGroup, S_IFDIR | 03770, kShellGroup, nullptr},
      {kMe, kMyGroup, S_IFDIR | 0700, kMyGroup, nullptr},
      {0, 0, S_IFDIR | 0755, kMyGroup, nullptr},  // nothing can be made in it: fails at create
      {0, 0, S_IFDIR | 0777, kMyGroup, "not sticky"},
      {0, 0, S_IFDIR | 0733, kMyGroup, "not sticky"},
      // The group of a confined install, seen from a login that is not.
      {0, kShellGroup, S_IFDIR | 02770, kMyGroup, "group id 50"},
      {4321, 4321, S_IFDIR | 01777, kMyGroup, "belongs to user id 4321"},
      {0, 0, S_IFREG | 01777, kMyGroup, "not a directory"},
  };
  for (const auto& c : cases) {
    struct stat st {};
    st.st_uid = c.owner;
    st.st_gid = c.group;
    st.st_mode = c.mode;
    const helper::Error err = RecordDirProblem("/r", st, kMe, c.egid);
    const std::string at = std::to_string(c.owner) + ":" + std::to_string(c.group) + " " +
                           std::to_string(c.mode & 07777) + " egid " + std::to_string(c.egid);
    if (c.why == nullptr) {
      EXPECT_FALSE(err) << at << ": " << err.message();
    } else {
      EXPECT_NE(err.message().find(c.why), std::string::npos) << at << ": " << err.message();
    }
  }
}

TEST(IsFileTransfer, PlainTransferCommandsOnly) {
  const struct {
    const char* command;
    bool transfer;
  } cases[] = {
      {"/usr/lib/openssh/sftp-server", true},
      {"/usr/lib/sftp-server -l INFO", true},
      {"scp -t /home/alice/in", true},
      {"scp -f -- 'my file.txt'", true},
      {"scp -v -r -t .", true},
      {"rsync --server -vlogDtpre.iLsfxCIvu . /dest/", true},
      {"rsync --server --sender -vlogDtpre.iLsfxCIvu . src/", true},
      {"git-upload-pack '/srv/git/repo.git'", true},
      {"git-receive-pack 'repo.git'", true},
      {"git-upload-archive 'repo.git'", true},
      {"rsync --server --sender -logDtpre.iLsfxCIvu . rsync-caf\xe9.bin/caf\xe9.bin", true},
      {"scp -f caf\xc3\xa9.bin", true},
      {"", false},
      {"bash -i", false},
      {"scp file elsewhere:", false},  // scp run as a client: a command like any
      {"rsync -a a b", false},
      // Anything the shell would run besides the transfer.
      {"rsync --server . /d; bash -i", false},
      {"scp -t /x && bash", false},
      {"git-upload-pack $(bash -i)", false},
      {"git-upload-pack `bash`", false},
      {"sftp-server | bash", false},
      {"sftp-server\nbash -i", false},
      {"scp -t 'unclosed", false},
      {"scp -t \"x\"", false},
      {"sftp-server > /tmp/x", false},
      {"git-upload-pack '$(bash)'", true},  // quoted: no expansion
      {"sftp-serverx", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsFileTransfer(c.command), c.transfer) << c.command;
  }
  RecordSettings commands;
  commands.Commands = true;
  EXPECT_TRUE(RecordsAsCast(RecordSettings{}, true, {}));
  EXPECT_FALSE(RecordsAsCast(RecordSettings{}, false, {"-c", "ls"}));
  EXPECT_TRUE(RecordsAsCast(commands, false, {"-c", "ls"}));
  EXPECT_FALSE(RecordsAsCast(commands, false, {"-c", "scp -t ."}));
}

// A record in a fresh directory, and its file's lines so far.
class SessionRecordTest : public ::testing::Test {
 protected:
  std::unique_ptr<SessionRecord> Begin(bool cast, bool input = false) {
    RecordSettings settings;
    settings.Dir = dir_.path();
    settings.Input = input;
    RecordHeader header;
    header.user = "alice";
    header.container = "box-alice";
    header.command = {"/bin/bash", "-c", "make"};
    header.cast = cast;
    header.width = 100;
    header.height = 30;
    helper::Error err;
    std::unique_ptr<SessionRecord> record = SessionRecord::Start(settings, header, &err);
    EXPECT_TRUE(record) << err.message();
    return record;
  }
  std::vector<nlohmann::json> Lines(const SessionRecord& record) const {
    std::vector<nlohmann::json> lines;
    for (const std::string& line : testsupport::Lines(testsupport::ReadPath(record.path()))) {
      lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
  }
  testsupport::TempDir dir_;
};

TEST_F(SessionRecordTest, CastCarriesItsHeaderFromTheStartAndEndsWithTheStatusMarker) {
  std::unique_ptr<SessionRecord> record = Begin(true, true);
  ASSERT_TRUE(record);
  // A login killed now leaves the header, with the command.
  std::vector<nlohmann::json> lines = Lines(*record);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["version"], 2);
  EXPECT_EQ(lines[0]["command"].back(), "make");
  EXPECT_EQ(lines[0]["session"], "");
  record->SetSession(std::string(64, 'f'));
  record->Output("caf\xC3", 4);
  record->Output("\xA9\r\n", 3);
  record->Input("q", 1);
  record->Resize(100, 30);  // no change: no event
  record->Resize(120, 40);
  record->Resize(120, 40);
  record->Output("\xE2\x82", 2);  // cut short by the end
  // Killed here: everything so far is there.
  lines = Lines(*record);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["session"], std::string(64, 'f'));
  EXPECT_EQ(lines[0]["width"], 100);
  EXPECT_EQ(lines[1][1], "o");
  EXPECT_EQ(lines[1][2], "caf");
  EXPECT_EQ(lines[2][2], "\xC3\xA9\r\n");
  EXPECT_EQ(lines[3][1], "i");
  EXPECT_EQ(lines[4][1], "r");
  EXPECT_EQ(lines[4][2], "120x40");
  record->End(3);
  record->Output("late", 4);
  lines = Lines(*record);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[5][2], "\xEF\xBF\xBD") << "the cut sequence, replaced";
  EXPECT_EQ(lines[6][1], "m");
  EXPECT_EQ(lines[6][2], "exit 3");
}

TEST_F(SessionRecordTest, FactsLineHoldsCommandAndStartFromTheStart) {
  std::unique_ptr<SessionRecord> record = Begin(false, true);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->path().ends_with(".json"));
  std::vector<nlohmann::json> lines = Lines(*record);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["command"].back(), "make");
  EXPECT_TRUE(lines[0].contains("start"));
  EXPECT_FALSE(lines[0].contains("status"));
  record->SetSession("abc");
  record->Input("secret", 6);
  record->Output("hidden!", 7);
  record->End(5);
  const std::string content = testsupport::ReadPath(record->path());
  EXPECT_EQ(content.find("secret"), std::string::npos) << content;
  lines = Lines(*record);
  ASSERT_EQ(lines.size(), 1u) << content;
  EXPECT_EQ(lines[0]["user"], "alice");
  EXPECT_EQ(lines[0]["session"], "abc");
  EXPECT_EQ(lines[0]["bytesIn"], 6);
  EXPECT_EQ(lines[0]["bytesOut"], 7);
  EXPECT_EQ(lines[0]["status"], 5);
  EXPECT_TRUE(lines[0].contains("start") && lines[0].contains("end"));
}

// Long plain runs go to the file from the output itself, the rest through
// the encoder: the event holds the text all the same.
TEST_F(SessionRecordTest, LongAndShortRunsMakeTheSameText) {
  std::unique_ptr<SessionRecord> record = Begin(true);
  ASSERT_TRUE(record);
  const std::string runs[] = {std::string(600, 'a'),
                              "\r\n",
                              std::string(511, 'b'),
                              "\x1b[0m",
                              std::string(2000, 'c') + "\"q\"",
                              "caf\xC3\xA9",
                              std::string(512, 'd'),
                              "\xFF",
                              std::string(700, 'e')};
  std::string text;
  for (const std::string& run : runs) text += run;
  record->Output(text.data(), text.size());
  // More long runs than one event sends from the text: the rest are encoded.
  std::string many;
  for (int i = 0; i < 600; ++i) many += std::string(520, static_cast<char>('a' + i % 26)) + "\n";
  record->Output(many.data(), many.size());
  const std::vector<nlohmann::json> lines = Lines(*record);
  ASSERT_EQ(lines.size(), 3u);
  std::string want = text;
  want.replace(want.find('\xFF'), 1, "\xEF\xBF\xBD");
  EXPECT_EQ(lines[1][2], want);
  EXPECT_EQ(lines[2][2], many);
}

// A write that fails (here at a file size limit, as at a full disk) is
// reported once, and the record takes nothing more.
TEST_F(SessionRecordTest, FailedWriteIsReportedOnce) {
  std::unique_ptr<SessionRecord> record = Begin(true);
  ASSERT_TRUE(record);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    int failures = 0;
    record->OnFailure([&](const helper::Error&) { ++failures; });
    const std::string chunk(1000, 'x');
    for (int i = 0; i < 20; ++i) record->Output(chunk.data(), chunk.size());
    record->End(0);
    _exit(failures == 1 ? 0 : 10 + failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace shell
