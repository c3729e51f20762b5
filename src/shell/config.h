// The configuration's records, the main file's and the include files', and
// their decoding from the files' JSON.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/error.h"

namespace shell {

struct BindOptions {
  std::string Propagation;
  bool NonRecursive = false;
};

struct DriverConfig {
  std::string Name;
  std::map<std::string, std::string> Options;
};

struct VolumeOptions {
  bool NoCopy = false;
  std::map<std::string, std::string> Labels;
  std::optional<shell::DriverConfig> DriverConfig;
};

struct TmpfsOptions {
  int64_t SizeBytes = 0;
  uint32_t Mode = 0;
};

/// One mount, as the engine's mount object; passed to container creation.
struct Mount {
  std::string Type;
  std::string Source;
  std::string Target;
  bool ReadOnly = false;
  std::string Consistency;
  std::optional<shell::BindOptions> BindOptions;
  std::optional<shell::VolumeOptions> VolumeOptions;
  std::optional<shell::TmpfsOptions> TmpfsOptions;
};

/// Where and how sessions are recorded.
struct RecordSettings {
  std::string Dir;        // records go to Dir/USER/; empty: no recording
  bool Input = false;     // also the user's key presses
  bool Commands = false;  // remote commands as asciicast too (file transfers: facts only)
  bool Required = false;  // a session that can't be recorded is refused, or ended
};

/// Container settings, the same in both files.
struct Container {
  std::string Image;
  std::string Prefix;
  std::string Entrypoint;
  std::string Shell;
  std::string Workdir;
  std::optional<std::vector<Mount>> Volumes;  // nullopt: key absent or null
  /// Members of the engine's HostConfig for the create request, as written
  /// (keys in byte order); null when the key is absent or null. The members
  /// that yv-shell sets itself (AutoRemove, Mounts) are not taken from it.
  nlohmann::json HostConfig;
  /// Environment of every exec session: name to value, values as written
  /// until the selection expands them; nullopt: key absent or null.
  std::optional<std::map<std::string, std::string>> Env;
  /// The administrator's limits, as written: durations such as "90s", "30m",
  /// "8h", "2d" ("" or "0": none); checked where they are used (oversight_settings.h).
  std::string IdleTimeout;
  std::string DetachedTimeout;
  int64_t MaxSessions = 0;               // 0: no cap
  std::optional<RecordSettings> Record;  // nullopt: key absent or null
};

struct Logging {
  int8_t Level = 0;
  std::string Path;
};

/// Where the engine listens and how to talk to it. Outside confined mode
/// the environment's DOCKER_* variables come first and these fill only what
/// it leaves unset; in confined mode only these count.
struct Engine {
  std::string Host;        // "unix:///var/run/docker.sock" when empty
  std::string CertPath;    // TLS with the files in it when set
  std::string ApiVersion;  // "1.41" when empty
};

struct MainConfig {
  shell::Logging Logging;
  std::string Include;
  shell::Container Container;
  shell::Engine Engine;
  /// The directory of the logins' start locks; kStartLockDir when empty.
  std::string LockDir;
};

struct UserGroupMatch {
  std::string Type;
  std::string Name;
};

struct UserGroupConfig {
  UserGroupMatch Match;
  std::string ConfigPath;
  shell::Container Container;
};

// ---- Decoding. Both files: one JSON value and nothing but white space after
// it; keys matched exactly first, then without regard to letter case; unknown
// keys ignored at every depth; null or missing leaves a field empty; a later
// occurrence of a key replaces the earlier value; a value of the wrong JSON
// type, or a number that does not fit its field, fails the whole decoding.
// The error's text describes the fault. *out is written only on success.

helper::Error DecodeMainConfig(std::string_view content, MainConfig* out);
helper::Error DecodeUserGroupConfig(std::string_view content, UserGroupConfig* out);

/// Whether key names the ASCII name without regard to letter case, as the
/// decoders above and the engine's own decoder match member names: ASCII
/// letters fold, and so do the two other characters that fold onto them.
bool FoldEquals(std::string_view key, std::string_view name);

}  // namespace shell
