// Running a program with its own /etc/yv-shell (tests/support/yv-sandbox),
// feeding it standard input and collecting its output, and temporary
// directories to hold the configuration and the log.
//
// Usage:
//   testsupport::TempDir config;
//   config.Write("yv-shell.json", R"({"logging":{"path":"/var/log/t/yv.log"}})");
//   testsupport::SandboxOptions opts;
//   opts.config_dir = config.path();
//   opts.env = {"PATH=/usr/bin:/bin"};
//   testsupport::RunResult r = testsupport::RunYvShell(opts, {"-c", "id"});
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helper/error.h"

namespace testsupport {

/// A fresh directory under /tmp, mode 0755 so that a sandboxed user can
/// read it; removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// path()/name.
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  /// Writes content to path()/name (mode 0644), making missing directories
  /// (mode 0755), and returns that path.
  std::string Write(const std::string& name, const std::string& content) const;
  /// Reads path()/name whole; "" when it can't be read.
  std::string Read(const std::string& name) const;

 private:
  std::string path_;
};

struct SandboxOptions {
  /// Appears as /etc/yv-shell; empty: /etc/yv-shell is an empty directory,
  /// whatever the machine has there.
  std::string config_dir;
  /// Groups "NAME:GID" made in the sandbox's /etc (e.g. the engine socket's).
  std::vector<std::string> groups;
  /// Accounts "NAME" or "NAME:GROUP,GROUP" made in the sandbox's /etc only.
  std::vector<std::string> accounts;
  /// The directory of the accounts' homes (DIR/NAME); empty: /home.
  std::string homes;
  /// Runs the command as this user (user id, primary and supplementary
  /// groups); empty: as the test (root). The command is started straight
  /// from the sandbox (never through a shell run as user), so it may lie
  /// where user cannot go, as the built binaries do in a clone under a
  /// directory of mode 0700.
  std::string user;
  /// The command's file-creation mask; unset: the test's own.
  std::optional<mode_t> umask;
  /// Further bind mounts, source on an existing target (e.g. a TempDir on /var/log).
  std::vector<std::pair<std::string, std::string>> binds;
  /// tmpfs mounts after the binds: target (an existing path) and mount options.
  std::vector<std::pair<std::string, std::string>> tmpfses;
  /// The command's whole environment, entries "NAME=value".
  std::vector<std::string> env;
  /// Bytes on the command's standard input, which is then closed.
  std::string stdin_bytes;
};

/// The sandbox of a login of user against the engine at docker_host:
/// config_dir as /etc/yv-shell, log_dir on /var/log, the given groups and
/// accounts, and the environment sshd would give (PATH, USER) with DOCKER_HOST.
inline SandboxOptions LoginSandbox(const std::string& config_dir, const std::string& log_dir,
                                   std::vector<std::string> groups,
                                   std::vector<std::string> accounts, const std::string& user,
                                   const std::string& docker_host) {
  SandboxOptions o;
  o.config_dir = config_dir;
  o.groups = std::move(groups);
  o.accounts = std::move(accounts);
  o.user = user;
  o.binds = {{log_dir, "/var/log"}};
  o.env = {"PATH=/usr/bin:/bin", "USER=" + user, "DOCKER_HOST=" + docker_host};
  return o;
}

struct RunResult {
  /// The exit status, or 128 plus the signal number when a signal ended it.
  /// 125 means the sandbox could not be set up (see err).
  int status = -1;
  std::string out;
  std::string err;
};

/// Runs argv (argv[0] a path) in the sandbox with pipes for its standard
/// streams and waits for it to end. A command still running after five
/// minutes is killed, so a hung child can't hang the test program.
RunResult RunInSandbox(const SandboxOptions& options, const std::vector<std::string>& argv);

/// The user and primary group id of the account name in the sandbox that
/// options make (their groups and accounts count, nothing else). The test
/// accounts exist only there, never on the machine, so a test asks the
/// sandbox; it gives the same ids to every sandbox made with the same
/// groups and accounts.
helper::Error SandboxAccountIds(const SandboxOptions& options, const std::string& name, uid_t* uid,
                                gid_t* gid);

/// The path of the sandbox script.
std::string SandboxScript();

/// Pointers to the strings' texts followed by a null, as execve takes them.
/// The strings must outlive the result and stay unchanged.
std::vector<char*> CStrings(std::vector<std::string>& strings);

/// The command line that runs argv (argv[0] a path) in the sandbox.
std::vector<std::string> SandboxCommand(const SandboxOptions& options,
                                        const std::vector<std::string>& argv);

#ifdef YV_BINARY
/// Runs the built yv-shell binary with args in the sandbox.
inline RunResult RunYvShell(const SandboxOptions& options, std::vector<std::string> args = {}) {
  args.insert(args.begin(), YV_BINARY);
  return RunInSandbox(options, args);
}
#endif

/// The whole content of the file at path; "" when it can't be read.
std::string ReadPath(const std::string& path);

/// The lines of text (each without its line feed).
std::vector<std::string> Lines(const std::string& text);

}  // namespace testsupport
