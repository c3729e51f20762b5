// The detached limit (detachedTimeout): a detached shell hung up once it is
// older than the limit.
#pragma once

#include <chrono>
#include <string>

#include "docker/cli.h"
#include "shell/session.h"

namespace shell {

/// For the watcher of a detached shell: on a thread of its own, after limit
/// hangs the exec's process up (SIGHUP, then SIGKILL when it has not ended a
/// few seconds later), so that the watcher's wait ends and the container
/// goes if it was the last session. Only a process of the login user on
/// this host is signalled.
void LimitDetached(docker::Cli& cli, const Session& s, const std::string& exec_id,
                   std::chrono::seconds limit, const std::string& limit_text);

}  // namespace shell
