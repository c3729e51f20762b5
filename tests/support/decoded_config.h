// The decoded configuration as the log writes it ("mainconfig", "Config for
// ..."), stated once: every key of a file left empty, in the order the log
// keeps, so that a test names only the keys it changes and a new key is one
// edit here.
//
// Usage:
//   EXPECT_EQ(MainConfigJson(decoded).dump(),
//             testsupport::DecodedMainConfig(R"({"container":{"image":"c"}})"));
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace testsupport {

/// base with changes laid over it: an object merges key by key, keeping the
/// order of base's keys (new ones go last); any other value, null too,
/// replaces what base holds.
inline nlohmann::ordered_json Overlay(nlohmann::ordered_json base,
                                      const nlohmann::ordered_json& changes) {
  if (!base.is_object() || !changes.is_object()) return changes;
  for (const auto& [key, value] : changes.items()) {
    base[key] = base.contains(key) ? Overlay(base[key], value) : value;
  }
  return base;
}

/// The "container" record of a file that sets none of it.
inline nlohmann::ordered_json EmptyContainerJson() {
  return nlohmann::ordered_json::parse(
      R"({"image":"","prefix":"","entrypoint":"","shell":"","workdir":"","volumes":null,)"
      R"("hostConfig":null,"env":null,"idleTimeout":"","detachedTimeout":"","maxSessions":0,)"
      R"("record":null})");
}

/// The main file's decoded form, every key empty ("engine" and "lockDir" are
/// shown only when set, so they are not here), with changes (JSON text)
/// laid over it.
inline nlohmann::ordered_json DecodedMainConfigJson(std::string_view changes = "{}") {
  nlohmann::ordered_json empty = nlohmann::ordered_json::object();
  empty["logging"] = nlohmann::ordered_json::parse(R"({"level":0,"path":""})");
  empty["include"] = "";
  empty["container"] = EmptyContainerJson();
  return Overlay(std::move(empty), nlohmann::ordered_json::parse(changes));
}
inline std::string DecodedMainConfig(std::string_view changes = "{}") {
  return DecodedMainConfigJson(changes).dump();
}

/// An include file's decoded form, every key empty, with changes laid over it.
inline std::string DecodedUserGroupConfig(std::string_view changes = "{}") {
  nlohmann::ordered_json empty = nlohmann::ordered_json::object();
  empty["match"] = nlohmann::ordered_json::parse(R"({"type":"","name":""})");
  empty["configPath"] = "";
  empty["container"] = EmptyContainerJson();
  return Overlay(std::move(empty), nlohmann::ordered_json::parse(changes)).dump();
}

}  // namespace testsupport
