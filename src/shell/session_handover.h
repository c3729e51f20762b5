// How a login hands its session to a new process of this program: the
// watcher of a detached session, and the process that finishes the teardown
// of a session that ended by itself; their variables and descriptors.
#pragma once

#include <cstdint>

namespace signalhandler {
struct Teardown;
}  // namespace signalhandler

namespace shell {

class Lease;

/// The environment variable that tells a new yv-shell process to be the
/// watcher of a detached session: "<exec id> <container id>". It counts only
/// with the credential on kCredentialFd that the process leaving the watcher
/// hands over (WatcherCredited); the watcher also checks both ids against
/// the login user's own container before acting.
inline constexpr const char* kDetachedWatchEnv = "YV_SHELL_DETACHED_SESSION";

/// The environment variable that tells a new yv-shell process to finish the
/// teardown of a session whose command ended by itself: "<exec id>
/// <container id>". It counts only with the credential on kCredentialFd, as
/// the watcher's does; kHandedLockFd is then the user's start lock, held
/// exclusive by the login that handed over (TeardownCredited).
inline constexpr const char* kEndedSessionEnv = "YV_SHELL_ENDED_SESSION";

/// The descriptor of the credential: a Unix socket whose maker the new
/// process reads back from the kernel.
inline constexpr int kCredentialFd = 3;
/// The descriptor of the handed start lock.
inline constexpr int kHandedLockFd = 4;

/// Starts the watcher of a detached session: a new process of this program,
/// told through kDetachedWatchEnv what to watch, with the credential that
/// makes it count, after noting the detach and the login's detached limit
/// (seconds, 0: none) in its lease. A failure is a warn record.
void LeaveWatcher(Lease& lease, int64_t detached_limit, const signalhandler::Teardown& t);

/// For LoginEnd::HandOver: starts the process that finishes the teardown
/// (kEndedSessionEnv), handing it the start lock, and waits (bounded) for
/// it to take over. False, with a warn record, when it did not: the login
/// then finishes the teardown itself.
bool HandOverTeardown(const signalhandler::Teardown& t, int lock_fd);

}  // namespace shell
