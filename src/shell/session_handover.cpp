#include "shell/session_handover.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "helper/fd.h"
#include "helper/log.h"
#include "platform/spawn.h"
#include "shell/lease.h"
#include "signalhandler/teardown.h"

namespace shell {
namespace {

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
void LeaveWatcher(Lease& lease, int64_t detached_limit, const signalhandler::Teardown& t) {
  const std::vector<std::string> env =
      EnvironmentWith(kDetachedWatchEnv, t.session_id + " " + t.container_id);
  lease.MarkDetached(detached_limit);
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

}  // namespace shell
