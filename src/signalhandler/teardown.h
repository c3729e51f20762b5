// The teardown of a login (LoginTeardown): hangs up a session that did not
// end by itself, kills an idle container and ends the login through what
// the login provides (LoginEnd).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "docker/cli.h"
#include "helper/thread_annotations.h"
#include "platform/file_lock.h"
#include "platform/pidfd.h"
#include "signalhandler/kill_rule.h"

namespace signalhandler {

class LoginTeardown;
struct Teardown;

/// What the teardown asks of the login it ends: the login's own last steps,
/// and the processes it may leave behind. Implemented by the login object,
/// which outlives every thread that calls it; callable from any thread.
class LoginEnd {
 public:
  /// Ends the login with status: its last writes (bounded), then the exit.
  [[noreturn]] virtual void Exit(int status) = 0;
  /// Ends the login with err's fatal record and line and status 1, without
  /// a teardown (one ran already, or none is due).
  [[noreturn]] virtual void FailNow(const helper::Error& err, std::string_view context) = 0;
  /// Puts the login's terminal back and returns what a line for the user
  /// must begin with ("\r\n" when the cursor may stand inside a line).
  virtual std::string LinePrelude() = 0;
  /// For a detached shell that still runs when nothing else keeps the
  /// container: leaves the watcher that counts and kills once that shell ends.
  virtual void LeaveWatcher(const Teardown& t) = 0;
  /// For a session whose command ended by itself, with the user's start
  /// lock held exclusive (lock_fd): starts the process that finishes the
  /// count and kill holding that lock. True once it has taken over; false
  /// leaves the teardown to this process.
  virtual bool HandOver(const Teardown& t, int lock_fd) = 0;

 protected:
  ~LoginEnd() = default;
};

/// What the teardown needs to know of the session. Borrowed: `cli` and
/// `owner` must outlive the process, which they do (nothing frees them).
struct Teardown {
  docker::Cli* cli = nullptr;
  std::string user_name;
  std::string user_id;             // numeric, as text: the owner the exec's process must have
  std::string session_id;          // this login's exec
  std::string container_id;        // the container to inspect and, when idle, kill
  LoginTeardown* owner = nullptr;  // the login's teardown, which runs this one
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
/// Runs through t.owner (LoginTeardown::ExitContainer).
[[noreturn]] void ExitContainer(const Teardown& t, Reason reason, int signo = 0);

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
/// Bounded as the teardown is. Calls let_go (the session's lease) once the
/// kill, if any, has taken effect, just before the end. Does not return.
[[noreturn]] void FinishHandedTeardown(docker::Cli& cli, const std::string& user_name,
                                       const std::string& session_id,
                                       const std::string& container_id,
                                       const std::function<void()>& let_go);

/// Who is logging in, for a teardown that comes before the login's session
/// exists. Borrowed as in Teardown.
struct Login {
  docker::Cli* cli = nullptr;
  std::string user_name;
  std::string user_id;  // numeric, as text
};

/// The teardown of one login: the session it is about (replaced when the
/// login starts over in a new container), what the login made before its
/// session existed, whether the teardown has begun, and the status to end
/// with should it be cut short. Made once per login by the login object,
/// which owns it and outlives every thread; all members are callable from
/// any thread. mu_ guards the target and what the login made; a step that
/// makes something looks at begun_ under it, and a teardown sets begun_
/// under it: either the step is not taken or the teardown knows of it.
class LoginTeardown {
 public:
  explicit LoginTeardown(LoginEnd& end) : end_(end) {}
  LoginTeardown(const LoginTeardown&) = delete;
  LoginTeardown& operator=(const LoginTeardown&) = delete;

  LoginEnd& end() { return end_; }

  /// A fatal failure: once a session exists, or a container this login
  /// made, that must not be left behind, runs the teardown for it (the
  /// failure's record and status 1 end the process once it is torn down);
  /// else, or on the teardown's own thread, ends at once (LoginEnd::FailNow).
  [[noreturn]] void Fail(const helper::Error& err, std::string_view context = {});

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

  /// Before a request that makes something in the engine for this login (an
  /// exec, or an exec's start): returns only when no teardown has begun, and
  /// waits for the process to end otherwise, so that nothing is made behind a
  /// teardown's back.
  void BeforeMaking();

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
  /// Makes t the session the teardown is about (replacing the one before, for
  /// a login that started over in a new container), and from then on lets a
  /// fatal failure on any thread run the teardown first.
  void ArmTeardown(const Teardown& t);
  /// The session ArmTeardown named last; before there is one, the login
  /// (SetLogin) with no session and the container it made, if any.
  /// REQUIRES: ArmTeardown or SetLogin was called.
  Teardown CurrentTarget();
  /// True for the first caller only, which then runs the teardown.
  bool BeginTeardown();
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

 private:
  friend class CreatingContainer;
  struct FatalCause {
    helper::Error err;
    std::string context;
  };

  Teardown CurrentTargetLocked() REQUIRES(mu_);
  void ArmBound();
  // What the end of a login before its session takes from under mu_.
  struct EarlyEnd {
    int status = 1;
    bool answered = false;  // no create was left under way
    std::string creating;
    Login login;
    std::string made;
  };
  EarlyEnd BeginEarlyTeardown(helper::MutexLock& lock, Reason reason, int signo) REQUIRES(mu_);
  [[noreturn]] void RunEarlyTeardown(const EarlyEnd& early, Reason reason, int signo);
  [[noreturn]] void Finish(int status);
  platform::FileLock RemoveMadeContainer(const Login& login, const std::string& made, Reason reason,
                                         int signo, const std::string& before);
  void SettleOwnExec(const Teardown& t, engine::Client& client, EndFacts* facts);
  engine::ContainerInspect InspectForCount(const Teardown& t, engine::Client& client,
                                           const EndFacts& facts);

  LoginEnd& end_;
  helper::Mutex mu_;
  std::condition_variable created_cv_;  // a create under way got its answer
  std::optional<Teardown> target_ GUARDED_BY(mu_);
  std::optional<Login> login_ GUARDED_BY(mu_);
  std::string made_ GUARDED_BY(mu_);      // the container this login made
  std::string creating_ GUARDED_BY(mu_);  // a create under way, by name
  std::atomic<bool> begun_{false};
  // From the container's making, or the session's arming, until the login
  // starts over: a fatal failure runs the teardown first.
  std::atomic<bool> armed_{false};
  // The status to end with if the teardown must be cut short.
  std::atomic<int> status_so_far_{255};
  // When the teardown's bound runs out, in steady-clock ticks; 0 until the
  // teardown set its alarm. A SIGALRM before then is not the bound's: the
  // caller may send one, or have left an alarm of its own pending across exec.
  std::atomic<std::chrono::steady_clock::rep> bound_ends_{0};
  helper::Mutex fatal_mu_;
  std::optional<FatalCause> fatal_ GUARDED_BY(fatal_mu_);  // the failure that began the teardown
};

/// The scope of one request to create the login's container (name): gated
/// as BeforeMaking, and known to a teardown that begins meanwhile, which
/// waits (bounded) for its answer so that it can remove what it made.
/// Made(id) once the engine named the new container: from then until the
/// session exists, a termination signal or a fatal failure removes that
/// container when no session uses it.
class CreatingContainer {
 public:
  CreatingContainer(LoginTeardown& teardown, const std::string& name);
  ~CreatingContainer();
  CreatingContainer(const CreatingContainer&) = delete;
  CreatingContainer& operator=(const CreatingContainer&) = delete;

  void Made(const std::string& id);

 private:
  LoginTeardown& teardown_;
};

}  // namespace signalhandler
