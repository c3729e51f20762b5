// The configuration files tests write, as an administrator would: include
// files that match one user or group.
#pragma once

#include <string>

namespace testsupport {

/// An include file for the user name, with container (the JSON text of an
/// object) as its "container" settings.
inline std::string UserFile(const std::string& name, const std::string& container = "{}") {
  return R"({"match":{"type":"user","name":")" + name + R"("},"container":)" + container + "}";
}

/// The same for the group name.
inline std::string GroupFile(const std::string& name, const std::string& container = "{}") {
  return R"({"match":{"type":"group","name":")" + name + R"("},"container":)" + container + "}";
}

}  // namespace testsupport
