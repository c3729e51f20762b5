#include "helper/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/file_read.h"

namespace {

namespace fs = std::filesystem;
using helper::TimePoint;
using std::chrono::hours;
using std::chrono::milliseconds;

TimePoint Utc(int year, int month, int day, int hour, int min, int sec, int ms = 0) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + milliseconds(ms);
}

const TimePoint kNow = Utc(2021, 9, 1, 10, 0, 0);

std::string Base(const std::string& path) { return fs::path(path).filename(); }

class LogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/yv-logfile-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/yv-shell.log";
    SetNow(kNow);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void SetNow(TimePoint t) { now_ms_ = t.time_since_epoch() / milliseconds(1); }

  helper::LogFileSettings Settings(int64_t max_size) {
    helper::LogFileSettings s;
    s.path = path_;
    s.max_size = max_size;
    s.now = [this] { return TimePoint(milliseconds(now_ms_.load())); };
    return s;
  }

  std::string Read(const std::string& path) {
    std::string content;
    helper::Error err = helper::ReadFile(path, &content);
    EXPECT_FALSE(err) << err.message();
    return content;
  }

  void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  // Names in the directory other than the log file itself, sorted.
  std::vector<std::string> Others() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename());
    names.erase("yv-shell.log");
    return {names.begin(), names.end()};
  }

  std::string dir_;
  std::string path_;
  std::atomic<int64_t> now_ms_{0};
};

TEST_F(LogFileTest, RefusesLineLongerThanMaximum) {
  helper::LogFile file(Settings(10));
  helper::Error err = file.Write("01234567890");
  EXPECT_EQ(err.message(), "write length 11 exceeds maximum file size 10");
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(file.Write("0123456789"));
  EXPECT_EQ(Read(path_), "0123456789");
}

// At opening the file is rotated when it would end at or past the maximum.
TEST_F(LogFileTest, RotatesAtOpeningWhenReachingMaximum) {
  const struct {
    int existing;
    bool rotated;
  } cases[] = {{5, false}, {6, true}, {7, true}};
  const std::string backup = dir_ + "/yv-shell-2021-09-01T10-00-00.000.log";
  for (const auto& c : cases) {
    SCOPED_TRACE("existing size " + std::to_string(c.existing));
    fs::remove(backup);
    const std::string old(c.existing, 'o');
    WriteText(path_, old);
    {
      helper::LogFile file(Settings(10));
      ASSERT_FALSE(file.Write("new\n"));
    }
    if (c.rotated) {
      EXPECT_EQ(Read(path_), "new\n");
      EXPECT_EQ(Read(backup), old);
    } else {
      EXPECT_EQ(Read(path_), old + "new\n");
      EXPECT_FALSE(fs::exists(backup));
    }
  }
}

// While open the file may fill up exactly; only a write past the maximum rotates.
TEST_F(LogFileTest, RotatesWhileOpenOnlyPastMaximum) {
  helper::LogFile file(Settings(10));
  ASSERT_FALSE(file.Write("123456"));
  ASSERT_FALSE(file.Write("7890"));
  EXPECT_EQ(Read(path_), "1234567890");
  EXPECT_TRUE(Others().empty());

  SetNow(Utc(2021, 9, 1, 23, 59, 58, 7));
  ASSERT_FALSE(file.Write("x"));
  EXPECT_EQ(Read(path_), "x");
  EXPECT_EQ(Others(), std::vector<std::string>{"yv-shell-2021-09-01T23-59-58.007.log"});
  EXPECT_EQ(Read(dir_ + "/yv-shell-2021-09-01T23-59-58.007.log"), "1234567890");
}

TEST(BackupNameTest, Layout) {
  const struct {
    std::string path;
    TimePoint t;
    std::string want;
  } cases[] = {
      {"/var/log/yv-shell.log", Utc(2021, 9, 1, 10, 0, 0),
       "/var/log/yv-shell-2021-09-01T10-00-00.000.log"},
      {"/var/log/yv-shell.log", Utc(1999, 12, 31, 23, 59, 59, 999) + std::chrono::microseconds(999),
       "/var/log/yv-shell-1999-12-31T23-59-59.999.log"},
      {"logs/app.tar.gz", Utc(2021, 1, 2, 3, 4, 5, 60), "logs/app.tar-2021-01-02T03-04-05.060.gz"},
      {"noext", Utc(2021, 1, 2, 3, 4, 5), "noext-2021-01-02T03-04-05.000"},
      {"/x.log", Utc(2021, 1, 2, 3, 4, 5), "/x-2021-01-02T03-04-05.000.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(helper::BackupName(c.path, c.t), c.want) << c.path;
}

TEST(BackupsToRemoveTest, KeepsNewestDistinctNamesAndDropsOld) {
  auto name = [](TimePoint t, const char* suffix = "") {
    return Base(helper::BackupName("/l/yv-shell.log", t)) + suffix;
  };
  const TimePoint d1 = kNow - hours(24), d2 = kNow - hours(48), d3 = kNow - hours(72),
                  d4 = kNow - hours(96), d29 = kNow - hours(29 * 24);
  const struct {
    std::string what;
    std::vector<helper::DirEntry> entries;
    std::vector<std::string> want;
  } cases[] = {
      {"three young backups stay", {{name(d1)}, {name(d2)}, {name(d3)}}, {}},
      {"the fourth oldest goes, whatever the listing order",
       {{name(d3)}, {name(d1)}, {name(d4)}, {name(d2)}},
       {name(d4)}},
      {"a compressed twin counts with its plain name",
       {{name(d1)}, {name(d1, ".gz")}, {name(d2)}, {name(d3, ".gz")}, {name(d4, ".gz")}},
       {name(d4, ".gz")}},
      {"29 days old goes even with fewer than three", {{name(d1)}, {name(d29)}}, {name(d29)}},
      {"27 days old stays", {{name(kNow - hours(27 * 24))}}, {}},
      {"directories and foreign names are not backups",
       {{name(d1)},
        {name(d2)},
        {name(d3)},
        {name(d4), true},
        {"yv-shell.log"},
        {"other-2021-08-01T10-00-00.000.log"},
        {"yv-shell-2021-02-30T10-00-00.000.log"},
        {"yv-shell-2021-08-01T10-00-00.log"},
        {"yv-shell-2021-08-01T10-00-00.000.txt"}},
       {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got =
        helper::BackupsToRemove("/l/yv-shell.log", c.entries, kNow, 3, hours(28 * 24));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST_F(LogFileTest, CleanUpKeepsThreeNewestBackups) {
  fs::create_directory(dir_ + "/yv-shell-2021-08-01T00-00-00.000.log");  // a directory: kept
  WriteText(dir_ + "/notes.txt", "");
  {
    helper::LogFile file(Settings(10));
    for (int i = 0; i < 5; ++i) {
      SetNow(kNow + std::chrono::seconds(i));
      ASSERT_FALSE(file.Write("0123456789"));  // each write after the first rotates
    }
  }  // the destructor lets the requested passes finish
  EXPECT_EQ(Others(), (std::vector<std::string>{
                          "notes.txt",
                          "yv-shell-2021-08-01T00-00-00.000.log",
                          "yv-shell-2021-09-01T10-00-02.000.log",
                          "yv-shell-2021-09-01T10-00-03.000.log",
                          "yv-shell-2021-09-01T10-00-04.000.log",
                      }));
}

TEST_F(LogFileTest, CleanUpRemovesBackupOlderThan28Days) {
  const std::string old = Base(helper::BackupName(path_, kNow - hours(29 * 24)));
  const std::string young = Base(helper::BackupName(path_, kNow - hours(27 * 24)));
  WriteText(dir_ + "/" + old, "old");
  WriteText(dir_ + "/" + young, "young");
  {
    helper::LogFile file(Settings(10));
    ASSERT_FALSE(file.Write("line\n"));
  }
  EXPECT_EQ(Others(), std::vector<std::string>{young});
}

// Restores the process's file-creation mask.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(umask(mask)) {}
  ~UmaskGuard() { umask(old_); }

 private:
  mode_t old_;
};

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(LogFileTest, CreatesMissingDirectoriesAndFile) {
  UmaskGuard guard(0);
  path_ = dir_ + "/a/b/yv-shell.log";
  {
    helper::LogFile file(Settings(10));
    ASSERT_FALSE(file.Write("line\n"));
  }
  EXPECT_EQ(Mode(dir_ + "/a"), 0744u);
  EXPECT_EQ(Mode(dir_ + "/a/b"), 0744u);
  EXPECT_EQ(Mode(path_), 0644u);
}

// The new file gets the old one's permission bits whatever the writer's
// file-creation mask: users who could write the old file write the new one.
TEST_F(LogFileTest, RotationKeepsModeAndOwner) {
  // Changing the owner needs privilege; without it the mode alone is checked.
  const bool privileged = geteuid() == 0;
  const struct {
    mode_t mode;
    mode_t mask;
  } cases[] = {{0600, 0}, {0660, 022}, {0666, 077}, {0640, 027}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << " under umask " << c.mask);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    UmaskGuard guard(c.mask);
    WriteText(path_, "12345678");
    ASSERT_EQ(chmod(path_.c_str(), c.mode), 0);
    if (privileged) {
      ASSERT_EQ(chown(path_.c_str(), 1234, 5678), 0);
    }
    {
      helper::LogFile file(Settings(10));
      helper::Error notice;
      ASSERT_FALSE(file.Write("new\n", &notice));
      EXPECT_FALSE(notice) << notice.message();
    }
    ASSERT_EQ(Others().size(), 1u);
    EXPECT_EQ(Read(path_), "new\n");
    EXPECT_EQ(Mode(path_), c.mode);
    if (privileged) {
      struct stat st {};
      ASSERT_EQ(stat(path_.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 1234u);
      EXPECT_EQ(st.st_gid, 5678u);
    }
  }
}

// A file that can't be rotated (here its new file's name would be too long
// for the file system; for users, a directory they may not write) takes
// the lines past its limit rather than losing them, and says so once.
TEST_F(LogFileTest, FileThatCannotBeRotatedTakesLinesPastItsLimit) {
  path_ = dir_ + "/" + std::string(250, 'l') + ".log";
  helper::LogFile file(Settings(10));
  helper::Error notice;
  ASSERT_FALSE(file.Write("12345678\n", &notice));
  EXPECT_FALSE(notice) << notice.message();
  ASSERT_FALSE(file.Write("abcdefgh\n", &notice));
  EXPECT_TRUE(notice.message().starts_with(
      "can't rotate log file, writing past its size limit: can't make new logfile: create "))
      << notice.message();
  helper::Error again;
  ASSERT_FALSE(file.Write("ijklmnop\n", &again));
  EXPECT_FALSE(again) << "said once only: " << again.message();
  EXPECT_EQ(Read(path_), "12345678\nabcdefgh\nijklmnop\n");
  EXPECT_EQ(Others(), std::vector<std::string>{Base(path_)}) << "nothing moved aside or left";
}

// Nothing between writers is locked: a lock on the file, held by a process
// that was then stopped (kill -STOP), holds up neither a write nor a
// rotation. The bound is generous: this is about never waiting on the holder.
TEST_F(LogFileTest, LockHeldByAStoppedProcessDelaysNoWrite) {
  WriteText(path_, "12345678");
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    raise(SIGSTOP);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, WUNTRACED), holder);
  ASSERT_TRUE(WIFSTOPPED(status)) << "the holder could not lock the file";

  // Many logins, one after the other, and then one that rotates the file.
  const auto start = std::chrono::steady_clock::now();
  std::string want_backup = "12345678";
  for (int login = 0; login < 15; ++login) {
    const std::string line = "login " + std::to_string(login) + "\n";
    helper::LogFile file(Settings(1000));
    ASSERT_FALSE(file.Write(line));
    want_backup += line;
  }
  {
    helper::LogFile file(Settings(100));
    ASSERT_FALSE(file.Write("new\n"));  // rotates at opening: the file is full
    ASSERT_FALSE(file.Write("more\n"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
      << "a login waited for the stopped holder";
  kill(holder, SIGKILL);
  waitpid(holder, &status, 0);
  EXPECT_EQ(Read(path_), "new\nmore\n");
  EXPECT_EQ(Others(), std::vector<std::string>{"yv-shell-2021-09-01T10-00-00.000.log"});
  EXPECT_EQ(Read(dir_ + "/yv-shell-2021-09-01T10-00-00.000.log"), want_backup);
}

// A rotation moves the full file aside and then puts the next in place. A
// writer that finds the path empty in between (the rotating login stopped
// there, say) waits a moment, once in its life, for the next file; then it
// puts one in place itself, made like the file it had open.
TEST_F(LogFileTest, PathLeftEmptyByAStoppedRotationIsFilledAfterAMoment) {
  UmaskGuard guard(022);
  const struct {
    const char* what;
    int filled_after;  // pauses until another login fills the path; 0: never
    int want_pauses;
    const char* want_in_path;
  } cases[] = {
      {"filled by the other login within the wait", 3, 3, "theirs\ntwo\n"},
      {"left empty: this writer fills it", 0, 20, "two\n"},
      {"left empty again: no second wait", 0, 0, "three\n"},
  };
  helper::LogFileSettings s = Settings(1000);
  s.path_wait = milliseconds(20);
  int pauses = 0;
  int filled_after = 0;
  s.pause = [&](milliseconds) {
    if (++pauses == filled_after) WriteText(path_, "theirs\n");
  };
  helper::LogFile file(s);
  ASSERT_FALSE(file.Write("one\n"));
  int moved = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    // As the stopped rotation left it: the file moved aside, none in its place.
    const std::string backup = dir_ + "/moved-" + std::to_string(moved++);
    ASSERT_EQ(rename(path_.c_str(), backup.c_str()), 0);
    pauses = 0;
    filled_after = c.filled_after;
    ASSERT_FALSE(file.Write(c.filled_after ? "two\n" : c.want_in_path));
    EXPECT_EQ(pauses, c.want_pauses);
    EXPECT_EQ(Read(path_), c.want_in_path);
    if (c.filled_after == 0) {
      EXPECT_EQ(Mode(path_), 0640u) << "not the old file's mode";
    }
  }
  EXPECT_EQ(Read(dir_ + "/moved-0"), "one\n");
}

// Two logins found the file full at once, and the other one moved it aside
// and put its new file in place between this one's look at the path and
// its move (here: when this one reads the clock for the backup's name).
// What this one moved is the other's new file: it goes back, and the full
// file is rotated once.
TEST_F(LogFileTest, NewFileMovedByASecondRotationGoesBack) {
  helper::LogFileSettings s = Settings(20);
  s.max_backups = 0;  // no clean-up pass reads the clock meanwhile
  s.max_age = hours(0);
  const std::string theirs = dir_ + "/yv-shell-2021-09-01T09-59-59.000.log";
  bool raced = false;
  s.now = [&] {
    if (!raced) {
      raced = true;
      EXPECT_EQ(rename(path_.c_str(), theirs.c_str()), 0);
      WriteText(path_, "theirs\n");
    }
    return kNow;
  };
  WriteText(path_, "0123456789abcdefghij");  // full
  helper::LogFile file(s);
  ASSERT_FALSE(file.Write("mine\n"));
  EXPECT_TRUE(raced);
  EXPECT_EQ(Read(path_), "theirs\nmine\n");
  EXPECT_EQ(Others(), std::vector<std::string>{Base(theirs)}) << "rotated twice";
  EXPECT_EQ(Read(theirs), "0123456789abcdefghij");
}

// Rotations within one millisecond (here the clock stands still) never
// move a file over a backup: each gets the next millisecond's name.
TEST_F(LogFileTest, RotationsInOneMillisecondKeepEveryBackup) {
  helper::LogFileSettings s = Settings(10);
  s.max_backups = 0;
  s.max_age = hours(0);
  WriteText(dir_ + "/yv-shell-2021-09-01T10-00-00.001.log", "before\n");  // taken already
  {
    helper::LogFile file(s);
    for (const char* line : {"0123456789", "abcdefghij", "ABCDEFGHIJ", "last"}) {
      ASSERT_FALSE(file.Write(line)) << line;
    }
  }
  EXPECT_EQ(Others(), (std::vector<std::string>{
                          "yv-shell-2021-09-01T10-00-00.000.log",
                          "yv-shell-2021-09-01T10-00-00.001.log",
                          "yv-shell-2021-09-01T10-00-00.002.log",
                          "yv-shell-2021-09-01T10-00-00.003.log",
                      }));
  EXPECT_EQ(Read(dir_ + "/yv-shell-2021-09-01T10-00-00.000.log"), "0123456789");
  EXPECT_EQ(Read(dir_ + "/yv-shell-2021-09-01T10-00-00.001.log"), "before\n");
  EXPECT_EQ(Read(dir_ + "/yv-shell-2021-09-01T10-00-00.002.log"), "abcdefghij");
  EXPECT_EQ(Read(dir_ + "/yv-shell-2021-09-01T10-00-00.003.log"), "ABCDEFGHIJ");
  EXPECT_EQ(Read(path_), "last");
}

TEST_F(LogFileTest, ReportsWhyTheFileCannotBeOpened) {
  WriteText(dir_ + "/file", "");
  path_ = dir_ + "/file/yv-shell.log";
  helper::LogFile file(Settings(10));
  EXPECT_EQ(file.Write("x").message(),
            "error getting log file info: stat " + path_ + ": Not a directory");
  // Nothing stays half-open: the next write tries again and succeeds.
  fs::remove(dir_ + "/file");
  fs::create_directory(dir_ + "/file");
  EXPECT_FALSE(file.Write("x"));
}

// Lines from several threads, with rotations between them, arrive whole.
TEST_F(LogFileTest, ConcurrentWritersNeverSplitLines) {
  helper::LogFileSettings s = Settings(200);
  s.max_backups = 0;  // keep every backup to read them back
  s.max_age = hours(0);
  s.now = [this] { return TimePoint(milliseconds(now_ms_++)); };  // distinct backup names
  std::set<std::string> want;
  {
    helper::LogFile file(s);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      for (int i = 0; i < 100; ++i)
        want.insert("writer " + std::to_string(t) + " line " + std::to_string(i));
      threads.emplace_back([&file, t] {
        for (int i = 0; i < 100; ++i) {
          EXPECT_FALSE(
              file.Write("writer " + std::to_string(t) + " line " + std::to_string(i) + "\n"));
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::set<std::string> got;
  for (const auto& e : fs::directory_iterator(dir_)) {
    std::istringstream in(Read(e.path()));
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(got.insert(line).second) << "duplicate: " << line;
    }
    EXPECT_LE(fs::file_size(e.path()), 200u) << e.path();
  }
  EXPECT_EQ(got, want);
}

// A path that is not a regular file is neither followed, nor waited on, nor
// written: the write fails with the reason, and what is there stays as it was.
TEST_F(LogFileTest, OnlyARegularFileAtThePathIsWritten) {
  const std::string target = dir_ + "/target";
  const struct {
    const char* what;
    std::function<void()> make;
    std::string want;
  } cases[] = {
      {"a symbolic link", [&] { ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0); },
       "open " + path_ + ": is a symbolic link, not followed"},
      {"a dangling symbolic link",
       [&] { ASSERT_EQ(symlink((dir_ + "/none").c_str(), path_.c_str()), 0); },
       "open " + path_ + ": is a symbolic link, not followed"},
      {"a FIFO without a reader", [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0666), 0); },
       "open " + path_ + ": not a regular file"},
      {"a directory", [&] { ASSERT_EQ(mkdir(path_.c_str(), 0755), 0); },
       "open " + path_ + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path_);
    WriteText(target, "keep");
    c.make();
    helper::LogFile file(Settings(10));
    EXPECT_EQ(file.Write("x\n").message(), c.want);
    EXPECT_EQ(Read(target), "keep");
    EXPECT_FALSE(fs::exists(dir_ + "/none"));
    EXPECT_TRUE(Others() == std::vector<std::string>{"target"}) << "nothing moved aside";
  }
}

// A FIFO that some process reads is refused too, and gets no line.
TEST_F(LogFileTest, FifoWithAReaderGetsNothing) {
  ASSERT_EQ(mkfifo(path_.c_str(), 0666), 0);
  int reader = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  helper::LogFile file(Settings(10));
  EXPECT_EQ(file.Write("x\n").message(), "open " + path_ + ": not a regular file");
  char buf[4];
  EXPECT_LE(read(reader, buf, sizeof buf), 0);
  close(reader);
}

// Two writers on one path, as two logins are: the one that finds the file
// rotated by the other writes to the new file instead of rotating again.
TEST_F(LogFileTest, WritersSharingThePathRotateItOnce) {
  helper::LogFileSettings s = Settings(30);
  s.max_backups = 0;
  s.max_age = hours(0);
  s.now = [this] { return TimePoint(milliseconds(now_ms_++)); };  // distinct backup names
  helper::LogFile a(s);
  helper::LogFile b(s);
  for (auto [writer, line] : {std::pair{&a, "a1-------\n"},
                              {&b, "b1-------\n"},
                              {&a, "a2-------\n"},
                              {&b, "b2-------\n"},     // past the maximum: b rotates
                              {&a, "a3-------\n"}}) {  // a finds the new file
    ASSERT_FALSE(writer->Write(line)) << line;
  }
  EXPECT_EQ(Read(path_), "b2-------\na3-------\n");
  const std::vector<std::string> backups = Others();
  ASSERT_EQ(backups.size(), 1u) << "one rotation";
  EXPECT_EQ(Read(dir_ + "/" + backups[0]), "a1-------\nb1-------\na2-------\n");
}

// A file removed or replaced under a writer: the next line goes to the file
// at the path, never into the one that was moved away.
TEST_F(LogFileTest, LinesFollowTheFileAtThePath) {
  helper::LogFile file(Settings(100));
  ASSERT_FALSE(file.Write("one\n"));
  ASSERT_EQ(rename(path_.c_str(), (dir_ + "/moved").c_str()), 0);
  WriteText(path_, "newer\n");
  ASSERT_FALSE(file.Write("two\n"));
  EXPECT_EQ(Read(path_), "newer\ntwo\n");
  fs::remove(path_);
  ASSERT_FALSE(file.Write("three\n"));
  EXPECT_EQ(Read(dir_ + "/moved"), "one\n");
  EXPECT_EQ(Read(path_), "three\n");
}

// Writers with a file each on one path, as logins are, in threads of their
// own: every line arrives once and whole, and a file is rotated only when
// the next line would no longer fit in it, and once.
TEST_F(LogFileTest, WritersOnOnePathLoseNothingAndRotateOnlyFullFiles) {
  constexpr int kLine = 20;
  helper::LogFileSettings s = Settings(200);
  s.max_backups = 0;  // keep every backup to read them back
  s.max_age = hours(0);
  s.now = [this] { return TimePoint(milliseconds(now_ms_++)); };  // distinct backup names
  std::set<std::string> want;
  {
    std::vector<std::unique_ptr<helper::LogFile>> files;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      files.push_back(std::make_unique<helper::LogFile>(s));
      std::vector<std::string> lines;
      for (int i = 0; i < 100; ++i) {
        char line[kLine + 1];
        snprintf(line, sizeof line, "writer %d line %05d\n", t, i);
        lines.push_back(line);
        want.insert(std::string(line, kLine - 1));
      }
      threads.emplace_back([file = files.back().get(), lines] {
        for (const std::string& line : lines) EXPECT_FALSE(file->Write(line)) << line;
      });
    }
    for (auto& th : threads) th.join();
  }
  std::set<std::string> got;
  for (const auto& e : fs::directory_iterator(dir_)) {
    std::istringstream in(Read(e.path()));
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(got.insert(line).second) << "duplicate: " << line;
    }
    // Not waiting for each other, the writers that found room at the same
    // moment all write: one line each past the maximum at most.
    EXPECT_LE(fs::file_size(e.path()), 200u + 3 * kLine) << e.path();
    if (e.path().filename() != "yv-shell.log") {
      EXPECT_GE(fs::file_size(e.path()), 200u - kLine) << e.path() << " rotated before it was full";
    }
  }
  EXPECT_EQ(got, want);
}



// ---- Many writer processes on one path, as many logins are.

// Tells a run of this test program that it is a writer process of the test
// below: "<path> <maximum size> <writer number> <lines>".
constexpr const char* kWriterEnv = "YV_LOG_FILE_TEST_WRITER";

constexpr int64_t kLineLength = sizeof("writer 00 line 00000\n") - 1;

std::string WriterLine(int writer, int i) {
  char line[64];
  snprintf(line, sizeof line, "writer %02d line %05d", writer, i);
  return line;
}

// Run as its own process by ManyWriterProcessesLoseNoLine; skipped otherwise.
TEST(LogFileWriterProcess, WritesItsLines) {
  const char* spec = getenv(kWriterEnv);
  if (spec == nullptr) GTEST_SKIP() << "a writer process of ManyWriterProcessesLoseNoLine";
  char path[4096];
  long long max = 0;
  int writer = 0, lines = 0;
  ASSERT_EQ(sscanf(spec, "%4095s %lld %d %d", path, &max, &writer, &lines), 4) << spec;
  helper::LogFileSettings s;
  s.path = path;
  s.max_size = max;
  s.max_backups = 0;  // every backup is read back
  s.max_age = hours(0);
  helper::LogFile file(s);
  for (int i = 0; i < lines; ++i) {
    helper::Error err = file.Write(WriterLine(writer, i) + "\n");
    ASSERT_FALSE(err) << err.message();
  }
}

// Writer processes that rotate a small file often, on the real clock (so
// that rotations share a millisecond), some of them stopped for a while at
// whatever point they are: every line is found once, whole, in the file or
// a backup, and nothing but those is left in the directory.
TEST_F(LogFileTest, ManyWriterProcessesLoseNoLine) {
  const struct {
    const char* what;
    int writers;
    int lines;
    int64_t max_size;
    bool stop_some;
  } cases[] = {
      {"eight writers", 8, 4000, 4096, false},
      {"eight writers, one stopped now and then", 8, 4000, 4096, true},
      {"sixteen writers, four lines per file", 16, 250, 4 * kLineLength, true},
  };
  char exe[4096];
  const ssize_t exe_len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(exe_len, 0);
  exe[exe_len] = '\0';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    // Everything the children need, made before fork: between fork and exec
    // only async-signal-safe calls.
    std::vector<std::vector<std::string>> envs;
    for (int w = 0; w < c.writers; ++w) {
      std::vector<std::string> env;
      for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
      env.push_back(std::string(kWriterEnv) + "=" + path_ + " " + std::to_string(c.max_size) +
                    " " + std::to_string(w) + " " + std::to_string(c.lines));
      envs.push_back(std::move(env));
    }
    std::string filter = "--gtest_filter=LogFileWriterProcess.WritesItsLines";
    std::vector<pid_t> pids;
    for (int w = 0; w < c.writers; ++w) {
      std::vector<char*> envp;
      for (std::string& e : envs[w]) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {exe, filter.data(), nullptr};
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        execve(exe, argv, envp.data());
        _exit(127);
      }
      pids.push_back(pid);
    }
    std::vector<int> statuses(pids.size(), -1);
    size_t left = pids.size();
    unsigned seed = 1;
    bool first_stop = true;
    while (left > 0) {
      if (c.stop_some) {
        // A writer held for a while, anywhere: in a write, between the two
        // steps of a rotation, before putting a file in place; the first
        // for longer than any writer waits for anything. Then all run for a
        // moment, so that every writer gets on.
        seed = seed * 1103515245 + 12345;
        const size_t w = (seed >> 16) % pids.size();
        if (statuses[w] == -1) {
          kill(pids[w], SIGSTOP);
          std::this_thread::sleep_for(first_stop ? milliseconds(300)
                                                 : milliseconds(1 + (seed >> 8) % 10));
          kill(pids[w], SIGCONT);
          first_stop = false;
        }
      }
      std::this_thread::sleep_for(milliseconds(2));
      for (size_t w = 0; w < pids.size(); ++w) {
        int status = 0;
        if (statuses[w] == -1 && waitpid(pids[w], &status, WNOHANG) == pids[w]) {
          statuses[w] = status;
          --left;
        }
      }
    }
    for (size_t w = 0; w < pids.size(); ++w) {
      EXPECT_TRUE(WIFEXITED(statuses[w]) && WEXITSTATUS(statuses[w]) == 0)
          << "writer " << w << " ended with status " << statuses[w];
    }

    std::map<std::string, int> seen;
    const size_t backup_length = Base(helper::BackupName(path_, kNow)).size();
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename();
      if (name != "yv-shell.log") {
        EXPECT_TRUE(name.starts_with("yv-shell-") && name.ends_with(".log") &&
                    name.size() == backup_length)
            << "not a backup: " << name;
      }
      const std::string text = Read(e.path());
      EXPECT_TRUE(text.empty() || text.back() == '\n') << name << " ends inside a line";
      // Past the maximum only by the lines of writers that found room at
      // the same moment, one each at most (the stopped ones' included).
      EXPECT_LE(static_cast<int64_t>(text.size()), c.max_size + (c.writers - 1) * kLineLength)
          << name;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) ++seen[line];
    }
    std::vector<std::string> wrong;  // lost, doubled or foreign lines
    for (int w = 0; w < c.writers; ++w) {
      for (int i = 0; i < c.lines; ++i) {
        auto it = seen.find(WriterLine(w, i));
        if (it == seen.end()) {
          wrong.push_back("lost: " + WriterLine(w, i));
        } else {
          if (it->second != 1) wrong.push_back(std::to_string(it->second) + " times: " + it->first);
          seen.erase(it);
        }
      }
    }
    for (const auto& [line, count] : seen) wrong.push_back("foreign: " + line);
    if (wrong.size() > 10) wrong.resize(10);
    EXPECT_TRUE(wrong.empty()) << testing::PrintToString(wrong);
  }
}

}  // namespace
