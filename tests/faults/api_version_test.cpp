// The API version a login speaks, against a scripted engine that refuses
// versions below its minimum as Docker Engine 29 does: without
// DOCKER_API_VERSION the login goes on with the lowest version the engine
// accepts, for every request; an engine that accepts 1.41 sees nothing new;
// a version the administrator set is never changed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "faults/login_process.h"
#include "faults/scripted_engine.h"
#include "support/sandbox.h"
#include "support/tail.h"

namespace faults {
namespace {

using json = nlohmann::json;
using std::chrono::seconds;

struct VersionCase {
  const char* name;
  const char* engine_min;   // "" accepts 1.41
  const char* set_version;  // DOCKER_API_VERSION, or nullptr
  int status;
  const char* speaks;   // the version of every request after the check
  bool asks_for_range;  // GET /version
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class ApiVersionTest : public ::testing::TestWithParam<VersionCase> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
    json main = {
        {"logging", {{"level", 0}, {"path", logs_.File("yv.log")}}},
        {"container", {{"image", "yv-test:latest"}, {"prefix", "box-"}, {"shell", "/bin/sh"}}}};
    config_.Write("yv-shell.json", main.dump());
  }

  std::vector<json> Records() const {
    std::vector<json> out;
    for (const std::string& line : testsupport::Lines(logs_.Read("yv.log"))) {
      out.push_back(json::parse(line, nullptr, false));
    }
    return out;
  }

  testsupport::TempDir config_;
  testsupport::TempDir logs_;
};

TEST_P(ApiVersionTest, EveryRequestSpeaksTheChosenVersion) {
  const VersionCase& c = GetParam();
  ScriptedEngine engine("box-root");
  if (*c.engine_min) engine.RequireApiVersion(c.engine_min, "1.52");

  LoginOptions o;
  o.config_dir = config_.path();
  o.env = {"PATH=/usr/bin:/bin", "DOCKER_HOST=" + engine.Host(), "TERM=xterm"};
  if (c.set_version) o.env.push_back(std::string("DOCKER_API_VERSION=") + c.set_version);
  // On a terminal with a size, set before the attach: the session sends it.
  const std::string attach = std::string("/exec/") + ScriptedEngine::kExec + "/start";
  engine.Hold(attach);
  auto login = LoginProcess::Start(o);
  ASSERT_TRUE(login);
  ASSERT_FALSE(login->pty()->SetSize(30, 100));
  engine.Release(attach);

  if (c.status == 0) {
    std::unique_ptr<testsupport::FakeConn> conn = engine.TakeAttach();
    ASSERT_TRUE(conn) << testsupport::Tail(login->Stderr());
    conn->Write("prompt$ ");
    ASSERT_TRUE(login->WaitOutput("prompt$ ", seconds(20))) << testsupport::Tail(login->Stderr());
    ASSERT_TRUE(
        engine.WaitSeen(std::string("/exec/") + ScriptedEngine::kExec + "/resize", seconds(20)));
    engine.ExecEnded();
    conn.reset();
  }
  Ending end = login->Wait(seconds(60));
  EXPECT_EQ(end.status, c.status) << testsupport::Tail(login->Stderr());

  // The engine check first, in the version the login starts with.
  std::vector<testsupport::FakeRequest> requests = engine.Requests();
  ASSERT_FALSE(requests.empty());
  const std::string first = std::string("/v") + (c.set_version ? c.set_version : "1.41") + "/_ping";
  EXPECT_EQ(requests[0].Path(), first);
  size_t next = 1;
  if (c.asks_for_range) {
    ASSERT_GT(requests.size(), 1u);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/version");
    next = 2;
  }
  std::vector<std::string> paths;
  for (size_t i = next; i < requests.size(); ++i) {
    paths.push_back(requests[i].method + " " + requests[i].Path());
    EXPECT_EQ(requests[i].Path().rfind(std::string("/v") + c.speaks + "/", 0), 0u)
        << requests[i].method << " " << requests[i].target;
    EXPECT_NE(requests[i].Path(), "/version");
  }
  if (c.status == 0) {
    // The session's own requests are among them.
    const std::string e = std::string("/v") + c.speaks + "/exec/" + ScriptedEngine::kExec;
    EXPECT_NE(std::find(paths.begin(), paths.end(), "POST " + e + "/start"), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "POST " + e + "/resize"), paths.end());
  }

  std::vector<json> warnings;
  for (const json& r : Records()) {
    if (r.is_object() && r.value("level", "") == "warn") warnings.push_back(r);
  }
  if (c.asks_for_range) {
    ASSERT_EQ(warnings.size(), 1u) << "one warning names the versions";
    EXPECT_EQ(warnings[0].value("refused", ""), "1.41");
    EXPECT_EQ(warnings[0].value("chosen", ""), c.speaks);
    EXPECT_EQ(warnings[0].value("MinAPIVersion", ""), "1.44");
    EXPECT_EQ(warnings[0].value("ApiVersion", ""), "1.52");
  } else {
    EXPECT_TRUE(warnings.empty()) << warnings[0];
  }
  if (c.status != 0) {
    EXPECT_NE(login->Stderr().find("client version 1.41 is too old"), std::string::npos)
        << testsupport::Tail(login->Stderr());
  }
}

const VersionCase kCases[] = {
    {"EngineAcceptingTheDefault", "", nullptr, 0, "1.41", false},
    {"EngineRefusingTheDefault", "1.44", nullptr, 0, "1.44", true},
    {"SetVersionRefusedStaysRefused", "1.44", "1.41", 1, "1.41", false},
    {"SetVersionAccepted", "1.44", "1.45", 0, "1.45", false},
};

INSTANTIATE_TEST_SUITE_P(Engines, ApiVersionTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<VersionCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace faults
