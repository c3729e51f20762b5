// The administrator's oversight of sessions: the idle and detached limits,
// the cap on a user's running sessions, and the checks of their settings.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docker/cli.h"
#include "helper/error.h"
#include "platform/io.h"
#include "shell/config.h"
#include "shell/session.h"
#include "signalhandler/teardown.h"

namespace shell {

/// A duration as configured: a whole number of seconds ("90s"), minutes
/// ("30m"), hours ("8h") or days ("2d"). "" and "0" mean none (zero). A
/// negative number, a missing or unknown unit, or one too large fails.
helper::Error ParseDuration(std::string_view text, std::chrono::seconds* out);

/// The oversight settings of one login, each one checked; a bad one is
/// left out (none, no cap, no recording).
struct Oversight {
  std::chrono::seconds idle{0};
  std::string idle_text;  // as configured, for the line to the user
  std::chrono::seconds detached{0};
  std::string detached_text;
  int64_t max_sessions = 0;
  std::optional<RecordSettings> record;  // a usable directory
  bool record_required = false;          // no session without its record
};

/// What is wrong with the container's oversight settings: (setting, why),
/// for the administrator's check and the login's error records.
std::vector<std::pair<std::string, std::string>> OversightProblems(const Container& c);
/// As a login with effective ids euid and egid would see them.
std::vector<std::pair<std::string, std::string>> OversightProblems(const Container& c, uid_t euid,
                                                                   gid_t egid);

/// Whether the record directory can hold the records of a login with
/// effective ids euid and egid: an absolute path to a directory that is no
/// symbolic link (a link could send the records anywhere), where no other
/// account can take them away (RecordDirProblem).
helper::Error CheckRecordDir(const std::string& dir, uid_t euid, gid_t egid);

/// The settings, each bad one left out with an error record that names it
/// and says why; the login goes on without that one.
Oversight CheckedOversight(const Container& c);

// ---- The cap on running sessions.

/// For a login under a cap (max_sessions > 0): takes the user's cap lock (a
/// file per user beside the start lock, in signalhandler::StartLockDir(),
/// opened by the same rules) exclusive, so that from here until its exec has started (ReleaseSessionCap)
/// no other login of the user counts. Taken before the start lock. A lock
/// that cannot be had refuses the login (status 1): a cap that could be
/// passed by crowding in would be none. A login that holds it already (its
/// look ended before its exec started) keeps that hold. A refusal has
/// written its line and record; the error tells the caller to end with 1.
helper::Error HoldSessionCap(const Session& s, int64_t max_sessions);

/// Counts the running sessions of the user's container (execs running, or
/// created and not yet ended: a login's that is starting) and refuses the
/// login at the cap: a line on standard error naming the limit, an info
/// record, and the error for the caller to end with status 1. Nothing has
/// been started for the login by then.
helper::Error EnforceSessionCap(docker::Cli& cli, const Session& s, const std::string& container_id,
                                int64_t max_sessions);

/// After the exec's start: waits (bounded) until the engine reports it
/// running or ended, so the next login's count sees it, then releases the
/// cap lock. Nothing when no cap lock is held.
void ReleaseSessionCap(docker::Cli& cli, const std::string& exec_id);

// ---- The idle limit.

/// The time of the last byte either way, shared by the taps and the watch.
class Activity {
 public:
  Activity();
  void Touch();
  std::chrono::steady_clock::time_point Last() const;

 private:
  std::atomic<int64_t> last_;  // steady clock, nanoseconds since its epoch
};

/// A writer that notes activity, then writes through. Borrowed: inner and
/// activity must outlive it.
class ActivityWriter : public platform::Writer {
 public:
  ActivityWriter(platform::Writer* inner, Activity* activity)
      : inner_(inner), activity_(activity) {}
  platform::IoResult Write(const char* buf, size_t len) override;

 private:
  platform::Writer* inner_;
  Activity* activity_;
};

/// A reader that notes activity after each read. Borrowed, as above.
class ActivityReader : public platform::ReadCloser {
 public:
  ActivityReader(platform::ReadCloser* inner, Activity* activity)
      : inner_(inner), activity_(activity) {}
  platform::IoResult Read(char* buf, size_t len) override;
  helper::Error Close() override { return inner_->Close(); }

 private:
  platform::ReadCloser* inner_;
  Activity* activity_;
};

/// The line the user sees before an idle session is ended.
std::string IdleLine(const std::string& idle_text);

/// Watches activity on a thread of its own, sleeping until the moment the
/// session would have been idle for limit (no polling in between). Then it
/// writes IdleLine to out, makes an info record and ends the session as a
/// hang-up would (the teardown with SIGHUP). activity and out live until the
/// process ends.
void WatchIdle(const Activity* activity, platform::Writer* out, std::chrono::seconds limit,
               const std::string& limit_text, const signalhandler::Teardown& teardown);

// ---- The detached limit.

/// For the watcher of a detached shell: on a thread of its own, after limit
/// hangs the exec's process up (SIGHUP, then SIGKILL when it has not ended a
/// few seconds later), so that the watcher's wait ends and the container
/// goes if it was the last session. Only a process of the login user on
/// this host is signalled.
void LimitDetached(docker::Cli& cli, const Session& s, const std::string& exec_id,
                   std::chrono::seconds limit, const std::string& limit_text);

}  // namespace shell
