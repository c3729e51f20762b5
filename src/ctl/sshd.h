// sshd's part of the boundary: what its effective settings for the accounts
// whose login shell is a yv-shell let through beside the login shell.
// Forwarding, an SFTP server inside sshd and variables from the client
// all act on the host, where the container's limits do not hold.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctl/ctl.h"

namespace ctl {

/// The sshd that check asks: never one found through PATH.
inline constexpr const char* kSshdPath = "/usr/sbin/sshd";
/// The file sshd reads when no other is named.
inline constexpr const char* kSshdConfigPath = "/etc/ssh/sshd_config";

/// How sshd is asked.
struct SshdQuery {
  std::string sshd = kSshdPath;
  std::string config;  // empty: sshd's own file
  /// The client's address (and host name) that Match Address and Match Host
  /// blocks are read for; empty: 192.0.2.1, an address of no real client.
  std::string from;
};

/// A setting that lets something past the login shell: what ("AcceptEnv
/// LD_*"), and why it matters.
struct SshdHole {
  std::string what;
  std::string why;
};

/// The holes in one account's effective settings, as `sshd -T` prints them
/// (a lower-case keyword and its value on each line): forwarding of any kind
/// not disabled (TCP, stream-local, X11, agent; a tunnel whatever
/// DisableForwarding says), an SFTP server inside sshd (internal-sftp as a
/// subsystem or a ForceCommand), PermitUserEnvironment, and AcceptEnv
/// patterns that pass variables choosing the engine, the loader's or TLS
/// library's files, or yv-shell's own.
std::vector<SshdHole> SshdSettingHoles(std::string_view dump);

/// Asks sshd (query.sshd -T -C user=NAME,...) for the effective settings of
/// each account, a few at once and each for a few seconds at most, with no
/// shell and an empty environment, and lists the holes: one Problem per
/// hole, naming the accounts that have it. An sshd that users could change
/// is not run (a Problem says so); one that is not installed gives nothing,
/// with *note saying so.
std::vector<Problem> SshdHoles(const SshdQuery& query, const std::vector<std::string>& accounts,
                               std::string* note);

}  // namespace ctl
