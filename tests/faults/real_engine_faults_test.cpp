// Faults that need a real engine: many logins of one user at once, on the
// shared test engine, and the engine stopping under a running session, on a
// private engine of this test's own (scripts/engine.sh with its own
// directory), so that no other test loses its engine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/client.h"
#include "faults/login_process.h"
#include "support/engine_env.h"
#include "support/sandbox.h"
#include "support/tail.h"

namespace faults {
namespace {

using json = nlohmann::json;
using std::chrono::seconds;

// Every login prints the id of the container it runs in: the engine
// bind-mounts the container's own hostname file from a directory named by it.
constexpr const char* kPrintContainer =
    "grep -o 'containers/[0-9a-f]*' /proc/self/mountinfo | head -n 1";

class RealEngineFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
    chmod(logs_.path().c_str(), 0777);
  }

  // A main configuration for root's logins into containers named
  // prefix + "root".
  void WriteConfig(const std::string& image, const std::string& prefix) {
    // One lock directory for all the logins, as on a machine.
    json main = {{"logging", {{"level", 0}, {"path", logs_.File("yv.log")}}},
                 {"lockDir", locks_.path()},
                 {"container",
                  {{"image", image}, {"prefix", prefix}, {"shell", "/bin/sh"}, {"workdir", "/"}}}};
    config_.Write("yv-shell.json", main.dump());
  }

  LoginOptions Options(const std::string& host, std::vector<std::string> args,
                       bool terminal) const {
    LoginOptions o;
    o.config_dir = config_.path();
    o.env = {"PATH=/usr/bin:/bin", "DOCKER_HOST=" + host, "TERM=xterm"};
    o.args = std::move(args);
    o.terminal = terminal;
    return o;
  }

  // The containers named exactly name, in any state.
  static std::vector<engine::ContainerSummary> Named(engine::Client& client,
                                                     const std::string& name) {
    std::vector<engine::ContainerSummary> list, out;
    EXPECT_FALSE(client.ContainerList("name", name, &list));
    for (const engine::ContainerSummary& c : list) {
      for (const std::string& n : c.Names) {
        if (n == "/" + name) out.push_back(c);
      }
    }
    return out;
  }

  static bool WaitGone(engine::Client& client, const std::string& name) {
    for (int i = 0; i < 300; ++i) {
      if (Named(client, name).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  static std::unique_ptr<engine::Client> Client(const std::string& host) {
    engine::ClientConfig config;
    config.host = host;
    std::unique_ptr<engine::Client> client;
    helper::Error err = engine::Client::Create(config, &client);
    EXPECT_FALSE(err) << err.message();
    return client;
  }

  testsupport::TempDir config_;
  testsupport::TempDir logs_;
  testsupport::TempDir locks_;
};

// Ten logins of one user at once, with and without a container already
// running: all of them work, all in the one container, and the container is
// gone once the last has ended.
TEST_F(RealEngineFaultTest, TenConcurrentLoginsShareOneContainer) {
  testsupport::EngineEnv env;
  YV_REQUIRE_ENGINE(env);
  std::unique_ptr<engine::Client> client = Client(env.host);
  ASSERT_TRUE(client);

  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "with a running container" : "without a container");
    // The test's own names, with and without: a container left by a run
    // that was killed goes first.
    const std::string prefix = std::string("fault-") +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                               (existing ? "-e-" : "-n-");
    const std::string name = prefix + "root";
    for (const engine::ContainerSummary& c : Named(*client, name))
      (void)client->ContainerRemove(c.Id);
    WriteConfig(env.image, prefix);

    std::unique_ptr<LoginProcess> holder;
    if (existing) {
      holder = LoginProcess::Start(Options(
          env.host, {"-c", std::string(kPrintContainer) + "; sleep 4"}, /*terminal=*/false));
      ASSERT_TRUE(holder);
      ASSERT_TRUE(holder->WaitOutput("containers/", seconds(60)))
          << testsupport::Tail(holder->Stderr());
    }

    std::vector<std::unique_ptr<LoginProcess>> logins;
    for (int i = 0; i < 10; ++i) {
      // Short sessions among long ones: the short ones end while the others
      // are still being set up, and must not take the container with them.
      const std::string pause = i % 2 ? "sleep 1; " : "";
      logins.push_back(LoginProcess::Start(Options(
          env.host,
          {"-c", std::string(kPrintContainer) + "; " + pause + "echo done" + std::to_string(i)},
          /*terminal=*/false)));
      ASSERT_TRUE(logins.back());
    }
    std::set<std::string> containers;
    for (int i = 0; i < 10; ++i) {
      Ending end = logins[i]->Wait(seconds(120));
      EXPECT_EQ(end.status, 0) << "login " << i << ": " << testsupport::Tail(logins[i]->Stderr());
      const std::string out = logins[i]->Output();
      EXPECT_NE(out.find("done" + std::to_string(i)), std::string::npos)
          << "login " << i << ": " << testsupport::Tail(out)
          << "\nits standard error: " << testsupport::Tail(logins[i]->Stderr()) << "\nthe log:\n"
          << testsupport::TailOfFile(logs_.File("yv.log"));
      containers.insert(out.substr(0, out.find('\n')));
    }
    if (holder) {
      EXPECT_EQ(holder->Wait(seconds(60)).status, 0) << testsupport::Tail(holder->Stderr());
      const std::string out = holder->Output();
      containers.insert(out.substr(0, out.find('\n')));
    }
    EXPECT_EQ(containers.size(), 1u) << "more than one container served the user";
    EXPECT_TRUE(WaitGone(*client, name)) << "the container outlived the last login";
  }
}

// The engine stops while an interactive session runs (it stops the
// container first): the login ends with a non-zero status and a record that
// says why, its terminal back in ordinary mode, without spinning. An engine
// that vanishes at once is the fake engine's case (login_faults_test.cpp): a
// killed real one would leave its containers running on the machine.
TEST_F(RealEngineFaultTest, EngineStoppingUnderAnInteractiveSession) {
  if (system("command -v dockerd >/dev/null 2>&1") != 0) {
    if (testsupport::InCi()) GTEST_FAIL() << "dockerd is missing";
    GTEST_SKIP() << "dockerd is missing";
  }
  // This test's own engine: stopping it disturbs no other test.
  const std::string dir = "/tmp/yv-engine-faults-" + std::to_string(getpid());
  const std::string script = "YV_ENGINE_DIR=" + dir + " " + YV_SOURCE_DIR + "/scripts/engine.sh";
  struct EngineGuard {
    std::string script, dir;
    ~EngineGuard() {
      (void)!system((script + " stop").c_str());
      (void)!system(("rm -rf " + dir).c_str());
    }
  } guard{script, dir};
  ASSERT_EQ(system((script + " start >/dev/null").c_str()), 0) << "no private engine in " << dir;
  WriteConfig("yv-test:latest", "yvfault-stop-");

  const std::string host = "unix://" + dir + "/docker.sock";
  auto login =
      LoginProcess::Start(Options(host, {"-c", "echo ready; sleep 300"}, /*terminal=*/true));
  ASSERT_TRUE(login);
  ASSERT_TRUE(login->WaitOutput("ready", seconds(60))) << testsupport::Tail(login->Stderr());
  ASSERT_FALSE(Cooked(login->TerminalAttributes())) << "the session should be in raw mode";

  ASSERT_EQ(system((script + " stop").c_str()), 0);
  Ending end = login->Wait(seconds(60));
  ASSERT_GE(end.status, 0) << "the login outlived its engine";
  EXPECT_NE(end.status, 0);
  EXPECT_TRUE(Cooked(login->TerminalAttributes()));
  EXPECT_LT(end.cpu_seconds, 5.0) << "something spun while the engine went away";

  // Either the teardown still reached the engine and logged the end of the
  // session, or a fatal record carries the reason it could not.
  const std::string log = logs_.Read("yv.log");
  std::vector<std::string> lines = testsupport::Lines(log);
  ASSERT_FALSE(lines.empty());
  json last = json::parse(lines.back(), nullptr, false);
  const bool fatal = last.value("level", "") == "fatal" && !last.value("error", "").empty();
  const bool ended = log.find("root's session ") != std::string::npos &&
                     log.find(" has ended") != std::string::npos;
  EXPECT_TRUE(fatal || ended) << testsupport::Tail(log);
  // Whichever, the user is told in one line, and the log says so.
  const std::string err = login->Stderr();
  EXPECT_EQ(err.rfind("yv-shell: the engine ended the session: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(log.find("The engine ended root's session "), std::string::npos)
      << testsupport::Tail(log);
}

}  // namespace
}  // namespace faults
