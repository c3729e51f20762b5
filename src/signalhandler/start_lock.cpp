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
std::string gStartLockDir = kStartLockDir;

// This process's shared hold on the start lock.
std::mutex gStartMu;
platform::FileLock gStartLock;  // guarded by gStartMu

}  // namespace

platform::FileLock TakeStartLock(const std::string& userId, platform::FileLock::Mode mode,
                                 std::chrono::milliseconds wait) {
  platform::FileLock lock;
  const std::string path = gStartLockDir + "/yv-shell-" + userId + ".lock";
  char* end = nullptr;
  const unsigned long uid = std::strtoul(userId.c_str(), &end, 10);
  helper::Error err = userId.empty() || *end != '\0'
                          ? helper::Error("user id " + userId + " is not a number")
                          : lock.Take(path, static_cast<uid_t>(uid), mode, wait);
  if (err) helper::LogWarn().Err(err).Msg("Going on without the start lock");
  return lock;
}

void SetStartLockDir(const std::string& dir) { gStartLockDir = dir.empty() ? kStartLockDir : dir; }

const std::string& StartLockDir() { return gStartLockDir; }

void HoldStartLock(const std::string& userId) {
  platform::FileLock lock =
      TakeStartLock(userId, platform::FileLock::Mode::kShared, kStartLockWait);
  std::lock_guard<std::mutex> guard(gStartMu);
  gStartLock = std::move(lock);
}

void ReleaseStartLock() {
  std::lock_guard<std::mutex> guard(gStartMu);
  gStartLock.Release();
}

}  // namespace signalhandler
