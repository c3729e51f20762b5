/*
 * Runs a command through the sandbox script and collects its output and exit status, next to
 * helpers for temporary directories and files. SandboxCommand turns the options into the script's
 * argument list and CStrings turns that into the array execve needs. RunInSandbox then forks,
 * feeds standard input while it drains both outputs, and reaps the child once they have closed.
 * SandboxAccountIds takes the same path with a small probe command.
 */
#include "support/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace {

// Pipe ends that close themselves.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  // Resetting fd to -1 makes a second call do nothing, so the destructor can follow an explicit
  // Close.
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

void MakePipe(Fd* read_end, Fd* write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  read_end->fd = fds[0];
  write_end->fd = fds[1];
}

// How long RunInSandbox lets a command run before it sends SIGKILL.
constexpr auto kKillAfter = std::chrono::minutes(5);

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the Xs in place, so this has to be a writable array, not a pointer to a
  // literal.
  char templ[] = "/tmp/yv-test.XXXXXX";
  if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp creates the directory with mode 0700; this lets users other than its owner enter and
  // list it.
  chmod(templ, 0755);
  path_ = templ;
}

TempDir::~TempDir() {
  // With an error_code remove_all reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string path = File(name);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  chmod(path.c_str(), 0644);
  return path;
}

std::string TempDir::Read(const std::string& name) const { return ReadPath(File(name)); }

// A file that can't be opened reads as "", the same as an empty one.
std::string ReadPath(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Resolved when the test program starts: __FILE__ may be relative to the
// build directory (a compiler cache rewrites it so), and tests change directory.
const std::string kSandboxScript = [] {
  const std::string here = __FILE__;
  // Without a slash in the path, npos + 1 wraps to 0 and the directory prefix is empty.
  return std::filesystem::absolute(here.substr(0, here.rfind('/') + 1) + "yv-sandbox").string();
}();

std::string SandboxScript() { return kSandboxScript; }

// The pointers lead into strings, which must outlive the result and stay unchanged while it is
// used. That is why callers keep named copies of the arguments and the environment.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::vector<std::string> SandboxCommand(const SandboxOptions& options,
                                        const std::vector<std::string>& argv) {
  std::vector<std::string> args{SandboxScript()};
  if (!options.config_dir.empty()) args.insert(args.end(), {"--config", options.config_dir});
  if (!options.homes.empty()) args.insert(args.end(), {"--homes", options.homes});
  for (const auto& [source, target] : options.binds) {
    args.insert(args.end(), {"--bind", source, target});
  }
  for (const auto& [target, mount_options] : options.tmpfses) {
    args.insert(args.end(), {"--tmpfs", target, mount_options});
  }
  for (const std::string& group : options.groups) args.insert(args.end(), {"--group", group});
  for (const std::string& account : options.accounts) {
    args.insert(args.end(), {"--account", account});
  }
  if (!options.user.empty()) args.insert(args.end(), {"--user", options.user});
  if (options.umask) {
    char mask[8];
    // The mask leaves nine permission bits, so the text has four digits: octal 22 becomes "0022".
    snprintf(mask, sizeof mask, "%04o", static_cast<unsigned>(*options.umask & 0777));
    args.insert(args.end(), {"--umask", mask});
  }
  args.push_back("--");
  args.insert(args.end(), argv.begin(), argv.end());
  return args;
}

RunResult RunInSandbox(const SandboxOptions& options, const std::vector<std::string>& argv) {
  std::vector<std::string> args = SandboxCommand(options, argv);

  std::vector<char*> c_args = CStrings(args);
  std::vector<std::string> env = options.env;
  std::vector<char*> c_env = CStrings(env);

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  MakePipe(&in_r, &in_w);
  MakePipe(&out_r, &out_w);
  MakePipe(&err_r, &err_w);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies.
    dup2(in_r.fd, 0);
    dup2(out_w.fd, 1);
    dup2(err_w.fd, 2);
    execve(c_args[0], c_args.data(), c_env.data());
    _exit(127);
  }
  // While the parent held out_w or err_w open, the reads below would never meet the end of the
  // stream and the loop would not finish.
  in_r.Close();
  out_w.Close();
  err_w.Close();

  // Feed standard input and drain both outputs together, so that a child
  // that writes much before it reads can't block on a full pipe.
  signal(SIGPIPE, SIG_IGN);
  RunResult result;
  size_t written = 0;
  if (options.stdin_bytes.empty()) in_w.Close();
  // POLLOUT promises room for some bytes, not for all that remain; a blocking write could wait
  // here while the outputs fill up.
  if (in_w.fd >= 0) fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + kKillAfter;
  bool killed = false;
  // Runs until every process holding the outputs has closed them, which can be later than the
  // child's own exit.
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    // poll skips entries with a negative descriptor, so closed streams can keep their places in
    // the array.
    pollfd fds[3] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}, {in_w.fd, POLLOUT, 0}};
    // Wakes at least once a second, so that the deadline is checked even when the command is
    // silent.
    int n = poll(fds, 3, 1000);
    if (n < 0 && errno != EINTR) break;
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        (i == 0 ? out_r : err_r).Close();
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      ssize_t put = write(in_w.fd, options.stdin_bytes.data() + written,
                          options.stdin_bytes.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      // A command that stops reading its input gives EPIPE here; the rest of the input is dropped
      // and the run goes on.
      if (put < 0 && errno != EINTR && errno != EAGAIN) in_w.Close();
      if (written == options.stdin_bytes.size()) in_w.Close();
    }
  }
  in_w.Close();

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

helper::Error SandboxAccountIds(const SandboxOptions& options, const std::string& name, uid_t* uid,
                                gid_t* gid) {
  // Only groups and accounts are carried over, as the lookup needs none of the caller's binds,
  // homes or user.
  SandboxOptions probe;
  probe.groups = options.groups;
  probe.accounts = options.accounts;
  probe.env = {"PATH=/usr/bin:/bin"};
  const RunResult ids =
      RunInSandbox(probe, {"/bin/sh", "-c", "id -u \"$0\" && id -g \"$0\"", name});
  unsigned long u = 0, g = 0;
  char end = 0;
  // The %c converts only if something other than white space follows the two numbers:
  // "1000\n1000\n" gives 2, while extra text gives 3 and is refused.
  if (ids.status != 0 || sscanf(ids.out.c_str(), "%lu\n%lu\n%c", &u, &g, &end) != 2) {
    return helper::Error("no ids for " + name + " in the sandbox (status " +
                         std::to_string(ids.status) + "): " + ids.out + ids.err);
  }
  *uid = static_cast<uid_t>(u);
  *gid = static_cast<gid_t>(g);
  return {};
}

// A closing newline adds no empty line, but empty lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace testsupport
