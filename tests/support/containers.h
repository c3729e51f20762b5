// Containers on the test engine by name, for tests that look at what a login
// left behind.
#pragma once

#include <string>
#include <vector>

#include "engine/client.h"

namespace testsupport {

/// The container named exactly name; an empty id when there is none.
inline engine::ContainerSummary ContainerNamed(engine::Client& client, const std::string& name) {
  std::vector<engine::ContainerSummary> list;
  client.ContainerList("name", name, &list);
  for (const engine::ContainerSummary& c : list) {
    for (const std::string& n : c.Names) {
      if (n == "/" + name) return c;
    }
  }
  return {};
}

/// Removes the container named exactly name, if there is one.
inline void RemoveContainerNamed(engine::Client& client, const std::string& name) {
  engine::ContainerSummary c = ContainerNamed(client, name);
  if (!c.Id.empty()) client.ContainerRemove(c.Id);
}

}  // namespace testsupport
