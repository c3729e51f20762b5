/*
 * Takes and keeps a flock on a file, and checks that a directory is fit to hold such files. Take
 * opens or creates the file, verifies an existing one through its descriptor, polls for the lock
 * and then moves the descriptor into fd_, which holds the lock from there on. CheckLockDir tests
 * the directory itself and then its parents up to the root. Take does not call CheckLockDir, so
 * that check is up to the caller.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace platform {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(5);

// Reads errno, so it must be called before another call can change it.
helper::Error Failed(const std::string& what, const std::string& path,
                     helper::Error::Kind kind = helper::Error::Kind::kOther) {
  return helper::Error(what + " " + path + ": " + std::strerror(errno), kind);
}

std::string Octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Who besides root can add, remove or rename entries of a directory with
// st's owner and mode; empty when nobody. sticky_ok: a sticky directory
// counts as safe for the root-owned entry below it.
std::string OthersWhoMayChange(const struct stat& st, const std::vector<gid_t>& groups,
                               bool sticky_ok) {
  // Ownership comes first, as an owner can change the mode at will, whatever it says now.
  if (st.st_uid != 0) return "its owner, user " + std::to_string(st.st_uid);
  if (sticky_ok && (st.st_mode & S_ISVTX) != 0) return "";
  if ((st.st_mode & S_IWOTH) != 0) return "every user (mode " + Octal(st.st_mode) + ")";
  const bool trusted_group =
      st.st_gid == 0 || std::find(groups.begin(), groups.end(), st.st_gid) != groups.end();
  if ((st.st_mode & S_IWGRP) != 0 && !trusted_group) {
    return "the members of group " + std::to_string(st.st_gid) + " (mode " + Octal(st.st_mode) +
           ")";
  }
  return "";
}

}  // namespace

helper::Error FileLock::Take(const std::string& path, uid_t owner, Mode mode,
                             std::chrono::milliseconds wait) {
  // A flock conflicts with one taken through another open of the same file, so taking the same
  // path again without this would wait on our own lock.
  Release();
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // O_EXCL makes success mean that this call created the file, so the chown below never touches
  // one that was already there.
  helper::Fd fd(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
  if (fd.ok()) {
    if (geteuid() == 0 && owner != 0 && ::fchown(fd.get(), owner, static_cast<gid_t>(-1)) != 0) {
      return Failed("chown", path);
    }
  } else if (errno == EEXIST) {
    fd.reset(::open(path.c_str(), kFlags));
    if (!fd.ok()) return Failed("open", path, helper::Error::Kind::kRefused);
    struct stat st;
    // Checked on the descriptor, so the file examined is the one locked, whatever the path names
    // by now.
    if (::fstat(fd.get(), &st) != 0) return Failed("stat", path, helper::Error::Kind::kRefused);
    if (!S_ISREG(st.st_mode) || (st.st_uid != owner && st.st_uid != 0)) {
      return helper::Error(path + " is not a regular file of user " + std::to_string(owner) +
                               " or root",
                           helper::Error::Kind::kRefused);
    }
  } else {
    return Failed("open", path, helper::Error::Kind::kRefused);
  }

  const int op = (mode == Mode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // flock has no timeout, so LOCK_NB and a sleep stand in for one. The deadline is tested after a
  // try, so a wait of 0 still makes one attempt.
  while (::flock(fd.get(), op) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return Failed("flock", path);
    if (std::chrono::steady_clock::now() >= deadline) {
      return helper::Error(path + " stayed locked for " + std::to_string(wait.count()) + "ms");
    }
    std::this_thread::sleep_for(kPoll);
  }
  fd_ = std::move(fd);
  return {};
}

helper::Error CheckLockDir(const std::string& dir, const std::vector<gid_t>& groups) {
  using Kind = helper::Error::Kind;
  if (dir.empty() || dir[0] != '/') {
    return helper::Error("lock directory \"" + dir + "\" is not an absolute path", Kind::kRefused);
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    return Failed("lock directory", dir, errno == ENOENT ? Kind::kNotFound : Kind::kRefused);
  }
  if (S_ISLNK(st.st_mode)) {
    return helper::Error("lock directory " + dir + " is a symbolic link", Kind::kRefused);
  }
  if (!S_ISDIR(st.st_mode)) {
    return helper::Error("lock directory " + dir + " is not a directory", Kind::kRefused);
  }
  // Sticky does not help here: it limits removing and renaming, but others could still create
  // entries.
  if (std::string who = OthersWhoMayChange(st, groups, /*sticky_ok=*/false); !who.empty()) {
    return helper::Error("lock directory " + dir + " can be written by " + who +
                             ": they could block or void the logins' locks",
                         Kind::kRefused);
  }
  char real[PATH_MAX];
  if (::realpath(dir.c_str(), real) == nullptr) {
    return Failed("lock directory", dir, Kind::kRefused);
  }
  // Each directory above it, up to the root: none another account could
  // swap the lock directory out of.
  std::string up = real;
  while (up.size() > 1) {
    // Cuts the last component but keeps the leading slash: /run/app becomes /run, then / (rfind
    // gives 0, raised to 1), which is checked before the loop ends.
    up.resize(std::max<size_t>(up.rfind('/'), 1));
    if (::lstat(up.c_str(), &st) != 0) return Failed("lock directory", up, Kind::kRefused);
    if (std::string who = OthersWhoMayChange(st, groups, /*sticky_ok=*/true); !who.empty()) {
      return helper::Error("the directory " + up + " above the lock directory " + dir +
                               " can be changed by " + who,
                           Kind::kRefused);
    }
  }
  return {};
}

}  // namespace platform
