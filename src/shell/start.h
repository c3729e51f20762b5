// The start-up sequence of a login.
#pragma once

namespace shell {

/// Where the main configuration is read from; no option or variable changes it.
inline constexpr const char* kMainConfigPath = "/etc/yv-shell/yv-shell.json";
/// The log file when the main configuration names none.
inline constexpr const char* kDefaultLogPath = "/var/log/yv-shell.log";

/// Reads the main configuration, sets up the log, resolves the login user,
/// selects the container settings and hands the session to CallDocker;
/// argv[1..] go unchanged to the container's shell. Does not return: the
/// session's end ends the process. Ends it with status 1, after a line on
/// standard error, when the main configuration can't be read or decoded or
/// the login user is not in the user database.
/// REQUIRES: the log time layout is set and no other thread runs.
[[noreturn]] void Start(int argc, char** argv);

}  // namespace shell
