#include "shell/oversight.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "helper/log.h"
#include "helper/thread.h"
#include "platform/file_lock.h"
#include "platform/pidfd.h"
#include "shell/record.h"
#include "signalhandler/start_lock.h"

namespace shell {

using std::chrono::milliseconds;
using std::chrono::seconds;

helper::Error ParseDuration(std::string_view text, seconds* out) {
  *out = seconds(0);
  if (text.empty() || text == "0") return {};
  const auto bad = [&](const std::string& why) {
    return helper::Error("\"" + std::string(text) + "\" is not a duration: " + why +
                         " (write a whole number and s, m, h or d, as \"90s\", \"30m\", \"8h\" "
                         "or \"2d\"; \"0\" for none)");
  };
  if (text[0] == '-') return bad("it is negative");
  int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, n);
  if (ec == std::errc::result_out_of_range) return bad("the number is too large");
  if (ec != std::errc() || p == text.data()) return bad("it does not begin with a number");
  if (p == end) return bad("it has no unit");
  if (p + 1 != end) return bad("unknown unit \"" + std::string(p, end) + "\"");
  int64_t unit = 0;
  switch (*p) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return bad("unknown unit \"" + std::string(p, end) + "\"");
  }
  // Up to ten years: far beyond any session, and far from any overflow of
  // the clocks' arithmetic.
  constexpr int64_t kMaxSeconds = int64_t{3650} * 86400;
  if (n > kMaxSeconds / unit) return bad("longer than ten years");
  *out = seconds(n * unit);
  return {};
}

helper::Error CheckRecordDir(const std::string& dir, uid_t euid, gid_t egid) {
  if (dir.empty() || dir[0] != '/') {
    return helper::Error("\"" + dir + "\" is not an absolute path");
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    return helper::Error(dir + ": " + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return helper::Error(dir + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return helper::Error(dir + " is not a directory");
  return RecordDirProblem(dir, st, euid, egid);
}

std::vector<std::pair<std::string, std::string>> OversightProblems(const Container& c) {
  return OversightProblems(c, ::geteuid(), ::getegid());
}

std::vector<std::pair<std::string, std::string>> OversightProblems(const Container& c, uid_t euid,
                                                                   gid_t egid) {
  std::vector<std::pair<std::string, std::string>> problems;
  seconds d;
  if (helper::Error err = ParseDuration(c.IdleTimeout, &d)) {
    problems.emplace_back("idleTimeout", err.message());
  }
  if (helper::Error err = ParseDuration(c.DetachedTimeout, &d)) {
    problems.emplace_back("detachedTimeout", err.message());
  }
  if (c.MaxSessions < 0) {
    problems.emplace_back("maxSessions",
                          std::to_string(c.MaxSessions) + " is negative (0 or absent: no cap)");
  }
  if (c.Record && !c.Record->Dir.empty()) {
    if (helper::Error err = CheckRecordDir(c.Record->Dir, euid, egid)) {
      problems.emplace_back("record", "dir " + err.message());
    }
  }
  return problems;
}

Oversight CheckedOversight(const Container& c) {
  Oversight o;
  for (const auto& [setting, why] : OversightProblems(c)) {
    helper::LogError()
        .Str("setting", setting)
        .Str("reason", why)
        .Msgf("Ignoring the setting %s: %s", setting, why);
  }
  if (!ParseDuration(c.IdleTimeout, &o.idle)) o.idle_text = c.IdleTimeout;
  if (!ParseDuration(c.DetachedTimeout, &o.detached)) o.detached_text = c.DetachedTimeout;
  o.max_sessions = c.MaxSessions > 0 ? c.MaxSessions : 0;
  if (c.Record && !c.Record->Dir.empty() &&
      !CheckRecordDir(c.Record->Dir, ::geteuid(), ::getegid())) {
    o.record = c.Record;
  }
  o.record_required = c.Record && c.Record->Required;
  return o;
}

// ---------------------------------------------------------------------------
// The cap.

namespace {

// A login waits this long for the logins of the same user ahead of it; each
// holds the lock for a count, an exec create and its start.
constexpr auto kCapLockWait = seconds(60);
// How long the exec may take to show as running after its start.
constexpr auto kStartShowWait = milliseconds(3000);
constexpr auto kStartShowPoll = milliseconds(10);

std::mutex g_cap_mu;
platform::FileLock g_cap_lock;  // guarded by g_cap_mu

helper::Error Refuse(const Session& s, const std::string& line, const std::string& why) {
  helper::StderrLine("yv-shell: " + line);
  helper::LogInfo().Str("reason", why).Msgf("Login of %s refused: %s", s.currentUser.Username, why);
  return helper::Error(why);
}

}  // namespace

helper::Error HoldSessionCap(const Session& s, int64_t max_sessions) {
  if (max_sessions <= 0) return {};
  {
    // Still held from a look that ended before its exec started: a second
    // open of the file would wait on this very hold.
    std::lock_guard<std::mutex> guard(g_cap_mu);
    if (g_cap_lock.held()) return {};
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
  std::lock_guard<std::mutex> guard(g_cap_mu);
  g_cap_lock = std::move(lock);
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

void ReleaseSessionCap(docker::Cli& cli, const std::string& exec_id) {
  std::lock_guard<std::mutex> guard(g_cap_mu);
  if (!g_cap_lock.held()) return;
  const auto deadline = std::chrono::steady_clock::now() + kStartShowWait;
  for (;;) {
    engine::ExecInspect exec;
    if (cli.Client->ExecInspectById(exec_id, &exec) || exec.Running || exec.HasExitCode ||
        std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(kStartShowPoll);
  }
  g_cap_lock.Release();
}

// ---------------------------------------------------------------------------
// Idle.

namespace {
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

Activity::Activity() : last_(NowNs()) {}
void Activity::Touch() { last_.store(NowNs(), std::memory_order_relaxed); }
std::chrono::steady_clock::time_point Activity::Last() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(last_.load(std::memory_order_relaxed)));
}

platform::IoResult ActivityWriter::Write(const char* buf, size_t len) {
  activity_->Touch();
  return inner_->Write(buf, len);
}

platform::IoResult ActivityReader::Read(char* buf, size_t len) {
  platform::IoResult r = inner_->Read(buf, len);
  if (r.n > 0) activity_->Touch();
  return r;
}

std::string IdleLine(const std::string& idle_text) {
  return "yv-shell: idle for " + idle_text + ", ending the session";
}

void WatchIdle(const Activity* activity, platform::Writer* out, seconds limit,
               const std::string& limit_text, const signalhandler::Teardown& teardown) {
  if (limit.count() <= 0) return;
  auto watch = [activity, out, limit, limit_text, teardown] {
    for (;;) {
      // Sleeps until the moment the session would be idle; activity in the
      // meantime moves that moment on, and the next sleep waits for it.
      const auto due = activity->Last() + limit;
      if (std::chrono::steady_clock::now() < due) {
        std::this_thread::sleep_until(due);
        continue;
      }
      // The terminal is in raw mode: the line begins and ends by itself.
      const std::string line = "\r\n" + IdleLine(limit_text) + "\r\n";
      (void)out->Write(line.data(), line.size());
      helper::LogInfo()
          .Str("idleTimeout", limit_text)
          .Msgf("%s's session %s was idle for %s: ending it", teardown.user_name,
                teardown.session_id, limit_text);
      signalhandler::ExitContainer(teardown, signalhandler::Reason::kSignal, SIGHUP);
    }
  };
  if (helper::Error err = helper::StartThread(std::move(watch))) {
    helper::LogError().Err(err).Msg("No idle limit for this session");
  }
}

// ---------------------------------------------------------------------------
// Detached.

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
