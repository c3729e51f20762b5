// The selection of a login user's container settings: the last include file
// that matches the user, filled from the main file (getShellConfig).
#pragma once

#include <string>
#include <vector>

#include "helper/error.h"
#include "platform/userdb.h"
#include "shell/config.h"

namespace shell {

/// The container settings for currentUser: the record of the last include
/// file named by pattern whose match clause fits the user (ConfigPath set to
/// that file), its empty settings filled from mainConfig; with no match, the
/// main settings under a "user" match on currentUser. Mount sources and
/// targets and the values of Env are environment-expanded; an Env entry whose
/// value expands to nothing, or whose name is empty or holds "=", is dropped.
/// Reads the files, the user database and the environment; faults are logged
/// at debug level and skip the file. With trace, also records there what
/// became of each include file (the administrator's tool shows it); the
/// selection and its records are the same with or without one.
struct SelectionTrace;
UserGroupConfig getShellConfig(const std::string& pattern, const MainConfig& main_config,
                               const platform::User& current_user, SelectionTrace* trace = nullptr);

/// One include file, as the selection saw it.
struct IncludeFileTrace {
  enum class Outcome {
    kUnreadable,   // not read: missing, not a regular file, no permission
    kChangeable,   // read, skipped: an account other than root can change it (error says who)
    kUndecodable,  // read, skipped: not a valid include file
    kUnknownName,  // decoded, skipped: the match names no such user or group
    kOtherType,    // decoded: a match type other than "user" or "group", which never matches
    kNoMatch,      // decoded: names another user, or a group the user is not in
    kMatch,        // decoded: fits the user (the last such file wins)
  };
  std::string path;
  Outcome outcome = Outcome::kUnreadable;
  helper::Error error;     // why, for the first four outcomes
  UserGroupConfig config;  // as decoded, from kUnknownName on
};

/// What the selection did, in the order it did it.
struct SelectionTrace {
  /// The pattern was refused as relative: no include file was read.
  bool relative_pattern = false;
  std::vector<IncludeFileTrace> files;
};

}  // namespace shell
