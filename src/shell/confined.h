// Confined mode: yv-shell installed set-group-id to the group of the engine's
// socket, for login users who are not in that group. Such a process holds
// what its caller does not, so everything the caller hands it (environment,
// descriptors, limits, umask, signal state) is taken as hostile: this is
// where the start of the process puts each of those in order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/userdb.h"

namespace shell {

/// Whether this process runs confined: its effective group (given by the
/// binary's set-group-id bit) differs from its real group.
bool Confined();

/// The first step of main, before any thread, file or record. In every mode
/// it checks the detached-session watcher's credential on descriptor 3 when
/// the watcher's variable is set (WatcherCredited), or the handed
/// teardown's (TeardownCredited), and closes that descriptor. Confined, it also: makes the process non-dumpable; sets the
/// timer slack to the kernel's usual 50 microseconds; sets the
/// umask to 002 (files get the modes asked for: the log 0660, the start
/// lock 0600); changes to "/"; opens /dev/null on any of descriptors 0-2 that is closed and
/// closes every descriptor above 2; unblocks every signal and gives back the
/// default action to ignored ones; raises the open-file limit to its hard
/// limit; keeps a copy of the environment for the sessions' "env" values
/// and removes from the process's own environment what could steer it
/// (DOCKER_HOST, DOCKER_CERT_PATH, DOCKER_TLS_VERIFY, DOCKER_API_VERSION,
/// TZ, TZDIR). Ends the process with status 1 and a line on standard error
/// when confined with a hard file-size limit (it could cut a log record
/// short, in the log every user shares) or fewer than 64 descriptors.
void SecureStart();

/// Whether descriptor 3 held, at SecureStart, a Unix socket made by a
/// process of this real user that ran with this effective group: only a
/// yv-shell leaving a watcher behind makes one (a user outside the engine's
/// group has no process with that group to make it).
bool WatcherCredited();

/// The same for a process a login handed its teardown to: credited, it has
/// answered on descriptor 3 (that it took over) and keeps descriptor 4, the
/// start lock, open until it ends.
bool TeardownCredited();

/// The DOCKER_* variables that were set when a confined login started, in
/// order; they were removed from the environment unread. Empty outside
/// confined mode.
const std::vector<std::string>& IgnoredEngineVariables();

/// Sets USER, LOGNAME and HOME from the user's record, in the environment
/// and in the confined copy alike.
void SetUserVariables(const platform::User& user);

/// A variable of the login's environment, for the sessions' "env" values
/// (they reach only the user's own container): the copy kept at start when
/// confined, the environment otherwise; "" when unset.
std::string LoginVariable(std::string_view name);

}  // namespace shell
