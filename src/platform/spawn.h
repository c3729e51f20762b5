// Starting a program that outlives this process and the login around it.
#pragma once

#include <string>
#include <vector>

#include "helper/error.h"

namespace platform {

/// Starts path with argv and envp (whole lists) in a session of its own, with
/// /dev/null as standard input, output and error and no other descriptor
/// open but pass_fds, as descriptors 3, 4, ... in their order, so that
/// nothing waiting on this process's descriptors (sshd on the login's pipes
/// or terminal) waits on it. Safe to call with other threads
/// running: between fork and exec the child makes only async-signal-safe
/// calls. The child is not waited for.
helper::Error SpawnDetached(const std::string& path, const std::vector<std::string>& argv,
                            const std::vector<std::string>& envp,
                            const std::vector<int>& pass_fds = {});

}  // namespace platform
