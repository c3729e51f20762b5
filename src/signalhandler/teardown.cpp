#include "signalhandler/teardown.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "helper/log.h"
#include "platform/file_lock.h"
#include "platform/hard_deadline.h"
#include "platform/pidfd.h"
#include "signalhandler/start_lock.h"

namespace signalhandler {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// How long the teardown waits for the session's own exec to report its exit
// after the output ended: the engine records the code a moment after the
// stream closes.
constexpr auto kExecExitWait = milliseconds(1000);
constexpr auto kExecExitPoll = milliseconds(20);
// How long a hung-up exec is given to stop before the count, and how often
// the hang-up is sent again meanwhile.
constexpr auto kHangUpWait = milliseconds(3000);
constexpr auto kHangUpRepeat = milliseconds(250);
// How long the engine may take to record the end of an exec whose process
// has ended: Podman records it only after the stream's end, once its
// monitor has written the exit file (it waits up to 5 s for that).
constexpr auto kEndRecordWait = milliseconds(6000);
// How long another login's exec may stay created but unstarted and still
// count as live: that login attaches a moment after creating it.
constexpr auto kStartGrace = milliseconds(3000);
constexpr auto kStartPoll = milliseconds(100);
// The whole teardown; each engine call has its own shorter bounds as well.
constexpr auto kTeardownBound = seconds(20);
// When the bound's own end (its records, the record's end) can't be had
// either, a stalled file system being written to, the process ends this much
// later from the hard deadline's signal, with the status known by then.
constexpr auto kHardStopAfterBound = seconds(1);
// How long a teardown waits for the start lock (logins hold it for a moment
// each).
constexpr auto kCountLockWait = seconds(3);
// How long a teardown waits for a killed container to stop running before
// it lets the user's next logins look for it.
constexpr auto kKillWait = seconds(2);
constexpr auto kKillPoll = milliseconds(10);
// How long the teardown looks again at a container that still runs after
// its session was killed (137), for the engine to record the container's
// own stop that killed it.
constexpr auto kStopRecordWait = milliseconds(1000);
constexpr auto kStopRecordPoll = milliseconds(50);
// How long a teardown before the session waits for the answer to a create
// of the login's container that is under way: the container it makes is
// this login's to remove.
constexpr auto kCreateAnswerWait = seconds(8);

// Kills the container, then waits (bounded) until the engine no longer
// reports it running: a login that looked in between would find it running
// and start its session in a dying container. The kill's error, logged with
// the engine's words; success when it was gone or stopped already.
helper::Error KillAndWait(engine::Client& client, const std::string& container_id) {
  if (helper::Error err = client.ContainerKill(container_id, "KILL")) {
    if (err.kind() == helper::Error::Kind::kNotFound ||
        err.kind() == helper::Error::Kind::kNotRunning) {
      helper::LogInfo().Err(err).Msgf("Container %s had stopped before its kill", container_id);
    } else {
      helper::LogError().Err(err).Msgf("Container %s could not be killed", container_id);
      return err;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kKillWait;
  for (;;) {
    engine::ContainerInspect c;
    if (client.ContainerInspectById(container_id, &c) || !c.Running ||
        std::chrono::steady_clock::now() >= deadline) {
      return {};
    }
    std::this_thread::sleep_for(kKillPoll);
  }
}

// Set on the thread that runs the teardown (and on the one that cuts it
// short): a fatal failure there ends the process at once. A fact of the
// thread, not of the login, so not a member.
thread_local bool t_in_teardown = false;

std::string EncodeIds(const engine::ContainerInspect& container) {
  // The list as the engine sent it: an empty list stays [], while a missing
  // one and null show as null. The teardown counts all three as empty.
  if (!container.ExecIDsListed && container.ExecIDs.empty()) return "null";
  return helper::EncodeStringList(container.ExecIDs);
}

ExecState StateOf(const engine::ExecInspect& exec) {
  if (exec.Running) return ExecState::kRunning;
  if (exec.HasExitCode) return ExecState::kEnded;
  if (exec.Pid == 0) return ExecState::kNotStarted;
  return ExecState::kUnknown;
}

ExecState Inspect(engine::Client& client, const std::string& id, engine::ExecInspect* exec) {
  if (client.ExecInspectById(id, exec)) return ExecState::kUnknown;
  return StateOf(*exec);
}

// The session's own exec, looked at again for up to wait while the engine
// reports it running: after its output or its process ended, the engine
// may go on reporting it running for a moment.
ExecState OwnExec(engine::Client& client, const std::string& id, milliseconds wait,
                  engine::ExecInspect* exec) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    ExecState state = Inspect(client, id, exec);
    if (state != ExecState::kRunning || std::chrono::steady_clock::now() >= deadline) {
      return state;
    }
    std::this_thread::sleep_for(kExecExitPoll);
  }
}

// The real user id of a process, from /proc; false when it cannot be read.
bool ProcessUid(int pid, std::string* uid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    size_t begin = line.find_first_not_of(" \t", 4);
    size_t end = line.find_first_of(" \t", begin);
    if (begin == std::string::npos) return false;
    *uid = line.substr(begin, end - begin);
    return true;
  }
  return false;
}

void LeftRunning(const Teardown& t, const std::string& why) {
  helper::LogWarn()
      .Str("reason", why)
      .Msgf("Could not hang up session %s: its shell was left running", t.session_id);
}

enum class HangUpResult {
  kEnded,         // signalled, and its process ended
  kEndedAlready,  // its process had ended before the signal
  kStillRunning,  // signalled, but its process still runs after the wait
  kNotPossible,   // not signalled (the record says why)
};

// Sends SIGHUP to the exec's process, as a terminal hang-up would, and waits
// briefly for it to end; only a process that OwnedExecProcess hands out.
//
// The signal is sent again every kHangUpRepeat until the process ends: an
// interactive bash that the first one reaches while its line editor is
// setting up catches it and then waits for input as if nothing had come.
// On a real terminal its next read would find the hang-up as well; here the
// terminal stays open in the container, so the shell would stay for good
// and keep the container running.
HangUpResult HangUp(const Teardown& t, engine::Client& client, const engine::ExecInspect& exec) {
  std::unique_ptr<platform::PidFd> process;
  std::string why;
  switch (OwnedExecProcess(client, t.session_id, t.user_id, exec, &process, &why)) {
    case ExecProcess::kEnded:
      return HangUpResult::kEndedAlready;
    case ExecProcess::kNotReachable:
      LeftRunning(t, why);
      return HangUpResult::kNotPossible;
    case ExecProcess::kOwned:
      break;
  }
  if (process->Signal(SIGHUP) != 0) {
    if (errno == ESRCH) return HangUpResult::kEndedAlready;
    LeftRunning(t, std::string("pidfd_send_signal: ") + std::strerror(errno));
    return HangUpResult::kNotPossible;
  }
  helper::LogDebug().Msgf("Hung up session %s (process %d)", t.session_id, process->pid());
  const auto deadline = std::chrono::steady_clock::now() + kHangUpWait;
  int sent = 1;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (process->Ended(std::clamp(left, milliseconds(0), kHangUpRepeat))) break;
    if (left <= kHangUpRepeat) {
      helper::LogWarn().Msgf("Session %s did not end within %s of its hang-up", t.session_id,
                             std::to_string(kHangUpWait.count()) + "ms");
      return HangUpResult::kStillRunning;
    }
    // Its end makes the signal fail with ESRCH, which the next wait sees.
    if (process->Signal(SIGHUP) == 0) ++sent;
  }
  if (sent > 1) {
    helper::LogDebug().Msgf("Session %s ended after %d hang-ups", t.session_id, sent);
  }
  return HangUpResult::kEnded;
}

// The container's other execs: each inspected, and those not started yet
// looked at again until they start or the grace has passed.
std::vector<OtherExec> OtherExecs(engine::Client& client, const std::vector<std::string>& ids,
                                  const std::string& own) {
  std::vector<OtherExec> others;
  std::vector<std::string> unstarted;
  for (const std::string& id : ids) {
    if (id == own) continue;
    engine::ExecInspect exec;
    OtherExec o{Inspect(client, id, &exec)};
    if (o.state == ExecState::kNotStarted) {
      unstarted.push_back(id);
    } else {
      others.push_back(o);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartGrace;
  while (!unstarted.empty()) {
    const bool last = std::chrono::steady_clock::now() >= deadline;
    if (!last) std::this_thread::sleep_for(kStartPoll);
    std::vector<std::string> still;
    for (const std::string& id : unstarted) {
      engine::ExecInspect exec;
      ExecState state = Inspect(client, id, &exec);
      if (state != ExecState::kNotStarted) {
        others.push_back({state});
      } else if (last) {
        others.push_back({state, /*unstarted_past_grace=*/true});
      } else {
        still.push_back(id);
      }
    }
    unstarted.swap(still);
  }
  return others;
}

// Counts the container's other sessions and decides. A kill is decided only
// on a second look at the container right before it: a login that created
// its exec while the count ran (it found the container running a moment
// before) is counted too, and keeps the container.
EndDecision CountAndDecide(engine::Client& client, const std::string& container_id,
                           const std::string& own, engine::ContainerInspect container,
                           EndFacts* facts) {
  for (;;) {
    facts->others = OtherExecs(client, container.ExecIDs, own);
    const EndDecision decision = Decide(*facts);
    engine::ContainerInspect again;
    if (!decision.kill || client.ContainerInspectById(container_id, &again) || !again.Running) {
      return decision;
    }
    const std::set<std::string> counted(container.ExecIDs.begin(), container.ExecIDs.end());
    const bool newcomer = std::any_of(again.ExecIDs.begin(), again.ExecIDs.end(),
                                      [&](const std::string& id) { return !counted.contains(id); });
    if (!newcomer) return decision;
    container = std::move(again);
  }
}

constexpr const char* kNoAnswer = "it no longer answers: ";

// Whether the session's end, as its stream and own exec tell it, fits the
// engine having ended it: the stream ended or broke, and the command did not
// end by itself with an ordinary status (its state unknown, or ended by a
// signal, as a container's stop kills it with SIGKILL).
bool EndedByTheEngine(const EndFacts& facts) {
  if (facts.reason != Reason::kSessionEnded && facts.reason != Reason::kBroken) return false;
  return facts.own != ExecState::kEnded || (facts.own_exit_code & 0xff) > 128;
}

// Tells the user and the log that the engine ended the session (a restart,
// a crash, a container stopped under it): what is known, and the command's
// status when the engine reported one. With a fatal end to follow, the
// fatal line is the user's instead (to_user false).
void ReportEngineEnd(const Teardown& t, const EndFacts& facts, std::string what,
                     bool to_user = true) {
  if (facts.own == ExecState::kEnded) {
    what += "; the command ended with status " + std::to_string(facts.own_exit_code & 0xff);
  }
  helper::LogError()
      .Str("reason", what)
      .Msgf("The engine ended %s's session %s", t.user_name, t.session_id);
  if (to_user) {
    helper::UserLine("the engine ended the session: " + what, t.owner->end().LinePrelude());
  }
}

}  // namespace

// Ends the process with status, or, when a fatal failure began the
// teardown, with that failure's record and status 1.
void LoginTeardown::Finish(int status) {
  std::optional<FatalCause> fatal;
  {
    helper::MutexLock lock(fatal_mu_);
    fatal = fatal_;
  }
  // What the hard deadline ends with, should the last writes stall.
  status_so_far_ = fatal ? 1 : status;
  if (fatal) {
    t_in_teardown = true;
    end_.FailNow(fatal->err, fatal->context);
  }
  end_.Exit(status);
  std::abort();  // not reached: the compiler does not carry noreturn through a virtual call
}

Teardown LoginTeardown::CurrentTargetLocked() {
  if (target_) return *target_;
  Teardown t;
  t.cli = login_->cli;
  t.user_name = login_->user_name;
  t.user_id = login_->user_id;
  t.container_id = made_;
  t.owner = this;
  return t;
}

// The teardown's bound: the signal watcher ends an overrun (EndOverranTeardown).
void LoginTeardown::ArmBound() {
  bound_ends_ = (std::chrono::steady_clock::now() + kTeardownBound).time_since_epoch().count();
  alarm(static_cast<unsigned>(kTeardownBound.count()));
  platform::ArmHardDeadline(kTeardownBound + kHardStopAfterBound);
}

// The end of a login before its session existed, under mu_ (lock): waits
// (bounded) for a create under way, and takes what the login made. The
// caller lets lock go and goes on with RunEarlyTeardown.
LoginTeardown::EarlyEnd LoginTeardown::BeginEarlyTeardown(helper::MutexLock& lock, Reason reason,
                                                          int signo) {
  t_in_teardown = true;
  EarlyEnd early;
  early.status = reason == Reason::kSignal ? 128 + signo : 1;
  status_so_far_ = early.status;
  ArmBound();
  early.answered = lock.WaitFor(created_cv_, kCreateAnswerWait,
                                [this]() REQUIRES(mu_) { return creating_.empty(); });
  early.creating = creating_;
  early.login = *login_;
  early.made = made_;
  return early;
}

// The rest of it, without the lock: removes the container the login made,
// unless another session uses it. Every way out says what was decided.
void LoginTeardown::RunEarlyTeardown(const EarlyEnd& early, Reason reason, int signo) {
  const int status = early.status;
  const std::string& creating = early.creating;
  const Login& login = early.login;
  const std::string& made = early.made;
  const bool answered = early.answered;
  // This process's own hold would keep the count below waiting.
  ReleaseStartLock();
  const std::string cause = reason == Reason::kSignal
                                ? std::string("was ended by SIG") + sigabbrev_np(signo)
                                : std::string("failed");
  const std::string before = login.user_name + "'s login " + cause + " before its session began";
  if (!answered) {
    helper::LogWarn().Msgf(
        "%s: its create of container %s was not answered in time; a container of that name may "
        "be left, which the user's next login removes",
        before, creating);
    Finish(status);
  }
  if (made.empty()) {
    helper::LogInfo().Msgf("%s: it had made no container", before);
    Finish(status);
  }
  const platform::FileLock counting = RemoveMadeContainer(login, made, reason, signo, before);
  Finish(status);
}

// The container a login made before its session existed goes, unless
// another login has begun a session in it meanwhile. before: what happened
// to the login, for every record. Returns the user's start lock, which the
// caller holds until its end.
platform::FileLock LoginTeardown::RemoveMadeContainer(const Login& login, const std::string& made,
                                                      Reason reason, int signo,
                                                      const std::string& before) {
  engine::Client& client = *login.cli->Client;
  platform::FileLock counting =
      TakeStartLock(login.user_id, platform::FileLock::Mode::kExclusive, kCountLockWait);
  engine::ContainerInspect container;
  if (helper::Error err = client.ContainerInspectById(made, &container)) {
    if (err.kind() == helper::Error::Kind::kNotFound) {
      helper::LogInfo().Msgf("%s: the container %s it made has gone already", before, made);
    } else {
      helper::LogError().Err(err).Msgf(
          "%s: the container %s it made could not be inspected, and is left", before, made);
    }
    return counting;
  }
  if (container.Running) {
    // Another login may have found it running and begun a session in it.
    EndFacts facts;
    facts.reason = reason;
    facts.signo = signo;
    facts.container_inspected = true;
    if (!CountAndDecide(client, made, "", container, &facts).kill) {
      helper::LogInfo().Msgf("%s: the container %s it made is kept, as another session uses it",
                             before, made);
      return counting;
    }
  }
  helper::LogInfo().Msgf("%s: removing the container %s it made, as no session uses it", before,
                         made);
  // Forced: one still starting, or running, goes as well.
  if (helper::Error err = client.ContainerRemove(made)) {
    if (err.kind() != helper::Error::Kind::kNotFound) {
      helper::LogError().Err(err).Msgf("Container %s could not be removed", made);
    }
  }
  return counting;
}

Teardown LoginTeardown::CurrentTarget() {
  helper::MutexLock lock(mu_);
  return CurrentTargetLocked();
}

// Ends the process now: a teardown that overran its bound, or a signal that
// came on top of the one the teardown is already handling.
void LoginTeardown::CutShort(const Teardown& t, int status, const std::string& why) {
  if (t.cli != nullptr) t.cli->In->EndRawMode();
  if (t.session_id.empty()) {
    helper::LogError()
        .Str("reason", why)
        .Msgf("%s's login ended before its teardown finished", t.user_name);
  } else {
    helper::LogError()
        .Str("reason", why)
        .Msgf("%s's session %s ended before its teardown finished", t.user_name, t.session_id);
  }
  Finish(status);
}

// The session's own exec: hung up unless it ended by itself or detached,
// and then waited for until the engine records its end. Sets facts->own,
// and its exit code once it has ended.
void LoginTeardown::SettleOwnExec(const Teardown& t, engine::Client& client, EndFacts* facts) {
  const Reason reason = facts->reason;
  engine::ExecInspect own;
  facts->own = OwnExec(client, t.session_id,
                       reason == Reason::kSessionEnded ? kExecExitWait : milliseconds(0), &own);
  if (ShouldHangUp(reason, facts->own)) {
    const HangUpResult hang_up = HangUp(t, client, own);
    if (hang_up == HangUpResult::kEnded || hang_up == HangUpResult::kEndedAlready) {
      // The process has ended, and the engine records that a moment later
      // (much later on a loaded machine). Until it has, the count of
      // another session's teardown would take this one for a live session
      // and leave the container running with nothing in it: this login
      // ends only once the engine knows.
      engine::ExecInspect recorded;
      const ExecState state = OwnExec(client, t.session_id, kEndRecordWait, &recorded);
      if (state == ExecState::kRunning) {
        helper::LogWarn().Msgf("The engine still reports session %s running after its end",
                               t.session_id);
      }
      if (hang_up == HangUpResult::kEndedAlready && reason == Reason::kSessionEnded) {
        // It ended by itself just now: its code is the command's own.
        facts->own = state;
        own = recorded;
      }
    }
  }
  if (facts->own == ExecState::kEnded) {
    facts->own_exit_code = own.ExitCode;
    if (reason != Reason::kFatal) status_so_far_ = static_cast<int>(own.ExitCode & 0xff);
  }
}

// The session's container, as the count needs it. A container that is gone,
// or an engine that no longer answers, leaves nothing to count: the login
// ends here. Reports the engine's own end of the session.
engine::ContainerInspect LoginTeardown::InspectForCount(const Teardown& t, engine::Client& client,
                                                        const EndFacts& facts) {
  engine::ContainerInspect container;
  if (helper::Error err = client.ContainerInspectById(t.container_id, &container)) {
    if (err.kind() != helper::Error::Kind::kNotFound) {
      if (!EndedByTheEngine(facts)) end_.FailNow(err, {});
      // The engine went away with the session: the command's status when
      // the engine reported it, else a failure.
      const bool known = facts.own == ExecState::kEnded;
      ReportEngineEnd(t, facts, kNoAnswer + err.message(), /*to_user=*/known);
      if (!known) {
        end_.FailNow(err, std::string("the engine ended the session: ") + kNoAnswer);
      }
      Finish(Decide(facts).status);
    }
    // Another session's teardown ended the container (and the engine
    // removed it) after this session had ended: nothing is left to count or
    // kill, and the session's status stands. One that went while the
    // command ran was the engine's doing.
    if (EndedByTheEngine(facts)) {
      ReportEngineEnd(t, facts, "its container " + t.container_id + " is gone");
    }
    helper::LogInfo().Msgf("%s's session %s has ended", t.user_name, t.session_id);
    Finish(Decide(facts).status);
  }
  if (container.Running && EndedByTheEngine(facts) && facts.own == ExecState::kEnded &&
      (facts.own_exit_code & 0xff) == 128 + SIGKILL) {
    // A container's stop kills what runs in it with SIGKILL, and the engine
    // records the stop a moment after the session's end: looked at again
    // briefly, as a command killed on its own leaves the container running.
    const auto deadline = std::chrono::steady_clock::now() + kStopRecordWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kStopRecordPoll);
      engine::ContainerInspect again;
      if (helper::Error err = client.ContainerInspectById(t.container_id, &again)) {
        if (err.kind() != helper::Error::Kind::kNotFound) break;
        // Removed with its stop: nothing is left to count or kill.
        ReportEngineEnd(t, facts, "its container " + t.container_id + " is gone");
        helper::LogInfo().Msgf("%s's session %s has ended", t.user_name, t.session_id);
        Finish(Decide(facts).status);
      }
      if (again.HasState && !again.Running) {
        container = std::move(again);
        break;
      }
    }
  }
  if (container.HasState && !container.Running && EndedByTheEngine(facts)) {
    ReportEngineEnd(t, facts, "its container " + t.container_id + " stopped");
  }
  return container;
}

void LoginTeardown::RunTeardown(const Teardown& t, Reason reason, int signo) {
  t_in_teardown = true;
  // A terminal left in raw mode would wedge the login's terminal when a
  // signal ends the session while the pump still runs; and from here on
  // raw mode may not come back.
  t.cli->In->EndRawMode();
  // A signal during the attach: this process's own hold would keep its
  // count waiting.
  ReleaseStartLock();
  status_so_far_ = reason == Reason::kSignal     ? 128 + signo
                   : reason == Reason::kDetached ? 0
                   : reason == Reason::kFatal    ? 1
                                                 : 255;
  ArmBound();
  engine::Client& client = *t.cli->Client;

  EndFacts facts;
  facts.reason = reason;
  facts.signo = signo;
  SettleOwnExec(t, client, &facts);

  // From the count to the kill's effect, no login of this user is on its
  // way into the container.
  const platform::FileLock counting =
      TakeStartLock(t.user_id, platform::FileLock::Mode::kExclusive, kCountLockWait);
  // A command that ended by itself has its status. When no other exec is in
  // its container, which is then killed, the count and kill go on in a
  // process of their own, which holds this lock until the kill has taken
  // effect, and the user has the status now. Without the lock the next login
  // could meet the container being killed: that stays here. So does a count
  // among other sessions, which is quicker than a process's start. A look
  // the engine fails is the handed process's to retry and report.
  std::optional<engine::ContainerInspect> looked;
  if (reason == Reason::kSessionEnded && facts.own == ExecState::kEnded &&
      !EndedByTheEngine(facts) && counting.held()) {
    engine::ContainerInspect look;
    const helper::Error err = client.ContainerInspectById(t.container_id, &look);
    const bool alone = err ? err.kind() != helper::Error::Kind::kNotFound
                           : std::all_of(look.ExecIDs.begin(), look.ExecIDs.end(),
                                         [&](const std::string& id) { return id == t.session_id; });
    if (alone && end_.HandOver(t, counting.fd())) Finish(Decide(facts).status);
    if (!err) looked = std::move(look);
  }
  // The engine did not end this session: a look that answered is the count's.
  const engine::ContainerInspect container =
      looked ? std::move(*looked) : InspectForCount(t, client, facts);
  facts.container_inspected = true;
  facts.container_exit_code = container.ExitCode;
  helper::LogInfo().Msgf("%s's session %s has ended", t.user_name, t.session_id);
  helper::LogDebug().Json("ExecIDS", EncodeIds(container)).Msg("");

  const EndDecision decision =
      CountAndDecide(client, t.container_id, t.session_id, container, &facts);
  if (decision.kill) {
    if (!KillAndWait(client, t.container_id)) {
      helper::LogInfo().Msgf("%s has successfully logout", t.user_name);
    }
  } else if (reason == Reason::kDetached && facts.own != ExecState::kEnded) {
    end_.LeaveWatcher(t);
  }
  Finish(decision.status);
}

// A fatal failure once the exec exists (or the container this login made):
// the session is torn down like any other (hung up, counted, the container
// killed when idle), and the failure's record and status 1 end it.
void LoginTeardown::Fail(const helper::Error& err, std::string_view context) {
  // Inside the teardown itself (its inspection failed), or with nothing to
  // tear down: it ends here.
  if (t_in_teardown || !armed_.load()) end_.FailNow(err, context);
  // A teardown under way ends the process; this thread only waits for it.
  if (!BeginTeardown()) {
    for (;;) pause();
  }
  {
    helper::MutexLock lock(fatal_mu_);
    fatal_ = FatalCause{err, std::string(context)};
  }
  helper::MutexLock lock(mu_);
  if (!target_) {
    const EarlyEnd early = BeginEarlyTeardown(lock, Reason::kFatal, 0);
    lock.Unlock();
    RunEarlyTeardown(early, Reason::kFatal, 0);
  }
  const Teardown t = *target_;
  lock.Unlock();
  RunTeardown(t, Reason::kFatal, 0);
}

void LoginTeardown::BeforeMaking() {
  {
    helper::MutexLock lock(mu_);
    if (!begun_.load()) return;
  }
  for (;;) pause();
}

CreatingContainer::CreatingContainer(LoginTeardown& teardown, const std::string& name)
    : teardown_(teardown) {
  {
    helper::MutexLock lock(teardown_.mu_);
    if (!teardown_.begun_.load()) {
      teardown_.creating_ = name;
      return;
    }
  }
  for (;;) pause();
}

CreatingContainer::~CreatingContainer() {
  {
    helper::MutexLock lock(teardown_.mu_);
    teardown_.creating_.clear();
  }
  teardown_.created_cv_.notify_all();
}

void CreatingContainer::Made(const std::string& id) {
  {
    helper::MutexLock lock(teardown_.mu_);
    teardown_.made_ = id;
  }
  // From here a fatal failure removes it (when no session uses it).
  teardown_.armed_ = true;
}

void LoginTeardown::ForgetSession() {
  {
    helper::MutexLock lock(mu_);
    target_.reset();
    made_.clear();
  }
  armed_ = false;
}

helper::Error LoginTeardown::PrepareBound() {
  return platform::PrepareHardDeadline(&status_so_far_);
}

void LoginTeardown::SetLogin(const Login& login) {
  helper::MutexLock lock(mu_);
  login_ = login;
}

void LoginTeardown::RunSignalTeardown(int signo) {
  helper::MutexLock lock(mu_);
  if (!target_) {
    const EarlyEnd early = BeginEarlyTeardown(lock, Reason::kSignal, signo);
    lock.Unlock();
    RunEarlyTeardown(early, Reason::kSignal, signo);
  }
  const Teardown t = *target_;
  lock.Unlock();
  RunTeardown(t, Reason::kSignal, signo);
}

void LoginTeardown::ArmTeardown(const Teardown& t) {
  {
    helper::MutexLock lock(mu_);
    target_ = t;
    target_->owner = this;
  }
  armed_ = true;
}

bool LoginTeardown::BeginTeardown() {
  helper::MutexLock lock(mu_);
  return !begun_.exchange(true);
}

void LoginTeardown::EndOverranTeardown() {
  const auto ends = bound_ends_.load();
  // No teardown, or one yet to set its alarm, which replaces any other.
  if (ends == 0) return;
  const auto left = std::chrono::steady_clock::duration(ends) -
                    std::chrono::steady_clock::now().time_since_epoch();
  if (left > std::chrono::steady_clock::duration::zero()) {
    // Not the bound's alarm, which stays set; set again all the same, in
    // case this was it, a moment early.
    const auto rest = std::chrono::ceil<seconds>(left);
    alarm(static_cast<unsigned>(rest.count()));
    helper::LogDebug().Msgf("Ignoring SIGALRM: the teardown has %ss left before its bound",
                            std::to_string(rest.count()));
    return;
  }
  CutShort(CurrentTarget(), status_so_far_,
           "the teardown took longer than " + std::to_string(kTeardownBound.count()) + "s");
}

void LoginTeardown::ExitContainer(const Teardown& t, Reason reason, int signo) {
  if (!BeginTeardown()) {
    // The first teardown ends the process; this one only waits for that.
    for (;;) pause();
  }
  RunTeardown(t, reason, signo);
}

void ExitContainer(const Teardown& t, Reason reason, int signo) {
  t.owner->ExitContainer(t, reason, signo);
}

void LoginTeardown::AwaitTeardownIfBegun() {
  if (!begun_.load()) return;
  for (;;) pause();
}

ExecProcess OwnedExecProcess(engine::Client& client, const std::string& exec_id,
                             const std::string& user_id, const engine::ExecInspect& exec,
                             std::unique_ptr<platform::PidFd>* process, std::string* why) {
  if (client.Host().rfind("unix://", 0) != 0) {
    *why = "the engine is not on this host (" + client.Host() + ")";
    return ExecProcess::kNotReachable;
  }
  // The engine reports an exec running as soon as its attach is answered,
  // and its process a moment later (much later on a loaded machine): a
  // session dropped at once is looked at again for its process.
  engine::ExecInspect started = exec;
  const auto deadline = std::chrono::steady_clock::now() + kStartGrace;
  while (started.Pid <= 0 && started.Running && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kStartPoll);
    if (client.ExecInspectById(exec_id, &started)) break;
  }
  if (started.HasExitCode) return ExecProcess::kEnded;
  if (started.Pid <= 0) {
    *why = "the engine did not report the exec's process";
    return ExecProcess::kNotReachable;
  }
  const int pid = static_cast<int>(started.Pid);
  auto held = std::make_unique<platform::PidFd>(pid);
  if (!held->ok()) {
    if (errno == ESRCH) return ExecProcess::kEnded;
    *why = std::string("pidfd_open: ") + std::strerror(errno);
    return ExecProcess::kNotReachable;
  }
  // The exec still runs once the pidfd is held, so the number was not taken
  // over by another process after the exec's end.
  engine::ExecInspect again;
  if (client.ExecInspectById(exec_id, &again) || !again.Running || again.Pid != started.Pid) {
    return ExecProcess::kEnded;
  }
  std::string uid;
  const bool known = ProcessUid(pid, &uid);
  // Still alive after the read, so /proc described the process the pidfd holds.
  if (held->Ended(milliseconds(0))) return ExecProcess::kEnded;
  if (!known || uid != user_id) {
    *why = "process " + std::to_string(pid) + " is not the login user's on this host";
    return ExecProcess::kNotReachable;
  }
  *process = std::move(held);
  return ExecProcess::kOwned;
}

namespace {

// The handed teardown's last record, as its lock is about to go: what an
// administrator following the log (and a test) waits for.
[[noreturn]] void HandedTeardownOver(const std::string& user_name, const std::string& session_id,
                                     int status, const std::function<void()>& let_go) {
  let_go();
  helper::LogDebug().Msgf("The teardown of %s's session %s is over", user_name, session_id);
  // A process of its own, with no record of a login to finish.
  helper::Exit(status);
}

}  // namespace

void FinishHandedTeardown(docker::Cli& cli, const std::string& user_name,
                          const std::string& session_id, const std::string& container_id,
                          const std::function<void()>& let_go) {
  // The login's bound, from here: nothing else of this process needs the
  // alarm, so the hard deadline alone ends an overrun.
  static std::atomic<int> overran_status{1};
  if (helper::Error err = platform::PrepareHardDeadline(&overran_status)) {
    helper::LogWarn().Err(err).Msg("The handed teardown has no bound");
  }
  platform::ArmHardDeadline(kTeardownBound);
  // A session's signals are not this process's: it has no terminal, and its
  // login has ended. It stops only at the bound, or for SIGTERM or SIGKILL.
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGINT, SIG_IGN);
  engine::Client& client = *cli.Client;
  engine::ContainerInspect container;
  if (helper::Error err = client.ContainerInspectById(container_id, &container)) {
    if (err.kind() != helper::Error::Kind::kNotFound) {
      helper::LogError().Err(err).Msgf(
          "%s's session %s has ended; its container %s could not be inspected, and is left",
          user_name, session_id, container_id);
      HandedTeardownOver(user_name, session_id, 1, let_go);
    }
    helper::LogInfo().Msgf("%s's session %s has ended", user_name, session_id);
    HandedTeardownOver(user_name, session_id, 0, let_go);
  }
  EndFacts facts;
  facts.reason = Reason::kSessionEnded;
  facts.own = ExecState::kEnded;
  facts.container_inspected = true;
  facts.container_exit_code = container.ExitCode;
  helper::LogInfo().Msgf("%s's session %s has ended", user_name, session_id);
  helper::LogDebug().Json("ExecIDS", EncodeIds(container)).Msg("");
  if (CountAndDecide(client, container_id, session_id, container, &facts).kill &&
      !KillAndWait(client, container_id)) {
    helper::LogInfo().Msgf("%s has successfully logout", user_name);
  }
  HandedTeardownOver(user_name, session_id, 0, let_go);
}

bool CountAndKill(docker::Cli& cli, const std::string& user_name, const std::string& user_id,
                  const std::string& session_id, const std::string& container_id) {
  engine::Client& client = *cli.Client;
  const platform::FileLock counting =
      TakeStartLock(user_id, platform::FileLock::Mode::kExclusive, kCountLockWait);
  engine::ContainerInspect container;
  if (client.ContainerInspectById(container_id, &container) || !container.Running) return false;
  EndFacts facts;
  facts.reason = Reason::kSessionEnded;
  facts.own = ExecState::kEnded;
  facts.container_inspected = true;
  if (!CountAndDecide(client, container_id, session_id, container, &facts).kill) return false;
  if (KillAndWait(client, container_id)) return false;
  helper::LogInfo().Msgf("%s has successfully logout", user_name);
  return true;
}

}  // namespace signalhandler
