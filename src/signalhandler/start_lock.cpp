#include "signalhandler/start_lock.h"

#include <chrono>
#include <cstdlib>
#include <mutex>  // std::call_once
#include <optional>
#include <string>

#include "helper/log.h"
#include "helper/thread_annotations.h"

namespace signalhandler {
namespace {

using std::chrono::seconds;

// How long a login waits for the start lock (a teardown holds it for its
// count and kill).
constexpr auto kStartLockWait = seconds(8);

// Set by SetStartLockDir before any other thread exists; only read afterwards.
std::string g_start_lock_dir = kStartLockDir;
std::vector<gid_t> g_lock_groups;

std::once_flag g_dir_checked;
helper::Error g_dir_problem;  // set once, under g_dir_checked

// This process's shared hold on the start lock.
helper::Mutex g_start_mu;
platform::FileLock g_start_lock GUARDED_BY(g_start_mu);

}  // namespace

const helper::Error& LockDirProblem() {
  std::call_once(g_dir_checked,
                 [] { g_dir_problem = platform::CheckLockDir(g_start_lock_dir, g_lock_groups); });
  return g_dir_problem;
}

helper::Error UserLockPath(const std::string& user_id, const std::string& suffix, std::string* path,
                           uid_t* uid) {
  char* end = nullptr;
  const unsigned long n = std::strtoul(user_id.c_str(), &end, 10);
  if (user_id.empty() || *end != '\0' || user_id[0] == '-' || user_id[0] == '+') {
    return helper::Error("user id " + user_id + " is not a number", helper::Error::Kind::kRefused);
  }
  *uid = static_cast<uid_t>(n);
  *path = g_start_lock_dir + "/yv-shell-" + user_id + suffix + ".lock";
  return {};
}

platform::FileLock TakeStartLock(const std::string& user_id, platform::FileLock::Mode mode,
                                 std::chrono::milliseconds wait, helper::Error* why) {
  platform::FileLock lock;
  std::string path;
  uid_t uid = 0;
  helper::Error err = LockDirProblem();
  if (!err) err = UserLockPath(user_id, "", &path, &uid);
  if (!err) err = lock.Take(path, uid, mode, wait);
  if (why != nullptr) {
    *why = err;
  } else if (err) {
    // Only a wait that ran out is a warning: anything else is the
    // administrator's to mend.
    (err.kind() == helper::Error::Kind::kOther ? helper::LogWarn() : helper::LogError())
        .Err(err)
        .Msg("Going on without the start lock");
  }
  return lock;
}

void SetStartLockDir(const std::string& dir, std::vector<gid_t> groups) {
  g_start_lock_dir = dir.empty() ? kStartLockDir : dir;
  g_lock_groups = std::move(groups);
}

const std::string& StartLockDir() { return g_start_lock_dir; }

helper::Error HoldStartLock(const std::string& user_id) {
  helper::Error why;
  platform::FileLock lock =
      TakeStartLock(user_id, platform::FileLock::Mode::kShared, kStartLockWait, &why);
  if (why.kind() == helper::Error::Kind::kRefused) {
    helper::StderrLine("yv-shell: login refused: the start lock cannot be had safely: " +
                       why.message());
    helper::LogError().Err(why).Msg("Login refused: the start lock cannot be had safely");
    return why;
  }
  if (why) {
    (why.kind() == helper::Error::Kind::kOther ? helper::LogWarn() : helper::LogError())
        .Err(why)
        .Msg("Going on without the start lock");
  }
  helper::MutexLock guard(g_start_mu);
  g_start_lock = std::move(lock);
  return {};
}

void ReleaseStartLock() {
  helper::MutexLock guard(g_start_mu);
  g_start_lock.Release();
}

}  // namespace signalhandler
