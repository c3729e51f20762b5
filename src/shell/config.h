// Configuration records: the main file and the include files, their JSON
// decoding, their encoding in log fields, and the selection of a user's settings.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/error.h"
#include "platform/userdb.h"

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
  std::string Dir;     // records go to Dir/USER/; empty: no recording
  bool Input = false;  // also the user's key presses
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
  /// "8h", "2d" ("" or "0": none); checked where they are used (oversight.h).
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

// ---- Encoding for log fields, keys in field order. Every key of the records
// is present ("volumes" null when absent); a mount leaves out its empty keys.

nlohmann::ordered_json MainConfigJson(const MainConfig& config);
nlohmann::ordered_json UserGroupConfigJson(const UserGroupConfig& config);
nlohmann::ordered_json ContainerJson(const Container& container);
/// A mount as the engine's mount object: keys with empty values (empty
/// text, false, 0, no options) left out, maps in sorted key order.
nlohmann::ordered_json MountJson(const Mount& mount);

// ---- Selection.

/// The container settings for currentUser: the record of the last include
/// file named by pattern whose match clause fits the user (ConfigPath set to
/// that file), its empty settings filled from mainConfig; with no match, the
/// main settings under a "user" match on currentUser. Mount sources and
/// targets and the values of Env are environment-expanded; an Env entry whose
/// value expands to nothing, or whose name is empty or holds "=", is dropped.
/// Reads the files, the user database and the environment; faults are logged
/// at debug level and skip the file. With trace, also records there what
/// became of each include file (the administrator's tool shows it); the
/// selection and its records are the same with or without one.
struct SelectionTrace;
UserGroupConfig getShellConfig(const std::string& pattern, const MainConfig& mainConfig,
                               const platform::User& currentUser, SelectionTrace* trace = nullptr);

/// One include file, as the selection saw it.
struct IncludeFileTrace {
  enum class Outcome {
    kUnreadable,   // not read: missing, not a regular file, no permission
    kChangeable,   // read, skipped: the login user can change it (error says how)
    kUndecodable,  // read, skipped: not a valid include file
    kUnknownName,  // decoded, skipped: the match names no such user or group
    kOtherType,    // decoded: a match type other than "user" or "group", which never matches
    kNoMatch,      // decoded: names another user, or a group the user is not in
    kMatch,        // decoded: fits the user (the last such file wins)
  };
  std::string path;
  Outcome outcome = Outcome::kUnreadable;
  helper::Error error;     // why, for the first four outcomes
  UserGroupConfig config;  // as decoded, from kUnknownName on
};

/// What the selection did, in the order it did it.
struct SelectionTrace {
  /// The pattern was refused as relative: no include file was read.
  bool relativePattern = false;
  std::vector<IncludeFileTrace> files;
};

}  // namespace shell
