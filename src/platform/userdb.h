// The user and group database (getpwuid_r, getpwnam_r, getgrnam_r, getgrgid_r,
// getgrouplist, getpwent).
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
/// The user ids of the group with id gid's members: the accounts its entry
/// lists (a listed name that is no account is an error) and those whose
/// primary group it is, as far as the database enumerates accounts.
helper::Error GroupMemberIds(unsigned gid, std::vector<unsigned>* out);

}  // namespace platform
