/*
 * Checks a container's idle, detached, session-cap and record settings and builds the set a login
 * uses. OversightProblems gathers a reason for each bad setting instead of stopping at the first.
 * CheckedOversight logs those reasons, then tests the values again to choose what it copies.
 */
#include "shell/oversight_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "helper/log.h"
#include "shell/duration.h"
#include "shell/record.h"

namespace shell {

using std::chrono::seconds;

helper::Error CheckRecordDir(const std::string& dir, uid_t euid, gid_t egid) {
  if (dir.empty() || dir[0] != '/') {
    return helper::Error("\"" + dir + "\" is not an absolute path");
  }
  struct stat st;
  // lstat looks at the path itself; stat would follow a link, and the S_ISLNK test below could not
  // match.
  if (::lstat(dir.c_str(), &st) != 0) {
    return helper::Error(dir + ": " + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return helper::Error(dir + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return helper::Error(dir + " is not a directory");
  return RecordDirProblem(dir, st, euid, egid);
}

std::vector<std::pair<std::string, std::string>> OversightProblems(const Container& c) {
  return OversightProblems(c, ::geteuid(), ::getegid());
}

std::vector<std::pair<std::string, std::string>> OversightProblems(const Container& c, uid_t euid,
                                                                   gid_t egid) {
  std::vector<std::pair<std::string, std::string>> problems;
  // Only a scratch target: the parsed values are dropped and just the errors count here.
  seconds d;
  if (helper::Error err = ParseDuration(c.IdleTimeout, &d)) {
    problems.emplace_back("idleTimeout", err.message());
  }
  if (helper::Error err = ParseDuration(c.DetachedTimeout, &d)) {
    problems.emplace_back("detachedTimeout", err.message());
  }
  if (c.MaxSessions < 0) {
    problems.emplace_back("maxSessions",
                          std::to_string(c.MaxSessions) + " is negative (0 or absent: no cap)");
  }
  if (c.Record && !c.Record->Dir.empty()) {
    if (helper::Error err = CheckRecordDir(c.Record->Dir, euid, egid)) {
      problems.emplace_back("record", "dir " + err.message());
    }
  }
  return problems;
}

Oversight CheckedOversight(const Container& c) {
  Oversight o;
  for (const auto& [setting, why] : OversightProblems(c)) {
    helper::LogError()
        .Str("setting", setting)
        .Str("reason", why)
        .Msgf("Ignoring the setting %s: %s", setting, why);
  }
  // An Error is true on failure, so the text is kept only for a duration that parsed.
  if (!ParseDuration(c.IdleTimeout, &o.idle)) o.idle_text = c.IdleTimeout;
  if (!ParseDuration(c.DetachedTimeout, &o.detached)) o.detached_text = c.DetachedTimeout;
  // -3 and 0 both become 0, no cap; 5 stays 5.
  o.max_sessions = c.MaxSessions > 0 ? c.MaxSessions : 0;
  if (c.Record && !c.Record->Dir.empty() &&
      !CheckRecordDir(c.Record->Dir, ::geteuid(), ::getegid())) {
    o.record = c.Record;
  }
  // Copied even if the directory was rejected, so record can be empty while record_required is
  // true.
  o.record_required = c.Record && c.Record->Required;
  return o;
}

}  // namespace shell
