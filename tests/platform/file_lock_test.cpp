/*
 * Checks an advisory file lock from two sides: which holders may coexist, and which paths are
 * accepted as lock files. Take returns an error that is true on failure, so a false result means
 * the lock was obtained. Each test works in its own temporary directory, using the effective user
 * as owner unless root can try others.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/sandbox.h"

namespace {

using platform::FileLock;
using std::chrono::milliseconds;

TEST(FileLockTest, SharedHoldersTogetherAndAnExclusiveOneAlone) {
  testsupport::TempDir dir;
  const std::string path = dir.File("user.lock");
  const uid_t me = geteuid();
  FileLock a, b, c;
  ASSERT_FALSE(a.Take(path, me, FileLock::Mode::kShared, milliseconds(0)));
  ASSERT_FALSE(b.Take(path, me, FileLock::Mode::kShared, milliseconds(0)));
  // All three locks live in one process, so they must conflict per object; POSIX record locks,
  // owned by the process, would let this succeed.
  helper::Error err = c.Take(path, me, FileLock::Mode::kExclusive, milliseconds(30));
  EXPECT_TRUE(err);
  EXPECT_NE(err.message().find("stayed locked"), std::string::npos) << err.message();
  EXPECT_FALSE(c.held());
  a.Release();
  b.Release();
  ASSERT_FALSE(c.Take(path, me, FileLock::Mode::kExclusive, milliseconds(0)));
  // Still refused because c holds the exclusive lock until the test ends.
  EXPECT_TRUE(a.Take(path, me, FileLock::Mode::kShared, milliseconds(30)));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(FileLockTest, OnlyARegularFileOfTheUserOrRootIsLocked) {
  testsupport::TempDir dir;
  const std::string target = dir.File("target");
  // The target is an ordinary file of this user, so only the link itself can cause the refusal.
  dir.Write("target", "");
  const std::string link = dir.File("link.lock");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = dir.File("fifo.lock");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string subdir = dir.File("dir.lock");
  ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);

  FileLock lock;
  for (const std::string& path : {link, fifo, subdir}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(lock.Take(path, geteuid(), FileLock::Mode::kShared, milliseconds(0)));
    EXPECT_FALSE(lock.held());
  }
  if (geteuid() == 0) {
    // Root takes a file of another user only when it made the file itself.
    const std::string theirs = dir.File("theirs.lock");
    dir.Write("theirs.lock", "");
    ASSERT_EQ(chown(theirs.c_str(), 4242, 4242), 0);
    // Owner 4242 is neither root nor the requested 4343, so this fails; asking for 4242 succeeds.
    EXPECT_TRUE(lock.Take(theirs, 4343, FileLock::Mode::kShared, milliseconds(0)));
    EXPECT_FALSE(lock.Take(theirs, 4242, FileLock::Mode::kShared, milliseconds(0)));
    const std::string made = dir.File("made.lock");
    // Reuses the lock without a Release after the success above.
    ASSERT_FALSE(lock.Take(made, 4343, FileLock::Mode::kShared, milliseconds(0)));
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4343u) << "handed to the user it is for";
  }
}

}  // namespace
