// The user and group database (getpwuid_r, getpwnam_r, getgrnam_r, getgrouplist).
#pragma once

#include <string>
#include <vector>

#include "helper/error.h"

namespace platform {

/// A user as the database gives it; ids as decimal text.
struct User {
  std::string Uid;
  std::string Gid;
  std::string Username;
  std::string Name;  // full name (GECOS up to the first comma)
  std::string HomeDir;
};

struct Group {
  std::string Gid;
  std::string Name;
};

/// Errors read "user: unknown user <name>" / "user: unknown userid <uid>" /
/// "group: unknown group <name>" when the database has no such entry.
helper::Error LookupUserId(unsigned uid, User* out);
helper::Error LookupUser(const std::string& name, User* out);
helper::Error LookupGroup(const std::string& name, Group* out);
/// The ids of every group the user belongs to, its primary group included.
helper::Error GroupIds(const User& user, std::vector<std::string>* out);

}  // namespace platform
