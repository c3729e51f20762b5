// The end of a login: the signal watcher and the teardown that hangs up a
// session that did not end by itself, kills an idle container and ends the
// process.
#pragma once

#include <memory>
#include <string>

#include "docker/cli.h"
#include "platform/pidfd.h"
#include "signalhandler/ending.h"

namespace signalhandler {

/// What the teardown needs to know of the session. Borrowed: `cli` must
/// outlive the process, which it does (nothing frees it before exit).
struct Teardown {
  docker::Cli* cli = nullptr;
  std::string userName;
  std::string userId;       // numeric, as text: the owner the exec's process must have
  std::string sessionId;    // this login's exec
  std::string containerId;  // the container to inspect and, when idle, kill
  /// Run by the teardown for a detached shell that still runs when nothing
  /// else keeps the container: leaves the watcher that counts and kills once
  /// that shell ends. Null: no watcher is left.
  void (*leaveWatcher)(const Teardown& t) = nullptr;
};

/// The signal watcher: registers for SIGHUP, SIGINT, SIGTERM and SIGQUIT on
/// the calling thread (from then on they no longer end the process by
/// default), then waits for them on a thread of its own; the first one runs
/// the teardown (ExitContainer). From then on, too, a fatal failure on any
/// thread (helper::LogFatal) runs the teardown first: the session is hung
/// up and counted and the idle container killed, and the failure's record
/// and status 1 end the process. On return a termination signal leads to the
/// teardown, however late that thread gets to run. Called again (a login
/// that started over in a new container) it only replaces the session the
/// teardown is about.
///
/// Signals during the teardown: the teardown is not interrupted by the next
/// one after the signal that began it (or the first one when the session's
/// end began it, such as a hang-up that follows a logout); a further one
/// ends the process at once, terminal restored, with 128 + its number.
void StartShutdown(const Teardown& t);

/// For a session without a terminal, where no hang-up comes when the client
/// goes away: watches the login's standard output and error, when they are
/// pipes or sockets, on a thread of its own, using no CPU, and when the
/// reader of either has gone ends the session as a broken stream (the
/// command hung up, the container killed when idle). A client that only
/// closed its input has not gone. Call after StartShutdown; once per process.
void WatchOutputReaders();

/// Inspects the session's own exec and, when the session ended otherwise
/// than by its command's exit or a detach, hangs it up (SIGHUP to its
/// process, when that process is reachable on this host) and waits briefly
/// for it to stop. Then inspects the container, logs the end of the session,
/// kills the container when no other exec keeps it (Decide), and ends the
/// process with Decide's status; 1 when the container cannot be inspected
/// (one that no longer exists was ended by another session: the status
/// stands).
/// The whole of it is bounded: past kTeardownBound the process ends with the
/// status known by then. The first caller runs it; a second caller waits
/// for the process to end.
[[noreturn]] void ExitContainer(const Teardown& t, Reason reason, int signo = 0);

/// When the teardown has begun (a signal came while the session was being
/// set up), waits for it to end the process; returns at once otherwise. For
/// a failure that would end the process in the teardown's middle.
void AwaitTeardownIfBegun();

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

/// Takes the login user's start lock shared, for this process; userId is
/// numeric, as text.
void HoldStartLock(const std::string& userId);
/// Releases this process's shared hold, if any.
void ReleaseStartLock();

/// The environment variable that tells a new yv-shell process to be the
/// watcher of a detached session: "<exec id> <container id>". It counts only
/// with the credential on descriptor 3 that the process leaving the watcher
/// hands over (shell::WatcherCredited); the watcher also checks both ids
/// against the login user's own container before acting.
inline constexpr const char* kDetachedWatchEnv = "YV_SHELL_DETACHED_SESSION";

/// Starts the watcher of a detached session: a new process of this program,
/// told through kDetachedWatchEnv what to watch, with the credential that
/// makes it count. A failure is a warn record.
void LeaveWatcher(const Teardown& t);

/// What OwnedExecProcess found.
enum class ExecProcess {
  kOwned,         // *process holds the exec's process
  kEnded,         // the exec, or its process, has ended
  kNotReachable,  // it may run, but not as a process of ours to signal or wait on; *why says why
};

/// The exec's process as a pidfd, for a hang-up or a wait on it, only when
/// it is surely the exec's and the login user's: the engine runs on this
/// host (unix://) and reports the process, the exec still runs once the
/// pidfd is held (so the number was not taken over since), and the process
/// belongs to userId (numeric, as text) as this host sees it. The engine's
/// "Pid" is a number in the engine's PID namespace; one in another
/// namespace, or in a remapped user namespace, fails the last check.
ExecProcess OwnedExecProcess(engine::Client& client, const std::string& execId,
                             const std::string& userId, const engine::ExecInspect& exec,
                             std::unique_ptr<platform::PidFd>* process, std::string* why);

/// Inspects the container the detached session's exec ran in and, unless
/// another exec keeps it, kills it; for the watcher left behind after a
/// detach, once the detached shell has ended. True when it was killed.
bool CountAndKill(docker::Cli& cli, const std::string& userName, const std::string& userId,
                  const std::string& sessionId, const std::string& containerId);

}  // namespace signalhandler
