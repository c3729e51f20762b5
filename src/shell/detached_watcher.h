// The watcher of a detached session: left behind by the teardown when the
// user detaches, it waits for the detached shell to end and then kills the
// container unless another session keeps it.
#pragma once

#include <cstdint>
#include <string>

#include "shell/session.h"
#include "signalhandler/teardown.h"

namespace shell {

/// The environment variable that tells a new yv-shell process to be the
/// watcher of a detached session: "<exec id> <container id>". It counts only
/// with the credential on descriptor 3 that the process leaving the watcher
/// hands over (WatcherCredited); the watcher also checks both ids
/// against the login user's own container before acting.
inline constexpr const char* kDetachedWatchEnv = "YV_SHELL_DETACHED_SESSION";

/// The environment variable that tells a new yv-shell process to finish the
/// teardown of a session whose command ended by itself: "<exec id>
/// <container id>". It counts only with the credential on descriptor 3, as
/// the watcher's does; descriptor 4 is then the user's start lock, held
/// exclusive by the login that handed over (TeardownCredited).
inline constexpr const char* kEndedSessionEnv = "YV_SHELL_ENDED_SESSION";

/// For Teardown::hand_over: starts the process that finishes the teardown
/// (kEndedSessionEnv), handing it the start lock, and waits (bounded) for
/// it to take over. False, with a warn record, when it did not: the login
/// then finishes the teardown itself.
bool HandOverTeardown(const signalhandler::Teardown& t, int lock_fd);

/// The process HandOverTeardown started (what: "<exec id> <container id>",
/// from the environment): acts only on the login user's own container and
/// an exec in it, then finishes the teardown. Does not return.
[[noreturn]] void FinishEndedSession(const Session& session, const std::string& what);

/// Starts the watcher of a detached session: a new process of this program,
/// told through kDetachedWatchEnv what to watch, with the credential that
/// makes it count. A failure is a warn record.
void LeaveWatcher(const signalhandler::Teardown& t);

/// The login's detached limit in seconds (0: none), recorded in the
/// session's lease at a detach.
void SetDetachedLimit(int64_t seconds);

/// The watcher left behind after a detach (what: "<exec id> <container id>",
/// from the environment): waits for that exec to end, then kills the
/// container unless another exec keeps it. Acts only on the login user's own
/// running container. Does not return.
[[noreturn]] void WatchDetachedSession(const Session& session, const std::string& what);

}  // namespace shell
