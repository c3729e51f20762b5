#include "shell/start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "docker/cli.h"
#include "helper/file_read.h"
#include "helper/json_value.h"
#include "helper/log.h"
#include "platform/io.h"
#include "platform/terminal.h"
#include "platform/userdb.h"
#include "shell/config.h"
#include "shell/config_json.h"
#include "shell/confined.h"
#include "shell/container_name.h"
#include "shell/detached_watcher.h"
#include "shell/docker.h"
#include "shell/login.h"
#include "shell/select.h"
#include "shell/session.h"
#include "shell/session_handover.h"
#include "shell/trust.h"
#include "signalhandler/start_lock.h"

namespace shell {
namespace {

// The groups besides root's that may write the lock directory: those
// already trusted with the engine. The engine socket's, whose members reach
// the engine anyway, and confined, the group the binary runs as.
std::vector<gid_t> LockGroups(const std::string& host, bool confined) {
  std::vector<gid_t> groups;
  struct stat st;
  if (host.starts_with("unix://") && ::stat(host.c_str() + 7, &st) == 0) {
    groups.push_back(st.st_gid);
  }
  if (confined) groups.push_back(getegid());
  return groups;
}

// Nothing can go on without a login user: every later step needs its name
// and ids. The fatal line on standard error says which step failed, as the
// user may not be able to read the log.
[[noreturn]] void FailUser(Login& login, const helper::Error& err) {
  login.Fail(err, "Unable to resolve the login user: ");
}

helper::Error CheckName(const platform::User& user) {
  if (!user.Username.empty()) return {};
  return helper::Error("user: userid " + user.Uid + " has an empty name");
}

// The login user: the real user id's, or the user named by SUDO_USER when
// sudo started the program. SUDO_USER is only trusted from a process that
// really runs as root: anyone can set it in their own environment.
platform::User ResolveUser(Login& login) {
  const uid_t uid = getuid();
  platform::User user;
  if (helper::Error err = platform::LookupUserId(uid, &user)) FailUser(login, err);
  if (helper::Error err = CheckName(user)) FailUser(login, err);

  const char* sudo_user = std::getenv("SUDO_USER");
  const bool by_sudo = sudo_user != nullptr && *sudo_user != '\0';
  if (by_sudo && uid != 0) {
    helper::LogWarn()
        .Str("SUDO_USER", sudo_user)
        .Msgf("Ignoring SUDO_USER %s: the real user %s is not root", sudo_user, user.Username);
  } else if (by_sudo) {
    if (helper::Error err = platform::LookupUser(sudo_user, &user)) FailUser(login, err);
    if (helper::Error err = CheckName(user)) FailUser(login, err);
  }
  // Every variable that names the user names the login user, so that $HOME
  // in a mount or the working directory is that user's home, not root's;
  // confined, nothing the caller set may name the user to the settings.
  if ((by_sudo && uid == 0) || Confined()) {
    docker::AwaitEngineCheck();  // its thread may be reading the environment
    SetUserVariables(user);
  }
  return user;
}

}  // namespace

namespace {

// The main configuration, read and decoded into s; a login without one
// ends here, before the log exists, with a line on standard error.
void ReadMainConfig(Session& s) {
  std::string content;
  struct stat st;
  helper::Error err = helper::ReadRegularFile(kMainConfigPath, &content, &st);
  // A main file that another account can change is that account's word, not
  // the administrator's.
  if (!err) err = CheckTrustedPath(kMainConfigPath, {}, nullptr, &st);
  if (err) {
    helper::StderrLine("Error reading config file: " + err.message());
    helper::Exit(1);
  }
  if ((err = DecodeMainConfig(content, &s.mainConfig))) {
    helper::StderrLine("Error reading main config file: " + err.message());
    helper::Exit(1);
  }
}

// What a process that takes a session over from another was told to do
// (session_handover.h); both unset for an ordinary login.
struct Handover {
  std::optional<std::string> watch;  // the detached session to watch
  std::optional<std::string> ended;  // the session whose teardown to finish
};

// The triggers are read, and taken out of the environment, before any other
// thread exists: they count only with their credential.
Handover TakeHandover() {
  Handover h;
  if (const char* w = std::getenv(kDetachedWatchEnv)) h.watch = w;
  unsetenv(kDetachedWatchEnv);
  if (const char* e = std::getenv(kEndedSessionEnv)) h.ended = e;
  unsetenv(kEndedSessionEnv);
  return h;
}

// Where the engine is, the start lock's directory, the engine check sent
// ahead, and the log.
void SetUpEngineAndLog(const Session& s, bool confined) {
  const Engine& e = s.mainConfig.Engine;
  const engine::ClientConfig client = engine::ResolveClientConfig(
      {e.Host, e.CertPath, e.ApiVersion}, /*use_environment=*/!confined);
  docker::UseClientConfig(client);
  signalhandler::SetStartLockDir(s.mainConfig.LockDir, LockGroups(client.host, confined));

  // With a main configuration to go on, the engine check waits on the engine
  // while the log is opened and the user's settings are read; its outcome is
  // acted on where the engine is first needed (NewCLI), as ever.
  docker::StartEngineCheck();

  const Logging& logging = s.mainConfig.Logging;
  // Confined, the log is shared by the engine's group alone (a directory of
  // that group, 2770): a new file gets the group's write permission. It
  // belongs to the login user, so it is made only where that user can't go.
  helper::InitLog(logging.Path.empty() ? kDefaultLogPath : logging.Path, logging.Level,
                  confined ? 0660 : 0644, confined);
  helper::LogDebug().Json("mainconfig", helper::EncodeJson(MainConfigJson(s.mainConfig))).Msg("");
}

void LogConfinement() {
  helper::LogDebug().Msgf("Running confined: effective group %s, real group %s",
                          std::to_string(getegid()), std::to_string(getgid()));
  if (const std::vector<std::string>& ignored = IgnoredEngineVariables(); !ignored.empty()) {
    std::string names;
    for (const std::string& n : ignored) names += (names.empty() ? "" : " ") + n;
    helper::LogWarn()
        .Str("ignored", names)
        .Msgf("Confined login: ignoring %s; the engine is the main file's", names);
  }
}

// A trigger without its credential is ignored: an ordinary login follows.
void DropUncredited(Handover* h) {
  if (h->watch && !WatcherCredited()) {
    helper::LogWarn().Msgf(
        "Ignoring %s: it was not set by a session that left a watcher behind; an ordinary login "
        "follows",
        kDetachedWatchEnv);
    h->watch.reset();
  }

  if (h->ended && !TeardownCredited()) {
    helper::LogWarn().Msgf(
        "Ignoring %s: it was not set by a login that handed its teardown over; an ordinary login "
        "follows",
        kEndedSessionEnv);
    h->ended.reset();
  }
}

// The user's settings and container name, and the check of their mounts.
void SelectSettings(Login& login, bool confined) {
  Session& session = login.session();
  session.shellConfig =
      getShellConfig(session.mainConfig.Include, session.mainConfig, session.currentUser);
  const std::string& prefix = session.shellConfig.Container.Prefix;
  if (helper::Error err =
          ContainerNameFor(prefix, session.currentUser.Username, &session.containerName)) {
    login.Fail(err, "Unable to name the container: ");
  }
  if (session.containerName != prefix + session.currentUser.Username) {
    helper::LogDebug().Msgf("Container name %s stands for %s%s", session.containerName, prefix,
                            session.currentUser.Username);
  }

  // A mount source another account can redirect would have the engine,
  // which runs as root, mount a path of that account's choice; confined,
  // the user's own redirection would reach any path of the host.
  if (helper::Error err = CheckMountSources(session.shellConfig.Container,
                                            IdentityOf(session.currentUser), confined)) {
    login.Fail(err.Prefixed("Login refused: "));
  }
}

}  // namespace

void Start(int argc, char** argv) {
  // The login, made once: never destroyed, as threads borrow it until the
  // process ends. Its session state is filled here, on this thread alone.
  Login& login = *new Login;
  Session& session = login.session();
  for (int i = 1; i < argc; ++i) session.args.emplace_back(argv[i]);

  ReadMainConfig(session);
  Handover handover = TakeHandover();
  const bool confined = Confined();
  SetUpEngineAndLog(session, confined);
  if (confined) LogConfinement();
  DropUncredited(&handover);

  session.currentUser = ResolveUser(login);
  // Every later write to standard output assumes blocking mode: one
  // inherited non-blocking is switched, and stays so.
  platform::MakeBlocking(STDOUT_FILENO);
  session.isTerminalSession = platform::IsTerminal(STDOUT_FILENO);
  // Started by the teardown of a detached session, in that session's place.
  if (!handover.watch && !handover.ended) {
    helper::LogInfo().Msgf("Shell login from %s", session.currentUser.Username);
  }
  helper::LogDebug().Msgf("Is terminal session: %t", session.isTerminalSession);

  SelectSettings(login, confined);

  if (handover.watch) WatchDetachedSession(login, *handover.watch);
  if (handover.ended) FinishEndedSession(login, *handover.ended);

  CallDocker(login);
}

}  // namespace shell
