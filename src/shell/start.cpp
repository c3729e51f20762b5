#include "shell/start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "docker/cli.h"
#include "helper/file_read.h"
#include "helper/json_value.h"
#include "helper/log.h"
#include "platform/io.h"
#include "platform/terminal.h"
#include "platform/userdb.h"
#include "shell/config.h"
#include "shell/docker.h"
#include "shell/session.h"
#include "shell/trust.h"
#include "signalhandler/shutdown.h"

namespace shell {
namespace {

// Nothing can go on without a login user: every later step needs its name
// and ids. The fatal line on standard error says which step failed, as the
// user may not be able to read the log.
[[noreturn]] void FailUser(const helper::Error& err) {
  helper::LogFatal(err, "Unable to resolve the login user: ");
}

helper::Error CheckName(const platform::User& user) {
  if (!user.Username.empty()) return {};
  return helper::Error("user: userid " + user.Uid + " has an empty name");
}

// The login user: the real user id's, or the user named by SUDO_USER when
// sudo started the program. SUDO_USER is only trusted from a process that
// really runs as root: anyone can set it in their own environment.
platform::User ResolveUser() {
  const uid_t uid = getuid();
  platform::User user;
  if (helper::Error err = platform::LookupUserId(uid, &user)) FailUser(err);
  if (helper::Error err = CheckName(user)) FailUser(err);

  const char* sudo_user = std::getenv("SUDO_USER");
  if (sudo_user == nullptr || *sudo_user == '\0') return user;
  if (uid != 0) {
    helper::LogWarn()
        .Str("SUDO_USER", sudo_user)
        .Msgf("Ignoring SUDO_USER %s: the real user %s is not root", sudo_user, user.Username);
    return user;
  }
  if (helper::Error err = platform::LookupUser(sudo_user, &user)) FailUser(err);
  if (helper::Error err = CheckName(user)) FailUser(err);
  docker::AwaitEngineCheck();  // its thread may be reading the environment
  // Every variable that names the user names the login user, so that $HOME
  // in a mount or the working directory is that user's home, not root's.
  setenv("USER", user.Username.c_str(), 1);
  setenv("LOGNAME", user.Username.c_str(), 1);
  setenv("HOME", user.HomeDir.c_str(), 1);
  return user;
}

// Who is about to log in, found before the log exists and so without a
// record: the user SUDO_USER names when root runs the program, else the real
// user. It decides only whether the main file is out of that user's reach;
// the login user proper is resolved after the log is set up.
Identity ProspectiveLogin() {
  const uid_t uid = getuid();
  platform::User user;
  const char* sudo_user = std::getenv("SUDO_USER");
  if (uid == 0 && sudo_user != nullptr && *sudo_user != '\0' &&
      !platform::LookupUser(sudo_user, &user)) {
    return IdentityOf(user);
  }
  if (platform::LookupUserId(uid, &user)) {
    user = platform::User{};
    user.Uid = std::to_string(uid);
    user.Username = "with id " + user.Uid;
  }
  return IdentityOf(user);
}

}  // namespace

void Start(int argc, char** argv) {
  // The session state is filled here, once, on this thread alone.
  static Session session;
  for (int i = 1; i < argc; ++i) session.args.emplace_back(argv[i]);

  std::string content;
  struct stat st;
  helper::Error err = helper::ReadRegularFile(kMainConfigPath, &content, &st);
  // A main file that the login user can change is theirs, not the administrator's.
  if (!err) err = CheckUnchangeable(kMainConfigPath, st, ProspectiveLogin());
  if (err) {
    helper::StderrLine("Error reading config file: " + err.message());
    helper::Exit(1);
  }
  if ((err = DecodeMainConfig(content, &session.mainConfig))) {
    helper::StderrLine("Error reading main config file: " + err.message());
    helper::Exit(1);
  }

  // With a main configuration to go on, the engine check waits on the engine
  // while the log is opened and the user's settings are read; its outcome is
  // acted on where the engine is first needed (NewCLI), as ever.
  docker::StartEngineCheck();

  const Logging& logging = session.mainConfig.Logging;
  helper::InitLog(logging.Path.empty() ? kDefaultLogPath : logging.Path, logging.Level);
  helper::LogDebug()
      .Json("mainconfig", helper::EncodeJson(MainConfigJson(session.mainConfig)))
      .Msg("");

  session.currentUser = ResolveUser();
  // Every later write to standard output assumes blocking mode: one
  // inherited non-blocking is switched, and stays so.
  platform::MakeBlocking(STDOUT_FILENO);
  session.isTerminalSession = platform::IsTerminal(STDOUT_FILENO);
  // Started by the teardown of a detached session, in that session's place.
  const char* watch = std::getenv(signalhandler::kDetachedWatchEnv);
  if (watch == nullptr) helper::LogInfo().Msgf("Shell login from %s", session.currentUser.Username);
  helper::LogDebug().Msgf("Is terminal session: %t", session.isTerminalSession);

  session.shellConfig =
      getShellConfig(session.mainConfig.Include, session.mainConfig, session.currentUser);
  const std::string& prefix = session.shellConfig.Container.Prefix;
  session.containerName = ContainerNameFor(prefix, session.currentUser.Username);
  if (session.containerName != prefix + session.currentUser.Username) {
    helper::LogDebug().Msgf("Container name %s stands for %s%s", session.containerName, prefix,
                            session.currentUser.Username);
  }

  if (watch != nullptr) {
    const std::string what = watch;
    docker::AwaitEngineCheck();  // its thread may be reading the environment
    unsetenv(signalhandler::kDetachedWatchEnv);
    WatchDetachedSession(session, what);
  }

  CallDocker(session);
}

}  // namespace shell
