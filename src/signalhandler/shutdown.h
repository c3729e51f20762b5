// The signal watcher (Shutdown), and the watch for a client that went away
// without a hang-up: both end the session through the teardown.
#pragma once

#include "signalhandler/teardown.h"

namespace signalhandler {

/// The signal watcher, for the whole login: call before the login may make
/// anything in the engine, on the login's main thread. From then on a
/// termination signal ends the login through teardown.RunSignalTeardown on a
/// thread started here (teardown, owned by the login object, lives until the
/// process ends; once per process, so always the same one): before the session exists, the
/// container this login made is removed when no session uses it (a login that made none ends at
/// once, with 128 + the signal's number); once it exists, as StartShutdown
/// says. Ends the process (a fatal record) when the threads it needs
/// cannot be had: nothing was made yet. Called again, it only replaces the
/// login.
void WatchSignals(LoginTeardown& teardown, const Login& login);

/// The watch for the session t, through t.owner. WatchSignals, called first when it was
/// not called before, registers for SIGHUP, SIGINT, SIGTERM and SIGQUIT
/// (from then on they no longer end the process by default), which the
/// signal dispatcher handles; the first one runs the teardown
/// (ExitContainer) on a thread of its own. SIGALRM is the teardown's bound:
/// it is unblocked on the calling thread, which must live until the process
/// ends (the login's main thread). From then on, too, a fatal failure on any
/// thread (LoginTeardown::Fail) runs the teardown first: the session is hung
/// up and counted and the idle container killed, and the failure's record
/// and status 1 end the process. On return a termination signal leads to the
/// teardown, however late the dispatcher gets to run. Called again (a login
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
void WatchOutputReaders(LoginTeardown& teardown);

}  // namespace signalhandler
