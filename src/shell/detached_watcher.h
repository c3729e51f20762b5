// The watcher of a detached session: left behind by the teardown when the
// user detaches, it waits for the detached shell to end and then kills the
// container unless another session keeps it.
#pragma once

#include <string>

#include "shell/session_handover.h"

namespace shell {

class Login;

/// The process HandOverTeardown (session_handover.h) started (what: "<exec id> <container id>",
/// from the environment): acts only on the login user's own container and
/// an exec in it, then finishes the teardown. Does not return.
[[noreturn]] void FinishEndedSession(Login& login, const std::string& what);

/// The watcher left behind after a detach (what: "<exec id> <container id>",
/// from the environment): waits for that exec to end, then kills the
/// container unless another exec keeps it. Acts only on the login user's own
/// running container. Does not return.
[[noreturn]] void WatchDetachedSession(Login& login, const std::string& what);

}  // namespace shell
