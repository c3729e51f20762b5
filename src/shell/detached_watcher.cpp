#include "shell/detached_watcher.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "docker/cli.h"
#include "helper/log.h"
#include "platform/pidfd.h"
#include "shell/detached_limit.h"
#include "shell/docker.h"
#include "shell/lease.h"
#include "shell/login.h"
#include "shell/oversight_settings.h"

namespace shell {
namespace {

// How often a detached session's watcher asks the engine whether the
// session still runs, when it cannot wait on its process: soon at first (a
// short command), then every five seconds at most.
constexpr auto kExecPollFirst = std::chrono::milliseconds(100);
constexpr auto kExecPollMost = std::chrono::milliseconds(5000);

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

void WatchDetachedSession(Login& login, const std::string& what) {
  const Session& session = login.session();
  const size_t space = what.find(' ');
  const std::string exec_id = what.substr(0, space);
  // The session's lease, taken over from the login that left this watcher.
  login.lease().HoldWatched(session.currentUser.Uid, exec_id);
  const std::string container_id = space == std::string::npos ? "" : what.substr(space + 1);
  const std::string& user = session.currentUser.Username;
  docker::Cli& cli = *docker::NewCLI().release();
  login.SetCli(&cli);
  const Oversight limits = CheckedOversight(session.shellConfig.Container);

  // The ids come from the environment: act only on the login user's own
  // container and on an exec in it.
  engine::ContainerSummary own = LookUp(login, cli).running;
  engine::ExecInspect exec;
  if (own.Id.empty() || own.Id != container_id || cli.Client->ExecInspectById(exec_id, &exec) ||
      exec.ContainerID != container_id) {
    helper::LogWarn().Msgf("Not watching session %s: it is not in %s's running container", exec_id,
                           user);
    login.Exit(1);
  }
  helper::LogInfo().Msgf("Watching %s's detached session %s", user, exec_id);
  LimitDetached(cli, session, exec_id, limits.detached, limits.detached_text);
  WaitExecEnd(cli, session, exec_id, exec);
  signalhandler::CountAndKill(cli, user, session.currentUser.Uid, exec_id, container_id);
  login.lease().Drop();
  helper::LogInfo().Msgf("%s's detached session %s has ended", user, exec_id);
  login.Exit(0);
}

void FinishEndedSession(Login& login, const std::string& what) {
  const Session& session = login.session();
  const size_t space = what.find(' ');
  const std::string exec_id = what.substr(0, space);
  const std::string container_id = space == std::string::npos ? "" : what.substr(space + 1);
  const std::string& user = session.currentUser.Username;
  // The session's lease, which the login left: until the count and kill are
  // over, a death of this process leaves it to a reap.
  login.lease().HoldWatched(session.currentUser.Uid, exec_id);
  docker::Cli& cli = *docker::NewCLI().release();
  login.SetCli(&cli);
  // The ids come from the environment: act only on the login user's own
  // container and on an exec in it.
  engine::ContainerSummary own = LookUp(login, cli).running;
  engine::ExecInspect exec;
  if (own.Id.empty()) {
    // Stopped (or gone) already: nothing is left to count or kill.
    helper::LogInfo().Msgf("%s's session %s has ended", user, exec_id);
    login.lease().Drop();
    helper::LogDebug().Msgf("The teardown of %s's session %s is over", user, exec_id);
    login.Exit(0);
  }
  if (own.Id != container_id || cli.Client->ExecInspectById(exec_id, &exec) ||
      exec.ContainerID != container_id) {
    helper::LogWarn().Msgf(
        "Not finishing session %s's teardown: it is not in %s's running container", exec_id, user);
    login.Exit(1);
  }
  signalhandler::FinishHandedTeardown(cli, user, exec_id, container_id,
                                      [&login] { login.lease().Drop(); });
}

}  // namespace shell
