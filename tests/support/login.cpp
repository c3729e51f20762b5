/*
 * Starts a sandboxed program with fork and execve and leaves it running while the test drives it.
 * Start sets up the streams, forks, and gives the Login the process id and, without a pty, the
 * parent's pipe ends. Signal, Wait and the destructor all depend on status_: while it is empty the
 * id still stands for an unreaped child, and once Wait has filled it no signal goes to that id
 * again.
 */
#include "support/login.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace testsupport {
namespace {

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
int StatusOf(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

std::unique_ptr<Login> Login::Start(const SandboxOptions& options,
                                    const std::vector<std::string>& argv, const Pty* pty,
                                    helper::Error* error) {
  std::vector<std::string> args = SandboxCommand(options, argv);

  // Everything the child needs is made before the fork: between fork and
  // exec only async-signal-safe calls are allowed in a threaded program.
  std::vector<char*> c_args = CStrings(args);
  std::vector<std::string> env = options.env;
  std::vector<char*> c_env = CStrings(env);

  // Child's ends [0] for stdin, [1] for stdout and stderr; ours the others.
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (pty == nullptr) {
    // Close-on-exec keeps the parent's ends out of the program: if it inherited in_pipe[1],
    // CloseInput could never show it the end of its input.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      *error = helper::Error::Errno("pipe2", errno);
      // Ends of pipes that were never made are still -1, which CloseFd skips.
      for (int* fd :
           {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) {
        CloseFd(fd);
      }
      return nullptr;
    }
  }

  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = helper::Error::Errno("fork", errno);
    return nullptr;
  }
  if (pid == 0) {
    // Ignored signals stay ignored across exec; the program gets the defaults
    // a login would.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (pty != nullptr) {
      // Only a session leader can take a controlling terminal, so setsid has to come before
      // TIOCSCTTY.
      if (::setsid() < 0 || ::ioctl(pty->slave(), TIOCSCTTY, 0) != 0) ::_exit(126);
      for (int fd = 0; fd < 3; ++fd) ::dup2(pty->slave(), fd);
    } else {
      ::dup2(in_pipe[0], 0);
      ::dup2(out_pipe[1], 1);
      ::dup2(err_pipe[1], 2);
    }
    ::execve(c_args[0], c_args.data(), c_env.data());
    ::_exit(127);
  }

  std::unique_ptr<Login> login(new Login);
  login->pid_ = pid;
  if (pty == nullptr) {
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    login->in_ = in_pipe[1];
    login->out_ = out_pipe[0];
    login->err_ = err_pipe[0];
  }
  return login;
}

Login::~Login() {
  // A zero timeout still asks once and reaps a program that has already ended, so SIGKILL goes
  // only to a child whose id can't have been reused.
  if (!Wait(std::chrono::milliseconds(0))) {
    ::kill(pid_, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
    }
  }
  CloseFd(&in_);
  CloseFd(&out_);
  CloseFd(&err_);
}

void Login::CloseInput() { CloseFd(&in_); }
void Login::CloseOutput() { CloseFd(&out_); }

helper::Error Login::Signal(int signal) {
  if (status_) return helper::Error("the program has already ended");
  if (::kill(pid_, signal) != 0) return helper::Error::Errno("kill", errno);
  return {};
}

// Polls every 10 ms instead of blocking, so that the timeout holds. The deadline is checked after
// waitpid, never before it.
std::optional<int> Login::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int wait_status = 0;
    const pid_t got = ::waitpid(pid_, &wait_status, WNOHANG);
    if (got == pid_) {
      status_ = StatusOf(wait_status);
    } else if (got < 0 && errno != EINTR) {
      status_ = -1;  // not our child any more: nothing to wait for, nor to kill
    } else if (std::chrono::steady_clock::now() >= deadline) {
      break;
    } else if (got == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return status_;
}

}  // namespace testsupport
