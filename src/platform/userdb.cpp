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

Group GroupFromEntry(const group& gr) {
  Group out;
  out.Gid = std::to_string(gr.gr_gid);
  out.Name = gr.gr_name ? gr.gr_name : "";
  return out;
}

// One entry of the database: runs lookup (a getpw*_r / getgr*_r call bound to
// its key), growing the buffer while the entry does not fit, and converts the
// entry found. The errors read failed + key when the lookup fails (with its
// errno text) and unknown + key when there is no such entry or the key can't
// name one (a name with an embedded NUL would be looked up as its prefix).
template <typename Entry, typename Out, typename Lookup>
helper::Error LookupEntry(int sysconf_name, Lookup lookup, const std::string& key, bool key_valid,
                          const char* failed, const char* unknown, Out (*convert)(const Entry&),
                          Out* out) {
  std::string buffer(InitialBufferSize(sysconf_name), '\0');
  Entry entry{};
  Entry* found = nullptr;
  for (;;) {
    found = nullptr;
    const int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (rc == EINTR) continue;
    if (rc == ERANGE && buffer.size() < kMaxBufferSize) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // Several C libraries report "no such entry" through an errno value
    // rather than a null result; those mean the same here.
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) break;
    return helper::Error::Errno(failed + key, rc);
  }
  if (found == nullptr || !key_valid) return helper::Error(unknown + key);
  // The entry's texts point into buffer: converted while it lives.
  *out = convert(entry);
  return {};
}

bool NameKey(const std::string& name) { return name.find('\0') == std::string::npos; }

}  // namespace

helper::Error LookupUserId(unsigned uid, User* out) {
  const std::string id = std::to_string(uid);
  return LookupEntry(
      _SC_GETPW_R_SIZE_MAX,
      [uid](passwd* p, char* buf, size_t len, passwd** res) {
        return getpwuid_r(uid, p, buf, len, res);
      },
      id, true, "user: lookup userid ", "user: unknown userid ", UserFromPasswd, out);
}

helper::Error LookupUser(const std::string& name, User* out) {
  return LookupEntry(
      _SC_GETPW_R_SIZE_MAX,
      [&name](passwd* p, char* buf, size_t len, passwd** res) {
        return getpwnam_r(name.c_str(), p, buf, len, res);
      },
      name, NameKey(name), "user: lookup username ", "user: unknown user ", UserFromPasswd, out);
}

helper::Error LookupGroup(const std::string& name, Group* out) {
  return LookupEntry(
      _SC_GETGR_R_SIZE_MAX,
      [&name](group* g, char* buf, size_t len, group** res) {
        return getgrnam_r(name.c_str(), g, buf, len, res);
      },
      name, NameKey(name), "group: lookup groupname ", "group: unknown group ", GroupFromEntry,
      out);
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

helper::Error GroupMemberIds(unsigned gid, std::vector<unsigned>* out) {
  out->clear();
  std::vector<std::string> names;
  {
    std::string buffer(InitialBufferSize(_SC_GETGR_R_SIZE_MAX), '\0');
    group entry{};
    group* found = nullptr;
    for (;;) {
      found = nullptr;
      const int rc = getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
      if (rc == EINTR) continue;
      if (rc == ERANGE && buffer.size() < kMaxBufferSize) {
        buffer.resize(buffer.size() * 2);
        continue;
      }
      if (rc != 0 && rc != ENOENT && rc != ESRCH && rc != EBADF && rc != EPERM) {
        return helper::Error::Errno("group: lookup groupid " + std::to_string(gid), rc);
      }
      break;
    }
    if (found == nullptr) return helper::Error("group: unknown groupid " + std::to_string(gid));
    for (char** m = entry.gr_mem; m != nullptr && *m != nullptr; ++m) names.emplace_back(*m);
  }
  for (const std::string& name : names) {
    User user;
    if (helper::Error err = LookupUser(name, &user)) return err;
    unsigned uid = 0;
    std::from_chars(user.Uid.data(), user.Uid.data() + user.Uid.size(), uid);
    out->push_back(uid);
  }
  // Primary members are listed nowhere but in their own entries.
  setpwent();
  while (const passwd* pw = getpwent()) {
    if (pw->pw_gid == gid) out->push_back(pw->pw_uid);
  }
  endpwent();
  return {};
}

}  // namespace platform
