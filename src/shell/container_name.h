// What marks a container as a user's: its name and its user label; and the
// host name a new container gets.
#pragma once

#include <string>

#include "helper/error.h"

namespace shell {

/// The label that every container created here carries: the login user's name.
inline constexpr const char* kUserLabel = "org.yv-shell.user";

/// Sets *name to the container name for prefix + user name, one-to-one over
/// the accounts of one prefix. A name the engine accepts
/// ([a-zA-Z0-9][a-zA-Z0-9_.-]*) is kept as it is. Otherwise (an escaped
/// name) every byte outside [a-zA-Z0-9.-], "_" included, becomes "_" and its
/// two lower-case hexadecimal digits, and an "x" goes in front ("y" when the
/// prefix begins with "x"). Example: "box-" + "dan@corp.example" ->
/// "xbox-dan_40corp.example".
/// Why it is one-to-one: every kept name begins with the prefix and no escaped
/// one does, and the escape decodes uniquely. With an empty prefix every name
/// the engine accepts is some account's kept name, so an account name that
/// needs escaping has no name of its own: that is an error, and *name is left.
helper::Error ContainerNameFor(const std::string& prefix, const std::string& user,
                               std::string* name);

/// This machine's host name, as a new container gets it; "" when unknown.
std::string HostName();

}  // namespace shell
