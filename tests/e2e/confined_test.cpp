// Confined logins on the private test engine: a copy of the built binary,
// set-group-id to the group of the engine's socket (as dpkg-statoverride
// installs it), run by a login user who is not in that group, in the
// sandbox. The user works through yv-shell alone: the socket is closed to
// them, and nothing they hand the binary (environment, descriptors, limits,
// links in their home) steers what it asks of the engine or where it writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/client.h"
#include "helper/fd.h"
#include "support/containers.h"
#include "support/engine_env.h"
#include "support/login.h"
#include "support/pty.h"
#include "support/sandbox.h"
#include "support/tail.h"

namespace {

using namespace std::chrono_literals;

// The login user: not root, and not a member of the socket's group.
constexpr const char* kUser = "yvconf";
constexpr auto kSlow = 20s;
constexpr const char* kHomeMount = R"([{"Type":"bind","Source":"$HOME","Target":"$HOME"}])";

class ConfinedLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
    YV_REQUIRE_ENGINE(env_);
    ASSERT_TRUE(env_.host.starts_with("unix://")) << env_.host;
    socket_ = env_.host.substr(7);
    struct stat st;
    ASSERT_EQ(stat(socket_.c_str(), &st), 0) << socket_;
    socket_gid_ = st.st_gid;
    ASSERT_EQ(st.st_mode & 0006, 0u) << "the test engine's socket is open to every user";
    (void)testsupport::SocketGroup(env_.host, &groups_);
    accounts_ = {kUser};

    // The set-group-id copy, where the sandbox user can reach it.
    binary_ = bin_.File("yv-shell");
    std::filesystem::copy_file(YV_BINARY, binary_);
    ASSERT_EQ(chown(binary_.c_str(), 0, socket_gid_), 0);
    ASSERT_EQ(chmod(binary_.c_str(), 02755), 0);
    struct statvfs fs;
    ASSERT_EQ(statvfs(binary_.c_str(), &fs), 0);
    ASSERT_FALSE(fs.f_flag & ST_NOSUID) << bin_.path() << " is on a file system mounted nosuid";

    // The log and the start locks: the group's alone, as the README has it.
    for (const char* dir : {"yv", "lock"}) {
      const std::string path = logs_.File(dir);
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      ASSERT_EQ(chown(path.c_str(), 0, socket_gid_), 0);
      ASSERT_EQ(chmod(path.c_str(), 02770), 0);
    }

    ASSERT_TRUE(Ids());
    // The user's home (the sandbox makes none), with a file of theirs.
    home_.Write(std::string(kUser) + "/marker", "the user's own\n");
    const std::string home = home_.File(kUser);
    ASSERT_EQ(chown(home.c_str(), std::stoi(uid_), std::stoi(gid_)), 0);
    ASSERT_EQ(chown((home + "/marker").c_str(), std::stoi(uid_), std::stoi(gid_)), 0);

    engine::ClientConfig config;
    config.host = env_.host;
    helper::Error err = engine::Client::Create(config, &client_);
    ASSERT_FALSE(err) << err.message();
    prefix_ =
        std::string("cf-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-";
    name_ = prefix_ + kUser;
    testsupport::RemoveContainerNamed(*client_, name_);
    WriteConfig();
  }

  void TearDown() override {
    logins_.clear();
    if (client_) testsupport::RemoveContainerNamed(*client_, name_);
    if (HasFailure())
      std::cerr << "log:\n" << testsupport::TailOfFile(logs_.File("yv/yv-shell.log"));
  }

  // The main file: the engine named there (the environment does not count
  // in confined mode), the mounts given, and further container settings
  // `more` (",\"workdir\":...") after the defaults.
  void WriteConfig(const std::string& volumes = kHomeMount, const std::string& more = "",
                   const std::string& include = "") {
    config_.Write("yv-shell.json", R"({"logging":{"level":0,"path":")" + log_path_ +
                                       R"("},"include":")" + include + R"(",)"
                                       R"("lockDir":"/var/log/lock","engine":{"host":")" +
                                       env_.host + R"("},"container":{"image":")" + env_.image +
                                       R"(","prefix":")" + prefix_ +
                                       R"(","shell":"/bin/bash","workdir":"$HOME","volumes":)" +
                                       volumes + more + "}}");
  }

  testsupport::SandboxOptions Options() const {
    testsupport::SandboxOptions o;
    o.config_dir = config_.path();
    o.groups = groups_;
    o.accounts = accounts_;
    o.user = kUser;
    o.homes = home_.path();
    o.binds = {{logs_.path(), "/var/log"}};
    o.env = {"PATH=/usr/bin:/bin", std::string("USER=") + kUser, "HOME=" + home_.File(kUser)};
    return o;
  }

  bool Ids() {
    testsupport::SandboxOptions probe = Options();
    probe.user.clear();
    testsupport::RunResult ids = testsupport::RunInSandbox(
        probe, {"/bin/sh", "-c", "id -u \"$0\" && id -g \"$0\" && id -G \"$0\"", kUser});
    std::vector<std::string> lines = testsupport::Lines(ids.out);
    EXPECT_TRUE(ids.status == 0 && lines.size() == 3) << ids.out << ids.err;
    if (ids.status != 0 || lines.size() != 3) return false;
    uid_ = lines[0];
    gid_ = lines[1];
    EXPECT_EQ(lines[2], gid_) << "the login user has further groups";
    return true;
  }

  testsupport::RunResult Run(const testsupport::SandboxOptions& o, std::vector<std::string> args) {
    args.insert(args.begin(), binary_);
    return testsupport::RunInSandbox(o, args);
  }

  testsupport::Login& Start(std::vector<std::string> args, const testsupport::Pty* pty) {
    args.insert(args.begin(), binary_);
    helper::Error err;
    std::unique_ptr<testsupport::Login> login =
        testsupport::Login::Start(Options(), args, pty, &err);
    EXPECT_TRUE(login) << err.message();
    if (!login) std::abort();
    logins_.push_back(std::move(login));
    return *logins_.back();
  }

  std::string Log() const { return logs_.Read("yv/yv-shell.log"); }

  bool GoneSoon() const { return testsupport::GoneWithin(*client_, name_); }

  testsupport::EngineEnv env_;
  std::string socket_;
  gid_t socket_gid_ = 0;
  std::vector<std::string> groups_;
  std::vector<std::string> accounts_;
  std::string uid_, gid_;
  testsupport::TempDir bin_;
  testsupport::TempDir logs_;
  testsupport::TempDir home_;
  testsupport::TempDir config_;
  std::string binary_;
  std::unique_ptr<engine::Client> client_;
  std::string prefix_;
  std::string name_;
  std::string log_path_ = "/var/log/yv/yv-shell.log";  // as the sandbox sees it
  std::vector<std::unique_ptr<testsupport::Login>> logins_;
};

::testing::AssertionResult Shows(testsupport::Pty& pty, const std::string& needle) {
  const std::string seen = pty.ReadOutput(needle, kSlow);
  if (seen.find(needle) != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no \"" << needle << "\" in \"" << seen << "\"";
}

// Connects to the Unix socket at argv[1] as the user the sandbox runs it as.
constexpr const char* kConnect =
    "import socket, sys\n"
    "s = socket.socket(socket.AF_UNIX)\n"
    "try:\n"
    "    s.connect(sys.argv[1])\n"
    "except OSError as e:\n"
    "    print(e.strerror); sys.exit(3)\n"
    "print('connected')\n";

TEST_F(ConfinedLoginTest, UserWorksThroughTheBinaryAloneAndTheLastSessionEndsTheContainer) {
  // The same user can't open the socket on their own.
  testsupport::RunResult direct =
      testsupport::RunInSandbox(Options(), {"/usr/bin/python3", "-c", kConnect, socket_});
  EXPECT_EQ(direct.status, 3) << direct.out << direct.err;
  EXPECT_EQ(direct.out, "Permission denied\n");

  testsupport::RunResult r = Run(Options(), {"-c", "id -u; id -G; pwd; cat marker"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, uid_ + "\n" + gid_ + "\n" + home_.File(kUser) + "\nthe user's own\n");
  EXPECT_TRUE(GoneSoon()) << "the last session left the container";

  helper::Error err;
  std::unique_ptr<testsupport::Pty> pty = testsupport::Pty::Open(&err);
  ASSERT_TRUE(pty) << err.message();
  testsupport::Login& login = Start({}, pty.get());
  ASSERT_TRUE(Shows(*pty, "$ "));
  // Not dumpable: the kernel hands the process's /proc files to root, so the
  // user can neither trace it nor read its memory or descriptors.
  struct stat proc;
  ASSERT_EQ(stat(("/proc/" + std::to_string(login.pid()) + "/environ").c_str(), &proc), 0);
  EXPECT_EQ(proc.st_uid, 0u) << "the login's process is dumpable";
  // Confined: the effective group is the socket's, the real one the user's.
  std::string gids;  // real, effective, saved, file system
  for (const std::string& line : testsupport::Lines(
           testsupport::ReadPath("/proc/" + std::to_string(login.pid()) + "/status"))) {
    if (line.starts_with("Gid:")) gids = line.substr(4);
  }
  std::istringstream fields(gids);
  std::string real, effective;
  fields >> real >> effective;
  EXPECT_EQ(effective, std::to_string(socket_gid_)) << gids;
  EXPECT_EQ(real, gid_) << gids;
  ASSERT_FALSE(pty->Type("echo MARK$((6*7))\r"));
  EXPECT_TRUE(Shows(*pty, "MARK42"));
  ASSERT_FALSE(pty->Type("exit 4\r"));
  EXPECT_EQ(login.Wait(kSlow), 4);
  EXPECT_TRUE(GoneSoon());
}

TEST_F(ConfinedLoginTest, DetachedSessionIsRejoinedAndItsWatcherEndsTheContainer) {
  helper::Error err;
  std::unique_ptr<testsupport::Pty> pty = testsupport::Pty::Open(&err);
  ASSERT_TRUE(pty) << err.message();
  testsupport::Login& first = Start({}, pty.get());
  ASSERT_TRUE(Shows(*pty, "$ "));
  // The detached shell ends once the next session says so.
  ASSERT_FALSE(pty->Type("while [ ! -e /tmp/go ]; do sleep 0.1; done; exit\r"));
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(pty->Type("\x10"));
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(pty->Type("\x11"));
  EXPECT_EQ(first.Wait(kSlow), 0);
  const std::string id = testsupport::ContainerNamed(*client_, name_).Id;
  ASSERT_FALSE(id.empty()) << "the detached session's container is gone";

  testsupport::RunResult again = Run(Options(), {"-c", "echo back; touch /tmp/go"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "back\n");
  EXPECT_TRUE(GoneSoon()) << "the watcher left the container behind";
  const std::string log = Log();
  EXPECT_NE(log.find(std::string("Watching ") + kUser + "'s detached session"), std::string::npos);
  EXPECT_NE(log.find(std::string(kUser) + "'s detached session "), std::string::npos);
  EXPECT_EQ(log.find("Ignoring YV_SHELL_DETACHED_SESSION"), std::string::npos);
}

// A Unix socket the test listens on, which every user may connect to.
class Listener {
 public:
  explicit Listener(const std::string& path) {
    fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_.get(), 8), 0);
    chmod(path.c_str(), 0777);
  }
  /// Whether anyone has connected since the last call.
  bool Connected() const {
    helper::Fd conn(accept(fd_.get(), nullptr, nullptr));
    return conn.ok();
  }

 private:
  helper::Fd fd_;
};

// Runs yv-shell from a Python wrapper as the user, with descriptor 3 the
// user's own socket pair and descriptor 7 a pipe whose other end the
// wrapper reads. The command in the container waits for /tmp/go, which the
// wrapper makes through a second login once the pipe has ended and the
// first login's session has started: "closed"
// shows that yv-shell gave the descriptor up at its start, not at its exit.
constexpr const char* kWrapper =
    "import fcntl, os, socket, select, subprocess, sys\n"
    // Every descriptor made here clear of 3 and 7, whatever the wrapper
    // inherited, so that the two moves below replace nothing of its own.
    "def high(f):\n"
    "    g = fcntl.fcntl(f, fcntl.F_DUPFD_CLOEXEC, 20)\n"
    "    os.close(f)\n"
    "    return g\n"
    "out_r, out_w = [high(f) for f in os.pipe()]\n"
    "a, b = [high(s.detach()) for s in socket.socketpair()]\n"
    "r, w = [high(f) for f in os.pipe()]\n"
    "os.dup2(b, 3)\n"
    "os.dup2(w, 7)\n"
    "pid = os.fork()\n"
    "if pid == 0:\n"
    "    os.dup2(out_w, 1)\n"
    "    os.execv(sys.argv[1], [sys.argv[1], '-c',"
    " 'echo started; while [ ! -e /tmp/go ]; do sleep 0.1; done; echo ordinary'])\n"
    "os.close(3); os.close(7); os.close(w); os.close(out_w); os.close(b)\n"
    "ready, _, _ = select.select([r], [], [], 15)\n"
    "print('closed' if ready and os.read(r, 1) == b'' else 'held', flush=True)\n"
    "out = os.fdopen(out_r)\n"
    // The second login only once the first one's session runs: before that
    // it could be the container's last session and take the container along.
    "if out.readline() != 'started\\n': sys.exit(3)\n"
    "subprocess.run([sys.argv[1], '-c', 'touch /tmp/go'], check=True, env={**os.environ,"
    " 'YV_SHELL_DETACHED_SESSION': ''})\n"
    "print(out.read(), end='', flush=True)\n"
    "_, status = os.waitpid(pid, 0)\n"
    "sys.exit(os.waitstatus_to_exitcode(status))\n";

TEST_F(ConfinedLoginTest, HostileInputsGainNothing) {
  testsupport::TempDir trap;
  chmod(trap.path().c_str(), 0777);
  const std::string trap_socket = trap.File("engine.sock");
  Listener listener(trap_socket);
  const std::string home = home_.File(kUser);

  struct Case {
    const char* name;
    std::vector<std::string> env;   // on top of Options()'s
    std::string workdir;            // "" keeps "$HOME"
    std::vector<std::string> argv;  // empty: the binary with -c command
    std::string command;
    std::string want_out;
    int want_status;
    std::string want_log;  // a text the login's records must hold
  };
  const std::string id_pwd = "id -u; pwd; cat marker";
  const std::string as_user = uid_ + "\n" + home + "\nthe user's own\n";
  const Case cases[] = {
      {"DOCKER_HOST at a socket the user may connect to",
       {"DOCKER_HOST=unix://" + trap_socket},
       "",
       {},
       id_pwd,
       as_user,
       0,
       "ignoring DOCKER_HOST; the engine is the main file's"},
      {"DOCKER_CERT_PATH, DOCKER_TLS_VERIFY and DOCKER_API_VERSION",
       {"DOCKER_CERT_PATH=" + trap.path(), "DOCKER_TLS_VERIFY=1", "DOCKER_API_VERSION=1.12"},
       "",
       {},
       id_pwd,
       as_user,
       0,
       "ignoring DOCKER_CERT_PATH DOCKER_TLS_VERIFY DOCKER_API_VERSION"},
      {"HOME=/ (the mount source and the working directory)",
       {"HOME=/"},
       "",
       {},
       id_pwd,
       as_user,
       0,
       ""},
      {"USER=root and LOGNAME=root",
       {"USER=root", "LOGNAME=root"},
       "/tmp/$USER-$LOGNAME",
       {},
       "pwd",
       std::string("/tmp/") + kUser + "-" + kUser + "\n",
       0,
       ""},
      {"SUDO_USER=root", {"SUDO_USER=root"}, "", {}, id_pwd, as_user, 0, "Ignoring SUDO_USER root"},
      {"another variable in a setting",
       {"EVIL=/../etc"},
       "/tmp$EVIL",
       {},
       "pwd",
       "/tmp\n",
       0,
       "workdir refers to $EVIL, which expands to nothing"},
      {"the watcher's trigger set by hand",
       {"YV_SHELL_DETACHED_SESSION=0123 4567"},
       "",
       {},
       "echo ordinary",
       "ordinary\n",
       0,
       "Ignoring YV_SHELL_DETACHED_SESSION"},
      {"the trigger with the user's own socket pair on 3, a pipe on 7",
       {"YV_SHELL_DETACHED_SESSION=0123 4567"},
       "",
       {"/usr/bin/python3", "-c", kWrapper, binary_},
       "",
       "closed\nordinary\n",
       0,
       "Ignoring YV_SHELL_DETACHED_SESSION"},
      {"standard output and error closed",
       {},
       "",
       {"/bin/sh", "-c", "exec \"$0\" -c true >&- 2>&-", binary_},
       "",
       "",
       0,
       "has successfully logout"},
      {"a file size limit",
       {},
       "",
       {"/bin/sh", "-c", "ulimit -f 1; exec \"$0\" -c true", binary_},
       "",
       "",
       1,
       ""},
  };
  for (const Case& c : cases) {
    WriteConfig(kHomeMount, c.workdir.empty() ? "" : R"(,"workdir":")" + c.workdir + R"(")");
    testsupport::SandboxOptions o = Options();
    o.env.insert(o.env.end(), c.env.begin(), c.env.end());
    const size_t log_before = Log().size();
    testsupport::RunResult r =
        c.argv.empty() ? Run(o, {"-c", c.command}) : testsupport::RunInSandbox(o, c.argv);
    EXPECT_EQ(r.status, c.want_status) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.want_out) << c.name << "\n" << r.err;
    std::string log = Log().substr(log_before);
    // The records of a teardown after the status come a moment later.
    for (int i = 0; i < 200 && !c.want_log.empty() && log.find(c.want_log) == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      log = Log().substr(log_before);
    }
    if (!c.want_log.empty()) {
      EXPECT_NE(log.find(c.want_log), std::string::npos) << c.name;
    }
    EXPECT_FALSE(listener.Connected()) << c.name << ": the user's socket was connected to";
    // Every record whole, whatever was closed or limited.
    for (const std::string& line : testsupport::Lines(log)) {
      EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded())
          << c.name << ": " << line;
    }
    EXPECT_TRUE(GoneSoon()) << c.name;
  }
}

TEST_F(ConfinedLoginTest, MountSourceTheUserCanRedirectIsRefused) {
  // A link the user makes in their home would have the engine, which runs
  // as root, mount whatever it names.
  const std::string data = home_.File(std::string(kUser) + "/data");
  ASSERT_EQ(symlink("/", data.c_str()), 0);
  ASSERT_EQ(lchown(data.c_str(), std::stoi(uid_), std::stoi(gid_)), 0);
  WriteConfig(R"([{"Type":"bind","Source":"$HOME/data","Target":"/data"}])");
  testsupport::RunResult r = Run(Options(), {"-c", "ls /data"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string home = home_.File(kUser);
  EXPECT_NE(r.err.find("directory " + home + " on the way to " + home +
                       "/data can be changed by user " + kUser),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(testsupport::ContainerNamed(*client_, name_).Id.empty());

  // The home itself, under root's directories only, is mounted.
  WriteConfig(R"([{"Type":"bind","Source":"$HOME","Target":"/data"}])");
  r = Run(Options(), {"-c", "cat /data/marker"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "the user's own\n");
}

// Another local account, and the group it is in, tries to steer or stop the
// user's login through what they may change: a configuration directory or
// include file, a directory on a mount source's way, a link in place of the
// user's directory. Include files they could change are skipped; a mount
// they could redirect ends the login before the engine is asked.
TEST_F(ConfinedLoginTest, NoOtherAccountSteersOrStopsTheLogin) {
  const std::string other = "yvconfgina";
  const std::string group = "yvconfgrp";
  groups_.push_back(group + ":2893");
  accounts_.push_back(other + ":" + group);
  const std::string uid = uid_;
  ASSERT_TRUE(Ids());
  ASSERT_EQ(uid_, uid) << "the login user's id moved with the second account";
  uid_t other_uid = 0;
  gid_t other_gid = 0;
  helper::Error err = testsupport::SandboxAccountIds(Options(), other, &other_uid, &other_gid);
  ASSERT_FALSE(err) << err.message();
  const gid_t group_gid = 2893;

  // The include file the other account writes: it would run its own shell
  // with the engine's socket mounted.
  const std::string evil = R"({"match":{"type":"user","name":")" + std::string(kUser) +
                           R"("},"container":{"prefix":"evil-","shell":"/bin/echo EVIL",)"
                           R"("hostConfig":{"Binds":[")" + socket_ + ":" + socket_ + R"("]}}})";
  testsupport::TempDir proj;  // /srv/proj, shared by the users' project directories
  testsupport::TempDir others;  // the other account's own directory
  ASSERT_EQ(chown(others.path().c_str(), other_uid, other_gid), 0);
  const std::string own_dir = proj.File(kUser);
  const std::string conf_d = config_.File("conf.d");
  const std::string include = "/etc/yv-shell/conf.d/*.json";
  const std::string proj_mount =
      R"([{"Type":"bind","Source":")" + proj.path() + R"(/$USER","Target":"/p"}])";
  const std::string evil_file = "/etc/yv-shell/conf.d/evil.json";
  const std::string by_group = "can be changed by the members of group " + group;

  struct Case {
    const char* name;
    std::function<void()> layout;
    std::string volumes;
    int want_status;
    std::string want_out;
    std::string want_err;  // a text standard error holds; empty: none
    std::string want_log;  // a text the login's records hold
  };
  const std::string ordinary = "id -u";
  const Case cases[] = {
      {"an empty configuration directory root:group 0775, where the other account adds a file",
       [&] {
         ASSERT_EQ(mkdir(conf_d.c_str(), 0775), 0);
         ASSERT_EQ(chown(conf_d.c_str(), 0, group_gid), 0);
         ASSERT_EQ(chmod(conf_d.c_str(), 0775), 0);
         const std::string file = config_.Write("conf.d/evil.json", evil);
         ASSERT_EQ(chown(file.c_str(), other_uid, other_gid), 0);
       },
       kHomeMount, 0, uid_ + "\n", "",
       "directory /etc/yv-shell/conf.d on the way to " + evil_file + " " + by_group},
      {"root's include file, writable by the group",
       [&] {
         ASSERT_EQ(mkdir(conf_d.c_str(), 0755), 0);
         const std::string file = config_.Write("conf.d/evil.json", evil);
         ASSERT_EQ(chown(file.c_str(), 0, group_gid), 0);
         ASSERT_EQ(chmod(file.c_str(), 0664), 0);
       },
       kHomeMount, 0, uid_ + "\n", "", evil_file + " " + by_group},
      {"a mount source below a directory the group may write",
       [&] {
         ASSERT_EQ(mkdir(own_dir.c_str(), 0755), 0);
         ASSERT_EQ(chown(own_dir.c_str(), std::stoi(uid_), std::stoi(gid_)), 0);
         ASSERT_EQ(chown(proj.path().c_str(), 0, group_gid), 0);
         ASSERT_EQ(chmod(proj.path().c_str(), 02775), 0);
       },
       proj_mount, 1, "",
       "Login refused: mount source " + own_dir + ": directory " + proj.path() +
           " on the way to " + own_dir + " " + by_group,
       "Login refused: mount source " + own_dir},
      {"the other account's link in place of the user's directory",
       [&] {
         ASSERT_EQ(symlink(others.path().c_str(), own_dir.c_str()), 0);
         ASSERT_EQ(lchown(own_dir.c_str(), other_uid, other_gid), 0);
       },
       proj_mount, 1, "",
       // Made in the sticky /tmp, where its owner may replace it.
       "Login refused: mount source " + own_dir + ": " + others.path() + " on the way to " +
           own_dir + " can be replaced by user " + other + " (its owner), in sticky directory " +
           std::filesystem::path(others.path()).parent_path().string(),
       "Login refused: mount source " + own_dir},
      {"the user's own directory under root's, mounted",
       [&] {
         ASSERT_EQ(mkdir(own_dir.c_str(), 0755), 0);
         ASSERT_EQ(chown(own_dir.c_str(), std::stoi(uid_), std::stoi(gid_)), 0);
       },
       proj_mount, 0, uid_ + "\n", "", "Shell login from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(conf_d);
    std::filesystem::remove_all(own_dir);
    ASSERT_EQ(chown(proj.path().c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(proj.path().c_str(), 0755), 0);
    c.layout();
    if (HasFatalFailure()) return;
    WriteConfig(c.volumes, "", include);
    const size_t log_before = Log().size();
    testsupport::RunResult r = Run(Options(), {"-c", ordinary + " && touch /p/notes 2>/dev/null"
                                                             " ; true"});
    EXPECT_EQ(r.status, c.want_status) << r.err;
    EXPECT_EQ(r.out, c.want_out) << r.err;
    if (c.want_err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.want_err), std::string::npos) << r.err;
    }
    const std::string log = Log().substr(log_before);
    EXPECT_NE(log.find(c.want_log), std::string::npos) << log;
    EXPECT_EQ(log.find("evil-"), std::string::npos) << log;
    // Nothing reached the other account's directory.
    EXPECT_TRUE(std::filesystem::is_empty(others.path()));
    EXPECT_TRUE(GoneSoon());
    EXPECT_TRUE(testsupport::ContainerNamed(*client_, "evil-" + std::string(kUser)).Id.empty());
  }
  // The user's notes, in the mount that was taken.
  struct stat st;
  EXPECT_EQ(stat((own_dir + "/notes").c_str(), &st), 0);
}

TEST_F(ConfinedLoginTest, UserCanNeitherReadNorWriteNorLockTheLog) {
  testsupport::RunResult r = Run(Options(), {"-c", "true"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(Log().empty());
  for (const char* command :
       {"cat /var/log/yv/yv-shell.log", "echo '{\"level\":\"info\"}' >>/var/log/yv/yv-shell.log",
        "flock -n /var/log/yv/yv-shell.log true", "touch /var/log/lock/yv-shell-0.lock"}) {
    testsupport::RunResult as_user =
        testsupport::RunInSandbox(Options(), {"/bin/sh", "-c", command});
    EXPECT_NE(as_user.status, 0) << command << "\n" << as_user.out;
    EXPECT_NE(as_user.err.find("Permission denied"), std::string::npos) << command << as_user.err;
  }
  struct stat st;
  ASSERT_EQ(stat(logs_.File("yv/yv-shell.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, socket_gid_);
}

// Records of confined logins, in the two layouts that work for them: 2770
// root:GROUP, where users can neither reach their own records nor anyone
// else's, and 1733, as for logins that are not confined.
TEST_F(ConfinedLoginTest, RecordsAreMadeInBothLayoutsAndOutOfTheUsersReachIn2770) {
  const struct {
    mode_t mode;
    bool group_owned;
    bool reachable;  // the user can enter the directory, and so read their own record
  } cases[] = {{02770, true, false}, {01733, false, true}};
  for (const auto& c : cases) {
    const std::string dir = logs_.File("records");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.c_str(), 0, c.group_owned ? socket_gid_ : 0), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    WriteConfig(kHomeMount,
                R"(,"record":{"dir":"/var/log/records","commands":true,"required":true})");
    testsupport::RunResult r = Run(Options(), {"-c", "echo recorded"});
    ASSERT_EQ(r.status, 0) << c.mode << ": " << r.err;
    EXPECT_EQ(r.out, "recorded\n");
    std::vector<std::string> made;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      made.push_back(entry.path().string());
    }
    ASSERT_EQ(made.size(), 1u) << c.mode;
    EXPECT_TRUE(made[0].ends_with(".cast")) << made[0];
    EXPECT_NE(testsupport::ReadPath(made[0]).find("recorded"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(made[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the installation's group reads it";
    EXPECT_EQ(std::to_string(st.st_uid), uid_);
    if (c.group_owned) {
      EXPECT_EQ(st.st_gid, socket_gid_);
    }
    const std::string inside = "/var/log/records/" + made[0].substr(dir.size() + 1);
    // Nobody lists the directory; the user reads their own record only
    // where they can enter it (what check reports for 1733 when confined).
    testsupport::RunResult list =
        testsupport::RunInSandbox(Options(), {"/bin/ls", "/var/log/records"});
    EXPECT_NE(list.status, 0) << list.out;
    EXPECT_NE(list.err.find("Permission denied"), std::string::npos) << list.err;
    testsupport::RunResult read = testsupport::RunInSandbox(Options(), {"/bin/cat", inside});
    EXPECT_EQ(read.status == 0, c.reachable) << inside << ": " << read.err;
    std::filesystem::remove_all(dir);
  }
}

// Every file a confined login makes belongs to the login user (the binary
// is set-group-id, not set-user-id). In a log directory that user may enter
// (2775 rather than 2770), a log file their login made, the first one or a
// rotated file's successor, would let them read and rewrite every user's
// records: none is made there. A full file is not rotated and keeps taking
// the records; with no file at all they are lost.
TEST_F(ConfinedLoginTest, NoLogFileIsMadeWhereTheUserCouldOpenIt) {
  const std::string dir = logs_.File("yv");
  const std::string log = logs_.File("yv/yv-shell.log");
  ASSERT_EQ(chmod(dir.c_str(), 02775), 0);
  struct {
    const char* name;
    off_t existing_size;  // -1: no file yet
  } cases[] = {
      {"the first file", -1},
      {"a full file's successor", off_t{100} * 1024 * 1024},
  };
  for (const auto& c : cases) {
    unlink(log.c_str());
    if (c.existing_size >= 0) {
      const helper::Fd fd(open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660));
      ASSERT_TRUE(fd.ok()) << c.name;
      ASSERT_EQ(fchown(fd.get(), 0, socket_gid_), 0);
      ASSERT_EQ(fchmod(fd.get(), 0660), 0);
      ASSERT_EQ(ftruncate(fd.get(), c.existing_size), 0);  // sparse: full at no cost
    }
    testsupport::RunResult r = Run(Options(), {"-c", "echo in"});
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, "in\n") << c.name;
    EXPECT_NE(r.err.find("the login user may enter that directory"), std::string::npos)
        << c.name << "\n"
        << r.err;
    struct stat st;
    if (c.existing_size < 0) {
      EXPECT_NE(lstat(log.c_str(), &st), 0) << c.name << ": a file of uid " << st.st_uid;
    } else {
      ASSERT_EQ(lstat(log.c_str(), &st), 0) << c.name;
      EXPECT_EQ(st.st_uid, 0u) << c.name;
      // Not rotated: the full file keeps taking the records.
      EXPECT_GT(st.st_size, c.existing_size) << c.name;
    }
    testsupport::RunResult as_user =
        testsupport::RunInSandbox(Options(), {"/bin/sh", "-c", "cat /var/log/yv/yv-shell.log"});
    EXPECT_NE(as_user.status, 0) << c.name << "\n" << as_user.out.substr(0, 200);
  }
  unlink(log.c_str());

  // Nor a directory for the file, which would be the user's as well.
  log_path_ = "/var/log/yv/new/yv-shell.log";
  WriteConfig();
  testsupport::RunResult r = Run(Options(), {"-c", "echo in"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "in\n");
  EXPECT_NE(r.err.find("does not exist"), std::string::npos) << r.err;
  struct stat st;
  EXPECT_NE(lstat(logs_.File("yv/new").c_str(), &st), 0) << "a directory of uid " << st.st_uid;
}

}  // namespace
