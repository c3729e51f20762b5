// A program started in the sandbox (tests/support/yv-sandbox) that keeps
// running while the test drives it: standard streams on pipes or on a
// pseudo-terminal, signals by its process id, and a bounded wait for its end.
//
// Usage:
//   std::unique_ptr<testsupport::Login> login = testsupport::StartYvShell(opts, {"-c", "cat"});
//   testsupport::ReadUntil(login->out(), "ready", 10s);
//   login->Signal(SIGHUP);
//   std::optional<int> status = login->Wait(10s);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/error.h"
#include "support/pty.h"
#include "support/sandbox.h"

namespace testsupport {

class Login {
 public:
  /// Starts argv (argv[0] a path) in the sandbox. Without a pty its standard
  /// streams are pipes (options.stdin_bytes is ignored: write to in()); with
  /// one, all three are the pty's slave, which becomes the controlling
  /// terminal of a new session. The sandbox keeps the process id, so pid()
  /// is the program's own. nullptr and *error when it can't be started.
  static std::unique_ptr<Login> Start(const SandboxOptions& options,
                                      const std::vector<std::string>& argv, const Pty* pty,
                                      helper::Error* error);
  /// Kills the program (SIGKILL) when it still runs, and reaps it.
  ~Login();
  Login(const Login&) = delete;
  Login& operator=(const Login&) = delete;

  pid_t pid() const { return pid_; }
  /// The pipe ends; -1 on a pty or once closed.
  int in() const { return in_; }
  int out() const { return out_; }
  int err() const { return err_; }
  /// Closes the program's standard input pipe: it reads the end of the stream.
  void CloseInput();
  /// Closes the reading end of the program's standard output pipe: its
  /// next write fails, as for `ssh host cmd | head` once head has had enough.
  void CloseOutput();

  helper::Error Signal(int signal);
  /// Waits up to timeout for the program to end: its exit status, or 128
  /// plus the signal number when a signal ended it (-1 when it can't be
  /// waited for); nullopt when it still runs. Later calls return the same.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  Login() = default;

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> status_;
};

#ifdef YV_BINARY
/// Starts the built yv-shell binary with args.
inline std::unique_ptr<Login> StartYvShell(const SandboxOptions& options,
                                           std::vector<std::string> args, const Pty* pty,
                                           helper::Error* error) {
  args.insert(args.begin(), YV_BINARY);
  return Login::Start(options, args, pty, error);
}
#endif

}  // namespace testsupport
