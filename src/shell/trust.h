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
#include "shell/config.h"

namespace shell {

/// A login user, as far as file permissions see them.
struct Identity {
  std::string name;
  unsigned uid = 0;
  std::vector<unsigned> gids;  // primary group included
  /// The process runs with exactly these credentials, so the kernel can be
  /// asked too (access(2)), which also sees access control lists.
  bool is_process = false;
};

/// The identity of user: the process's own credentials when the process runs
/// as that user, else the user database's record and group list.
Identity IdentityOf(const platform::User& user);

/// Whether who can change a file (or, for a directory, its entries) with
/// this owner, group and mode. The owner can always change the mode, so an
/// owner counts whatever the bits say; a sticky directory lets others change
/// only their own entries. Root is the administrator: false for uid 0.
bool MayChange(unsigned owner, unsigned group, unsigned mode, const Identity& who);

/// Empty when who can change neither the file at path (file: its fstat, as
/// opened) nor any directory on its path, as written or with every link
/// resolved; else the reason, naming what who can change.
helper::Error CheckUnchangeable(const std::string& path, const struct stat& file,
                                const Identity& who);

/// Empty when no user but root can change the file at path (file: its
/// fstat, as opened) nor any directory on its path, as written or with every
/// link resolved; else the reason, naming who can: an owner other than root,
/// every user (written for others, outside a sticky directory), or the
/// members of a group other than the group with id 0 (written for the group).
/// For the administrator's check, which has no login user in view.
helper::Error CheckUnchangeableByUsers(const std::string& path, const struct stat& file);

/// Empty when every directory that resolving path (absolute) looks an entry
/// up in, following each link, is one that who can't change, so that path
/// leads to the same place until someone else changes it: in a directory
/// that who may add entries to only because it is sticky (/tmp), the entry
/// must exist and be root's. The place itself is not checked (a home
/// directory is the user's own). Else the reason, naming the directory.
helper::Error CheckFixedPath(const std::string& path, const Identity& who);

/// For a confined login: empty when every host path that container's
/// settings mount (a mount of a type other than "volume", "tmpfs", "npipe"
/// or "cluster" with a source, and each absolute source in the hostConfig's
/// "Binds") passes CheckFixedPath for who. Else the reason, naming it: a
/// source under a directory the user can change could be made a link to
/// any host path, which the engine, running as root, would then mount.
helper::Error CheckMountSources(const Container& container, const Identity& who);

/// Empty when the inspected container is login's own: created for login's
/// user and group id ("User" exactly "<uid>:<gid>") and labelled kUserLabel
/// with login's name. Else the reason.
helper::Error CheckOwnContainer(const engine::ContainerInspect& container,
                                const platform::User& login);

}  // namespace shell
