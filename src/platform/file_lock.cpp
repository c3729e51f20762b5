#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace platform {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(5);

helper::Error Failed(const std::string& what, const std::string& path) {
  return helper::Error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

helper::Error FileLock::Take(const std::string& path, uid_t owner, Mode mode,
                             std::chrono::milliseconds wait) {
  Release();
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  helper::Fd fd(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
  if (fd.ok()) {
    if (geteuid() == 0 && owner != 0 && ::fchown(fd.get(), owner, static_cast<gid_t>(-1)) != 0) {
      return Failed("chown", path);
    }
  } else if (errno == EEXIST) {
    fd.reset(::open(path.c_str(), kFlags));
    if (!fd.ok()) return Failed("open", path);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return Failed("stat", path);
    if (!S_ISREG(st.st_mode) || (st.st_uid != owner && st.st_uid != 0)) {
      return helper::Error(path + " is not a regular file of user " + std::to_string(owner) +
                           " or root");
    }
  } else {
    return Failed("open", path);
  }

  const int op = (mode == Mode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd.get(), op) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return Failed("flock", path);
    if (std::chrono::steady_clock::now() >= deadline) {
      return helper::Error(path + " stayed locked for " + std::to_string(wait.count()) + "ms");
    }
    std::this_thread::sleep_for(kPoll);
  }
  fd_ = std::move(fd);
  return {};
}

}  // namespace platform
