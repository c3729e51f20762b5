// Configuration records: the main file and the include files, their JSON
// decoding, their encoding in log fields, and the selection of a user's settings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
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

/// Container settings, the same in both files.
struct Container {
  std::string Image;
  std::string Prefix;
  std::string Entrypoint;
  std::string Shell;
  std::string Workdir;
  std::optional<std::vector<Mount>> Volumes;  // nullopt: key absent or null
};

struct Logging {
  int8_t Level = 0;
  std::string Path;
};

struct MainConfig {
  shell::Logging Logging;
  std::string Include;
  shell::Container Container;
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

}  // namespace shell
