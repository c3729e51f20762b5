// What a login trusts: paths that no other account can change, and only the
// user's own container.
#pragma once

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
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
  unsigned gid = 0;            // the primary group
  std::vector<unsigned> gids;  // primary group included
};

/// The identity of user: the process's own credentials when the process runs
/// as that user, else the user database's record and group list.
Identity IdentityOf(const platform::User& user);

/// What one login (or one check) has learnt about paths, so that the files
/// and mounts it judges look at each shared directory once.
struct TrustCache {
  struct Status {
    int error = 0;  // lstat's errno; 0: st holds the status
    struct stat st {};
  };
  std::unordered_map<std::string, Status> lstats;
  /// Group id: whether the group has a member besides root and the owner.
  std::unordered_map<unsigned, bool> shared_groups;
};

/// Who besides root, and besides owner when not null, can change the file or
/// directory at path with status st (or, for a directory, its entries); ""
/// for no one. Else a text naming them: "user NAME (its owner)", "every
/// user", "the members of group NAME" (written for a group other than the
/// one with id 0, unless it is owner's primary group and has no member but
/// root and owner), or "the accounts its access control list names" (an
/// ACL whose mask grants writing). A sticky directory lets others change
/// only their own entries: its bits count for none (CheckTrustedPath judges
/// its entries). A link's own bits count for none. A root's file or
/// directory of trusted_group, when set, is that group's to change: its
/// members (and the accounts an access control list names) count for none,
/// as root's own.
std::string OtherChanger(const std::string& path, const struct stat& st, const Identity* owner,
                         TrustCache* cache = nullptr,
                         std::optional<unsigned> trusted_group = std::nullopt);

/// Whose path a path is, besides root's: user's own (a home, a mount under
/// it) when user is set.
struct PathOwner {
  const Identity* user = nullptr;
  /// Whether user may also change the directories on the way (and an entry
  /// of a sticky directory): where the user steers this path anyway.
  bool user_on_the_way = false;
  /// A group trusted with the place itself, not with the directories on the
  /// way to it: a confined install's own directory, root's and its group's
  /// (2770 root:GROUP), whose members are trusted with the engine anyway.
  std::optional<unsigned> place_group;
};

/// The rule for every path that decides what a login does. Empty when no
/// account but root (and owner.user, as PathOwner says) can change path
/// (absolute), nor any directory that resolving it looks an entry up in:
/// each link is followed step by step, as the kernel and the engine would,
/// and each directory on the way and in every link's target is judged by
/// OtherChanger. In a sticky directory that others may write, the entry
/// looked up must be root's (or owner.user's, on the way). The place itself
/// is judged too (owner.place_group may change it), and opened's status
/// (as the caller opened it) when not null, which must be the place's file.
/// A missing entry passes where only those trusted could make it (not when
/// opened is set); a directory the process can't look into fails.
/// Else the reason, naming the path and who could change it. Looks at each
/// path once per cache; lstat(2) alone, nothing is opened.
helper::Error CheckTrustedPath(const std::string& path, const PathOwner& owner = {},
                               TrustCache* cache = nullptr, const struct stat* opened = nullptr);

/// The host paths that container's settings have the engine mount: the
/// source of each mount of a type other than "volume", "tmpfs", "npipe" or
/// "cluster", the "device" option of a volume's driver when it is an absolute
/// path (the local driver binds it), and each absolute source in the
/// hostConfig's "Binds" (matched without regard to letter case, as the
/// engine matches it).
std::vector<std::string> HostMountSources(const Container& container);

/// Empty when every path of HostMountSources passes CheckTrustedPath as
/// user's own; in a confined login the directories on the way must be out of
/// user's reach too, since user could make an entry there a link to any
/// host path, which the engine, running as root, would mount. Else the
/// reason, naming the source.
helper::Error CheckMountSources(const Container& container, const Identity& user, bool confined,
                                TrustCache* cache = nullptr);

/// Empty when the inspected container is login's own: created for login's
/// user and group id ("User" exactly "<uid>:<gid>") and labelled kUserLabel
/// with login's name. Else the reason.
helper::Error CheckOwnContainer(const engine::ContainerInspect& container,
                                const platform::User& login);

}  // namespace shell
