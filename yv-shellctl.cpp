// yv-shellctl: the administrator's tool for yv-shell.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/confinement.h"
#include "ctl/ctl.h"
#include "ctl/sshd.h"
#include "ctl/text.h"
#include "docker/cli.h"
#include "helper/fd.h"
#include "helper/file_read.h"
#include "helper/log.h"
#include "platform/userdb.h"
#include "shell/config.h"
#include "shell/pull_display.h"
#include "shell/start.h"
#include "signalhandler/start_lock.h"

#ifndef YV_VERSION
// Must be a string literal: the --version branch joins it to its neighbours at compile time.
#define YV_VERSION "unknown"
#endif

namespace {

// The first line doubles as the short usage that Usage prints after a message, so it has to stay
// complete in itself and end with a line feed.
constexpr const char* kUsage =
    "Usage: yv-shellctl COMMAND [ARGUMENT]\n"
    "\n"
    "The administrator's tool for yv-shell, the container login shell.\n"
    "\n"
    "  check [--engine] [--sshd-config FILE] [--sshd-from ADDRESS]\n"
    "                       read /etc/yv-shell/yv-shell.json and every include file\n"
    "                       as a login would and report every problem, one line\n"
    "                       each; with --engine also images the engine lacks.\n"
    "                       Exit status 0 when clean, 1 otherwise. The mode of\n"
    "                       the yv-shell beside it and of every yv-shell that is\n"
    "                       a login shell goes to standard error; when confined,\n"
    "                       every hole seen in it is a problem too. sshd's\n"
    "                       settings for each yv-shell account (sshd -T; FILE\n"
    "                       in place of sshd's own, Match blocks read for a\n"
    "                       client at ADDRESS) that reach past the login shell\n"
    "                       are problems too: forwarding, internal-sftp,\n"
    "                       PermitUserEnvironment, AcceptEnv of engine or\n"
    "                       loader variables.\n"
    "  explain USER         which include files match USER and which one wins,\n"
    "                       the settings, the container name and the create and\n"
    "                       exec requests a login of USER sends (engine not asked)\n"
    "  pull                 pull every image the configuration names that the\n"
    "                       engine lacks, with the progress of each, as the\n"
    "                       first login would; exit status 1 when one failed\n"
    "  sessions [--json]    the containers yv-shell manages: user, container,\n"
    "                       image, state, sessions running, since when\n"
    "  end USER             list USER's containers, then end them as the last\n"
    "                       logout does (SIGKILL); sessions still running in them\n"
    "                       end with them\n"
    "  reap [--dry-run]     (root) hang up the sessions of this host whose login\n"
    "                       is gone (killed, even by SIGKILL), and detached ones\n"
    "                       past detachedTimeout whose watcher is gone; then\n"
    "                       remove running containers with no session left.\n"
    "                       One line per action; --dry-run only says them\n"
    "  --help, --version\n"
    "\n"
    "Engine: DOCKER_HOST, DOCKER_CERT_PATH, DOCKER_TLS_VERIFY, DOCKER_API_VERSION.\n";

// The result is dropped on purpose. With SIGPIPE ignored in main, a reader that went away makes
// the write fail instead of killing the process, and a command such as end still carries its work
// through.
void Print(std::string_view text, int fd = 1) { (void)helper::WriteAll(fd, text); }

// message may hold what users or the engine wrote: it is shown escaped.
[[noreturn]] void Fail(const std::string& message, int status = 1) {
  Print("yv-shellctl: " + ctl::Shown(message) + "\n", 2);
  helper::Exit(status);
}

// Without a message the whole help is printed; with one, the message and only the first line of
// kUsage. Status 2 sets a wrong command line apart from the 1 that Fail gives by default.
[[noreturn]] void Usage(const std::string& message = "") {
  if (message.empty()) {
    Print(kUsage, 2);
  } else {
    const std::string_view usage = kUsage;
    Print("yv-shellctl: " + ctl::Shown(message) + "\n" +
              std::string(usage.substr(0, usage.find('\n') + 1)),
          2);
  }
  helper::Exit(2);
}

std::unique_ptr<engine::Client> Engine() {
  // The environment first, then the main file's "engine", as for a login
  // outside confined mode.
  std::string content;
  struct stat st;
  shell::MainConfig main;
  // An Error is true on failure, so both calls must succeed here. When the main file is missing or
  // does not decode, its settings are passed over and the connection is still tried.
  if (!helper::ReadRegularFile(shell::kMainConfigPath, &content, &st) &&
      !shell::DecodeMainConfig(content, &main)) {
    const shell::Engine& e = main.Engine;
    docker::UseClientConfig(
        engine::ResolveClientConfig({e.Host, e.CertPath, e.ApiVersion}, /*use_environment=*/true));
  }
  std::unique_ptr<engine::Client> client;
  if (helper::Error err = docker::ConnectEngine(&client)) Fail(err.message());
  return client;
}

// Ending a user's container goes into yv-shell's log, beside the records of
// the logins it ends, when the main file names one that can be opened.
void OpenLog() {
  std::string content;
  struct stat st;
  shell::MainConfig main;
  // No log is opened when the main file cannot be read or decoded; the command goes on without
  // one.
  if (helper::ReadRegularFile(shell::kMainConfigPath, &content, &st) ||
      shell::DecodeMainConfig(content, &main)) {
    return;
  }
  helper::InitLog(main.Logging.Path.empty() ? shell::kDefaultLogPath : main.Logging.Path,
                  main.Logging.Level);
}

// The yv-shell installed with this program: beside it (a build directory),
// or in the bin directory next to its sbin (an installed prefix).
std::string InstalledShell() {
  std::string self(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  // readlink adds no terminating null, so its return value sets the length. A failure leaves an
  // empty string, which has no slash and leads to the fixed path below.
  self.resize(n > 0 ? static_cast<size_t>(n) : 0);
  const size_t slash = self.rfind('/');
  if (slash == std::string::npos) return "/usr/bin/yv-shell";
  const std::string dir = self.substr(0, slash);
  struct stat st;
  if (stat((dir + "/yv-shell").c_str(), &st) == 0) return dir + "/yv-shell";
  // For /usr/local/sbin/yv-shellctl, dir is /usr/local/sbin and the result
  // /usr/local/bin/yv-shell. Whether that file exists is not tested here, so callers must cope
  // with a path to nothing.
  const size_t up = dir.rfind('/');
  return (up == std::string::npos ? std::string() : dir.substr(0, up)) + "/bin/yv-shell";
}

// Filled by main from the arguments of check; the sshd part is handed on to ctl::SshdHoles
// unchanged.
struct CheckOptions {
  bool with_engine = false;
  ctl::SshdQuery sshd;
};

// Gathers problems from three sources in turn: the configuration, the mode of each binary, and
// sshd's settings for the accounts found. Nothing is printed until all have run, and a single
// problem from any of them makes the exit status 1.
int Check(const CheckOptions& options) {
  std::unique_ptr<engine::Client> client;
  // Without --engine the client stays null and ctl::Check receives a null pointer, so no
  // connection is attempted.
  if (options.with_engine) client = Engine();
  // The record directory is judged as the installed binary's logins use it.
  const ctl::BinaryMode installed_mode = ctl::ModeOf(InstalledShell());
  std::vector<ctl::Problem> problems = ctl::Check(
      shell::kMainConfigPath, client.get(), ctl::LoginMode{installed_mode.confined, installed_mode.gid});
  // The installed binary, then every other yv-shell that is a login shell
  // (a set-group-id copy elsewhere is as much a way in).
  const ctl::YvShellLogins logins = ctl::FindYvShellLogins();
  std::vector<std::string> binaries = {InstalledShell()};
  struct stat installed;
  // Device and inode are compared rather than paths, so a symbolic or hard link to the installed
  // binary is not reported a second time. If the installed binary cannot be examined, nothing is
  // skipped.
  const bool have_installed = stat(binaries[0].c_str(), &installed) == 0;
  for (const std::string& b : logins.binaries) {
    struct stat st;
    if (have_installed && stat(b.c_str(), &st) == 0 && st.st_dev == installed.st_dev &&
        st.st_ino == installed.st_ino) {
      continue;
    }
    binaries.push_back(b);
  }
  // The modes go to standard error: standard output holds problems only.
  std::string modes;
  for (const std::string& binary : binaries) {
    const ctl::BinaryMode mode = ctl::ModeOf(binary);
    modes += ctl::Shown(mode.text) + "\n";
    for (ctl::Problem& p : ctl::ConfinementHoles(mode, binary, shell::kMainConfigPath)) {
      problems.push_back(std::move(p));
    }
  }
  std::string note;
  for (ctl::Problem& p : ctl::SshdHoles(options.sshd, logins.accounts, &note)) {
    problems.push_back(std::move(p));
  }
  // The note from the sshd step is no problem: it joins the modes on standard error and leaves the
  // exit status alone.
  if (!note.empty()) modes += ctl::Shown(note) + "\n";
  Print(modes, 2);
  std::string text;
  for (const ctl::Problem& p : problems) text += ctl::Shown(ctl::FormatProblem(p)) + "\n";
  Print(text);
  return problems.empty() ? 0 : 1;
}

// The image list is read before the engine is contacted, so a configuration error ends the command
// without a connection.
int Pull() {
  std::vector<std::string> images;
  if (helper::Error err = ctl::ConfiguredImages(shell::kMainConfigPath, &images)) {
    Fail(err.message());
  }
  std::unique_ptr<engine::Client> client = Engine();
  int status = 0;
  for (const std::string& image : images) {
    // As a login would: an image the engine has is left as it is.
    size_t count = 0;
    // Only a successful query with at least one match skips the pull; a failed query is treated
    // like a missing image, and the pull then shows what is wrong.
    if (!client->ImageList(image, &count) && count > 0) {
      Print("Image " + ctl::Shown(image) + " is present\n");
      continue;
    }
    shell::PullDisplay display(1, image, isatty(1) == 1);
    display.Begin();
    // The callback holds display by reference, and display lives until the end of this pass of the
    // loop. Each image gets its own.
    helper::Error err = client->ImagePull(
        image, [&display](const engine::PullState& state) { display.Update(state); });
    display.End(err);
    // One failed image does not stop the rest: the loop goes on and the failure shows only in the
    // exit status.
    if (err) status = 1;
  }
  return status;
}

int Explain(const std::string& user) {
  std::string text;
  if (helper::Error err = ctl::Explain(shell::kMainConfigPath, user, &text)) Fail(err.message());
  // Explain's text is ready to print: its texts are shown already.
  Print(text);
  return 0;
}

int Sessions(bool json) {
  std::unique_ptr<engine::Client> client = Engine();
  std::vector<ctl::Managed> list;
  // The empty name asks for the containers of all users, which is why End has to refuse one.
  if (helper::Error err = ctl::ListManaged(*client, "", &list)) Fail(err.message());
  Print(json ? ctl::SessionsJson(list) : ctl::SessionsText(list));
  return 0;
}

// Works in a fixed order: validate the name, list, show what is about to end, open the log, end,
// then report. The listing is taken beforehand because the log records below need each container's
// name and session count.
int End(const std::string& user) {
  // Never "everyone": an unset variable in a script ("end $U") must end
  // nothing. Only a user of this host has containers of their own.
  if (user.empty()) Usage("end: the user name is empty");
  platform::User account;
  // LookupUser returns an Error, so true means that the account was not found. Usage does not
  // return, and the engine is not contacted for such a name.
  if (platform::LookupUser(user, &account)) Usage("end: " + user + " is no user of this host");
  std::unique_ptr<engine::Client> client = Engine();
  std::vector<ctl::Managed> list;
  if (helper::Error err = ctl::ListManaged(*client, user, &list)) Fail(err.message());
  // The list can hold containers that are not marked as owned. If there are no others, they are
  // shown for information and the command fails before anything is ended.
  const bool any_owned =
      std::any_of(list.begin(), list.end(), [](const ctl::Managed& m) { return m.owned; });
  if (!any_owned) {
    if (!list.empty()) Print(ctl::SessionsText(list));
    Fail(user + " has no container");
  }
  Print("ending:\n" + ctl::SessionsText(list));
  OpenLog();
  std::string report;
  // The error is held back until the report and the log records are written, since Fail exits at
  // once.
  helper::Error err = ctl::End(*client, list, &report);
  Print(report);
  for (const ctl::Managed& m : list) {
    if (!m.owned) continue;
    helper::LogInfo()
        .Str("container", m.id)
        .Msgf("%s's container %s ended by the administrator (%s sessions running)", user, m.name,
              m.sessions < 0 ? std::string("?") : std::to_string(m.sessions));
  }
  if (err) Fail(err.message());
  return 0;
}

// An address sshd -C takes, in numbers: no name that it would look up.
bool ValidAddress(const std::string& text) {
  // Sized for IPv6, the larger of the two forms. inet_pton gives 1 only for a numeric address, so
  // "localhost" is refused.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Prepares what ctl::Reap relies on before calling it: an engine client, the lock directory with
// its groups, and the log. Each check that fails ends the command before any session is touched.
int Reap(bool dry_run) {
  if (geteuid() != 0) Fail("reap: run it as root: it signals other users' processes");
  std::string content;
  struct stat st;
  shell::MainConfig main;
  // Stricter than Engine(), which carries on without the main file: the lock directory set below
  // comes from it.
  if (helper::ReadRegularFile(shell::kMainConfigPath, &content, &st) ||
      shell::DecodeMainConfig(content, &main)) {
    Fail("reap: " + std::string(shell::kMainConfigPath) + " cannot be read");
  }
  docker::Cli cli;
  cli.Client = Engine();
  std::vector<gid_t> groups;
  // The engine Engine() reaches: its socket's group may write the locks.
  const std::string host =
      engine::ResolveClientConfig(
          {main.Engine.Host, main.Engine.CertPath, main.Engine.ApiVersion}, true)
          .host;
  if (host.starts_with("unix://") && stat(host.c_str() + 7, &st) == 0) groups.push_back(st.st_gid);
  signalhandler::SetStartLockDir(main.LockDir, groups);
  OpenLog();
  // Asked only after SetStartLockDir has named the directory. A kNotFound problem is let through;
  // any other stops the command.
  if (const helper::Error& err = signalhandler::LockDirProblem();
      err && err.kind() != helper::Error::Kind::kNotFound) {
    Fail("reap: " + err.message());
  }
  std::vector<std::string> lines;
  helper::Error err = ctl::Reap(cli, dry_run, &lines);
  // The lines are printed before the error is looked at, so actions taken ahead of a failure are
  // still reported.
  for (const std::string& line : lines) Print(ctl::Shown(line) + "\n");
  if (err) Fail(err.message());
  return 0;
}

}  // namespace

// Each command is matched together with its exact number of arguments, so a surplus or missing one
// falls through to the final Usage and status 2.
int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  helper::SetTimeLayout("%Y-%m-%d %H:%M:%S");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) Usage();
  const std::string& command = args[0];
  const size_t n = args.size();
  if (command == "--help" && n == 1) {
    Print(kUsage);
    return 0;
  }
  if (command == "--version" && n == 1) {
    Print("yv-shellctl " YV_VERSION "\n");
    return 0;
  }
  if (command == "check") {
    CheckOptions options;
    for (size_t i = 1; i < n; ++i) {
      if (args[i] == "--engine") {
        options.with_engine = true;
      } else if (args[i] == "--sshd-config" && i + 1 < n && !args[i + 1].empty()) {
        // The increment steps over the value, so the loop does not read it as an option. The bound
        // i + 1 < n is tested first; an option given last without its value ends in Usage.
        options.sshd.config = args[++i];
      } else if (args[i] == "--sshd-from" && i + 1 < n && ValidAddress(args[i + 1])) {
        options.sshd.from = args[++i];
      } else {
        Usage();
      }
    }
    return Check(options);
  }
  if (command == "explain" && n == 2) return Explain(args[1]);
  if (command == "pull" && n == 1) return Pull();
  // By this point n is 2 only if the flag was given, so n == 2 serves as its value; reap below
  // does the same.
  if (command == "sessions" && (n == 1 || (n == 2 && args[1] == "--json"))) return Sessions(n == 2);
  if (command == "end" && n == 2) return End(args[1]);
  if (command == "reap" && (n == 1 || (n == 2 && args[1] == "--dry-run"))) return Reap(n == 2);
  // Does not return, so main needs no return statement after it.
  Usage();
}
