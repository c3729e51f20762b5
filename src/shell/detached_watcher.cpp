#include "shell/detached_watcher.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "docker/cli.h"
#include "helper/fd.h"
#include "helper/log.h"
#include "platform/pidfd.h"
#include "platform/spawn.h"
#include "shell/detached_limit.h"
#include "shell/docker.h"
#include "shell/lease.h"
#include "shell/oversight_settings.h"

namespace shell {
namespace {

// The detached limit of this login, for the lease's record of the detach.
int64_t g_detached_limit = 0;

// How often a detached session's watcher asks the engine whether the
// session still runs, when it cannot wait on its process: soon at first (a
// short command), then every five seconds at most.
constexpr auto kExecPollFirst = std::chrono::milliseconds(100);
constexpr auto kExecPollMost = std::chrono::milliseconds(5000);
// How long a login waits for the process it hands its teardown to to take
// over (it does so as its first step, before reading any file).
constexpr int kTakeOverWaitMs = 3000;

// This environment without either trigger, plus name=value.
std::vector<std::string> EnvironmentWith(const char* name, const std::string& value) {
  std::vector<std::string> env;
  const std::string watch = std::string(kDetachedWatchEnv) + "=";
  const std::string ended = std::string(kEndedSessionEnv) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (!v.starts_with(watch) && !v.starts_with(ended)) env.emplace_back(*e);
  }
  env.push_back(std::string(name) + "=" + value);
  return env;
}

}  // namespace

// A detached shell goes on with nothing of ours left to count when it ends:
// a watcher takes this process's place (the same program, told by the
// environment what to watch) and runs the count and kill then.
void LeaveWatcher(const signalhandler::Teardown& t) {
  const std::vector<std::string> env =
      EnvironmentWith(kDetachedWatchEnv, t.session_id + " " + t.container_id);
  MarkLeaseDetached(g_detached_limit);
  // The credential that makes the variable count: a socket pair made by
  // this process, whose maker's ids (this user, with the engine socket's
  // group when confined) the watcher reads back from the kernel.
  int pair[2];
  helper::Error err;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    err = helper::Error::Errno("socketpair", errno);
  } else {
    const helper::Fd ours(pair[0]), theirs(pair[1]);
    err = platform::SpawnDetached("/proc/self/exe", {"yv-shell"}, env, {theirs.get()});
  }
  if (err) helper::LogWarn().Err(err).Msgf("No watcher for the detached session %s", t.session_id);
}

bool HandOverTeardown(const signalhandler::Teardown& t, int lock_fd) {
  const std::vector<std::string> env =
      EnvironmentWith(kEndedSessionEnv, t.session_id + " " + t.container_id);
  // The credential as the watcher's; the new process answers on it once it
  // holds the lock, and its end before that (refused, or failed to start)
  // closes it.
  int pair[2];
  helper::Error err;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    err = helper::Error::Errno("socketpair", errno);
  } else {
    const helper::Fd ours(pair[0]);
    {
      const helper::Fd theirs(pair[1]);
      err = platform::SpawnDetached("/proc/self/exe", {"yv-shell"}, env, {theirs.get(), lock_fd});
    }
    if (!err) {
      pollfd p{ours.get(), POLLIN, 0};
      char answer = 0;
      int rc;
      while ((rc = poll(&p, 1, kTakeOverWaitMs)) < 0 && errno == EINTR) {
      }
      if (rc == 0) {
        err = helper::Error("it did not answer in time");
      } else if (rc < 0) {
        err = helper::Error::Errno("poll", errno);
      } else if (read(ours.get(), &answer, 1) != 1) {
        err = helper::Error("it ended before taking over");
      }
    }
  }
  if (err) {
    // One that answers later finds its lock held by this process's own
    // teardown, and its count finds the container killed or kept as this
    // one decides.
    helper::LogWarn().Err(err).Msgf("Session %s's teardown stays with its login", t.session_id);
    return false;
  }
  helper::LogDebug().Msgf("Session %s's teardown goes on in a process of its own", t.session_id);
  return true;
}

namespace {

// Waits, without spinning, until the exec has ended: on its process through a
// pidfd when that is surely the exec's and the login user's (the check the
// hang-up makes), then, or else from the start, for the engine to report it
// no longer running, asking less and less often.
void WaitExecEnd(docker::Cli& cli, const Session& s, const std::string& exec_id,
                 const engine::ExecInspect& exec) {
  std::unique_ptr<platform::PidFd> process;
  std::string why;
  switch (signalhandler::OwnedExecProcess(*cli.Client, exec_id, s.currentUser.Uid, exec, &process,
                                          &why)) {
    case signalhandler::ExecProcess::kOwned:
      process->Ended(std::chrono::milliseconds(-1));
      break;
    case signalhandler::ExecProcess::kNotReachable:
      helper::LogDebug()
          .Str("reason", why)
          .Msgf("Waiting for session %s through the engine", exec_id);
      break;
    case signalhandler::ExecProcess::kEnded:
      break;
  }
  auto pause = kExecPollFirst;
  for (;;) {
    engine::ExecInspect now;
    if (cli.Client->ExecInspectById(exec_id, &now) || !now.Running) return;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kExecPollMost);
  }
}

}  // namespace

void SetDetachedLimit(int64_t seconds) { g_detached_limit = seconds; }

void WatchDetachedSession(const Session& session, const std::string& what) {
  const size_t space = what.find(' ');
  const std::string exec_id = what.substr(0, space);
  // The session's lease, taken over from the login that left this watcher.
  HoldWatchedLease(session.currentUser.Uid, exec_id);
  const std::string container_id = space == std::string::npos ? "" : what.substr(space + 1);
  const std::string& user = session.currentUser.Username;
  docker::Cli& cli = *docker::NewCLI().release();
  const Oversight limits = CheckedOversight(session.shellConfig.Container);

  // The ids come from the environment: act only on the login user's own
  // container and on an exec in it.
  engine::ContainerSummary own = LookUp(cli, session).running;
  engine::ExecInspect exec;
  if (own.Id.empty() || own.Id != container_id || cli.Client->ExecInspectById(exec_id, &exec) ||
      exec.ContainerID != container_id) {
    helper::LogWarn().Msgf("Not watching session %s: it is not in %s's running container", exec_id,
                           user);
    helper::Exit(1);
  }
  helper::LogInfo().Msgf("Watching %s's detached session %s", user, exec_id);
  LimitDetached(cli, session, exec_id, limits.detached, limits.detached_text);
  WaitExecEnd(cli, session, exec_id, exec);
  signalhandler::CountAndKill(cli, user, session.currentUser.Uid, exec_id, container_id);
  DropLease();
  helper::LogInfo().Msgf("%s's detached session %s has ended", user, exec_id);
  helper::Exit(0);
}

void FinishEndedSession(const Session& session, const std::string& what) {
  const size_t space = what.find(' ');
  const std::string exec_id = what.substr(0, space);
  const std::string container_id = space == std::string::npos ? "" : what.substr(space + 1);
  const std::string& user = session.currentUser.Username;
  docker::Cli& cli = *docker::NewCLI().release();
  // The ids come from the environment: act only on the login user's own
  // container and on an exec in it.
  engine::ContainerSummary own = LookUp(cli, session).running;
  engine::ExecInspect exec;
  if (own.Id.empty()) {
    // Stopped (or gone) already: nothing is left to count or kill.
    helper::LogInfo().Msgf("%s's session %s has ended", user, exec_id);
    helper::LogDebug().Msgf("The teardown of %s's session %s is over", user, exec_id);
    helper::Exit(0);
  }
  if (own.Id != container_id || cli.Client->ExecInspectById(exec_id, &exec) ||
      exec.ContainerID != container_id) {
    helper::LogWarn().Msgf("Not finishing session %s's teardown: it is not in %s's running container",
                           exec_id, user);
    helper::Exit(1);
  }
  signalhandler::FinishHandedTeardown(cli, user, exec_id, container_id);
}

}  // namespace shell
