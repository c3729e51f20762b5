#include "shell/confined.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <map>

#include "helper/log.h"
#include "platform/close_from.h"
#include "shell/session_handover.h"

extern char** environ;

namespace shell {
namespace {

// Process facts, not the login's: written by SecureStart from what the
// process inherited, before any other thread or the login exists; only
// read afterwards.
bool g_watcher_credited = false;
bool g_teardown_credited = false;
std::vector<std::string> g_ignored_engine_variables;
// The login's environment as it came, when confined; name to value, the
// first entry of a name winning as with getenv.
std::map<std::string, std::string, std::less<>>* g_login_environment = nullptr;

constexpr int kWatcherFd = kCredentialFd;
// Fewer descriptors than this and a login would fail halfway (the log, the
// start lock, the engine's connections).
constexpr rlim_t kMinDescriptors = 64;
// The kernel's own timer slack for a process nobody changed it for.
constexpr unsigned long kTimerSlackNs = 50'000;

// Before the login exists: nothing of it to finish.
[[noreturn]] void Refuse(const std::string& why) {
  helper::StderrLine("yv-shell: " + why);
  helper::Exit(1);
}

// The watcher's credential: a Unix socket whose maker (SO_PEERCRED gives the
// effective ids it had when it made the pair) is this real user with this
// effective group.
bool CheckWatcherCredential() {
  int domain = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(kWatcherFd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) {
    return false;
  }
  ucred cred{};
  len = sizeof cred;
  if (getsockopt(kWatcherFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.pid > 0 && cred.uid == getuid() && cred.gid == getegid();
}

// glibc's start of a set-group-id program already does this (with modes
// that make any use fail); a C library that does not is covered here, so
// that no file the process opens later (the log) takes one of these numbers.
void OpenClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is fd itself.
    const int null = open("/dev/null", O_RDWR);
    if (null != fd) Refuse("descriptor " + std::to_string(fd) + " is closed and can't be opened");
  }
}

[[noreturn]] void RefuseErrno(const std::string& what) {
  Refuse(helper::Error::Errno(what, errno).message());
}

void ResetSignals() {
  sigset_t none;
  sigemptyset(&none);
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) RefuseErrno("can't unblock the signals");
  for (int signo = 1; signo < NSIG; ++signo) {
    if (signo == SIGKILL || signo == SIGSTOP) continue;
    // The C library's own signals refuse the query: they can't be set either.
    struct sigaction old {};
    if (sigaction(signo, nullptr, &old) == 0 && old.sa_handler == SIG_IGN &&
        signal(signo, SIG_DFL) == SIG_ERR) {
      RefuseErrno("can't give signal " + std::to_string(signo) + " its default action");
    }
  }
}

void CheckLimits() {
  rlimit fsize{};
  if (getrlimit(RLIMIT_FSIZE, &fsize) == 0 && fsize.rlim_max != RLIM_INFINITY) {
    Refuse("a file size limit is set (ulimit -f): it could cut a record of the shared log short");
  }
  if (fsize.rlim_cur != RLIM_INFINITY) {
    fsize.rlim_cur = RLIM_INFINITY;
    if (setrlimit(RLIMIT_FSIZE, &fsize) != 0) RefuseErrno("can't lift the file size limit");
  }
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) RefuseErrno("can't raise the open file limit");
  }
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur < kMinDescriptors) {
    Refuse("the open file limit (ulimit -n) is below " + std::to_string(kMinDescriptors));
  }
}

void KeepEnvironment() {
  auto* copy = new std::map<std::string, std::string, std::less<>>;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    copy->emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  g_login_environment = copy;
  for (const char* name :
       {"DOCKER_HOST", "DOCKER_CERT_PATH", "DOCKER_TLS_VERIFY", "DOCKER_API_VERSION"}) {
    if (std::getenv(name) != nullptr) g_ignored_engine_variables.emplace_back(name);
    unsetenv(name);
  }
  // The log's time stamps are the host's local time, whoever logs in.
  unsetenv("TZ");
  unsetenv("TZDIR");
}

}  // namespace

bool Confined() { return getegid() != getgid(); }

void SecureStart() {
  const bool confined = Confined();
  if (confined) {
    // The kernel already makes a set-group-id process non-dumpable unless
    // the administrator set fs.suid_dumpable to 1; it stays so either way,
    // so that the user can neither trace it nor take its descriptors.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) RefuseErrno("can't make the process undumpable");
    // The timer slack survives exec, even a set-group-id one: a caller's
    // hours of it would let every timed wait (the idle limit, the output's
    // short gathering waits) run that much late. An explicit value, since 0
    // would only bring back the default, which the caller's fork set too.
    if (prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0) != 0) {
      RefuseErrno("can't set the timer slack");
    }
    umask(002);
    OpenClosedStandardDescriptors();
    // The caller's working directory is theirs: nothing resolves against it.
    if (chdir("/") != 0) Refuse("can't change to /");
  }
  if (std::getenv(kDetachedWatchEnv) != nullptr) {
    g_watcher_credited = CheckWatcherCredential();
    close(kWatcherFd);
  } else if (std::getenv(kEndedSessionEnv) != nullptr) {
    // The login that handed its teardown over waits for this answer before
    // it ends; the lock is its own, so it is kept only on its credential.
    g_teardown_credited = CheckWatcherCredential() && fcntl(kHandedLockFd, F_GETFD) != -1 &&
                          fcntl(kHandedLockFd, F_SETFD, FD_CLOEXEC) == 0;
    if (g_teardown_credited) {
      const char taken = 1;
      g_teardown_credited = write(kWatcherFd, &taken, 1) == 1;
    }
    close(kWatcherFd);
  }
  if (!confined) return;
  if (platform::CloseFrom(g_teardown_credited ? kHandedLockFd + 1 : 3) ==
      platform::ClosedBy::kLimit) {
    // Numbers above the limits the caller set may still be open.
    Refuse(
        "can't close the inherited descriptors: no close_range, and /proc/self/fd can't be read");
  }
  ResetSignals();
  CheckLimits();
  KeepEnvironment();
}

bool WatcherCredited() { return g_watcher_credited; }

bool TeardownCredited() { return g_teardown_credited; }

const std::vector<std::string>& IgnoredEngineVariables() { return g_ignored_engine_variables; }

void SetUserVariables(const platform::User& user) {
  for (auto [name, value] :
       {std::pair{"USER", &user.Username}, {"LOGNAME", &user.Username}, {"HOME", &user.HomeDir}}) {
    setenv(name, value->c_str(), 1);
    if (g_login_environment != nullptr) (*g_login_environment)[name] = *value;
  }
}

std::string LoginVariable(std::string_view name) {
  if (g_login_environment != nullptr) {
    auto it = g_login_environment->find(name);
    return it != g_login_environment->end() ? it->second : std::string();
  }
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) {
    return "";
  }
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr ? value : "";
}

}  // namespace shell
