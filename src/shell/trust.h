// What a login trusts: configuration files that the login user can't change,
// and only the user's own container.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "engine/client.h"
#include "helper/error.h"
#include "platform/userdb.h"

namespace shell {

/// The label that every container created here carries: the login user's name.
inline constexpr const char* kUserLabel = "org.yv-shell.user";

/// Empty when the inspected container is login's own: created for login's
/// user and group id ("User" exactly "<uid>:<gid>") and labelled kUserLabel
/// with login's name. Else the reason.
helper::Error CheckOwnContainer(const engine::ContainerInspect& container,
                                const platform::User& login);

}  // namespace shell
