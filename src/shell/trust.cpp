#include "shell/trust.h"

#include <grp.h>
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

// The directories on path, outermost first: "/a/b/c" gives "/", "/a", "/a/b".
std::vector<std::string> Directories(const std::string& path) {
  std::vector<std::string> dirs;
  if (path.empty()) return dirs;
  if (path[0] == '/') dirs.push_back("/");
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (path[slash - 1] == '/') continue;  // "a//b"
    dirs.push_back(path.substr(0, slash));
  }
  if (path[0] != '/') dirs.insert(dirs.begin(), ".");
  return dirs;
}

bool KernelSaysWritable(const std::string& path, const Identity& who) {
  return who.is_process && who.uid != 0 && access(path.c_str(), W_OK) == 0;
}

}  // namespace

Identity IdentityOf(const platform::User& user) {
  Identity who;
  who.name = user.Username;
  who.uid = ParseId(user.Uid);
  if (who.uid == getuid() && who.uid == geteuid()) {
    who.is_process = true;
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
    who.gids.push_back(ParseId(user.Gid));
  }
  return who;
}

bool MayChange(unsigned owner, unsigned group, unsigned mode, const Identity& who) {
  if (who.uid == 0) return false;
  if (owner == who.uid) return true;
  const bool in_group = std::find(who.gids.begin(), who.gids.end(), group) != who.gids.end();
  const unsigned write = in_group ? S_IWGRP : S_IWOTH;
  // In a sticky directory, only an entry's owner may rename or remove it.
  if (S_ISDIR(mode) && (mode & S_ISVTX)) return false;
  return (mode & write) != 0;
}

namespace {

// Who (besides root) can change a file or directory with this status, as a
// text; "" for nobody. `path` is for the kernel's own answer, when asked.
using WhoMayChange = std::string (*)(const std::string& path, const struct stat& st,
                                     const Identity* who);

std::string LoginMayChange(const std::string& path, const struct stat& st, const Identity* who) {
  const bool sticky_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
  if (MayChange(st.st_uid, st.st_gid, st.st_mode, *who) ||
      (!sticky_dir && KernelSaysWritable(path, *who))) {
    return "user " + who->name;
  }
  return "";
}

std::string AnyoneMayChange(const std::string&, const struct stat& st, const Identity*) {
  if (st.st_uid != 0) {
    platform::User owner;
    if (platform::LookupUserId(st.st_uid, &owner)) owner.Username = std::to_string(st.st_uid);
    return "user " + owner.Username + " (its owner)";
  }
  // In a sticky directory only an entry's owner may rename or remove it.
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return "";
  if (st.st_mode & S_IWOTH) return "every user";
  // The group with id 0 is the administrators'.
  if ((st.st_mode & S_IWGRP) && st.st_gid != 0) {
    std::string name = std::to_string(st.st_gid);
    struct group* g = getgrgid(st.st_gid);
    if (g != nullptr) name = g->gr_name;
    return "the members of group " + name;
  }
  return "";
}

// Empty when `may` names nobody for the file at path (status `file`) and for
// every directory on its path, as written and with every link resolved.
helper::Error CheckPath(const std::string& path, const struct stat& file, WhoMayChange may,
                        const Identity* who) {
  const std::string changer = may(path, file, who);
  if (!changer.empty()) return helper::Error(path + " can be changed by " + changer);
  std::vector<std::string> dirs = Directories(path);
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
  if (real == nullptr) return helper::Error::Errno("realpath " + path, errno);
  if (path != real.get()) {
    for (std::string& dir : Directories(real.get())) dirs.push_back(std::move(dir));
  }
  for (const std::string& dir : dirs) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return helper::Error::Errno("stat " + dir, errno);
    const std::string dir_changer = may(dir, st, who);
    if (!dir_changer.empty()) {
      return helper::Error("directory " + dir + " of " + path + " can be changed by " +
                           dir_changer);
    }
  }
  return {};
}

}  // namespace

helper::Error CheckUnchangeable(const std::string& path, const struct stat& file,
                                const Identity& who) {
  if (who.uid == 0) return {};
  return CheckPath(path, file, &LoginMayChange, &who);
}

helper::Error CheckUnchangeableByUsers(const std::string& path, const struct stat& file) {
  return CheckPath(path, file, &AnyoneMayChange, nullptr);
}

helper::Error CheckFixedPath(const std::string& path, const Identity& who) {
  if (path.empty() || path[0] != '/') return helper::Error(path + " is not an absolute path");
  // The names still to walk, the next one at the back.
  std::vector<std::string> names;
  auto push_front_of = [&names](const std::string& text) {
    std::vector<std::string> parts;
    for (size_t begin = 0; begin <= text.size();) {
      size_t slash = text.find('/', begin);
      if (slash == std::string::npos) slash = text.size();
      if (slash > begin) parts.push_back(text.substr(begin, slash - begin));
      begin = slash + 1;
    }
    names.insert(names.end(), parts.rbegin(), parts.rend());
  };
  push_front_of(path);
  std::string dir = "/";
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.back());
    names.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      const size_t slash = dir.rfind('/');
      dir = slash == 0 ? "/" : dir.substr(0, slash);
      continue;
    }
    struct stat dir_st;
    if (stat(dir.c_str(), &dir_st) != 0) return helper::Error::Errno("stat " + dir, errno);
    if (!LoginMayChange(dir, dir_st, &who).empty()) {
      return helper::Error("directory " + dir + " on the way to " + path +
                           " can be changed by user " + who.name);
    }
    const std::string next = dir == "/" ? "/" + name : dir + "/" + name;
    struct stat st;
    if (lstat(next.c_str(), &st) != 0) return helper::Error::Errno("stat " + next, errno);
    const bool sticky = (dir_st.st_mode & S_ISVTX) != 0;
    if (sticky && st.st_uid != 0 &&
        MayChange(dir_st.st_uid, dir_st.st_gid, dir_st.st_mode & ~S_ISVTX, who)) {
      return helper::Error(next + " on the way to " + path +
                           " is not root's, in a directory where user " + who.name +
                           " may make entries");
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) return helper::Error::Errno("resolve " + path, ELOOP);
      std::string target(PATH_MAX, '\0');
      const ssize_t n = readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return helper::Error::Errno("readlink " + next, errno);
      target.resize(static_cast<size_t>(n));
      if (!target.empty() && target[0] == '/') dir = "/";
      push_front_of(target);
      continue;
    }
    dir = next;
  }
  return {};
}

helper::Error CheckMountSources(const Container& container, const Identity& who) {
  std::vector<std::string> sources;
  if (container.Volumes) {
    for (const Mount& m : *container.Volumes) {
      const std::string& t = m.Type;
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
  for (const std::string& source : sources) {
    if (helper::Error err = CheckFixedPath(source, who)) {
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
