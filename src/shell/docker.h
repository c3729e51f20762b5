// Finding or creating the user's container and running the shell in it.
#pragma once

#include <string>
#include <vector>

#include "docker/cli.h"
#include "engine/client.h"
#include "shell/session.h"

namespace shell {

class Login;

/// The user's own containers under the user's container name, by state.
struct NameLookup {
  engine::ContainerSummary running;   // the first running one; Id empty when none runs
  std::vector<std::string> starting;  // created moments ago, not yet started
  std::vector<std::string> stopped;   // the ids of all others, which do not run
};

/// Lists the containers named after the login's session (containerName)
/// and sorts the user's own by state; ends the login when one of them is
/// not the user's (CheckOwnContainer).
NameLookup LookUp(Login& login, docker::Cli& cli);

/// Builds the engine client, finds or creates the user's container and runs
/// the exec session in it. Does not return: the teardown ends the process.
[[noreturn]] void CallDocker(Login& login);

/// The exec's command: the expanded shell text split at every single space
/// (empty elements kept), then the login's own arguments unchanged.
std::vector<std::string> BuildCommand(const std::string& shell,
                                      const std::vector<std::string>& args);

/// The container's entry point: the expanded "entrypoint" text split at
/// spaces (empty words left out), or "/bin/bash" when that leaves nothing.
/// It must keep running, as a shell on the held-open input does: the
/// container stops (and is removed) when it ends.
std::vector<std::string> EntrypointOf(const Container& container);

/// The exec's environment as "NAME=value" entries in name order: the
/// configured variables (already expanded by the selection) and SHELL set to
/// program, the shell's first word, unless they name SHELL themselves or
/// program is empty.
std::vector<std::string> ExecEnv(const Container& container, const std::string& program);

/// The body of the container create request for the session's user and
/// settings, with hostname as the container's host name.
std::string CreateBody(const Session& session, const std::string& hostname);

/// The body of the exec create request for the session and command.
std::string ExecConfigBody(const Session& session, const std::vector<std::string>& cmd);

}  // namespace shell
