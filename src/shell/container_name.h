// What marks a container as a user's: its name and its user label.
#pragma once

#include <string>

namespace shell {

/// The label that every container created here carries: the login user's name.
inline constexpr const char* kUserLabel = "org.yv-shell.user";

/// The container name for prefix + user name. A name the engine accepts
/// ([a-zA-Z0-9][a-zA-Z0-9_.-]*) is kept as it is. Otherwise every byte
/// outside [a-zA-Z0-9_.-] becomes "_" and its two lower-case hexadecimal
/// digits, and a name that then does not begin with a letter or a digit gets
/// an "x" in front. Example: "box-" + "dan@corp.example" -> "box-dan_40corp.example".
std::string ContainerNameFor(const std::string& prefix, const std::string& user);

}  // namespace shell
