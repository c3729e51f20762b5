// The log that every login shares, on a real directory, written by real
// logins of two users who are not root (in the sandbox, on the private test
// engine): each rotates the log in turn, a log they can't rotate or open,
// a lock a stopped process holds, and a command that would fill the log.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "engine/client.h"
#include "helper/log.h"
#include "support/containers.h"
#include "support/engine_env.h"
#include "support/lock_holder.h"
#include "support/sandbox.h"

namespace {

// Two login users, members of the log's group and of the engine's.
constexpr const char* kUserA = "yvlog-a";
constexpr const char* kUserB = "yvlog-b";
constexpr const char* kLogGroup = "yvlogs";
constexpr gid_t kLogGid = 2894;
constexpr off_t kMax = 100 * 1024 * 1024;
constexpr const char* kRotateNotice =
    "yv-shell log: can't rotate log file, writing past its size limit: ";

class SharedLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
    YV_REQUIRE_ENGINE(env_);
    const std::string socket_group = testsupport::SocketGroup(env_.host, &groups_);
    groups_.push_back(std::string(kLogGroup) + ":" + std::to_string(kLogGid));
    for (const char* user : {kUserA, kUserB}) {
      accounts_.push_back(std::string(user) + ":" + kLogGroup +
                          (socket_group.empty() ? "" : "," + socket_group));
    }
    engine::ClientConfig config;
    config.host = env_.host;
    helper::Error err = engine::Client::Create(config, &client_);
    ASSERT_FALSE(err) << err.message();
    prefix_ =
        std::string("log-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-";
    RemoveContainers();
    config_.Write("yv-shell.json", R"({"logging":{"level":0},"container":{"image":")" + env_.image +
                                       R"(","prefix":")" + prefix_ + R"(","shell":"/bin/bash"}})");
  }

  void TearDown() override {
    if (client_) RemoveContainers();
    if (HasFailure()) {
      for (const std::string& name : Entries()) {
        const std::string text = logs_.Read(name);
        std::cerr << name << ":\n" << text.substr(text.size() > 8192 ? text.size() - 8192 : 0);
      }
    }
  }

  void RemoveContainers() const {
    for (const char* user : {kUserA, kUserB}) {
      testsupport::RemoveContainerNamed(*client_, prefix_ + user);
    }
  }

  // The log directory (the sandbox's /var/log) and its file.
  void MakeDir(uid_t owner, gid_t group, mode_t mode) const {
    ASSERT_EQ(chown(logs_.path().c_str(), owner, group), 0);
    ASSERT_EQ(chmod(logs_.path().c_str(), mode), 0);
  }
  // A log file owned so, that others' records have filled to size (sparse:
  // no disk is used).
  void MakeLog(uid_t owner, gid_t group, mode_t mode, off_t size) const {
    const std::string path = Log();
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchown(fd, owner, group), 0);
    ASSERT_EQ(fchmod(fd, mode), 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
  }
  std::string Log() const { return logs_.File("yv-shell.log"); }

  // The ids of a login user in the sandbox.
  uid_t Uid(const std::string& user) const {
    testsupport::RunResult r = testsupport::RunInSandbox(Options(""), {"/usr/bin/id", "-u", user});
    EXPECT_EQ(r.status, 0) << r.err;
    return static_cast<uid_t>(std::stoul(r.out.empty() ? "0" : r.out));
  }

  testsupport::SandboxOptions Options(const std::string& user) const {
    return testsupport::LoginSandbox(config_.path(), logs_.path(), groups_, accounts_, user,
                                     env_.host);
  }

  // A login of user running command, with the usual file-creation mask.
  testsupport::RunResult LoginOf(const std::string& user, const std::string& command) const {
    testsupport::SandboxOptions o = Options(user);
    o.umask = 022;
    return testsupport::RunInSandbox(o, {YV_BINARY, "-c", command});
  }

  // The names in the log directory, sorted.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    DIR* dir = opendir(logs_.path().c_str());
    if (dir == nullptr) return names;
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }

  // What the log holds from offset on.
  std::string LogFrom(off_t offset) const {
    const std::string all = testsupport::ReadPath(Log());
    return all.size() > static_cast<size_t>(offset) ? all.substr(offset) : "";
  }

  testsupport::EngineEnv env_;
  std::unique_ptr<engine::Client> client_;
  std::vector<std::string> groups_;
  std::vector<std::string> accounts_;
  std::string prefix_;
  testsupport::TempDir config_;
  testsupport::TempDir logs_;
};

// Without the default ACL or the set-group-id bit that the README once
// needed, a user's rotation makes a new file that the other users can
// write: its mode and group are the old file's, whatever the umask.
TEST_F(SharedLogTest, UsersRotateAGroupLogInTurnAndEveryoneKeepsWritingIt) {
  for (mode_t dir_mode : {0770, 02770}) {
    SCOPED_TRACE(testing::Message() << "directory mode " << std::oct << dir_mode);
    for (const std::string& name : Entries()) unlink(logs_.File(name).c_str());
    MakeDir(0, kLogGid, dir_mode);
    MakeLog(0, kLogGid, 0660, kMax - 100);

    const testsupport::RunResult a = LoginOf(kUserA, "true");
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.err, "");
    const testsupport::RunResult b = LoginOf(kUserB, "true");
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.err, "");

    const std::vector<std::string> entries = Entries();
    ASSERT_EQ(entries.size(), 2u) << "one rotation, nothing else: "
                                  << testing::PrintToString(entries);
    const std::string backup = entries[0] == "yv-shell.log" ? entries[1] : entries[0];
    EXPECT_TRUE(backup.starts_with("yv-shell-")) << backup;
    struct stat st;
    ASSERT_EQ(stat(logs_.File(backup).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kMax - 100) << "the full file was rotated once, and kept";
    ASSERT_EQ(stat(Log().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, kLogGid);
    const std::string log = LogFrom(0);
    for (const char* user : {kUserA, kUserB}) {
      EXPECT_NE(log.find(std::string("Shell login from ") + user), std::string::npos) << user;
    }
  }
}

// Where users can't rotate the log (a directory they may not write, a
// sticky one that is not theirs), a full log takes their records past its
// limit, with one line on each login's standard error.
TEST_F(SharedLogTest, FullLogThatUsersCannotRotateKeepsTheirRecords) {
  const struct {
    const char* name;
    mode_t dir_mode;
    bool owned_by_a;  // else root's
  } cases[] = {{"directory only root may write", 0755, false},
               {"sticky directory, the file another user's", 01777, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : Entries()) unlink(logs_.File(name).c_str());
    MakeDir(0, 0, c.dir_mode);
    MakeLog(c.owned_by_a ? Uid(kUserA) : 0, kLogGid, 0666, kMax - 100);

    off_t size = kMax - 100;
    for (const char* user : {kUserB, kUserB}) {
      const testsupport::RunResult r = LoginOf(user, "true");
      EXPECT_EQ(r.status, 0) << r.err;
      const std::vector<std::string> lines = testsupport::Lines(r.err);
      ASSERT_EQ(lines.size(), 1u) << "one line per login:\n" << r.err;
      EXPECT_TRUE(lines[0].starts_with(kRotateNotice)) << lines[0];
      EXPECT_NE(LogFrom(size).find(std::string("Shell login from ") + user), std::string::npos);
      struct stat st;
      ASSERT_EQ(stat(Log().c_str(), &st), 0);
      EXPECT_GT(st.st_size, size);
      size = st.st_size;
    }
    EXPECT_EQ(Entries(), std::vector<std::string>{"yv-shell.log"}) << "nothing moved or left";
  }
}

// A log the user may not open is another user's, or has the wrong mode:
// the records are reported lost, and the file stays, as it is, where it is.
TEST_F(SharedLogTest, LogTheUserCannotOpenIsReportedAndLeftAlone) {
  MakeDir(0, kLogGid, 0770);
  const uid_t a = Uid(kUserA);
  MakeLog(a, kLogGid, 0640, 0);
  ASSERT_EQ(truncate(Log().c_str(), 0), 0);

  const testsupport::RunResult b = LoginOf(kUserB, "true");
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.err.find("could not write event: open /var/log/yv-shell.log: Permission denied"),
            std::string::npos)
      << b.err;
  EXPECT_EQ(Entries(), std::vector<std::string>{"yv-shell.log"}) << "moved aside";
  struct stat st;
  ASSERT_EQ(stat(Log().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, a);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 0);
}

// Logins do not lock the log, so a lock on it, held by a process that was
// then stopped (kill -STOP), holds up neither a login nor its rotation of
// the full file: the records go into the new file, the old one is a backup.
TEST_F(SharedLogTest, LockHeldByAStoppedProcessHoldsNoLoginUp) {
  MakeDir(0, kLogGid, 02770);
  MakeLog(0, kLogGid, 0660, kMax - 100);
  testsupport::StoppedLockHolder holder(Log());
  ASSERT_TRUE(holder.holding()) << "the holder could not lock the log";

  const testsupport::RunResult a = LoginOf(kUserA, "echo done");
  holder.End();
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, "done\n");
  EXPECT_EQ(a.err, "");
  const std::vector<std::string> entries = Entries();
  ASSERT_EQ(entries.size(), 2u) << "one rotation: " << testing::PrintToString(entries);
  // The session's end is logged by its teardown, which may come after the status.
  const std::string ended = std::string(kUserA) + "'s session ";
  for (int i = 0; i < 200 && LogFrom(0).find(ended) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string log = LogFrom(0);
  for (const std::string& record : {std::string("Shell login from ") + kUserA, ended}) {
    EXPECT_NE(log.find(record), std::string::npos) << record;
  }
}

// A command of 120 kB would put 120 kB into the log per login: the record
// holds its first few KiB and how many bytes were left out.
TEST_F(SharedLogTest, HugeCommandLeavesABoundedRecord) {
  MakeDir(0, kLogGid, 02770);
  MakeLog(0, kLogGid, 0660, 0);
  const std::string command = "true #" + std::string(120000, 'x');

  const testsupport::RunResult a = LoginOf(kUserA, command);
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.err, "");

  bool cmd_record = false;
  for (const std::string& line : testsupport::Lines(LogFrom(0))) {
    EXPECT_LT(line.size(), helper::kMaxRecordText + 256) << line.substr(0, 200);
    if (line.find("\"cmd\":") != std::string::npos) {
      cmd_record = true;
      EXPECT_NE(line.find(" bytes left out]"), std::string::npos) << line.substr(0, 200);
    }
  }
  EXPECT_TRUE(cmd_record);
}

}  // namespace
