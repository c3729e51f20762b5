// The per-user start lock that keeps a login's way into its container and a
// teardown's count and kill apart.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "helper/error.h"
#include "platform/file_lock.h"

namespace signalhandler {

/// Logins of one user and their teardowns keep out of each other's way
/// through the user's start lock, a file in the lock directory: a login
/// holds it shared from its container lookup until its exec has started (or
/// the login gives up on that container), and a teardown holds it exclusive
/// from its count of the other sessions until its kill has taken effect. So
/// no login is between finding the container running and starting its
/// session in it when a teardown kills it.
///
/// The lock directory must be one that no account but root and the
/// engine's group can write (platform::CheckLockDir): a directory others can
/// write would let them put a FIFO or a file of their own where a user's
/// lock goes, and so block or void it. A login refuses a directory or a lock
/// path that fails this; only a missing directory (the administrator's, not
/// another account's doing) or a wait that runs out (only the user's own
/// logins and root hold the file) lets it go on without the lock, with a
/// record in the log.
inline constexpr const char* kStartLockDir = "/run/yv-shell";

/// Puts the locks in dir instead of kStartLockDir (the main file's
/// "lockDir"); empty keeps kStartLockDir. groups: the groups besides root's
/// whose members may write it (the engine's). Call before any other thread
/// exists.
void SetStartLockDir(const std::string& dir, std::vector<gid_t> groups);
/// The directory SetStartLockDir chose, where the other per-user locks of
/// logins live too.
const std::string& StartLockDir();
/// Why the lock directory can't be used (platform::CheckLockDir); checked
/// once per process.
const helper::Error& LockDirProblem();

/// Takes the login user's start lock shared, for this process; user_id is
/// numeric, as text. A lock directory or lock path that is refused refuses
/// the login: the reason is on standard error and in the log already, and
/// the returned error tells the caller to end it with status 1.
helper::Error HoldStartLock(const std::string& user_id);
/// Releases this process's shared hold, if any.
void ReleaseStartLock();

/// The login user's start lock, taken in mode; nothing held when it cannot
/// be had, and why: in *why when given, else in a record.
platform::FileLock TakeStartLock(const std::string& user_id, platform::FileLock::Mode mode,
                                 std::chrono::milliseconds wait, helper::Error* why = nullptr);

/// The path of the user's lock file suffix ("" for the start lock) in the
/// lock directory, with the user's id as a number; kRefused when user_id is
/// not a number.
helper::Error UserLockPath(const std::string& user_id, const std::string& suffix, std::string* path,
                           uid_t* uid);

}  // namespace signalhandler
