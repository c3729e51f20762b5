// The fixture of whole logins on the private test engine (scripts/engine.sh,
// or Podman's service): the built binary runs as a plain member of the
// engine's group, in the sandbox with its own /etc/yv-shell, through pipes (a
// remote command) or a pseudo-terminal (an interactive login). Every test owns
// the containers named after it, removes them before and after, and so runs
// beside others.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/client.h"
#include "support/containers.h"
#include "support/engine_env.h"
#include "support/login.h"
#include "support/pty.h"
#include "support/sandbox.h"
#include "support/tail.h"

namespace e2e {

using namespace std::chrono_literals;

// The login user: not root, a member of the group that may use the engine.
constexpr const char* kUser = "yve2e";
// A second login user, whose name with one prefix is kUser's with another.
constexpr const char* kOtherUser = "yvx-yve2e";
// An account name from a directory service, which no container name can hold.
constexpr const char* kQualifiedUser = "yve2e-dan@corp.example";
// A group of kUser's besides its primary one.
constexpr const char* kShareGroup = "yve2e-share";
constexpr gid_t kShareGid = 2890;
// How long a login may take to reach its shell, or to end once told to.
constexpr auto kSlow = 20s;

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
    YV_REQUIRE_ENGINE(env_);
    // The login users exist only in the sandbox's /etc, members of the
    // socket's group; every sandbox gives them the same ids, in this order.
    const std::string socket_group = testsupport::SocketGroup(env_.host, &groups_);
    groups_.push_back(std::string(kShareGroup) + ":" + std::to_string(kShareGid));
    const std::string sock = socket_group.empty() ? "" : socket_group + ",";
    accounts_ = {std::string(kUser) + ":" + sock + kShareGroup};
    for (const char* other : {kOtherUser, kQualifiedUser}) {
      accounts_.push_back(socket_group.empty() ? other : other + (":" + socket_group));
    }
    ASSERT_TRUE(Ids(kUser, &uid_, &gid_));

    engine::ClientConfig config;
    config.host = env_.host;
    helper::Error err = engine::Client::Create(config, &client_);
    ASSERT_FALSE(err) << err.message();

    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A parameterised test's name holds a "/".
    for (char& c : test) {
      if (c == '/') c = '-';
    }
    prefix_ = "e2e-" + test + "-";
    main_prefix_ = "e2e-main-" + test + "-";
    name_ = prefix_ + kUser;
    RemoveNamed(name_);                 // left over from an earlier run that was killed
    chmod(logs_.path().c_str(), 0777);  // the login user writes the log
    // The locks: root's and the socket's group's alone, as a login wants them.
    struct stat socket_file {};
    if (env_.host.starts_with("unix://") && stat(env_.host.c_str() + 7, &socket_file) == 0) {
      ASSERT_EQ(chown(locks_.path().c_str(), 0, socket_file.st_gid), 0);
    }
    chmod(locks_.path().c_str(), 02770);
    WriteConfig("null");
  }

  void TearDown() override {
    logins_.clear();  // kills what still runs, before its container goes
    if (client_) {
      for (const std::string& name : names_to_remove_) RemoveNamed(name);
      RemoveNamed(name_);
    }
    // The end of it: a test may have made the file huge (and sparse).
    if (HasFailure()) std::cerr << "log:\n" << testsupport::TailOfFile(logs_.File("yv-shell.log"));
  }

  // The main file selects a prefix of the test's own that it does not mean
  // kUser's logins to use; the include file that matches kUser selects the
  // test's prefix, with the given mounts and any further members of its
  // container settings (",\"env\":{...}").
  void WriteConfig(const std::string& volumes, const std::string& more = "") {
    config_.Write("yv-shell.json",
                  R"({"logging":{"level":0},"include":"/etc/yv-shell/conf.d/*.json",)"
                  R"("lockDir":")" + locks_.path() +
                      R"(","container":{"image":")" +
                      env_.image +
                      R"(","prefix":")" + main_prefix_ +
                      R"(","shell":"/bin/bash","workdir":"/home/$USER"}})");
    config_.Write("conf.d/user.json", std::string(R"({"match":{"type":"user","name":")") + kUser +
                                          R"("},"container":{"prefix":")" + prefix_ +
                                          R"(","volumes":)" + volumes + more + "}}");
  }

  testsupport::SandboxOptions Options(const std::string& user = kUser) const {
    testsupport::SandboxOptions o = testsupport::LoginSandbox(config_.path(), logs_.path(), groups_,
                                                              accounts_, user, env_.host);
    return o;
  }

  // The user and group id of the account user, from the sandbox: the
  // account exists nowhere else.
  bool Ids(const std::string& user, std::string* uid, std::string* gid) const {
    uid_t u = 0;
    gid_t g = 0;
    const helper::Error err = testsupport::SandboxAccountIds(Options(), user, &u, &g);
    EXPECT_FALSE(err) << err.message();
    if (err) return false;
    *uid = std::to_string(u);
    *gid = std::to_string(g);
    return true;
  }

  // Starts a login of user that the test keeps.
  testsupport::Login& StartAs(const std::string& user, std::vector<std::string> args) {
    helper::Error err;
    std::unique_ptr<testsupport::Login> login =
        testsupport::StartYvShell(Options(user), std::move(args), nullptr, &err);
    EXPECT_TRUE(login) << err.message();
    if (!login) std::abort();
    logins_.push_back(std::move(login));
    return *logins_.back();
  }

  // Starts a login that the test keeps; it is killed at the end of the test.
  testsupport::Login& Start(std::vector<std::string> args, const testsupport::Pty* pty = nullptr) {
    return Start(std::move(args), Options(), pty);
  }
  testsupport::Login& Start(std::vector<std::string> args, const testsupport::SandboxOptions& o,
                            const testsupport::Pty* pty = nullptr) {
    helper::Error err;
    std::unique_ptr<testsupport::Login> login =
        testsupport::StartYvShell(o, std::move(args), pty, &err);
    EXPECT_TRUE(login) << err.message();
    if (!login) std::abort();
    logins_.push_back(std::move(login));
    return *logins_.back();
  }

  engine::ContainerSummary Named(const std::string& name) const {
    return testsupport::ContainerNamed(*client_, name);
  }
  void RemoveNamed(const std::string& name) const {
    testsupport::RemoveContainerNamed(*client_, name);
  }

  bool GoneSoon(const std::string& name, std::chrono::seconds bound = 10s) const {
    return testsupport::GoneWithin(*client_, name, bound);
  }

  std::string Log() const { return logs_.Read("yv-shell.log"); }

  std::unique_ptr<testsupport::Pty> OpenPty() const {
    helper::Error err;
    std::unique_ptr<testsupport::Pty> pty = testsupport::Pty::Open(&err);
    EXPECT_TRUE(pty) << err.message();
    if (!pty) std::abort();
    return pty;
  }

  // The create body's user and label for a container of kUser's, as a login
  // makes it; empty for one that is not a login's (the engine's defaults).
  std::string Owner(bool owned) const {
    if (!owned) return "";
    return R"(,"User":")" + uid_ + ":" + gid_ + R"(","Labels":{"org.yv-shell.user":")" + kUser +
           R"("})";
  }

  // A container under name that has run and stopped; owned: kUser's own.
  std::string CreateStopped(const std::string& name, bool owned = true) {
    names_to_remove_.push_back(name);
    std::string id;
    helper::Error err = client_->ContainerCreate(
        name, R"({"Image":")" + env_.image + R"(","Entrypoint":["/bin/true"])" + Owner(owned) + "}",
        &id);
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(client_->ContainerStart(id));
    for (auto until = std::chrono::steady_clock::now() + 10s;
         Named(name).State != "exited" && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(Named(name).State, "exited") << name;
    return id;
  }

  // A running container under name, created with the extra create-body members.
  std::string CreateRunning(const std::string& name, const std::string& members) {
    names_to_remove_.push_back(name);
    std::string id;
    helper::Error err = client_->ContainerCreate(
        name,
        R"({"Image":")" + env_.image + R"(","Entrypoint":["/bin/bash"],"OpenStdin":true)" +
            members + "}",
        &id);
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(client_->ContainerStart(id));
    return id;
  }

  size_t RunningExecs(const std::string& container_id) const {
    return testsupport::RunningExecs(*client_, container_id);
  }

  testsupport::EngineEnv env_;
  std::unique_ptr<engine::Client> client_;
  std::vector<std::string> groups_;    // made in the sandbox: the socket's and kShareGroup
  std::vector<std::string> accounts_;  // the login users and their groups, for the sandbox
  std::string uid_, gid_;
  std::string prefix_;       // the include file's: "e2e-" and the test's name
  std::string main_prefix_;  // the main file's: "e2e-main-" and the test's name
  std::string name_;         // the login user's container
  std::vector<std::string> names_to_remove_;
  testsupport::TempDir config_;
  testsupport::TempDir logs_;
  testsupport::TempDir locks_;
  std::vector<std::unique_ptr<testsupport::Login>> logins_;
};

// A remote command's shell prints this once it runs, then copies its input
// to its output until the input ends.
inline const std::vector<std::string> kReadyThenCat = {"-c", "echo ready; exec cat"};

// Whether the terminal shows needle within timeout; what it showed otherwise.
inline ::testing::AssertionResult Shows(testsupport::Pty& pty, const std::string& needle,
                                        std::chrono::milliseconds timeout = kSlow) {
  const std::string seen = pty.ReadOutput(needle, timeout);
  if (seen.find(needle) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "no \"" << needle << "\" in \"" << testsupport::Tail(seen) << "\"";
}

inline bool Ready(const testsupport::Login& login) {
  return testsupport::ReadUntil(login.out(), "ready\n", kSlow) == "ready\n";
}

}  // namespace e2e
