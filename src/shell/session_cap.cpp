#include "shell/session_cap.h"

#include <sys/types.h>

#include <chrono>
#include <thread>
#include <utility>

#include "helper/error.h"
#include "helper/log.h"
#include "platform/file_lock.h"
#include "signalhandler/start_lock.h"

namespace shell {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// A login waits this long for the logins of the same user ahead of it; each
// holds the lock for a count, an exec create and its start.
constexpr auto kCapLockWait = seconds(60);
// How long the exec may take to show as running after its start.
constexpr auto kStartShowWait = milliseconds(3000);
constexpr auto kStartShowPoll = milliseconds(10);

helper::Error Refuse(const Session& s, const std::string& line, const std::string& why) {
  helper::StderrLine("yv-shell: " + line);
  helper::LogInfo().Str("reason", why).Msgf("Login of %s refused: %s", s.currentUser.Username, why);
  return helper::Error(why);
}

}  // namespace

helper::Error SessionCap::Hold(const Session& s, int64_t max_sessions) {
  if (max_sessions <= 0) return {};
  {
    // Still held from a look that ended before its exec started: a second
    // open of the file would wait on this very hold.
    helper::MutexLock guard(mu_);
    if (lock_.held()) return {};
  }
  std::string path;
  uid_t uid = 0;
  helper::Error err = signalhandler::LockDirProblem();
  if (!err) err = signalhandler::UserLockPath(s.currentUser.Uid, ".sessions", &path, &uid);
  platform::FileLock lock;
  if (!err) err = lock.Take(path, uid, platform::FileLock::Mode::kExclusive, kCapLockWait);
  if (err.kind() == helper::Error::Kind::kOther) {
    // Held all that time by the user's own logins ahead of this one.
    return Refuse(s, "too many logins at once; try again in a moment",
                  "the session cap's lock could not be had: " + err.message());
  }
  if (err) {
    return Refuse(s, "login refused: the session cap's lock cannot be had safely: " + err.message(),
                  "the session cap's lock cannot be had safely: " + err.message());
  }
  helper::MutexLock guard(mu_);
  lock_ = std::move(lock);
  return {};
}

helper::Error EnforceSessionCap(docker::Cli& cli, const Session& s, const std::string& container_id,
                                int64_t max_sessions) {
  if (max_sessions <= 0) return {};
  engine::ContainerInspect container;
  // A container that cannot be inspected has no sessions to count; the
  // login's own steps report what is wrong with it.
  if (cli.Client->ContainerInspectById(container_id, &container)) return {};
  int64_t running = 0;
  for (const std::string& id : container.ExecIDs) {
    engine::ExecInspect exec;
    if (cli.Client->ExecInspectById(id, &exec)) continue;
    // Created and not ended: a login's that is on its way in. (A login of
    // this user starts its exec under the cap lock, so this is one whose
    // start failed, or one of a login without a cap, and counting it errs
    // on the side of the cap.)
    if (exec.Running || (!exec.HasExitCode && exec.Pid == 0)) ++running;
  }
  if (running < max_sessions) return {};
  const std::string limit = std::to_string(max_sessions);
  return Refuse(s,
                "login refused: you already have " + std::to_string(running) +
                    " running sessions, and the limit (maxSessions) is " + limit,
                std::to_string(running) + " running sessions, maxSessions " + limit);
}

void SessionCap::Release(docker::Cli& cli, const std::string& exec_id) {
  helper::MutexLock guard(mu_);
  if (!lock_.held()) return;
  const auto deadline = std::chrono::steady_clock::now() + kStartShowWait;
  for (;;) {
    engine::ExecInspect exec;
    if (cli.Client->ExecInspectById(exec_id, &exec) || exec.Running || exec.HasExitCode ||
        std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(kStartShowPoll);
  }
  lock_.Release();
}

}  // namespace shell
