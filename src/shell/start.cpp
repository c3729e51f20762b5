#include "shell/start.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "helper/file_read.h"
#include "helper/is_terminal.h"
#include "helper/json_value.h"
#include "helper/log.h"
#include "platform/userdb.h"
#include "shell/config.h"
#include "shell/docker.h"
#include "shell/session.h"
#include "signalhandler/shutdown.h"

namespace shell {
namespace {

// Nothing can go on without a login user: every later step needs its name
// and ids. The log exists by now, but the user may not be able to read it,
// so the fault also goes to standard error before the fatal record ends the
// process; that line says more than LogFatal's would, so it is the only one.
[[noreturn]] void FailUser(const helper::Error& err) {
  helper::StderrLine("Unable to resolve the login user: " + err.message());
  helper::LogFatalEvent().Err(err).Msg("");
  helper::Exit(1);  // Msg has ended the process already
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
  setenv("USER", user.Username.c_str(), 1);
  return user;
}

}  // namespace

void Start(int argc, char** argv) {
  // The session state is filled here, once, before any other thread exists.
  static Session session;
  for (int i = 1; i < argc; ++i) session.args.emplace_back(argv[i]);

  std::string content;
  if (helper::Error err = helper::ReadFile(kMainConfigPath, &content)) {
    helper::StderrLine("Error reading config file: " + err.message());
    helper::Exit(1);
  }
  if (helper::Error err = DecodeMainConfig(content, &session.mainConfig)) {
    helper::StderrLine("Error reading main config file: " + err.message());
    helper::Exit(1);
  }

  const Logging& logging = session.mainConfig.Logging;
  helper::InitLog(logging.Path.empty() ? kDefaultLogPath : logging.Path, logging.Level);
  helper::LogDebug()
      .Json("mainconfig", helper::EncodeJson(MainConfigJson(session.mainConfig)))
      .Msg("");

  session.currentUser = ResolveUser();
  session.isTerminalSession = helper::IsTerminal();
  // Started by the teardown of a detached session, in that session's place.
  const char* watch = std::getenv(signalhandler::kDetachedWatchEnv);
  if (watch == nullptr) helper::LogInfo().Msgf("Shell login from %s", session.currentUser.Username);
  helper::LogDebug().Msgf("Is terminal session: %t", session.isTerminalSession);

  session.shellConfig =
      getShellConfig(session.mainConfig.Include, session.mainConfig, session.currentUser);
  session.containerName = session.shellConfig.Container.Prefix + session.currentUser.Username;

  if (watch != nullptr) {
    const std::string what = watch;
    unsetenv(signalhandler::kDetachedWatchEnv);
    WatchDetachedSession(session, what);
  }

  CallDocker(session);
}

}  // namespace shell
