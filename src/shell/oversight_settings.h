// The checks of a container's oversight settings (idle and detached limits,
// the session cap, the record directory): what is wrong with them, and the
// usable ones of a login.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helper/error.h"
#include "shell/config.h"

namespace shell {

/// The oversight settings of one login, each one checked; a bad one is
/// left out (none, no cap, no recording).
struct Oversight {
  std::chrono::seconds idle{0};
  std::string idle_text;  // as configured, for the line to the user
  std::chrono::seconds detached{0};
  std::string detached_text;
  int64_t max_sessions = 0;
  std::optional<RecordSettings> record;  // a usable directory
  bool record_required = false;          // no session without its record
};

/// What is wrong with the container's oversight settings: (setting, why),
/// for the administrator's check and the login's error records.
std::vector<std::pair<std::string, std::string>> OversightProblems(const Container& c);
/// As a login with effective ids euid and egid would see them.
std::vector<std::pair<std::string, std::string>> OversightProblems(const Container& c, uid_t euid,
                                                                   gid_t egid);

/// Whether the record directory can hold the records of a login with
/// effective ids euid and egid: an absolute path to a directory that is no
/// symbolic link (a link could send the records anywhere), where no other
/// account can take them away (RecordDirProblem).
helper::Error CheckRecordDir(const std::string& dir, uid_t euid, gid_t egid);

/// The settings, each bad one left out with an error record that names it
/// and says why; the login goes on without that one.
Oversight CheckedOversight(const Container& c);

}  // namespace shell
