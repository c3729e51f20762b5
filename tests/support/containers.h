// Containers on the test engine by name, for tests that look at what a login
// left behind.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/client.h"

namespace testsupport {

/// The container named exactly name; an empty id when there is none.
inline engine::ContainerSummary ContainerNamed(engine::Client& client, const std::string& name) {
  std::vector<engine::ContainerSummary> list;
  EXPECT_FALSE(client.ContainerList("name", name, &list));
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
  if (!c.Id.empty()) (void)client.ContainerRemove(c.Id);
}

/// Whether the container named name is gone within bound: the engine
/// removes a killed container of its own accord, a moment after the kill.
inline bool GoneWithin(engine::Client& client, const std::string& name,
                       std::chrono::seconds bound = std::chrono::seconds(10)) {
  for (auto until = std::chrono::steady_clock::now() + bound;
       std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    if (ContainerNamed(client, name).Id.empty()) return true;
  }
  return false;
}

/// How many of the container's execs the engine reports running.
inline size_t RunningExecs(engine::Client& client, const std::string& container_id) {
  engine::ContainerInspect inspect;
  if (client.ContainerInspectById(container_id, &inspect)) return 0;
  size_t running = 0;
  for (const std::string& id : inspect.ExecIDs) {
    engine::ExecInspect exec;
    if (!client.ExecInspectById(id, &exec) && exec.Running) ++running;
  }
  return running;
}

}  // namespace testsupport
