#include "shell/detached_limit.h"

#include <csignal>
#include <memory>
#include <thread>
#include <utility>

#include "helper/log.h"
#include "helper/thread.h"
#include "platform/pidfd.h"
#include "signalhandler/teardown.h"

namespace shell {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr auto kKillAfterHangUp = milliseconds(5000);

// Signals the exec's process: only the login user's, on this host, while
// the engine still reports that exec running with that process.
void HangUpExec(docker::Cli& cli, const Session& s, const std::string& exec_id) {
  engine::ExecInspect exec;
  if (cli.Client->ExecInspectById(exec_id, &exec) || !exec.Running) return;
  std::unique_ptr<platform::PidFd> process;
  std::string why;
  switch (signalhandler::OwnedExecProcess(*cli.Client, exec_id, s.currentUser.Uid, exec, &process,
                                          &why)) {
    case signalhandler::ExecProcess::kEnded:
      return;
    case signalhandler::ExecProcess::kNotReachable:
      helper::LogWarn()
          .Str("reason", why)
          .Msgf("Could not hang up the detached session %s", exec_id);
      return;
    case signalhandler::ExecProcess::kOwned:
      break;
  }
  if (process->Signal(SIGHUP) != 0) return;
  if (!process->Ended(kKillAfterHangUp)) {
    helper::LogWarn().Msgf("Detached session %s outlived its hang-up; killing it", exec_id);
    (void)process->Signal(SIGKILL);
  }
}

}  // namespace

void LimitDetached(docker::Cli& cli, const Session& s, const std::string& exec_id, seconds limit,
                   const std::string& limit_text) {
  if (limit.count() <= 0) return;
  const Session* session = &s;
  auto timer = [&cli, session, exec_id, limit, limit_text] {
    std::this_thread::sleep_for(limit);
    helper::LogInfo()
        .Str("detachedTimeout", limit_text)
        .Msgf("%s's detached session %s is older than %s: hanging it up",
              session->currentUser.Username, exec_id, limit_text);
    HangUpExec(cli, *session, exec_id);
  };
  if (helper::Error err = helper::StartThread(std::move(timer))) {
    helper::LogError().Err(err).Msg("No detached limit for this session");
  }
}

}  // namespace shell
