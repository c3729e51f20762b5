// The end of a login: the signal watcher and the teardown that kills an idle
// container and ends the process.
#pragma once

#include <string>

#include "docker/cli.h"

namespace signalhandler {

/// What the teardown needs to know of the session. Borrowed: `cli` must
/// outlive the process, which it does (nothing frees it before exit).
struct Teardown {
  docker::Cli* cli = nullptr;
  std::string userName;
  std::string sessionId;    // this login's exec
  std::string containerId;  // the container to inspect and, when idle, kill
};

/// The signal watcher: registers for SIGHUP, SIGINT, SIGTERM and SIGQUIT (from
/// then on they no longer end the process by default), waits for the first
/// one and runs ExitContainer. Run it on a thread of its own; never returns.
[[noreturn]] void Shutdown(const Teardown& t);

/// Registers the signals as Shutdown does, on the calling thread, then runs
/// the rest of Shutdown on a thread of its own. On return a termination
/// signal leads to the teardown, however late that thread gets to run.
void StartShutdown(const Teardown& t);

/// Why the teardown runs: the session's output ended (the exec is finishing
/// or finished); the user detached, leaving the session's shell running in
/// the container; or something else (a signal) ends a session whose exec
/// may still run.
enum class Reason { kSessionEnded, kDetached, kOther };

/// Inspects the container, logs the end of the session, kills the container
/// when no other exec session runs in it (after a detach the session's own
/// exec counts too: it goes on), and ends the process. The status is
/// the session's own exec exit code once that exec has ended, else the
/// container state's exit code; 1 when the inspection fails. The first caller
/// runs it; a second caller waits for the process to end.
[[noreturn]] void ExitContainer(const Teardown& t, Reason reason);

}  // namespace signalhandler
