#include "platform/userdb.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

namespace platform {
namespace {

// Start size of the buffers handed to the reentrant lookups; doubled on ERANGE.
size_t InitialBufferSize(int sysconf_name) {
  long size = sysconf(sysconf_name);
  return size > 0 ? static_cast<size_t>(size) : 1024;
}

// The database's records can be large (groups with many members), but not
// without bound: past this the lookup is given up.
constexpr size_t kMaxBufferSize = size_t{1} << 24;

User UserFromPasswd(const passwd& pw) {
  User user;
  user.Uid = std::to_string(pw.pw_uid);
  user.Gid = std::to_string(pw.pw_gid);
  user.Username = pw.pw_name ? pw.pw_name : "";
  std::string_view gecos = pw.pw_gecos ? pw.pw_gecos : "";
  user.Name = std::string(gecos.substr(0, gecos.find(',')));
  user.HomeDir = pw.pw_dir ? pw.pw_dir : "";
  return user;
}

// Runs a getpw*_r / getgr*_r style lookup, growing *buffer while the record
// does not fit. Returns 0 with *found set (or null when there is no such
// entry), or the errno value of the failure. The record's texts point into
// *buffer, so it must outlive their use.
template <typename Record, typename Lookup>
int LookupWithBuffer(int sysconf_name, std::string* buffer, Record* record, Record** found,
                     Lookup lookup) {
  buffer->assign(InitialBufferSize(sysconf_name), '\0');
  for (;;) {
    *found = nullptr;
    int rc = lookup(record, buffer->data(), buffer->size(), found);
    if (rc == EINTR) continue;
    if (rc != ERANGE) {
      // Several C libraries report "no such entry" through an errno value
      // rather than a null result; those mean the same here.
      if (rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) return 0;
      return rc;
    }
    if (buffer->size() >= kMaxBufferSize) return ERANGE;
    buffer->resize(buffer->size() * 2);
  }
}

}  // namespace

helper::Error LookupUserId(unsigned uid, User* out) {
  std::string buffer;
  passwd pw{};
  passwd* found = nullptr;
  int rc = LookupWithBuffer(_SC_GETPW_R_SIZE_MAX, &buffer, &pw, &found,
                            [uid](passwd* p, char* buf, size_t len, passwd** res) {
                              return getpwuid_r(uid, p, buf, len, res);
                            });
  if (rc != 0) return helper::Error::Errno("user: lookup userid " + std::to_string(uid), rc);
  if (found == nullptr) return helper::Error("user: unknown userid " + std::to_string(uid));
  *out = UserFromPasswd(pw);
  return {};
}

helper::Error LookupUser(const std::string& name, User* out) {
  std::string buffer;
  passwd pw{};
  passwd* found = nullptr;
  int rc = LookupWithBuffer(_SC_GETPW_R_SIZE_MAX, &buffer, &pw, &found,
                            [&name](passwd* p, char* buf, size_t len, passwd** res) {
                              return getpwnam_r(name.c_str(), p, buf, len, res);
                            });
  if (rc != 0) return helper::Error::Errno("user: lookup username " + name, rc);
  // A name with an embedded NUL would be looked up as its prefix.
  if (found == nullptr || name.find('\0') != std::string::npos) {
    return helper::Error("user: unknown user " + name);
  }
  *out = UserFromPasswd(pw);
  return {};
}

helper::Error LookupGroup(const std::string& name, Group* out) {
  std::string buffer;
  group gr{};
  group* found = nullptr;
  int rc = LookupWithBuffer(_SC_GETGR_R_SIZE_MAX, &buffer, &gr, &found,
                            [&name](group* g, char* buf, size_t len, group** res) {
                              return getgrnam_r(name.c_str(), g, buf, len, res);
                            });
  if (rc != 0) return helper::Error::Errno("group: lookup groupname " + name, rc);
  if (found == nullptr || name.find('\0') != std::string::npos) {
    return helper::Error("group: unknown group " + name);
  }
  out->Gid = std::to_string(gr.gr_gid);
  out->Name = gr.gr_name ? gr.gr_name : "";
  return {};
}

helper::Error GroupIds(const User& user, std::vector<std::string>* out) {
  gid_t primary = 0;
  const std::string& gid = user.Gid;
  auto [end, ec] = std::from_chars(gid.data(), gid.data() + gid.size(), primary);
  if (gid.empty() || ec != std::errc() || end != gid.data() + gid.size()) {
    return helper::Error("user: invalid group id \"" + gid + "\" of user " + user.Username);
  }
  std::vector<gid_t> groups(64);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (getgrouplist(user.Username.c_str(), primary, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      break;
    }
    // count now holds the number needed; guard against a C library that
    // does not report it.
    size_t needed = static_cast<size_t>(count);
    groups.resize(needed > groups.size() ? needed : groups.size() * 2);
    if (groups.size() > 1u << 20) {
      return helper::Error("user: unable to list the groups of user " + user.Username);
    }
  }
  out->clear();
  for (gid_t g : groups) out->push_back(std::to_string(g));
  return {};
}

}  // namespace platform
