// The per-user start lock that keeps a login's way into its container and a
// teardown's count and kill apart.
#pragma once

#include <chrono>
#include <string>

#include "platform/file_lock.h"

namespace signalhandler {

/// Logins of one user and their teardowns keep out of each other's way
/// through the user's start lock, a file in kStartLockDir: a login holds it
/// shared from its container lookup until its exec has started (or the
/// login gives up on that container), and a teardown holds it exclusive
/// from its count of the other sessions until its kill has taken effect. So
/// no login is between finding the container running and starting its
/// session in it when a teardown kills it. Each wait is bounded; without the
/// lock (not had in time, or no such directory) both go on as before, with
/// a warn record.
inline constexpr const char* kStartLockDir = "/run/lock";

/// Puts the start locks in dir instead of kStartLockDir (the main file's
/// "lockDir"); empty keeps kStartLockDir. Call before any other thread exists.
void SetStartLockDir(const std::string& dir);
/// The directory SetStartLockDir chose, where the other per-user locks of
/// logins live too.
const std::string& StartLockDir();

/// Takes the login user's start lock shared, for this process; user_id is
/// numeric, as text.
void HoldStartLock(const std::string& user_id);
/// Releases this process's shared hold, if any.
void ReleaseStartLock();

/// The login user's start lock, taken in mode; nothing held (and a warn
/// record) when it cannot be had.
platform::FileLock TakeStartLock(const std::string& user_id, platform::FileLock::Mode mode,
                                 std::chrono::milliseconds wait);

}  // namespace signalhandler
