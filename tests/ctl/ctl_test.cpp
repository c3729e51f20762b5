// yv-shellctl, the built binary, run in the sandbox with its own
// /etc/yv-shell and accounts: check over configurations with each kind of
// problem, explain for several users, and sessions and end on the private
// test engine with real logins running.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "engine/client.h"
#include "support/containers.h"
#include "support/engine_env.h"
#include "support/login.h"
#include "support/pty.h"
#include "support/sandbox.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kSlow = 20s;

// Accounts in the sandbox's /etc only: alice and bob are members of staff.
constexpr const char* kStaff = "yvctlstaff";
const std::vector<std::string> kGroups = {"yvctlstaff:2891"};
const std::vector<std::string> kAccounts = {"yvctlalice:yvctlstaff", "yvctlbob:yvctlstaff",
                                            "yvctlcarol"};

testsupport::RunResult RunCtl(const testsupport::SandboxOptions& o, std::vector<std::string> args) {
  args.insert(args.begin(), YV_CTL_BINARY);
  return testsupport::RunInSandbox(o, args);
}

testsupport::SandboxOptions Options(const testsupport::TempDir& config) {
  testsupport::SandboxOptions o;
  o.configDir = config.path();
  o.groups = kGroups;
  o.accounts = kAccounts;
  o.env = {"PATH=/usr/bin:/bin"};
  return o;
}

const char* kMain =
    R"({"include":"/etc/yv-shell/conf.d/*.json","container":{"image":"main-img","prefix":"m-",)"
    R"("shell":"/bin/bash","workdir":"/home/$USER",)"
    R"("volumes":[{"Type":"bind","Source":"/srv/$USER","Target":"/data"}]}})";

std::string UserFile(const std::string& name, const std::string& container = "{}") {
  return R"({"match":{"type":"user","name":")" + name + R"("},"container":)" + container + "}";
}
std::string GroupFile(const std::string& name, const std::string& container = "{}") {
  return R"({"match":{"type":"group","name":")" + name + R"("},"container":)" + container + "}";
}

class CtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
  }
};

TEST_F(CtlTest, CheckReportsEachKindOfProblemOnALineOfItsOwn) {
  const std::string conf = "/etc/yv-shell/conf.d/";
  const std::string main = "/etc/yv-shell/yv-shell.json";
  const struct Case {
    const char* name;
    std::string main;
    std::vector<std::pair<std::string, std::string>>
        files;  // under conf.d; "/" ending: a directory
    std::function<void(const testsupport::TempDir&)> alter;
    std::vector<std::string> want;  // each line begins with one of these, in order
  } cases[] = {
      {"clean",
       kMain,
       {{"10-staff.json", GroupFile(kStaff)}, {"20-a.json", UserFile("yvctlalice")}},
       nullptr,
       {}},
      {"undecodable",
       kMain,
       {{"bad.json", R"({"match":)"}},
       nullptr,
       {conf + "bad.json: undecodable: "}},
      {"wrong type",
       kMain,
       {{"bad.json", R"({"container":{"image":7}})"}},
       nullptr,
       {conf + "bad.json: undecodable: cannot decode \"container.image\""}},
      {"unreadable",
       kMain,
       {{"dir.json/", ""}},
       nullptr,
       {conf + "dir.json: unreadable: read " + conf + "dir.json: not a regular file"}},
      {"match type",
       kMain,
       {{"t.json", R"({"match":{"type":"User","name":"yvctlalice"}})"}},
       nullptr,
       {conf + "t.json: match type \"User\": never matches"}},
      {"unknown user",
       kMain,
       {{"u.json", UserFile("yvctlnosuch")}},
       nullptr,
       {conf + "u.json: match user \"yvctlnosuch\": user: unknown user yvctlnosuch"}},
      {"group named as user",
       kMain,
       {{"u.json", UserFile(kStaff)}},
       nullptr,
       {conf + "u.json: match user \"yvctlstaff\": user: unknown user yvctlstaff (a group has"}},
      {"unknown group",
       kMain,
       {{"g.json", GroupFile("yvctlnogroup")}},
       nullptr,
       {conf + "g.json: match group \"yvctlnogroup\": group: unknown group yvctlnogroup"}},
      {"relative include",
       R"({"include":"conf.d/*.json","container":{"image":"main-img"}})",
       {{"a.json", UserFile("yvctlalice")}},
       nullptr,
       {main + ": include \"conf.d/*.json\": relative pattern"}},
      {"include writable by every user",
       kMain,
       {{"w.json", UserFile("yvctlalice")}},
       [](const testsupport::TempDir& d) { chmod(d.File("conf.d/w.json").c_str(), 0666); },
       {conf + "w.json: changeable by users: " + conf + "w.json can be changed by every user"}},
      {"directory writable by its group",
       kMain,
       {{"w.json", UserFile("yvctlalice")}},
       [](const testsupport::TempDir& d) {
         chown(d.File("conf.d").c_str(), 0, 2891);
         chmod(d.File("conf.d").c_str(), 0775);
       },
       {conf + "w.json: changeable by users: directory /etc/yv-shell/conf.d of " + conf +
        "w.json can be changed by the members of group "}},
      {"main file owned by a user",
       R"({"container":{"image":"main-img"}})",
       {},
       [](const testsupport::TempDir& d) { chown(d.File("yv-shell.json").c_str(), 65534, 0); },
       {main + ": changeable by users: " + main + " can be changed by user "}},
      {"main file undecodable",
       R"({"logging":{"level":"debug"}})",
       {},
       nullptr,
       {main + ": undecodable: cannot decode \"logging.level\""}},
      {"no image",
       R"({"include":"/etc/yv-shell/conf.d/*.json"})",
       {{"a.json", UserFile("yvctlalice", R"({"image":"alice-img"})")},
        {"b.json", UserFile("yvctlbob")}},
       nullptr,
       {main + ": image: not set", conf + "b.json: image: not set, here nor in the main file"}},
      {"bad limits",
       R"({"include":"/etc/yv-shell/conf.d/*.json","container":{"image":"main-img",)"
       R"("idleTimeout":"-5m","maxSessions":-1}})",
       {{"a.json", UserFile("yvctlalice", R"({"detachedTimeout":"3x",)"
                                          R"("record":{"dir":"/etc/yv-shell/link"}})")}},
       [](const testsupport::TempDir& d) { symlink("/tmp", d.File("link").c_str()); },
       {main + ": idleTimeout: \"-5m\" is not a duration: it is negative",
        main + ": maxSessions: -1 is negative",
        conf + "a.json: detachedTimeout: \"3x\" is not a duration: unknown unit \"x\"",
        conf + "a.json: record: dir /etc/yv-shell/link is a symbolic link"}},
  };
  for (const Case& c : cases) {
    testsupport::TempDir config;
    config.Write("yv-shell.json", c.main);
    for (const auto& [name, content] : c.files) {
      if (name.ends_with("/")) {
        config.Write("conf.d/" + name + "inside", "");
      } else {
        config.Write("conf.d/" + name, content);
      }
    }
    if (c.alter) c.alter(config);

    testsupport::RunResult r = RunCtl(Options(config), {"check"});

    std::vector<std::string> lines = testsupport::Lines(r.out);
    EXPECT_EQ(r.status, c.want.empty() ? 0 : 1) << c.name << "\n" << r.out << r.err;
    ASSERT_EQ(lines.size(), c.want.size()) << c.name << "\n" << r.out << r.err;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.want[i])) << c.name << "\n" << lines[i];
    }
  }
}

TEST_F(CtlTest, ExplainShowsTheFilesTheWinnerAndTheRequestsOfALogin) {
  testsupport::TempDir config;
  config.Write("yv-shell.json", kMain);
  config.Write("conf.d/10-staff.json",
               GroupFile(kStaff, R"({"prefix":"staff-","shell":"/bin/sh -l"})"));
  config.Write(
      "conf.d/20-alice.json",
      UserFile("yvctlalice", R"({"image":"alice-img","idleTimeout":"30m","maxSessions":3})"));
  config.Write("conf.d/30-ghost.json", UserFile("yvctlghost"));
  const std::string conf = "/etc/yv-shell/conf.d/";

  const struct {
    const char* user;
    std::vector<std::string> want;  // each somewhere in the output
  } cases[] = {
      {"yvctlalice",
       {conf + "10-staff.json: group yvctlstaff: yvctlalice is a member, matches\n",
        conf + "20-alice.json: user yvctlalice: matches\n",
        conf + "30-ghost.json: skipped: user: unknown user yvctlghost\n",
        "selected: " + conf + "20-alice.json ", "container name: m-yvctlalice\n",
        "POST /containers/create?name=m-yvctlalice\n", R"("Image": "alice-img")",
        R"("WorkingDir": "/home/yvctlalice")", R"("Source": "/srv/yvctlalice")",
        R"("org.yv-shell.user": "yvctlalice")", R"("idleTimeout": "30m")", R"("maxSessions": 3)",
        R"("Cmd": [)"
        "\n"
        R"(    "/bin/bash")"}},
      {"yvctlbob",
       {conf + "10-staff.json: group yvctlstaff: yvctlbob is a member, matches\n",
        conf + "20-alice.json: user yvctlalice: not yvctlbob\n",
        "selected: " + conf + "10-staff.json ", "container name: staff-yvctlbob\n",
        R"("Image": "main-img")", R"("Source": "/srv/yvctlbob")",
        R"("Cmd": [)"
        "\n"
        R"(    "/bin/sh",)"
        "\n"
        R"(    "-l")"}},
      {"yvctlcarol",
       {conf + "10-staff.json: group yvctlstaff: yvctlcarol is not a member\n",
        "selected: no include file; the main file's settings\n", "container name: m-yvctlcarol\n",
        R"("Image": "main-img")", R"("WorkingDir": "/home/yvctlcarol")"}},
  };
  for (const auto& c : cases) {
    testsupport::RunResult r = RunCtl(Options(config), {"explain", c.user});
    EXPECT_EQ(r.status, 0) << c.user << "\n" << r.err;
    for (const std::string& want : c.want) {
      EXPECT_NE(r.out.find(want), std::string::npos) << c.user << ": no " << want << " in\n"
                                                     << r.out;
    }
  }

  testsupport::RunResult unknown = RunCtl(Options(config), {"explain", "yvctlnobody"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "yv-shellctl: user: unknown user yvctlnobody\n");
}

TEST_F(CtlTest, WrongArgumentsGiveTheUsageAndStatusTwo) {
  testsupport::TempDir config;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"explain"}, {"check", "--json"}, {"end"}, {"sessions", "x"}, {"frob"}}) {
    testsupport::RunResult r = RunCtl(Options(config), args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_TRUE(r.err.starts_with("Usage: yv-shellctl")) << r.err;
  }
}

// ---- On the private test engine, with logins running.

constexpr const char* kFirst = "yvctlu1";
constexpr const char* kSecond = "yvctlu2";

class CtlEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
    YV_REQUIRE_ENGINE(env_);
    const std::string group = testsupport::SocketGroup(env_.host, &groups_);
    for (const char* user : {kFirst, kSecond}) {
      accounts_.push_back(group.empty() ? user : std::string(user) + ":" + group);
    }
    engine::ClientConfig c;
    c.host = env_.host;
    helper::Error err = engine::Client::Create(c, &client_);
    ASSERT_FALSE(err) << err.message();
    prefix_ =
        std::string("ctl-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-";
    for (const char* user : {kFirst, kSecond}) RemoveNamed(prefix_ + user);
    chmod(logs_.path().c_str(), 0777);
    config_.Write("yv-shell.json", R"({"logging":{"level":0},"container":{"image":")" + env_.image +
                                       R"(","prefix":")" + prefix_ + R"(","shell":"/bin/bash"}})");
  }

  void TearDown() override {
    logins_.clear();
    if (client_) {
      for (const char* user : {kFirst, kSecond}) RemoveNamed(prefix_ + user);
    }
    if (HasFailure()) std::cerr << "log:\n" << logs_.Read("yv-shell.log");
  }

  testsupport::SandboxOptions Options(const std::string& user = "") const {
    testsupport::SandboxOptions o;
    o.configDir = config_.path();
    o.groups = groups_;
    o.accounts = accounts_;
    o.user = user;
    o.binds = {{logs_.path(), "/var/log"}};
    o.env = {"PATH=/usr/bin:/bin", "DOCKER_HOST=" + env_.host};
    if (!user.empty()) o.env.push_back("USER=" + user);
    return o;
  }

  // A remote command's login of user, once its shell runs.
  testsupport::Login& LoggedIn(const std::string& user) {
    helper::Error err;
    std::unique_ptr<testsupport::Login> login =
        testsupport::StartYvShell(Options(user), {"-c", "echo ready; exec cat"}, nullptr, &err);
    EXPECT_TRUE(login) << err.message();
    if (!login) std::abort();
    EXPECT_EQ(testsupport::ReadUntil(login->out(), "ready\n", kSlow), "ready\n") << user;
    logins_.push_back(std::move(login));
    return *logins_.back();
  }

  engine::ContainerSummary Named(const std::string& name) const {
    return testsupport::ContainerNamed(*client_, name);
  }
  void RemoveNamed(const std::string& name) const {
    testsupport::RemoveContainerNamed(*client_, name);
  }

  testsupport::EngineEnv env_;
  std::unique_ptr<engine::Client> client_;
  std::vector<std::string> groups_;
  std::vector<std::string> accounts_;
  std::string prefix_;
  testsupport::TempDir config_;
  testsupport::TempDir logs_;
  std::vector<std::unique_ptr<testsupport::Login>> logins_;
};

TEST_F(CtlEngineTest, SessionsListsTheUsersAndEndEndsOneUsersContainerOnly) {
  testsupport::Login& first_a = LoggedIn(kFirst);
  testsupport::Login& first_b = LoggedIn(kFirst);
  testsupport::Login& second = LoggedIn(kSecond);
  const std::string first_name = prefix_ + kFirst;
  const std::string second_name = prefix_ + kSecond;

  testsupport::RunResult json = RunCtl(Options(), {"sessions", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  nlohmann::json list = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(list.is_array()) << json.out;
  const struct {
    const char* user;
    std::string name;
    int sessions;
  } want[] = {{kFirst, first_name, 2}, {kSecond, second_name, 1}};
  for (const auto& w : want) {
    nlohmann::json found;
    for (const nlohmann::json& entry : list) {
      if (entry.value("container", "") == w.name) found = entry;
    }
    ASSERT_TRUE(found.is_object()) << w.name << " not in " << json.out;
    EXPECT_EQ(found.value("user", ""), w.user);
    EXPECT_EQ(found.value("image", ""), env_.image);
    EXPECT_EQ(found.value("state", ""), "running");
    EXPECT_EQ(found.value("sessions", -1), w.sessions) << w.name;
    EXPECT_EQ(found.value("id", ""), Named(w.name).Id);
    EXPECT_GT(found.value("created", 0), 0);
  }

  testsupport::RunResult text = RunCtl(Options(), {"sessions"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("USER ")) << text.out;
  bool listed = false;
  for (const std::string& line : testsupport::Lines(text.out)) {
    if (line.find(first_name) == std::string::npos) continue;
    listed = line.starts_with(std::string(kFirst) + " ") &&
             line.find(" running ") != std::string::npos && line.find(" 2 ") != std::string::npos;
  }
  EXPECT_TRUE(listed) << text.out;

  testsupport::RunResult end = RunCtl(Options(), {"end", kFirst});
  EXPECT_EQ(end.status, 0) << end.out << end.err;
  EXPECT_TRUE(end.out.starts_with("ending:\nUSER ")) << end.out;
  EXPECT_NE(end.out.find("killed " + first_name + " and with it 2 running sessions\n"),
            std::string::npos)
      << end.out;
  EXPECT_TRUE(Named(first_name).Id.empty()) << "end waits until the container is gone";
  // Both sessions of the first user end with their container.
  EXPECT_TRUE(first_a.Wait(kSlow)) << "still running";
  EXPECT_TRUE(first_b.Wait(kSlow)) << "still running";
  EXPECT_NE(logs_.Read("yv-shell.log")
                .find("yvctlu1's container " + first_name + " ended by the administrator"),
            std::string::npos);

  // The other user's session goes on, in its container.
  EXPECT_EQ(Named(second_name).State, "running");
  EXPECT_FALSE(second.Wait(0ms)) << "the other user's login ended";
  second.CloseInput();
  EXPECT_EQ(second.Wait(kSlow), 0);

  testsupport::RunResult none = RunCtl(Options(), {"end", kFirst});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "yv-shellctl: yvctlu1 has no container\n");
}

TEST_F(CtlEngineTest, CheckWithTheEngineReportsAnImageItLacks) {
  config_.Write(
      "yv-shell.json",
      R"({"include":"/etc/yv-shell/conf.d/*.json","container":{"image":")" + env_.image + R"("}})");
  config_.Write("conf.d/a.json", UserFile(kFirst, R"({"image":"yv-no-such-image:never"})"));
  config_.Write("conf.d/b.json", UserFile(kSecond));

  testsupport::RunResult without = RunCtl(Options(), {"check"});
  EXPECT_EQ(without.status, 0) << without.out << without.err;
  EXPECT_EQ(without.out, "");

  testsupport::RunResult with = RunCtl(Options(), {"check", "--engine"});
  EXPECT_EQ(with.status, 1) << with.err;
  EXPECT_EQ(with.out,
            "/etc/yv-shell/conf.d/a.json: image \"yv-no-such-image:never\": the engine at " +
                env_.host + " does not have it (a login would try to pull it first)\n");
}

}  // namespace
