#include "signalhandler/start_lock.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

#include "helper/log.h"

namespace signalhandler {
namespace {

using std::chrono::seconds;

// How long a login waits for the start lock (a teardown holds it for its
// count and kill).
constexpr auto kStartLockWait = seconds(8);

// Set by SetStartLockDir before any other thread exists; only read afterwards.
std::string g_start_lock_dir = kStartLockDir;

// This process's shared hold on the start lock.
std::mutex g_start_mu;
platform::FileLock g_start_lock;  // guarded by g_start_mu

}  // namespace

platform::FileLock TakeStartLock(const std::string& user_id, platform::FileLock::Mode mode,
                                 std::chrono::milliseconds wait) {
  platform::FileLock lock;
  const std::string path = g_start_lock_dir + "/yv-shell-" + user_id + ".lock";
  char* end = nullptr;
  const unsigned long uid = std::strtoul(user_id.c_str(), &end, 10);
  helper::Error err = user_id.empty() || *end != '\0'
                          ? helper::Error("user id " + user_id + " is not a number")
                          : lock.Take(path, static_cast<uid_t>(uid), mode, wait);
  if (err) helper::LogWarn().Err(err).Msg("Going on without the start lock");
  return lock;
}

void SetStartLockDir(const std::string& dir) {
  g_start_lock_dir = dir.empty() ? kStartLockDir : dir;
}

const std::string& StartLockDir() { return g_start_lock_dir; }

void HoldStartLock(const std::string& user_id) {
  platform::FileLock lock =
      TakeStartLock(user_id, platform::FileLock::Mode::kShared, kStartLockWait);
  std::lock_guard<std::mutex> guard(g_start_mu);
  g_start_lock = std::move(lock);
}

void ReleaseStartLock() {
  std::lock_guard<std::mutex> guard(g_start_mu);
  g_start_lock.Release();
}

}  // namespace signalhandler
