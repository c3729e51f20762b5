// The exec's environment and its place in the exec create request.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/docker.h"

namespace shell {
namespace {

using Env = std::map<std::string, std::string>;

TEST(ExecEnv, ConfiguredVariablesAndTheShellsProgram) {
  const struct {
    std::optional<Env> env;
    const char* program;
    std::vector<std::string> want;
  } cases[] = {
      {std::nullopt, "/bin/bash", {"SHELL=/bin/bash"}},
      {Env{}, "/bin/bash", {"SHELL=/bin/bash"}},
      {Env{{"TERM", "xterm"}, {"LANG", "C.UTF-8"}},
       "/bin/zsh",
       {"LANG=C.UTF-8", "SHELL=/bin/zsh", "TERM=xterm"}},
      // The configuration's own SHELL wins.
      {Env{{"SHELL", "/bin/sh"}}, "/bin/bash", {"SHELL=/bin/sh"}},
      // No shell configured: no SHELL.
      {std::nullopt, "", {}},
      {Env{{"A", "x=y"}}, "", {"A=x=y"}},
  };
  for (const auto& c : cases) {
    Container container;
    container.Env = c.env;
    EXPECT_EQ(ExecEnv(container, c.program), c.want) << c.program;
  }
}

TEST(ExecEnv, IsTheExecRequestsEnv) {
  Session session;
  session.shellConfig.Container.Shell = "/bin/bash -l";
  session.shellConfig.Container.Env = Env{{"TERM", "vt100"}};
  std::vector<std::string> cmd = BuildCommand(session.shellConfig.Container.Shell, {"-c", "env"});
  nlohmann::json body = nlohmann::json::parse(ExecConfigBody(session, cmd));
  EXPECT_EQ(body["Env"], nlohmann::json({"SHELL=/bin/bash", "TERM=vt100"}));
  EXPECT_EQ(body["Cmd"], nlohmann::json({"/bin/bash", "-l", "-c", "env"}));

  // Nothing to send: null, as an exec without an environment of its own.
  session.shellConfig.Container = Container{};
  body = nlohmann::json::parse(ExecConfigBody(session, BuildCommand("", {})));
  EXPECT_TRUE(body["Env"].is_null()) << body.dump();
}

}  // namespace
}  // namespace shell
