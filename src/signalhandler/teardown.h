// The teardown: hangs up a session that did not end by itself, kills an idle
// container and ends the process.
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
  std::string user_name;
  std::string user_id;       // numeric, as text: the owner the exec's process must have
  std::string session_id;    // this login's exec
  std::string container_id;  // the container to inspect and, when idle, kill
  /// Run by the teardown for a detached shell that still runs when nothing
  /// else keeps the container: leaves the watcher that counts and kills once
  /// that shell ends. Null: no watcher is left.
  void (*leave_watcher)(const Teardown& t) = nullptr;
  /// Run by the teardown of a session whose command ended by itself, with
  /// the user's start lock held exclusive (lock_fd): starts the process that
  /// finishes the count and kill holding that lock, so that the login can
  /// end with the command's status at once. True once that process has
  /// taken over; false leaves the teardown to this process. Null: never
  /// handed over.
  bool (*hand_over)(const Teardown& t, int lock_fd) = nullptr;
};

/// Inspects the session's own exec and, when the session ended otherwise
/// than by its command's exit or a detach, hangs it up (SIGHUP to its
/// process, when that process is reachable on this host) and waits briefly
/// for it to stop. Then inspects the container, logs the end of the session,
/// kills the container when no other exec keeps it (Decide), and ends the
/// process with Decide's status; 1 when the container cannot be inspected
/// (one that no longer exists was ended by another session: the status
/// stands).
/// The whole of it is bounded: past kTeardownBound (an alarm, which the
/// signal watcher handles: EndOverranTeardown) the process ends with the
/// status known by then. The first caller runs it; a second caller waits
/// for the process to end.
[[noreturn]] void ExitContainer(const Teardown& t, Reason reason, int signo = 0);

/// When the teardown has begun (a signal came while the session was being
/// set up), waits for it to end the process; returns at once otherwise. For
/// a failure that would end the process in the teardown's middle.
void AwaitTeardownIfBegun();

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
/// belongs to user_id (numeric, as text) as this host sees it. The engine's
/// "Pid" is a number in the engine's PID namespace; one in another
/// namespace, or in a remapped user namespace, fails the last check.
ExecProcess OwnedExecProcess(engine::Client& client, const std::string& exec_id,
                             const std::string& user_id, const engine::ExecInspect& exec,
                             std::unique_ptr<platform::PidFd>* process, std::string* why);

/// Inspects the container the detached session's exec ran in and, unless
/// another exec keeps it, kills it; for the watcher left behind after a
/// detach, once the detached shell has ended. True when it was killed.
bool CountAndKill(docker::Cli& cli, const std::string& user_name, const std::string& user_id,
                  const std::string& session_id, const std::string& container_id);

/// The rest of a teardown handed over by a login whose command ended by
/// itself, in the process hand_over started, which holds the user's start
/// lock exclusive (inherited from the login): counts the container's other
/// sessions, kills it when none is left, and logs that as the login would.
/// Bounded as the teardown is. Does not return.
[[noreturn]] void FinishHandedTeardown(docker::Cli& cli, const std::string& user_name,
                                       const std::string& session_id,
                                       const std::string& container_id);

/// Who is logging in, for a teardown that comes before the login's session
/// exists. Borrowed as in Teardown.
struct Login {
  docker::Cli* cli = nullptr;
  std::string user_name;
  std::string user_id;  // numeric, as text
};

/// Before a request that makes something in the engine for this login (an
/// exec, or an exec's start): returns only when no teardown has begun, and
/// waits for the process to end otherwise, so that nothing is made behind a
/// teardown's back.
void BeforeMaking();

/// The scope of one request to create the login's container (name): gated
/// as BeforeMaking, and known to a teardown that begins meanwhile, which
/// waits (bounded) for its answer so that it can remove what it made.
/// Made(id) once the engine named the new container: from then until the
/// session exists, a termination signal or a fatal failure removes that
/// container when no session uses it.
class CreatingContainer {
 public:
  explicit CreatingContainer(const std::string& name);
  ~CreatingContainer();
  CreatingContainer(const CreatingContainer&) = delete;
  CreatingContainer& operator=(const CreatingContainer&) = delete;

  void Made(const std::string& id);
};

/// The login starts over (its container went away before the session
/// started): neither the session nor the container it named are left to
/// a teardown, and a fatal failure ends the process at once again.
void ForgetSession();

/// For the signal watcher (shutdown.cpp).
///
/// Prepares the hard end behind the teardown's bound (platform's hard
/// deadline), on the thread that takes the bound's alarm, before the
/// watcher's threads start. Once per process.
helper::Error PrepareBound();
/// Makes login the one a teardown before the session is about.
void SetLogin(const Login& login);
/// Runs the teardown for signo, on a caller for whom BeginTeardown returned
/// true: the session's when it exists; before it, the removal of the
/// container this login made when no session uses it (after the answer to
/// a create under way, bounded), or, when it made none, the end of the
/// process at once with 128 + signo.
[[noreturn]] void RunSignalTeardown(int signo);
///
/// Makes t the session the teardown is about (replacing the one before, for
/// a login that started over in a new container), and from then on lets a
/// fatal failure on any thread run the teardown first.
void ArmTeardown(const Teardown& t);
/// The session ArmTeardown named last; before there is one, the login
/// (SetLogin) with no session and the container it made, if any.
/// REQUIRES: ArmTeardown or SetLogin was called.
Teardown CurrentTarget();
/// True for the first caller only, which then runs the teardown.
[[nodiscard]] bool BeginTeardown();
/// Runs the teardown, on a caller for whom BeginTeardown returned true.
[[noreturn]] void RunTeardown(const Teardown& t, Reason reason, int signo);
/// Ends the process now, terminal restored, with status: for a signal that
/// came on top of the one the teardown is already handling.
[[noreturn]] void CutShort(const Teardown& t, int status, const std::string& why);
/// For SIGALRM, the teardown's bound (RunTeardown sets the alarm): once the
/// teardown has run for its bound, ends the process as CutShort does with
/// the status known by then; returns at once otherwise (a SIGALRM the caller
/// sent, or an alarm of the caller's that came before the teardown's own).
void EndOverranTeardown();

}  // namespace signalhandler
