// An advisory lock on a file (flock), held for as long as its holder lives.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "helper/error.h"
#include "helper/fd.h"

namespace platform {

class FileLock {
 public:
  enum class Mode { kShared, kExclusive };

  FileLock() = default;
  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = default;

  /// Takes the lock on path, waiting at most wait for it. A missing file is
  /// created (mode 0600, handed to owner when the caller is root); an
  /// existing one is used only when it is a regular file owned by owner or
  /// by root, so that nobody else can hand the caller a file to lock. It is
  /// opened without following a link and without waiting (a FIFO). Any lock
  /// held before is released first. On failure nothing is held: kRefused
  /// when the path holds something that is not such a file (or cannot be
  /// opened), kOther when the lock stayed held by others for wait.
  helper::Error Take(const std::string& path, uid_t owner, Mode mode,
                     std::chrono::milliseconds wait);
  /// Releases the lock, if held.
  void Release() { fd_.reset(); }
  bool held() const { return fd_.ok(); }
  /// The open file description's descriptor, for handing the lock to
  /// another process: flock belongs to the description, so a copy holds it
  /// for as long as any copy is open.
  int fd() const { return fd_.get(); }

 private:
  helper::Fd fd_;
};

/// Empty when dir can hold lock files that no other account can block or
/// void: a directory (not a link) owned by root that no account can add
/// entries to but root and the members of a group in groups (or group 0),
/// on a path (links resolved) of root's directories that no other account
/// can change (a sticky one, as /tmp, protects root's entries in it). Else
/// the reason: kNotFound when dir does not exist, kRefused otherwise.
helper::Error CheckLockDir(const std::string& dir, const std::vector<gid_t>& groups);

}  // namespace platform
