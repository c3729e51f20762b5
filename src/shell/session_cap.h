// The cap on a user's running sessions (maxSessions): a per-user lock that
// keeps the count and the exec's start of one login apart from the next's.
#pragma once

#include <cstdint>
#include <string>

#include "docker/cli.h"
#include "helper/error.h"
#include "helper/thread_annotations.h"
#include "platform/file_lock.h"
#include "shell/session.h"

namespace shell {

/// The login's hold on its user's cap lock: one per login (shell::Login owns
/// it); callable from any thread.
class SessionCap {
 public:
  /// For a login under a cap (max_sessions > 0): takes the user's cap lock
  /// (a file per user beside the start lock, in signalhandler::StartLockDir(),
  /// opened by the same rules) exclusive, so that from here until its exec
  /// has started (Release) no other login of the user counts. Taken before
  /// the start lock. A lock that cannot be had refuses the login (status 1):
  /// a cap that could be passed by crowding in would be none. A login that
  /// holds it already (its look ended before its exec started) keeps that
  /// hold. A refusal has written its line and record; the error tells the
  /// caller to end with 1.
  helper::Error Hold(const Session& s, int64_t max_sessions);

  /// After the exec's start: waits (bounded) until the engine reports it
  /// running or ended, so the next login's count sees it, then releases the
  /// cap lock. Nothing when no cap lock is held.
  void Release(docker::Cli& cli, const std::string& exec_id);

 private:
  helper::Mutex mu_;
  platform::FileLock lock_ GUARDED_BY(mu_);
};

/// Counts the running sessions of the user's container (execs running, or
/// created and not yet ended: a login's that is starting) and refuses the
/// login at the cap: a line on standard error naming the limit, an info
/// record, and the error for the caller to end with status 1. Nothing has
/// been started for the login by then.
helper::Error EnforceSessionCap(docker::Cli& cli, const Session& s, const std::string& container_id,
                                int64_t max_sessions);

}  // namespace shell
