#include "platform/spawn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/close_from.h"

namespace platform {

helper::Error SpawnDetached(const std::string& path, const std::vector<std::string>& argv,
                            const std::vector<std::string>& envp,
                            const std::vector<int>& pass_fds) {
  // Everything the child needs is built before the fork.
  std::vector<char*> args, env;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : envp) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  std::vector<int> moved(pass_fds);
  const int first_closed = 3 + static_cast<int>(moved.size());

  const pid_t pid = ::fork();
  if (pid < 0) return helper::Error::Errno("fork", errno);
  if (pid > 0) return {};

  ::setsid();
  // Holds no mount busy, wherever the login was.
  if (::chdir("/") != 0) ::_exit(127);
  // Out of the way of 0 up to first_closed first, so that no dup2 below
  // overwrites one still to be placed; the copies are closed with the rest.
  for (int& fd : moved) {
    fd = ::fcntl(fd, F_DUPFD, first_closed);
    if (fd < 0) ::_exit(127);
  }
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) ::_exit(127);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null != fd) ::dup2(null, fd);
  }
  for (size_t i = 0; i < moved.size(); ++i) {
    const int to = 3 + static_cast<int>(i);
    if (::dup2(moved[i], to) != to) ::_exit(127);  // dup2 leaves close-on-exec off
  }
  // Any way will do here: the one by the limits leaves only descriptors
  // above both, which this process can't have opened.
  CloseFrom(first_closed);
  ::execve(path.c_str(), args.data(), env.data());
  ::_exit(127);
}

}  // namespace platform
