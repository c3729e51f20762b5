#include "shell/trust.h"

#include <grp.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "shell/container_name.h"

namespace shell {
namespace {

unsigned ParseId(const std::string& text) {
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::string UserText(unsigned uid) {
  platform::User user;
  if (platform::LookupUserId(uid, &user) || user.Username.empty()) return std::to_string(uid);
  return user.Username;
}

std::string GroupText(unsigned gid) {
  struct group* g = getgrgid(gid);
  return g != nullptr ? std::string(g->gr_name) : std::to_string(gid);
}

// Whether the group has a member besides root and owner; a group whose
// members can't be listed counts as shared.
bool SharedGroup(unsigned gid, const Identity& owner, TrustCache* cache) {
  if (cache != nullptr) {
    if (auto it = cache->shared_groups.find(gid); it != cache->shared_groups.end()) {
      return it->second;
    }
  }
  std::vector<unsigned> members;
  bool shared = static_cast<bool>(platform::GroupMemberIds(gid, &members));
  for (unsigned uid : members) shared = shared || (uid != 0 && uid != owner.uid);
  if (cache != nullptr) cache->shared_groups[gid] = shared;
  return shared;
}

// Whether the file has an access control list beyond its mode bits.
bool HasAcl(const std::string& path) {
  return lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
}

// lstat(2) of path, asked once per cache; the errno, 0 for success.
int Lstat(const std::string& path, TrustCache* cache, struct stat* st) {
  if (cache != nullptr) {
    if (auto it = cache->lstats.find(path); it != cache->lstats.end()) {
      *st = it->second.st;
      return it->second.error;
    }
  }
  const int error = lstat(path.c_str(), st) == 0 ? 0 : errno;
  if (cache != nullptr) cache->lstats[path] = {error, *st};
  return error;
}

// The names of a path, in order; "" and "." dropped.
void PushNames(const std::string& text, std::vector<std::string>* stack) {
  std::vector<std::string> parts;
  for (size_t begin = 0; begin <= text.size();) {
    size_t slash = text.find('/', begin);
    if (slash == std::string::npos) slash = text.size();
    if (slash > begin) parts.push_back(text.substr(begin, slash - begin));
    begin = slash + 1;
  }
  // The stack's next name is at its back.
  stack->insert(stack->end(), parts.rbegin(), parts.rend());
}

// Whether others may make entries in dir: only in a sticky directory, as
// any other that they may write has failed on the way.
bool OthersAdd(const std::string& dir, const struct stat& dir_st, const Identity* on_the_way,
               TrustCache* cache) {
  if (!(dir_st.st_mode & S_ISVTX)) return false;
  struct stat unsticky = dir_st;
  unsticky.st_mode &= ~S_ISVTX;
  return !OtherChanger(dir, unsticky, on_the_way, cache).empty();
}

// Resolving goes on through the link at link: its target's names are
// pushed, and an absolute target starts again from "/".
helper::Error FollowLink(const std::string& link, TrustCache* cache, std::string* dir,
                         struct stat* dir_st, std::vector<std::string>* names) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = readlink(link.c_str(), target.data(), target.size());
  if (n < 0) return helper::Error::Errno("readlink " + link, errno);
  target.resize(static_cast<size_t>(n));
  if (!target.empty() && target[0] == '/') {
    *dir = "/";
    if (int e = Lstat(*dir, cache, dir_st)) return helper::Error::Errno("stat /", e);
  }
  PushNames(target, names);
  return {};
}

// The place that path resolved to, with status place_st: the file opened,
// when opened is set, and changeable by no one owner does not name.
helper::Error JudgePlace(const std::string& path, const std::string& place,
                         const struct stat& place_st, const PathOwner& owner, TrustCache* cache,
                         const struct stat* opened) {
  const std::string shown = place == path ? path : path + " (" + place + ")";
  if (opened != nullptr &&
      (opened->st_dev != place_st.st_dev || opened->st_ino != place_st.st_ino)) {
    return helper::Error(shown + " is not the file that was opened: it changed meanwhile");
  }
  for (const struct stat* st : {&place_st, opened}) {
    if (st == nullptr) continue;
    const std::string who = OtherChanger(place, *st, owner.user, cache, owner.place_group);
    if (!who.empty()) return helper::Error(shown + " can be changed by " + who);
  }
  return {};
}

}  // namespace

Identity IdentityOf(const platform::User& user) {
  Identity who;
  who.name = user.Username;
  who.uid = ParseId(user.Uid);
  who.gid = ParseId(user.Gid);
  if (who.uid == getuid() && who.uid == geteuid() && who.gid == getgid()) {
    who.gids.push_back(getgid());
    int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
    if (count > 0 && getgroups(count, groups.data()) == count) {
      who.gids.insert(who.gids.end(), groups.begin(), groups.end());
    }
    return who;
  }
  std::vector<std::string> gids;
  if (!platform::GroupIds(user, &gids)) {
    for (const std::string& g : gids) who.gids.push_back(ParseId(g));
  } else {
    who.gids.push_back(who.gid);
  }
  return who;
}

std::string OtherChanger(const std::string& path, const struct stat& st, const Identity* owner,
                         TrustCache* cache, std::optional<unsigned> trusted_group) {
  if (st.st_uid != 0 && (owner == nullptr || st.st_uid != owner->uid)) {
    return "user " + UserText(st.st_uid) + " (its owner)";
  }
  if (S_ISLNK(st.st_mode)) return "";  // a link can be replaced, never changed
  // In a sticky directory only an entry's owner may rename or remove it.
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return "";
  if (st.st_mode & S_IWOTH) return "every user";
  if (!(st.st_mode & S_IWGRP)) return "";
  if (trusted_group && st.st_gid == *trusted_group) return "";
  // The group with id 0 is the administrators'; the owner's own group is
  // the owner's alone while no one else is in it.
  if (st.st_gid != 0 &&
      (owner == nullptr || st.st_gid != owner->gid || SharedGroup(st.st_gid, *owner, cache))) {
    return "the members of group " + GroupText(st.st_gid);
  }
  // With an access control list, the group bits are its mask: some entry
  // of the list may write.
  if (HasAcl(path)) return "the accounts its access control list names";
  return "";
}

helper::Error CheckTrustedPath(const std::string& path, const PathOwner& owner, TrustCache* cache,
                               const struct stat* opened) {
  if (path.empty() || path[0] != '/') return helper::Error(path + " is not an absolute path");
  const Identity* on_the_way = owner.user_on_the_way ? owner.user : nullptr;
  auto judge_dir = [&](const std::string& dir, const struct stat& st) -> helper::Error {
    if (!S_ISDIR(st.st_mode)) return helper::Error::Errno("resolve " + path, ENOTDIR);
    const std::string who = OtherChanger(dir, st, on_the_way, cache);
    if (who.empty()) return {};
    return helper::Error("directory " + dir + " on the way to " + path + " can be changed by " +
                         who);
  };
  std::vector<std::string> names;
  PushNames(path, &names);
  std::string dir = "/";
  struct stat dir_st;
  if (int e = Lstat(dir, cache, &dir_st)) return helper::Error::Errno("stat /", e);
  if (!names.empty()) {
    if (helper::Error err = judge_dir(dir, dir_st)) return err;
  }
  int links = 0;
  std::string place = "/";
  struct stat place_st = dir_st;
  while (!names.empty()) {
    const std::string name = std::move(names.back());
    names.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // Every directory above dir was judged on the way down to it.
      const size_t slash = dir.rfind('/');
      dir = slash == 0 ? "/" : dir.substr(0, slash);
      if (int e = Lstat(dir, cache, &dir_st)) return helper::Error::Errno("stat " + dir, e);
      place = dir;
      place_st = dir_st;
      continue;
    }
    const std::string next = dir == "/" ? "/" + name : dir + "/" + name;
    const bool others_add = OthersAdd(dir, dir_st, on_the_way, cache);
    struct stat st;
    if (int e = Lstat(next, cache, &st)) {
      // Only the trusted could make it here (the engine makes a missing
      // source as root), unless the directory is sticky and open to others.
      // A file the caller opened can't be missing but by a change.
      if (e == ENOENT && !others_add && opened == nullptr) return {};
      if (e == ENOENT && opened == nullptr) {
        return helper::Error(next + " on the way to " + path +
                             " does not exist, and others may make it in sticky directory " + dir);
      }
      return helper::Error::Errno("stat " + next, e);
    }
    if (others_add && st.st_uid != 0 && (on_the_way == nullptr || st.st_uid != on_the_way->uid)) {
      return helper::Error(next + " on the way to " + path + " can be replaced by user " +
                           UserText(st.st_uid) + " (its owner), in sticky directory " + dir);
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) return helper::Error::Errno("resolve " + path, ELOOP);
      if (helper::Error err = FollowLink(next, cache, &dir, &dir_st, &names)) return err;
      continue;
    }
    if (names.empty()) {
      place = next;
      place_st = st;
      break;
    }
    if (helper::Error err = judge_dir(next, st)) return err;
    dir = next;
    dir_st = st;
    place = next;
    place_st = st;
  }
  return JudgePlace(path, place, place_st, owner, cache, opened);
}

std::vector<std::string> HostMountSources(const Container& container) {
  std::vector<std::string> sources;
  if (container.Volumes) {
    for (const Mount& m : *container.Volumes) {
      const std::string& t = m.Type;
      if (t == "volume" && m.VolumeOptions && m.VolumeOptions->DriverConfig) {
        // The local driver's "device" of a volume it binds ("o": "bind").
        for (const auto& [key, value] : m.VolumeOptions->DriverConfig->Options) {
          if (key == "device" && value.starts_with("/")) sources.push_back(value);
        }
      }
      if (m.Source.empty() || t == "volume" || t == "tmpfs" || t == "npipe" || t == "cluster") {
        continue;
      }
      sources.push_back(m.Source);
    }
  }
  if (container.HostConfig.is_object()) {
    // The engine matches member names without regard to letter case:
    // "binds" mounts as "Binds" does.
    for (const auto& [key, binds] : container.HostConfig.items()) {
      if (!FoldEquals(key, "Binds") || !binds.is_array()) continue;
      for (const nlohmann::json& b : binds) {
        // "SOURCE:TARGET[:OPTIONS]"; a source without "/" names a volume.
        if (!b.is_string()) continue;
        const std::string text = b.get<std::string>();
        if (!text.empty() && text[0] == '/') sources.push_back(text.substr(0, text.find(':')));
      }
    }
  }
  return sources;
}

helper::Error CheckMountSources(const Container& container, const Identity& user, bool confined,
                                TrustCache* cache) {
  PathOwner owner;
  owner.user = &user;
  owner.user_on_the_way = !confined;
  for (const std::string& source : HostMountSources(container)) {
    if (helper::Error err = CheckTrustedPath(source, owner, cache)) {
      return err.Prefixed("mount source " + source + ": ");
    }
  }
  return {};
}

helper::Error CheckOwnContainer(const engine::ContainerInspect& container,
                                const platform::User& login) {
  const std::string user = login.Uid + ":" + login.Gid;
  if (container.User != user) {
    return helper::Error("it runs as user \"" + container.User + "\", not " + user);
  }
  auto label = container.Labels.find(kUserLabel);
  if (label == container.Labels.end()) {
    return helper::Error(std::string("it has no label ") + kUserLabel);
  }
  if (label->second != login.Username) {
    return helper::Error(std::string("its label ") + kUserLabel + " names \"" + label->second +
                         "\", not " + login.Username);
  }
  return {};
}

}  // namespace shell
