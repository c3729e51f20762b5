#include "shell/lease.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "helper/fd.h"
#include "helper/log.h"
#include "helper/thread_annotations.h"
#include "platform/pidfd.h"
#include "platform/userdb.h"
#include "shell/container_name.h"
#include "shell/trust.h"
#include "signalhandler/start_lock.h"
#include "signalhandler/teardown.h"

namespace shell {
namespace {

using std::chrono::milliseconds;

constexpr const char* kLeaseInfix = ".lease.";
constexpr const char* kUnnamed = "new-";
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// After a detach the watcher takes the lease over; until it has, the
// detach's time stands for it.
constexpr int64_t kHandOver = 30;
constexpr auto kHangUpWait = milliseconds(3000);
constexpr auto kKillWait = milliseconds(2000);

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Prefix(const std::string& uid) {
  return signalhandler::StartLockDir() + "/yv-shell-" + uid + kLeaseInfix;
}

}  // namespace

// Writes record_ into the lease in one write of a fixed size (the text
// padded with spaces), so that a login killed at any moment leaves either
// the record before or the one after, never an empty or torn one.
// fd_ open.
void Lease::WriteRecord() {
  constexpr size_t kRecordSize = 2048;
  std::string text = record_.dump();
  if (text.size() < kRecordSize - 1) text.resize(kRecordSize - 1, ' ');
  text += '\n';
  if (::pwrite(fd_.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    helper::LogWarn().Msgf("Could not write the session lease %s: %s", path_, std::strerror(errno));
  }
}

namespace {

std::string RandomName() {
  unsigned char bytes[12];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Unique enough among one host's logins: no two live at once with the
    // same process id.
    return std::to_string(::getpid()) + "-" + std::to_string(Now());
  }
  std::string out;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

}  // namespace

void Lease::EndAtExit() {
  if (!mu_.try_lock()) return;
  if (fd_.ok() && !record_.contains("detached")) {
    ::unlink(path_.c_str());
  }
  mu_.unlock();
}

void Lease::Begin(const Session& s) {
  helper::MutexLock guard(mu_);
  fd_.reset();
  if (signalhandler::LockDirProblem()) return;  // the start lock's records say why
  std::string path;
  uid_t uid = 0;
  if (signalhandler::UserLockPath(s.currentUser.Uid, "", &path, &uid)) return;
  // Made under a name no reap reads, and shown only once locked: a lease
  // that can be seen unlocked has surely lost its holder.
  const std::string random = RandomName();
  path = Prefix(s.currentUser.Uid) + kUnnamed + random;
  const std::string hidden = signalhandler::StartLockDir() + "/.yv-shell-lease-" + random;
  helper::Fd fd(::open(hidden.c_str(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, 0600));
  if (!fd.ok() || ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 ||
      ::rename(hidden.c_str(), path.c_str()) != 0) {
    helper::LogError().Msgf("No lease for this session: %s: %s", path, std::strerror(errno));
    ::unlink(hidden.c_str());
    return;
  }
  if (geteuid() == 0 && uid != 0 && ::fchown(fd.get(), uid, static_cast<gid_t>(-1)) != 0) {
    helper::LogWarn().Msgf("Could not hand the lease %s to user %s", path, s.currentUser.Uid);
  }
  fd_ = std::move(fd);
  path_ = path;
  record_ = {{"user", s.currentUser.Username},
             {"name", s.containerName},
             {"host", HostName()},
             {"pid", ::getpid()}};
  WriteRecord();
}

void Lease::SetContainer(const std::string& container_id) {
  helper::MutexLock guard(mu_);
  if (!fd_.ok()) return;
  record_["container"] = container_id;
  WriteRecord();
}

void Lease::Name(const std::string& exec_id, const std::string& container_id) {
  helper::MutexLock guard(mu_);
  if (!fd_.ok()) return;
  const std::string named = path_.substr(0, path_.rfind(kLeaseInfix)) + kLeaseInfix + exec_id;
  if (exec_id.empty() || exec_id.find('/') != std::string::npos ||
      ::rename(path_.c_str(), named.c_str()) != 0) {
    helper::LogError().Msgf("The lease %s could not be named after session %s", path_, exec_id);
    return;
  }
  path_ = named;
  record_["container"] = container_id;
  WriteRecord();
}

void Lease::Drop() {
  helper::MutexLock guard(mu_);
  if (!fd_.ok()) return;
  ::unlink(path_.c_str());
  fd_.reset();
}

void Lease::HandOn() {
  helper::MutexLock guard(mu_);
  fd_.reset();
}

void Lease::MarkDetached(int64_t detached_timeout_seconds) {
  helper::MutexLock guard(mu_);
  if (!fd_.ok()) return;
  record_["detached"] = Now();
  record_["detachedTimeout"] = detached_timeout_seconds;
  WriteRecord();
}

void Lease::HoldWatched(const std::string& uid, const std::string& exec_id) {
  helper::MutexLock guard(mu_);
  std::string path;
  uid_t owner = 0;
  if (signalhandler::LockDirProblem() || signalhandler::UserLockPath(uid, "", &path, &owner) ||
      exec_id.empty() || exec_id.find('/') != std::string::npos) {
    return;
  }
  path = Prefix(uid) + exec_id;
  helper::Fd fd(::open(path.c_str(), O_RDWR | kOpenFlags));
  struct stat st;
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_uid != owner && st.st_uid != 0) || ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    helper::LogWarn().Msgf("The watcher holds no lease for session %s: %s", exec_id, path);
    return;
  }
  fd_ = std::move(fd);
  path_ = path;
  // Taken over: from now on its holder's death is the watcher's.
  char buf[4096];
  const ssize_t n = ::pread(fd_.get(), buf, sizeof buf, 0);
  nlohmann::json record = nlohmann::json::parse(
      std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) record = nlohmann::json::object();
  record["watched"] = true;
  record_ = std::move(record);
  WriteRecord();
}

std::vector<FoundLease> FindLeases(const std::string& uid) {
  std::vector<FoundLease> out;
  if (signalhandler::LockDirProblem()) return out;
  const std::string& dir = signalhandler::StartLockDir();
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return out;
  const std::string wanted = uid.empty() ? "yv-shell-" : "yv-shell-" + uid + kLeaseInfix;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    const size_t infix = name.find(kLeaseInfix);
    if (!name.starts_with(wanted) || infix == std::string::npos) continue;
    FoundLease lease;
    lease.path = dir + "/" + name;
    lease.uid = name.substr(9, infix - 9);
    const std::string rest = name.substr(infix + std::strlen(kLeaseInfix));
    if (!rest.starts_with(kUnnamed)) lease.exec = rest;
    helper::Fd fd(::open(lease.path.c_str(), O_RDONLY | kOpenFlags));
    struct stat st;
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    char* end = nullptr;
    const unsigned long owner = std::strtoul(lease.uid.c_str(), &end, 10);
    if (lease.uid.empty() || *end != '\0' || (st.st_uid != owner && st.st_uid != 0)) continue;
    lease.age = Now() - st.st_mtime;
    char buf[4096];
    const ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
    const nlohmann::json record =
        nlohmann::json::parse(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), nullptr,
                              /*allow_exceptions=*/false);
    if (record.is_object()) {
      lease.container = record.value("container", "");
      lease.name = record.value("name", "");
      lease.user = record.value("user", "");
      lease.host = record.value("host", "");
      lease.detached_at = record.value("detached", int64_t{0});
      lease.detached_timeout = record.value("detachedTimeout", int64_t{0});
      lease.watched = record.value("watched", false);
    }
    // Free when nothing else holds it, not even shared.
    lease.held = ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
    out.push_back(std::move(lease));
  }
  return out;
}

namespace {

// Hangs the exec's process up, as the teardown does: only when it is the
// user's own on this host. True when it has ended.
bool HangUp(engine::Client& client, const FoundLease& lease, const engine::ExecInspect& exec,
            std::string* why) {
  std::unique_ptr<platform::PidFd> process;
  switch (signalhandler::OwnedExecProcess(client, lease.exec, lease.uid, exec, &process, why)) {
    case signalhandler::ExecProcess::kEnded:
      return true;
    case signalhandler::ExecProcess::kNotReachable:
      return false;
    case signalhandler::ExecProcess::kOwned:
      break;
  }
  (void)process->Signal(SIGHUP);
  if (process->Ended(kHangUpWait)) return true;
  (void)process->Signal(SIGKILL);
  if (process->Ended(kKillWait)) return true;
  *why = "its process outlived SIGKILL";
  return false;
}

}  // namespace

namespace {

// One reap: what it may do, and the lines it says.
struct Reap {
  docker::Cli& cli;
  const ReapOptions& options;
  std::vector<std::string>* lines;

  // Each action: an info record and a line.
  void Say(const FoundLease& lease, const std::string& line) {
    helper::LogInfo()
        .Str("lease", lease.path)
        .Json("dryRun", options.dry_run ? "true" : "false")
        .Msg(line);
    lines->push_back(line);
  }

  // As the dead login's teardown would have: the container goes unless a
  // session still runs in it (counted under the user's start lock).
  void KillRule(const FoundLease& lease) {
    if (!options.kill) return;
    const std::string who = lease.user.empty() ? "user " + lease.uid : lease.user;
    // A login that died during its container's create named only the name.
    engine::ContainerInspect c;
    const std::string& ref = lease.container.empty() ? lease.name : lease.container;
    if (ref.empty() || cli.Client->ContainerInspectById(ref, &c) || c.Id.empty()) return;
    // Only the lease's user's own, by the rule a login joins by.
    platform::User owner;
    if (lease.user.empty() || platform::LookupUser(lease.user, &owner) || owner.Uid != lease.uid ||
        CheckOwnContainer(c, owner)) {
      return;
    }
    if (options.dry_run) {
      Say(lease, who + ": would remove container " + c.Id + " unless a session runs in it");
      return;
    }
    if (c.HasState && !c.Running) {
      // Created and never started by the dead login: under the start lock,
      // so that no login of this host is about to start it.
      const platform::FileLock counting = signalhandler::TakeStartLock(
          lease.uid, platform::FileLock::Mode::kExclusive, milliseconds(3000));
      engine::ContainerInspect again;
      if (!cli.Client->ContainerInspectById(c.Id, &again) && again.Status == "created" &&
          !cli.Client->ContainerRemove(c.Id)) {
        Say(lease, who + ": removed container " + c.Id + ": created and never started");
      }
      return;
    }
    if (signalhandler::CountAndKill(cli, who, lease.uid, lease.exec, c.Id)) {
      Say(lease, who + ": removed container " + c.Id + ": no session runs in it");
    }
  }

  // The judgement of one lease that nothing holds, as of now.
  void One(const FoundLease& lease, int64_t now) {
    const std::string would = options.dry_run ? "would " : "";
    const std::string who = lease.user.empty() ? "user " + lease.uid : lease.user;
    if (lease.exec.empty()) {
      Say(lease, who + ": " + would + "remove the lease of a login that died before its session " +
                     "was created (" + lease.path + ")");
      if (!options.dry_run) ::unlink(lease.path.c_str());
      KillRule(lease);
      return;
    }
    engine::ExecInspect exec;
    helper::Error err = cli.Client->ExecInspectById(lease.exec, &exec);
    if (err && err.kind() != helper::Error::Kind::kNotFound) {
      helper::LogWarn().Err(err).Msgf("Could not inspect %s's session %s", who, lease.exec);
      return;
    }
    if (err || !exec.Running) {
      Say(lease, who + ": session " + lease.exec + " has ended; " + would + "remove its lease");
      if (!options.dry_run) ::unlink(lease.path.c_str());
      KillRule(lease);
      return;
    }
    std::string reason = "its login is gone";
    if (lease.detached_at != 0) {
      if (!lease.watched && now - lease.detached_at < kHandOver)
        return;  // its watcher is on its way
      if (lease.detached_timeout <= 0 || now < lease.detached_at + lease.detached_timeout) {
        helper::LogDebug().Msgf("%s's detached session %s runs on without its watcher", who,
                                lease.exec);
        return;
      }
      reason = "detached for longer than its detachedTimeout (" +
               std::to_string(lease.detached_timeout) + "s) and its watcher is gone";
    }
    Say(lease, who + ": " + would + "hang up session " + lease.exec + " in container " +
                   lease.container + ": " + reason);
    if (options.dry_run) {
      KillRule(lease);
      return;
    }
    std::string why;
    if (!HangUp(*cli.Client, lease, exec, &why)) {
      Say(lease, who + ": session " + lease.exec + " could not be hung up: " + why);
      return;
    }
    ::unlink(lease.path.c_str());
    KillRule(lease);
  }
};

}  // namespace

void ReapOrphans(docker::Cli& cli, const ReapOptions& options, std::vector<std::string>* lines) {
  Reap reap{cli, options, lines};
  const int64_t now = Now();
  for (const FoundLease& lease : FindLeases(options.uid)) {
    if (lease.held) continue;
    reap.One(lease, now);
  }
}

}  // namespace shell
