// yv-bench-select: the include-file selection of one login, alone, timed.
//
//   yv-bench-select MAIN_CONFIG USER
//
// Decodes MAIN_CONFIG, opens its log as a login would, then runs the
// selection for USER once and prints one JSON line: ms (wall time of the
// selection), peak_growth_kb (how far the resident set rose above its level
// just before), config (the selected file, "" for the main settings), image,
// and userdb_ms: the same user and group database questions the selection
// asks, timed alone afterwards, to tell the system's share from the program's.
#include "shell/select.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "helper/file_read.h"
#include "helper/log.h"
#include "platform/pattern.h"
#include "platform/userdb.h"
#include "shell/config.h"

namespace {

// A "Name:   1234 kB" line of /proc/self/status, in kB; -1 when missing.
long StatusKb(const char* name) {
  std::string status;
  if (helper::ReadFile("/proc/self/status", &status)) return -1;
  const std::string key = std::string(name) + ":";
  size_t at = status.find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + key.size(), nullptr, 10);
}

// Resets the peak resident set (VmHWM) to the current one.
void ResetPeak() {
  int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)!write(fd, "5", 1);
  close(fd);
}

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

std::string Quoted(const std::string& text) { return helper::EncodeValueString(text); }

// Milliseconds spent on the database lookups a selection makes for these
// include files: each file's user or group by name, and the login user's
// group list once.
double UserDatabaseMs(const std::string& pattern, const platform::User& user) {
  std::vector<shell::UserGroupMatch> matches;
  for (const std::string& name : platform::ExpandPattern(pattern)) {
    std::string content;
    shell::UserGroupConfig config;
    if (helper::ReadFile(name, &content) || shell::DecodeUserGroupConfig(content, &config)) {
      continue;
    }
    matches.push_back(config.Match);
  }
  const double start = Now();
  bool listed = false;
  for (const shell::UserGroupMatch& m : matches) {
    if (m.Type == "group") {
      platform::Group group;
      if (platform::LookupGroup(m.Name, &group)) continue;
      std::vector<std::string> gids;
      if (!listed) (void)platform::GroupIds(user, &gids);
      listed = true;
    } else if (m.Type == "user") {
      platform::User other;
      (void)platform::LookupUser(m.Name, &other);
    }
  }
  return Now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: yv-bench-select MAIN_CONFIG USER\n");
    return 2;
  }
  helper::SetTimeLayout("%Y-%m-%d %H:%M:%S");
  std::string content;
  shell::MainConfig main;
  if (helper::Error err = helper::ReadFile(argv[1], &content)) {
    std::fprintf(stderr, "yv-bench-select: %s\n", err.message().c_str());
    return 1;
  }
  if (helper::Error err = shell::DecodeMainConfig(content, &main)) {
    std::fprintf(stderr, "yv-bench-select: %s\n", err.message().c_str());
    return 1;
  }
  helper::InitLog(main.Logging.Path.empty() ? "/var/log/yv-shell.log" : main.Logging.Path,
                  main.Logging.Level);
  platform::User user;
  if (helper::Error err = platform::LookupUser(argv[2], &user)) {
    std::fprintf(stderr, "yv-bench-select: %s\n", err.message().c_str());
    return 1;
  }

  const long before = StatusKb("VmRSS");
  ResetPeak();
  const double start = Now();
  shell::UserGroupConfig selected = shell::getShellConfig(main.Include, main, user);
  const double ms = Now() - start;
  const long peak = StatusKb("VmHWM");
  const double userdb = UserDatabaseMs(main.Include, user);

  std::printf(
      "{\"ms\":%.3f,\"peak_growth_kb\":%ld,\"config\":%s,\"image\":%s,\"userdb_ms\":%.3f}\n", ms,
      peak - before, Quoted(selected.ConfigPath).c_str(), Quoted(selected.Container.Image).c_str(),
      userdb);
  return 0;
}
