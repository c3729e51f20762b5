#include "ctl/sshd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "helper/fd.h"
#include "shell/trust.h"

namespace ctl {
namespace {

using Clock = std::chrono::steady_clock;

// A few sshd at once: each takes a few milliseconds, mostly loading keys.
constexpr size_t kAtOnce = 8;
// An sshd that does not answer in this time is killed, and its account
// reported unchecked.
constexpr auto kRunLimit = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(2);
// More output than any configuration gives is cut here.
constexpr size_t kMaxOutput = 1 << 20;
// Names in a problem's line before "and N more".
constexpr size_t kNamesShown = 3;

// What the default client looks like: TEST-NET-1, nobody's address.
constexpr const char* kDefaultFrom = "192.0.2.1";

// Variables that a client's or the user's own environment must not set:
// they choose the engine, the loader's and the TLS library's files, and
// yv-shell's own state.
constexpr const char* kGuardedNames[] = {
    "DOCKER_HOST",        "DOCKER_CERT_PATH", "DOCKER_TLS_VERIFY",
    "DOCKER_API_VERSION", "DOCKER_CONFIG",    "DOCKER_CONTEXT",
    "LD_PRELOAD",         "LD_LIBRARY_PATH",  "LD_AUDIT",
    "GCONV_PATH",         "OPENSSL_CONF",     "OPENSSL_MODULES",
    "SSL_CERT_FILE",      "SSL_CERT_DIR",     "YV_SHELL_DETACHED_SESSION"};

// sshd's own patterns: "*" any run of characters, "?" any one.
bool Matches(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern[0] == '*') {
    for (size_t i = 0; i <= name.size(); ++i) {
      if (Matches(pattern.substr(1), name.substr(i))) return true;
    }
    return false;
  }
  if (name.empty()) return false;
  if (pattern[0] != '?' && pattern[0] != name[0]) return false;
  return Matches(pattern.substr(1), name.substr(1));
}

std::string FirstWord(const std::string& text) { return text.substr(0, text.find(' ')); }

// Every line's value by its keyword; a keyword may come on several lines.
std::multimap<std::string, std::string> Settings(std::string_view dump) {
  std::multimap<std::string, std::string> settings;
  while (!dump.empty()) {
    const size_t end = dump.find('\n');
    std::string_view line = dump.substr(0, end);
    dump = end == std::string_view::npos ? std::string_view() : dump.substr(end + 1);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    settings.emplace(std::string(line.substr(0, space)), std::string(line.substr(space + 1)));
  }
  return settings;
}

const char* kSftpWhy =
    "sshd serves SFTP itself, on the host, without starting the login shell: sftp and scp read "
    "and write the host's files with the user's rights, outside the container "
    "(Subsystem sftp /usr/lib/openssh/sftp-server runs it through the login shell)";

std::string NamesText(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size() && i < kNamesShown; ++i) {
    text += (i == 0 ? "" : ", ") + names[i];
  }
  if (names.size() > kNamesShown) {
    text += " and " + std::to_string(names.size() - kNamesShown) + " more";
  }
  return text;
}

// One sshd -T run: its status, its output and the first line it wrote on
// standard error.
struct Run {
  std::string account;
  pid_t pid = -1;
  helper::Fd out;
  helper::Fd err;
  Clock::time_point started;
  bool done = false;
  bool timed_out = false;
  int status = 0;
  std::string stdout_text;
  std::string stderr_text;
  std::string failure;  // the run could not start
};

std::string ReadBack(int fd) {
  std::string text;
  if (lseek(fd, 0, SEEK_SET) != 0) return text;
  char buf[8192];
  while (text.size() < kMaxOutput) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Starts sshd for run->account with standard output and error in
// anonymous files, standard input on /dev/null and nothing else open.
void Start(const SshdQuery& query, Run* run) {
  run->out.reset(memfd_create("sshd-out", MFD_CLOEXEC));
  run->err.reset(memfd_create("sshd-err", MFD_CLOEXEC));
  if (!run->out.ok() || !run->err.ok()) {
    run->failure = std::string("memfd_create: ") + strerror(errno);
    return;
  }
  std::string from = query.from.empty() ? kDefaultFrom : query.from;
  std::vector<std::string> args = {query.sshd, "-T"};
  if (!query.config.empty()) {
    args.push_back("-f");
    args.push_back(query.config);
  }
  args.push_back("-C");
  args.push_back("user=" + run->account + ",host=" + from + ",addr=" + from);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, run->out.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, run->err.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const int rc = posix_spawn(&run->pid, query.sshd.c_str(), &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    run->pid = -1;
    run->failure = "cannot be started: " + std::string(strerror(rc));
    return;
  }
  run->started = Clock::now();
}

// Whether the run has ended (killed when it took too long); collects it.
bool Collect(Run* run) {
  if (run->pid < 0) return true;
  int status = 0;
  pid_t got = waitpid(run->pid, &status, WNOHANG);
  if (got == 0 && Clock::now() - run->started > kRunLimit) {
    kill(run->pid, SIGKILL);
    run->timed_out = true;
    got = waitpid(run->pid, &status, 0);
  }
  if (got == 0 || (got < 0 && errno == EINTR)) return false;
  run->pid = -1;
  run->status = status;
  run->stdout_text = ReadBack(run->out.get());
  run->stderr_text = ReadBack(run->err.get());
  return true;
}

std::string FailureOf(const Run& run) {
  if (!run.failure.empty()) return run.failure;
  if (run.timed_out) {
    return "did not answer in " + std::to_string(kRunLimit.count()) + "s and was killed";
  }
  if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) return "";
  std::string said = run.stderr_text.substr(0, run.stderr_text.find('\n'));
  if (said.ends_with('\r')) said.pop_back();
  const std::string how = WIFEXITED(run.status)
                              ? "exit status " + std::to_string(WEXITSTATUS(run.status))
                              : "signal " + std::to_string(WTERMSIG(run.status));
  return "failed (" + how + ")" + (said.empty() ? "" : ": " + said);
}

// sshd's effective settings: lower-case keywords to values, in order.
using SettingMap = std::multimap<std::string, std::string>;

// The first value of key; "" when it is not set.
std::string Get(const SettingMap& settings, const char* key) {
  auto it = settings.find(key);
  return it == settings.end() ? std::string() : it->second;
}

// The forwardings that reach the host, outside the container, while
// DisableForwarding leaves them on.
void ForwardingHoles(const SettingMap& settings, std::vector<SshdHole>* holes) {
  auto get = [&](const char* key) { return Get(settings, key); };
  const std::string tcp = get("allowtcpforwarding");
  const bool any = tcp == "yes" || tcp == "all";
  const bool local = (any || tcp == "local") && get("permitopen") != "none";
  const bool remote = (any || tcp == "remote") && get("permitlisten") != "none";
  if (local || remote) {
    holes->push_back({"AllowTcpForwarding " + tcp,
                      std::string(local && remote ? "ssh -L and ssh -R connect"
                                  : local         ? "ssh -L connects"
                                                  : "ssh -R connects") +
                          " the host's network, its loopback services among them, with the "
                          "user's client, outside the container"});
  }
  const std::string stream = get("allowstreamlocalforwarding");
  if (!stream.empty() && stream != "no") {
    holes->push_back({"AllowStreamLocalForwarding " + stream,
                      "ssh -L and ssh -R reach the host's Unix sockets with the user's rights, "
                      "the engine's among them for a user of its group"});
  }
  if (get("x11forwarding") == "yes") {
    holes->push_back({"X11Forwarding yes",
                      "sshd opens a display for the user's client on the host, outside the "
                      "container"});
  }
  if (get("allowagentforwarding") == "yes") {
    holes->push_back({"AllowAgentForwarding yes",
                      "sshd puts a socket of the user's agent on the host, outside the "
                      "container"});
  }
}

// The sftp server inside sshd, which no login shell runs.
void SftpHoles(const SettingMap& settings, std::vector<SshdHole>* holes) {
  auto range = settings.equal_range("subsystem");
  for (auto it = range.first; it != range.second; ++it) {
    const std::string& value = it->second;
    const size_t space = value.find(' ');
    if (space == std::string::npos) continue;
    if (FirstWord(value.substr(space + 1)) == "internal-sftp") {
      holes->push_back({"Subsystem " + value, kSftpWhy});
    }
  }
  // Any other forced command runs through the login shell, in the container.
  const std::string forced = Get(settings, "forcecommand");
  if (FirstWord(forced) == "internal-sftp") holes->push_back({"ForceCommand " + forced, kSftpWhy});
}

// The variables that a user or a client sets for the login.
void EnvironmentHoles(const SettingMap& settings, std::vector<SshdHole>* holes) {
  const std::string user_env = Get(settings, "permituserenvironment");
  if (!user_env.empty() && user_env != "no") {
    holes->push_back({"PermitUserEnvironment " + user_env,
                      "the user's own ~/.ssh/environment sets the login's variables: DOCKER_HOST "
                      "(another engine), HOME and USER (the mount paths), LD_PRELOAD"});
  }
  auto range = settings.equal_range("acceptenv");
  for (auto it = range.first; it != range.second; ++it) {
    std::vector<std::string> passed;
    for (const char* name : kGuardedNames) {
      if (Matches(it->second, name)) passed.push_back(name);
    }
    if (passed.empty()) continue;
    holes->push_back({"AcceptEnv " + it->second,
                      "the client sets " + NamesText(passed) +
                          ", which choose the engine, the files the loader and the TLS library "
                          "read, or yv-shell's own state"});
  }
}

}  // namespace

std::vector<SshdHole> SshdSettingHoles(std::string_view dump) {
  const SettingMap settings = Settings(dump);
  std::vector<SshdHole> holes;
  if (Get(settings, "disableforwarding") != "yes") ForwardingHoles(settings, &holes);
  const std::string tunnel = Get(settings, "permittunnel");
  if (!tunnel.empty() && tunnel != "no") {
    holes.push_back({"PermitTunnel " + tunnel,
                     "ssh -w links a network device of the host with the client, outside the "
                     "container; DisableForwarding does not turn it off"});
  }
  SftpHoles(settings, &holes);
  EnvironmentHoles(settings, &holes);
  return holes;
}

namespace {

// Whether query.sshd may be run: a regular file that no account but root
// can change (it runs as root: one that a user could replace would run
// their code). Else false, with a note or a problem saying why.
bool SshdRunnable(const SshdQuery& query, std::vector<Problem>* problems, std::string* note) {
  struct stat st;
  if (stat(query.sshd.c_str(), &st) != 0) {
    *note = query.sshd + ": " + strerror(errno) + ": sshd's settings are not checked";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    problems->push_back({query.sshd, "not a regular file", "not run: sshd's settings unchecked"});
    return false;
  }
  if (helper::Error err = shell::CheckTrustedPath(query.sshd, {}, nullptr, &st)) {
    problems->push_back({query.sshd, "changeable by users",
                         err.message() + "; not run: sshd's settings unchecked"});
    return false;
  }
  return true;
}

// sshd -T for each account, kAtOnce at a time.
std::vector<Run> RunAll(const SshdQuery& query, const std::vector<std::string>& accounts) {
  std::vector<Run> runs(accounts.size());
  size_t next = 0;
  size_t running = 0;
  size_t finished = 0;
  std::vector<size_t> active;
  while (finished < runs.size()) {
    while (running < kAtOnce && next < runs.size()) {
      Run& run = runs[next];
      run.account = accounts[next];
      // sshd splits the -C argument at commas.
      if (run.account.find(',') != std::string::npos || run.account.empty()) {
        run.failure = "not asked: sshd cannot take the name";
      } else {
        Start(query, &run);
      }
      active.push_back(next++);
      ++running;
    }
    bool any = false;
    for (size_t i = 0; i < active.size();) {
      Run& run = runs[active[i]];
      if (Collect(&run)) {
        run.done = true;
        any = true;
        --running;
        ++finished;
        active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    if (!any) std::this_thread::sleep_for(kPoll);
  }
  return runs;
}

}  // namespace

std::vector<Problem> SshdHoles(const SshdQuery& query, const std::vector<std::string>& accounts,
                               std::string* note) {
  std::vector<Problem> problems;
  if (accounts.empty()) return problems;
  const std::string file = query.config.empty() ? kSshdConfigPath : query.config;
  if (!SshdRunnable(query, &problems, note)) return problems;

  // Each (what, why) in the order first seen, with the accounts that have it.
  std::vector<std::pair<Problem, std::vector<std::string>>> found;
  auto add = [&](const std::string& account, const std::string& what, const std::string& why) {
    for (auto& [p, names] : found) {
      if (p.what == what && p.why == why) {
        names.push_back(account);
        return;
      }
    }
    found.push_back({{file, what, why}, {account}});
  };

  std::vector<Run> runs = RunAll(query, accounts);
  for (Run& run : runs) {
    const std::string failure = FailureOf(run);
    if (!failure.empty()) {
      add(run.account, "sshd -T", failure + "; the settings are unchecked");
      continue;
    }
    for (const SshdHole& hole : SshdSettingHoles(run.stdout_text)) {
      add(run.account, hole.what, hole.why);
    }
  }
  for (auto& [p, names] : found) {
    p.what += " for " + NamesText(names);
    problems.push_back(std::move(p));
  }
  return problems;
}

}  // namespace ctl
