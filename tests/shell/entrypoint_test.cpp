// The container's entry point from the "entrypoint" setting, and its place
// in the container create request.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/docker.h"

namespace shell {
namespace {

TEST(Entrypoint, IsTheSettingsWordsOrBash) {
  setenv("YV_ENTRY_TEST_DIR", "/opt/entry", 1);
  const struct {
    const char* setting;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"/bin/bash"}},
      {"   ", {"/bin/bash"}},
      {"/bin/sh", {"/bin/sh"}},
      {"/sbin/tini -s -- /bin/sh", {"/sbin/tini", "-s", "--", "/bin/sh"}},
      {"  /bin/sh   -i ", {"/bin/sh", "-i"}},
      {"$YV_ENTRY_TEST_DIR/run ${YV_ENTRY_TEST_DIR}", {"/opt/entry/run", "/opt/entry"}},
  };
  for (const auto& c : cases) {
    Container container;
    container.Entrypoint = c.setting;
    EXPECT_EQ(EntrypointOf(container), c.want) << '"' << c.setting << '"';

    Session session;
    session.shellConfig.Container = container;
    const nlohmann::json body = nlohmann::json::parse(CreateBody(session, "host"));
    EXPECT_EQ(body["Entrypoint"], nlohmann::json(c.want)) << '"' << c.setting << '"';
  }
  unsetenv("YV_ENTRY_TEST_DIR");
}

}  // namespace
}  // namespace shell
