// The configuration's records as JSON: the log's "mainconfig" and "config"
// fields, and the settings the administrator's tool shows.
#pragma once

#include <nlohmann/json.hpp>

#include "shell/config.h"

namespace shell {

// Keys in field order. Every key of the records is present ("volumes" null
// when absent); a mount leaves out its empty keys.

nlohmann::ordered_json MainConfigJson(const MainConfig& config);
nlohmann::ordered_json UserGroupConfigJson(const UserGroupConfig& config);
nlohmann::ordered_json ContainerJson(const Container& container);
/// A mount as the engine's mount object: keys with empty values (empty
/// text, false, 0, no options) left out, maps in sorted key order.
nlohmann::ordered_json MountJson(const Mount& mount);

}  // namespace shell
