// The administrator's view of confined mode: which mode the installed
// yv-shell runs logins in and, when confined, every way around it that can
// be seen from the host's files.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "ctl/ctl.h"

namespace ctl {

/// The installed binary's mode.
struct BinaryMode {
  bool confined = false;  // set-group-id to group gid, on a file system that honours it
  gid_t gid = 0;
  std::string text;  // one line without its line feed, for the administrator
};

/// Whether the file at path is a yv-shell: a regular file that holds the
/// marker every yv-shell binary carries. The file is read, never run, and
/// nothing but a regular file is opened.
bool IsYvShell(const std::string& path);

/// The login shells in the user database that are yv-shells.
struct YvShellLogins {
  /// One path per file (named through links or under several names, it
  /// counts once), in the order the user database first names it.
  std::vector<std::string> binaries;
  /// The accounts whose login shell is one of them.
  std::vector<std::string> accounts;
};
YvShellLogins FindYvShellLogins();

/// The mode of the yv-shell at binary_path.
BinaryMode ModeOf(const std::string& binary_path);

/// For a confined binary (mode.confined): the holes that can be seen, each a
/// Problem: login users (whose login shell is the file at binary_path, by
/// whatever name) who are members of the binary's group; an engine
/// socket (the main file's "engine", which confined logins use) that others
/// can open, or that is not the binary's group's; a TLS client key others
/// can read; a log directory others can write, or a log file others can
/// read; a start lock directory others can write; settings of the main and
/// include files (shell, workdir, mount sources and targets) that refer to
/// variables other than USER, LOGNAME and HOME; a binary that users can
/// change. Empty outside confined mode.
std::vector<Problem> ConfinementHoles(const BinaryMode& mode, const std::string& binary_path,
                                      const std::string& main_path);

}  // namespace ctl
