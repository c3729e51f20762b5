// The session state: written once by the start-up sequence, read afterwards.
#pragma once

#include <string>
#include <vector>

#include "platform/userdb.h"
#include "shell/config.h"

namespace shell {

struct Session {
  MainConfig mainConfig;
  platform::User currentUser;
  bool isTerminalSession = false;
  UserGroupConfig shellConfig;
  std::string containerName;
  /// The program's arguments after its name, handed unchanged to the shell.
  std::vector<std::string> args;
};

}  // namespace shell
