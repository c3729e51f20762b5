// Logins whose image must first be pulled, from a real registry
// (docker-registry, on loopback) that the test fills: the progress a terminal
// login shows, the two lines of a remote command's login, and yv-shellctl
// pull for every image the configuration names.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <regex>

#include "login_fixture.h"

namespace e2e {
namespace {

constexpr const char* kRegistry = "/usr/bin/docker-registry";
constexpr const char* kDocker = "/usr/bin/docker";

// A port on loopback that nothing listens on just now.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

bool Answers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

class PullTest : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (testsupport::PodmanRun()) GTEST_SKIP() << "pushes with the docker client";
    if (access(kRegistry, X_OK) != 0 || access(kDocker, X_OK) != 0) {
      GTEST_SKIP() << "needs " << kRegistry << " (package docker-registry) and " << kDocker;
    }
    port_ = FreePort();
    ASSERT_GT(port_, 0);
    const std::string config = registry_.Write(
        "config.yml",
        "version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n"
        "    rootdirectory: " +
            registry_.File("data") + "\nhttp:\n  addr: 127.0.0.1:" + std::to_string(port_) + "\n");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, registry_.File("registry.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {kRegistry, "serve", config};
    std::vector<char*> argv = testsupport::CStrings(args);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    std::vector<char*> envp = testsupport::CStrings(env);
    const int rc =
        posix_spawn(&registry_pid_, kRegistry, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << strerror(rc);
    bool up = false;
    for (auto until = std::chrono::steady_clock::now() + kSlow;
         !(up = Answers(port_)) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(up) << registry_.Read("registry.log");

    // The test's image: the test image and a layer of its own, pushed, then
    // removed from the engine, so that the login pulls that layer.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    image_ = "127.0.0.1:" + std::to_string(port_) + "/yv-pull-" + name + ":1";
    const std::string builder = "e2e-pull-build-" + name;
    names_to_remove_.push_back(builder);
    // Two megabytes that do not compress: a layer that takes a moment.
    std::string blob(2 << 20, '\0');
    uint64_t x = 88172645463325252u;
    for (char& c : blob) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    registry_.Write("blob", blob);
    Docker({"rm", "-f", builder}, /*must=*/false);
    Docker({"create", "--name", builder, env_.image, "/bin/true"});
    Docker({"cp", registry_.File("blob"), builder + ":/pull-blob"});
    Docker({"commit", builder, image_});
    Docker({"rm", builder});
    Docker({"push", image_});
    Docker({"rmi", image_});
  }

  void TearDown() override {
    LoginTest::TearDown();
    if (!image_.empty()) Docker({"rmi", "-f", image_}, /*must=*/false);
    if (registry_pid_ > 0) {
      kill(registry_pid_, SIGKILL);
      waitpid(registry_pid_, nullptr, 0);
    }
  }

  // Runs the docker client on the test engine.
  void Docker(std::vector<std::string> args, bool must = true) {
    args.insert(args.begin(), {kDocker, "-H", env_.host});
    testsupport::SandboxOptions o;
    o.env = {"PATH=/usr/bin:/bin", "HOME=" + registry_.path(),
             "DOCKER_CONFIG=" + registry_.File("docker-config")};
    const testsupport::RunResult r = testsupport::RunInSandbox(o, args);
    if (must) {
      ASSERT_EQ(r.status, 0) << testing::PrintToString(args) << "\n" << r.out << r.err;
    }
  }

  // The include file names the test's image.
  void UseImage() { WriteConfig("null", R"(,"image":")" + image_ + R"(")"); }

  testsupport::TempDir registry_;
  pid_t registry_pid_ = -1;
  int port_ = -1;
  std::string image_;
};

// "Pulled image IMAGE: N layers, SIZE": every layer counted. The size only
// when the engine told it: it throttles its progress lines, and a layer that
// comes in quickly may have none.
std::regex PulledLine(const std::string& image, const std::string& end) {
  std::string quoted;
  for (char c : image) {
    if (std::string("./:[]()*+?^$\\|{}").find(c) != std::string::npos) quoted += '\\';
    quoted += c;
  }
  return std::regex("Pulled image " + quoted + ": [1-9][0-9]* layers?(, [0-9.]+ [kMG]?B)?" + end);
}

TEST_F(PullTest, RemoteCommandLoginWritesALineWhenThePullStartsAndOneWhenItEnds) {
  UseImage();
  testsupport::Login& login = Start({"-c", "echo ran; test -s /pull-blob && echo blob"});
  EXPECT_EQ(testsupport::ReadUntil(login.out(), "ran\nblob\n", kSlow), "ran\nblob\n");
  EXPECT_EQ(login.Wait(kSlow), 0);
  const std::string err = testsupport::ReadUntil(login.err(), "\x01 never", 1s);
  const std::vector<std::string> lines = testsupport::Lines(err);
  ASSERT_EQ(lines.size(), 2u) << err;
  EXPECT_EQ(lines[0], "Pulling image " + image_);
  EXPECT_TRUE(std::regex_match(lines[1], PulledLine(image_, ""))) << lines[1];
  EXPECT_EQ(err.find('\r'), std::string::npos) << "no line is rewritten: " << err;
}

TEST_F(PullTest, TerminalLoginShowsThePullOnOneLineKeptUpToDate) {
  UseImage();
  std::unique_ptr<testsupport::Pty> pty = OpenPty();
  testsupport::Login& login = Start({}, pty.get());
  const std::string seen = pty->ReadOutput("\x1b[K\r\n", kSlow);
  ASSERT_NE(seen.find("\x1b[K\r\n"), std::string::npos) << testing::PrintToString(seen);
  // Begun, updated in place at least once with layers, ended in place.
  const std::string begun = "Pulling image " + image_ + " ...\r";
  ASSERT_EQ(seen.find(begun), 0u) << testing::PrintToString(seen);
  EXPECT_TRUE(std::regex_search(seen, std::regex("\rPulling image [^\r\n]*: [0-9]+/[1-9][0-9]* "
                                                 "layers?[^\r\n]*\x1b\\[K\r")))
      << testing::PrintToString(seen);
  const size_t last = seen.rfind('\r', seen.size() - 3);
  EXPECT_TRUE(std::regex_match(seen.substr(last + 1), PulledLine(image_, "\x1b\\[K\r\n")))
      << testing::PrintToString(seen.substr(last + 1));
  EXPECT_EQ(seen.find('\n'), seen.size() - 1) << "one line: " << testing::PrintToString(seen);
  ASSERT_FALSE(pty->Type("echo $((6*7))\r"));
  EXPECT_TRUE(Shows(*pty, "42"));
  ASSERT_FALSE(pty->Type("exit\r"));
  EXPECT_EQ(login.Wait(kSlow), 0);
}

TEST_F(PullTest, CtlPullPullsEveryImageTheConfigurationNames) {
  const std::string missing = "127.0.0.1:" + std::to_string(port_) + "/yv-pull-none:x";
  UseImage();
  config_.Write("conf.d/other.json", R"({"match":{"type":"user","name":")" +
                                         std::string(kOtherUser) + R"("},"container":{"image":")" +
                                         missing + R"("}})");
  testsupport::SandboxOptions o = Options();
  o.user.clear();
  const testsupport::RunResult r = testsupport::RunInSandbox(o, {YV_CTL_BINARY, "pull"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::vector<std::string> lines = testsupport::Lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out << r.err;
  // The main file's image is there already, as a login would leave it; the
  // others are pulled in the order a login reads their files.
  EXPECT_EQ(lines[0], "Image " + env_.image + " is present");
  EXPECT_EQ(lines[1], "Pulling image " + missing);
  EXPECT_TRUE(lines[2].starts_with("Pulling image " + missing + " failed: ")) << lines[2];
  EXPECT_EQ(lines[3], "Pulling image " + image_);
  EXPECT_TRUE(std::regex_match(lines[4], PulledLine(image_, ""))) << lines[4];
  size_t count = 0;
  ASSERT_FALSE(client_->ImageList(image_, &count));
  EXPECT_EQ(count, 1u) << "pulled";
}

}  // namespace
}  // namespace e2e
