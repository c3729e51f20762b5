// Finding or creating the user's container and running the shell in it.
#pragma once

#include "shell/session.h"

namespace shell {

/// Builds the engine client, finds or creates the user's container and runs
/// the exec session in it. Does not return: the teardown ends the process.
[[noreturn]] void CallDocker(const Session& session);

}  // namespace shell
