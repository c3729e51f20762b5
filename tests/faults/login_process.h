// A login run as a process the test can watch and disturb: the built
// yv-shell in the sandbox (tests/support/yv-sandbox), with a pseudo-terminal
// or pipes as its standard input and output and a pipe as its standard
// error, so that the test can send it signals at chosen moments, read the
// terminal's attributes afterwards, and see how and how fast it ended.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/pty.h"
#include "support/sandbox.h"

namespace faults {

struct LoginOptions {
  std::string config_dir;  // appears as /etc/yv-shell
  std::string user;        // empty: root
  // Accounts made in the sandbox's /etc only (yv-sandbox --account).
  std::vector<std::string> accounts;
  std::vector<std::pair<std::string, std::string>> binds;
  std::vector<std::string> env;     // the whole environment
  std::vector<std::string> args;    // after the program name
  bool terminal = true;             // a pty on standard input and output, else pipes
  bool stderr_on_terminal = false;  // with terminal: standard error on the pty too, as over ssh
  // RLIMIT_STACK of the login, which glibc takes as the stack size of each
  // new thread: one larger than the address space leaves no thread to be
  // had, as a user at their process limit has none.
  rlim_t stack = RLIM_INFINITY;  // RLIM_INFINITY: as the test has it
  // Signals the login starts with blocked, as a caller's mask is inherited.
  std::vector<int> blocked;

  /// The sandbox these options ask for (its environment left out: Spawn
  /// adds the sanitizers' settings to it).
  testsupport::SandboxOptions Sandbox() const {
    testsupport::SandboxOptions o;
    o.config_dir = config_dir;
    o.accounts = accounts;
    o.user = user;
    o.binds = binds;
    return o;
  }
};

/// How a login ended: the exit status, or 128 plus the signal that ended it;
/// -1 while it still runs.
struct Ending {
  int status = -1;
  double cpu_seconds = 0;  // user plus system time of the whole process
};

class LoginProcess {
 public:
  /// Starts the login; nullptr (and a test failure) when that is impossible.
  static std::unique_ptr<LoginProcess> Start(const LoginOptions& options) {
    std::unique_ptr<LoginProcess> p(new LoginProcess);
    if (!p->Spawn(options)) return nullptr;
    return p;
  }

  ~LoginProcess() {
    if (ending_.status < 0) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    if (stderr_ >= 0) close(stderr_);
  }
  LoginProcess(const LoginProcess&) = delete;
  LoginProcess& operator=(const LoginProcess&) = delete;

  pid_t pid() const { return pid_; }
  /// Sends signo to the login's main thread. Any thread would do for the
  /// program, but under ThreadSanitizer a signal that lands on a thread
  /// blocked in a call it does not treat as blocking (its own background
  /// thread's sleep, a read) waits until that call returns, which may be never.
  /// Signals the login while it runs; once it has been waited for, its
  /// process id may be another process's.
  void Signal(int signo) const {
    if (ending_.status < 0) syscall(SYS_tgkill, pid_, pid_, signo);
  }

  /// The pseudo-terminal (terminal logins only); the test keeps its slave
  /// open, so its attributes can be read after the login ended.
  testsupport::Pty* pty() const { return pty_.get(); }
  termios TerminalAttributes() const {
    termios t{};
    tcgetattr(pty_->slave(), &t);
    return t;
  }

  /// Writes to the login's standard input (the terminal, or the pipe).
  void Type(const std::string& text) const {
    (void)!write(pty_ ? pty_->master() : stdin_, text.data(), text.size());
  }
  /// Closes the pipe on standard input (pipe logins).
  void CloseInput() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  /// Waits until the output (the terminal's, or the pipe's) holds needle.
  bool WaitOutput(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return out_.find(needle) != std::string::npos; });
  }
  /// The output so far; for pipe logins complete once the login has ended and
  /// Wait returned (the reader may still be draining the pipe's last bytes).
  std::string Output() {
    std::unique_lock<std::mutex> lock(mu_);
    if (ending_.status >= 0 && !pty_) {
      cv_.wait_for(lock, std::chrono::seconds(5), [&] { return out_closed_; });
    }
    return out_;
  }
  /// Standard error so far (empty with stderr_on_terminal); complete once the
  /// login has ended and Wait returned.
  std::string Stderr() {
    std::unique_lock<std::mutex> lock(mu_);
    if (ending_.status >= 0) {
      cv_.wait_for(lock, std::chrono::seconds(5), [&] { return err_closed_; });
    }
    return err_;
  }

  /// Waits for the end, up to timeout; status -1 when it still runs.
  Ending Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (ending_.status < 0) {
      int wstatus = 0;
      rusage usage{};
      pid_t r = wait4(pid_, &wstatus, WNOHANG, &usage);
      if (r == pid_) {
        ending_.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        ending_.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                              (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        break;
      }
      if (r < 0 || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ending_;
  }

 private:
  LoginProcess() = default;

  bool Spawn(const LoginOptions& o) {
    std::vector<std::string> command{YV_BINARY};
    command.insert(command.end(), o.args.begin(), o.args.end());
    std::vector<std::string> args = testsupport::SandboxCommand(o.Sandbox(), command);
    std::vector<std::string> env = o.env;
    // Under a sanitizer build the login reports where the test's own
    // reports go, so that a finding in it fails the run too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
    }

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2];
    if (o.terminal) {
      helper::Error e;
      pty_ = testsupport::Pty::Open(&e);
      if (!pty_) {
        ADD_FAILURE() << "no pty: " << e.message();
        return false;
      }
    } else if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return false;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return false;
    }

    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) {
      ADD_FAILURE() << "fork failed";
      return false;
    }
    if (pid_ == 0) {
      // A session of its own, with the pty as its controlling terminal as a
      // login has, and the signals' ordinary effects whatever the test set.
      setsid();
      if (o.terminal) {
        const int slave = open(pty_->SlaveName().c_str(), O_RDWR);
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
      } else {
        dup2(in[0], 0);
        dup2(out[1], 1);
      }
      dup2(o.terminal && o.stderr_on_terminal ? 1 : err[1], 2);
      for (int signo : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) signal(signo, SIG_DFL);
      const rlimit no_core{0, 0};  // SIGQUIT's ordinary effect, without a core file
      setrlimit(RLIMIT_CORE, &no_core);
      if (o.stack != RLIM_INFINITY) {
        const rlimit stack{o.stack, o.stack};
        setrlimit(RLIMIT_STACK, &stack);
      }
      sigset_t mask;
      sigemptyset(&mask);
      for (int signo : o.blocked) sigaddset(&mask, signo);
      sigprocmask(SIG_SETMASK, &mask, nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(err[1]);
    stderr_ = err[0];
    if (!o.terminal) {
      close(in[0]);
      close(out[1]);
      stdin_ = in[1];
      stdout_ = out[0];
    }
    reader_ = std::thread([this] { Drain(); });
    return true;
  }

  // Collects what the login writes, so that it never blocks on a full
  // terminal or pipe, until both ends are closed or the object goes.
  void Drain() {
    const int out_fd = pty_ ? pty_->master() : stdout_;
    bool out_open = true, err_open = true;
    while (!stop_ && (out_open || err_open)) {
      pollfd fds[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? stderr_ : -1, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        std::lock_guard<std::mutex> lock(mu_);
        if (n > 0) {
          (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          (i == 0 ? out_open : err_open) = false;
          (i == 0 ? out_closed_ : err_closed_) = true;
        }
        cv_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  std::unique_ptr<testsupport::Pty> pty_;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  Ending ending_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards out_, err_, out_closed_, err_closed_
  std::condition_variable cv_;
  std::string out_, err_;
  bool out_closed_ = false;
  bool err_closed_ = false;
};

/// Whether the terminal is in its ordinary (cooked) mode: line editing,
/// echo and signal characters on, as a freshly opened pty has them.
inline bool Cooked(const termios& t) {
  return (t.c_lflag & ICANON) && (t.c_lflag & ECHO) && (t.c_lflag & ISIG) && (t.c_oflag & OPOST);
}

}  // namespace faults
