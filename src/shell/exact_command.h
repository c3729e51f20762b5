// An exec command whose bytes reach the container unchanged.
#pragma once

#include <string>
#include <vector>

namespace shell {

/// The shell that rebuilds a command with bytes that are not UTF-8: the one
/// POSIX names, whatever language the configured shell speaks.
inline constexpr const char* kRebuildShell = "/bin/sh";

/// The "Cmd" of an exec create for cmd. The engine's API carries JSON
/// strings, which hold only UTF-8, so an element that is not well-formed
/// UTF-8 would reach the container changed. Such a command is sent as
///   kRebuildShell -c SCRIPT sh FORMAT...
/// with one printf format per element of cmd (each byte outside UTF-8
/// written as a backslash and three octal digits): SCRIPT has printf write
/// every element single-quoted and execs the result with eval, so the
/// program gets exactly the bytes of cmd and the environment it would
/// have had. A command that is all UTF-8, or empty, is returned unchanged.
std::vector<std::string> ExactCommand(const std::vector<std::string>& cmd);

}  // namespace shell
