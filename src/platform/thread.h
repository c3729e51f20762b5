// Starting a detached thread without the exception that std::thread throws
// when the system refuses one (RLIMIT_NPROC, no memory): uncaught, it would
// abort the process with no teardown.
#pragma once

#include <functional>

#include "helper/error.h"

namespace platform {

/// Runs body on a new detached thread; "unable to start a thread: <cause>"
/// when it cannot be started (body is then not run).
helper::Error StartThread(std::function<void()> body);

}  // namespace platform
