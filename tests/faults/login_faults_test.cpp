// Faults around a whole login, against a scripted fake engine: the engine
// missing or refusing, the engine going away mid-session, termination
// signals at every stage, a log that can't be written, and hostile include
// files. Each login is the built yv-shell in the sandbox, on a pty when the
// terminal's state matters.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "faults/login_process.h"
#include "faults/scripted_engine.h"
#include "support/fake_engine.h"
#include "support/processes.h"
#include "support/sandbox.h"
#include "support/stream_frames.h"
#include "support/tail.h"

namespace faults {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A plain account for the logins that must not be root; it exists only in
// each login's sandbox.
constexpr const char* kUser = "yvfault";

// One frame of the multiplexed stream of an exec without a terminal.
using testsupport::FakeReply;
using testsupport::Frame;

std::string Show(const termios& t) {
  char buf[96];
  snprintf(buf, sizeof buf, "iflag %o oflag %o lflag %o", t.c_iflag, t.c_oflag, t.c_lflag);
  return buf;
}

class LoginFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
    chmod(logs_.path().c_str(), 0777);
    WriteMainConfig("box-");
  }

  // lock_dir: locks_ when empty.
  void WriteMainConfig(const std::string& prefix, const std::string& include = "",
                       const std::string& lock_dir = "") {
    json main = {
        {"logging", {{"level", 0}, {"path", LogPath()}}},
        {"lockDir", lock_dir.empty() ? locks_.path() : lock_dir},
        {"include", include},
        {"container", {{"image", "yv-test:latest"}, {"prefix", prefix}, {"shell", "/bin/sh"}}}};
    config_.Write("yv-shell.json", main.dump());
  }

  std::string LogPath() const { return logs_.File("yv.log"); }

  LoginOptions Options(const std::string& host, bool terminal = true) const {
    LoginOptions o;
    o.config_dir = config_.path();
    o.accounts = {kUser};
    o.env = {"PATH=/usr/bin:/bin", "DOCKER_HOST=" + host, "TERM=xterm"};
    o.terminal = terminal;
    return o;
  }

  // A remote command's login as root, without a terminal, on engine.
  std::unique_ptr<LoginProcess> StartCommand(ScriptedEngine& engine,
                                             const std::string& command) const {
    LoginOptions o = Options(engine.Host(), /*terminal=*/false);
    o.args = {"-c", command};
    return LoginProcess::Start(o);
  }

  // The command ends by itself with status 5 while a look of the teardown's
  // (look, held from now on) is still unanswered.
  void EndWithLookHeld(ScriptedEngine& engine, LoginProcess& login, const std::string& look) const {
    std::unique_ptr<testsupport::FakeConn> conn = engine.TakeAttach();
    ASSERT_TRUE(conn) << testsupport::Tail(login.Stderr());
    engine.Hold(look);
    engine.SetExitCode(5);
    engine.ExecEnded();
    conn.reset();
    ASSERT_TRUE(engine.WaitHeld(look)) << LogTail();
  }

  // The records of the log, in order.
  std::vector<json> Records(const std::string& path = "") const {
    std::vector<json> out;
    for (const std::string& line :
         testsupport::Lines(testsupport::ReadPath(path.empty() ? LogPath() : path))) {
      out.push_back(json::parse(line, nullptr, false));
    }
    return out;
  }
  int CountMessages(const std::string& message) const {
    int n = 0;
    for (const json& r : Records()) n += r.is_object() && r.value("message", "") == message;
    return n;
  }
  // A command that ends by itself has its status before its teardown, which
  // goes on in a process of its own: waits (bounded) for that one's last record.
  bool AwaitHandedTeardown(const std::string& session = "e1") const {
    const std::string over = "The teardown of root's session " + session + " is over";
    for (int i = 0; i < 300; ++i) {
      if (CountMessages(over) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string LogText() const { return testsupport::ReadPath(LogPath()); }
  std::string LogTail() const { return testsupport::TailOfFile(LogPath()); }

  // The login user name as the engine must see it: root, or an account with
  // the ids that the logins' sandbox gives it.
  ScriptedEngine::Owner Owner(const std::string& name) const {
    ScriptedEngine::Owner owner{name};
    if (name == "root") return owner;
    const helper::Error err =
        testsupport::SandboxAccountIds(Options("").Sandbox(), name, &owner.uid, &owner.gid);
    EXPECT_FALSE(err) << err.message();
    return owner;
  }

  // The attach of login on engine, once the login has shown the prompt sent
  // over it. Null, with a test failure, when a step fails.
  static std::unique_ptr<testsupport::FakeConn> AttachedAtPrompt(ScriptedEngine& engine,
                                                                 LoginProcess& login) {
    std::unique_ptr<testsupport::FakeConn> conn = engine.TakeAttach();
    EXPECT_TRUE(conn) << testsupport::Tail(login.Stderr());
    if (!conn) return nullptr;
    conn->Write("prompt$ ");
    const bool shown = login.WaitOutput("prompt$ ", seconds(20));
    EXPECT_TRUE(shown) << testsupport::Tail(login.Stderr());
    return shown ? std::move(conn) : nullptr;
  }

  // A remote command's login (sleep 300, without a terminal) on engine,
  // attached, once it has passed on the frames' output; *conn the attach.
  // Null, with a test failure, when a step fails.
  std::unique_ptr<LoginProcess> CommandLoginShowing(ScriptedEngine& engine,
                                                    const std::vector<std::string>& frames,
                                                    const std::string& output,
                                                    std::unique_ptr<testsupport::FakeConn>* conn) {
    std::unique_ptr<LoginProcess> login = StartCommand(engine, "sleep 300");
    if (!login) return nullptr;
    *conn = engine.TakeAttach();
    EXPECT_TRUE(*conn) << testsupport::Tail(login->Stderr());
    if (!*conn) return nullptr;
    for (const std::string& frame : frames) (*conn)->Write(frame);
    const bool shown = login->WaitOutput(output, seconds(20));
    EXPECT_TRUE(shown) << testsupport::Tail(login->Stderr());
    return shown ? std::move(login) : nullptr;
  }

  testsupport::TempDir config_;
  testsupport::TempDir logs_;
  testsupport::TempDir locks_;  // root's alone: the logins run as root

  // The locks of kUser's logins: root's and the group of the engine socket
  // that kUser reaches (ScriptedEngine::OpenToEveryone) alone.
  std::string UserLocks() {
    const std::string dir = locks_.File("user");
    if (mkdir(dir.c_str(), 0700) == 0) {
      EXPECT_EQ(chown(dir.c_str(), 0, Owner(kUser).gid), 0);
      EXPECT_EQ(chmod(dir.c_str(), 02770), 0);
    }
    return dir;
  }
};

// ---- The engine is not there, or will not serve this user.

// A socket file that nobody listens on: connecting is refused.
std::string DeadSocket(const testsupport::TempDir& dir) {
  const std::string path = dir.File("dead.sock");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  close(fd);
  return path;
}

TEST_F(LoginFaultTest, EngineAbsentOrRefusingEndsWithFatalRecordAndUntouchedTerminal) {
  testsupport::TempDir sockets;
  testsupport::FakeEngine root_only;  // listens, but its socket admits root alone
  chmod(root_only.SocketPath().substr(0, root_only.SocketPath().rfind('/')).c_str(), 0755);
  chmod(root_only.SocketPath().c_str(), 0600);

  struct Case {
    std::string name, host, user, error_part;
  } cases[] = {
      {"no socket file", "unix://" + sockets.File("none.sock"), "",
       "Cannot connect to the Docker daemon at unix://"},
      {"nobody listening", "unix://" + DeadSocket(sockets), "",
       "Cannot connect to the Docker daemon at unix://"},
      {"socket refuses the user", root_only.Host(), kUser, "permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(LogPath().c_str());
    LoginOptions o = Options(c.host);
    o.user = c.user;
    auto login = LoginProcess::Start(o);
    ASSERT_TRUE(login);
    const termios before = login->TerminalAttributes();
    Ending end = login->Wait(seconds(60));
    EXPECT_EQ(end.status, 1) << testsupport::Tail(login->Stderr());

    std::vector<json> records = Records();
    ASSERT_FALSE(records.empty());
    const json& last = records.back();
    EXPECT_EQ(last.value("level", ""), "fatal") << last;
    std::string error = last.value("error", "");
    for (char& ch : error) ch = static_cast<char>(tolower(ch));
    std::string want = c.error_part;
    for (char& ch : want) ch = static_cast<char>(tolower(ch));
    EXPECT_NE(error.find(want), std::string::npos) << last;

    const termios after = login->TerminalAttributes();
    EXPECT_EQ(Show(after), Show(before)) << "the terminal was touched";
    EXPECT_EQ(login->Output(), "") << "nothing reaches standard output";
    // The reason reaches the user, word for word as in the log.
    EXPECT_EQ(login->Stderr(), "yv-shell: " + last.value("error", "") + "\n");
  }
  EXPECT_TRUE(root_only.Requests().empty()) << "the refused user got through";
}

// The engine check goes out early, but its failure is acted on where the
// engine is first needed: the records before the fatal one are those a login
// with an answering engine writes before it first asks about the container,
// in the same order, for an engine that answers the check late as well.
TEST_F(LoginFaultTest, FailedEngineCheckComesAfterTheSameStartUpRecords) {
  auto start_up = [](const std::vector<json>& records, size_t end) {
    std::vector<std::string> out;
    for (size_t i = 0; i < end && i < records.size(); ++i) {
      out.push_back(records[i].value("level", "") + " " + records[i].value("message", ""));
    }
    return out;
  };
  std::vector<json> good;
  {
    ScriptedEngine engine("box-root");
    engine.Hold("/_ping");  // answered once the start-up has gone on without it
    auto login = LoginProcess::Start(Options(engine.Host(), /*terminal=*/false));
    ASSERT_TRUE(login);
    ASSERT_TRUE(engine.WaitHeld("/_ping"));
    for (int i = 0; i < 400 && LogText().find("Is terminal session") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    engine.Release("/_ping");
    std::unique_ptr<testsupport::FakeConn> conn = engine.TakeAttach();
    ASSERT_TRUE(conn) << testsupport::Tail(login->Stderr());
    engine.ExecEnded();
    conn.reset();
    EXPECT_EQ(login->Wait(seconds(60)).status, 0) << testsupport::Tail(login->Stderr());
    // Its teardown goes on in a process of its own, which must be done
    // before the next login's log begins.
    ASSERT_TRUE(AwaitHandedTeardown()) << LogTail();
    good = Records();
  }
  size_t asked = 0;
  while (asked < good.size() &&
         good[asked].value("message", "") != "Checking if container box-root is running") {
    ++asked;
  }
  ASSERT_LT(asked, good.size()) << "no record of the container lookup";
  ASSERT_GT(asked, 2u);

  testsupport::TempDir sockets;
  unlink(LogPath().c_str());
  auto login = LoginProcess::Start(Options("unix://" + sockets.File("none.sock"), false));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->Wait(seconds(60)).status, 1);
  std::vector<json> failed = Records();
  ASSERT_EQ(failed.size(), asked + 1) << LogTail();
  EXPECT_EQ(failed.back().value("level", ""), "fatal") << failed.back();
  EXPECT_EQ(start_up(failed, asked), start_up(good, asked));
}

// ---- The engine goes away while the user works.

TEST_F(LoginFaultTest, EngineStoppingMidSessionEndsTheLoginAndRestoresTheTerminal) {
  ScriptedEngine engine("box-root");
  auto login = LoginProcess::Start(Options(engine.Host()));
  ASSERT_TRUE(login);
  std::unique_ptr<testsupport::FakeConn> conn = AttachedAtPrompt(engine, *login);
  ASSERT_TRUE(conn);
  EXPECT_FALSE(Cooked(login->TerminalAttributes())) << "the pump should have entered raw mode";

  // The connections drop and the socket goes: the teardown can't ask the
  // engine anything any more.
  conn.reset();
  engine.Stop();

  Ending end = login->Wait(seconds(60));
  ASSERT_GE(end.status, 0) << "the login did not end";
  EXPECT_EQ(end.status, 1);
  EXPECT_TRUE(Cooked(login->TerminalAttributes())) << Show(login->TerminalAttributes());
  // Nothing spun while the login waited for an engine that had gone.
  EXPECT_LT(end.cpu_seconds, 5.0);
  std::vector<json> records = Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().value("level", ""), "fatal") << records.back();
  EXPECT_NE(records.back().value("error", "").find("Cannot connect to the Docker daemon"),
            std::string::npos)
      << records.back();
}

// A fatal end in the middle of a terminal session, standard error on the
// terminal as over ssh: the reason comes after the terminal is back in its
// ordinary mode, on a line of its own although the prompt left the cursor
// inside one.
TEST_F(LoginFaultTest, FatalEndAfterOutputWritesItsReasonOnALineOfItsOwn) {
  ScriptedEngine engine("box-root");
  LoginOptions o = Options(engine.Host());
  o.stderr_on_terminal = true;
  auto login = LoginProcess::Start(o);
  ASSERT_TRUE(login);
  std::unique_ptr<testsupport::FakeConn> conn = AttachedAtPrompt(engine, *login);
  ASSERT_TRUE(conn);
  conn.reset();
  engine.Stop();

  Ending end = login->Wait(seconds(60));
  ASSERT_EQ(end.status, 1);
  EXPECT_TRUE(Cooked(login->TerminalAttributes())) << Show(login->TerminalAttributes());
  std::vector<json> records = Records();
  ASSERT_FALSE(records.empty());
  ASSERT_EQ(records.back().value("level", ""), "fatal") << records.back();

  // The terminal's output may still be on its way to the test's reader.
  const std::string reason = "yv-shell: the engine ended the session: it no longer answers: " +
                             records.back().value("error", "");
  EXPECT_TRUE(login->WaitOutput(reason + "\r\n", seconds(20)))
      << testsupport::Tail(login->Output());
  const std::string output = login->Output();
  const size_t prompt = output.find("prompt$ ");
  ASSERT_NE(prompt, std::string::npos) << output;
  std::string after = output.substr(prompt + 8);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0], '\r') << "back to the line's start first";
  // The terminal turns each line feed into a carriage return and a line feed.
  std::erase(after, '\r');
  EXPECT_EQ(after, "\n" + reason + "\n");
}

// An engine that stops answering holds no login for ever: each wait for an
// answer is bounded, so is the teardown, and a second signal during the
// teardown ends the login at once. The terminal is always left cooked.
TEST_F(LoginFaultTest, EngineThatStopsAnsweringCannotHoldTheLogin) {
  const std::string exec_inspect = std::string("/exec/") + ScriptedEngine::kExec + "/json";
  const std::string start = std::string("/exec/") + ScriptedEngine::kExec + "/start";
  const std::string inspect = std::string("/containers/") + ScriptedEngine::kContainer + "/json";
  struct Case {
    std::string name;
    bool hold_attach;
    int signals;  // SIGTERMs sent once the login is stuck
    int status;
    std::string record;             // in the log
    std::vector<int> blocked = {};  // on entry
  } cases[] = {
      {"attach never answered", true, 0, 1, "i/o timeout"},
      {"attach and teardown never answered, one signal", true, 1, 128 + SIGTERM,
       "the teardown took longer than 20s"},
      {"teardown never answered, two signals", false, 2, 128 + SIGTERM,
       "a second signal (TERM) during the teardown"},
      // The bound is an alarm: a caller's mask must not void it.
      {"teardown never answered, one signal, SIGALRM blocked on entry",
       false,
       1,
       128 + SIGTERM,
       "the teardown took longer than 20s",
       {SIGALRM}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(LogPath().c_str());
    ScriptedEngine engine("box-root");
    if (c.hold_attach) engine.Hold(start);
    engine.Hold(exec_inspect);
    LoginOptions options = Options(engine.Host());
    options.blocked = c.blocked;
    auto login = LoginProcess::Start(options);
    ASSERT_TRUE(login);
    std::unique_ptr<testsupport::FakeConn> conn;
    // The container is inspected once on the way in (is it the user's?):
    // only the teardown's inspection is held.
    if (c.hold_attach) {
      ASSERT_TRUE(engine.WaitHeld(start));
      engine.Hold(inspect);
    } else {
      conn = engine.TakeAttach();
      ASSERT_TRUE(conn);
      engine.Hold(inspect);
      conn->Write("ready ");
      ASSERT_TRUE(login->WaitOutput("ready ", seconds(20))) << testsupport::Tail(login->Stderr());
      ASSERT_FALSE(Cooked(login->TerminalAttributes()));
    }
    for (int i = 0; i < c.signals; ++i) {
      login->Signal(SIGTERM);
      // The second only once the teardown is stuck in its first inspection.
      if (i == 0) {
        ASSERT_TRUE(engine.WaitHeld(exec_inspect));
      }
    }
    // Up to three bounded waits in a row: the attach, the look at the
    // container, and the teardown's own bound.
    Ending end = login->Wait(seconds(180));
    ASSERT_GE(end.status, 0) << "the login did not end";
    EXPECT_EQ(end.status, c.status) << testsupport::Tail(login->Stderr());
    EXPECT_TRUE(Cooked(login->TerminalAttributes())) << Show(login->TerminalAttributes());
    EXPECT_NE(LogText().find(c.record), std::string::npos) << LogTail();
    EXPECT_EQ(
        engine.Count("POST", std::string("/containers/") + ScriptedEngine::kContainer + "/kill"),
        0);
  }
}

// A signal's teardown needs no new thread: with none to be had when the
// signal comes (the user at their process limit), the signal dispatcher is
// still free, so that a second signal ends the login at once.
TEST_F(LoginFaultTest, TeardownWithNoThreadToBeHadStillTakesASecondSignal) {
  const std::string exec_inspect = std::string("/exec/") + ScriptedEngine::kExec + "/json";
  WriteMainConfig("box-", "", UserLocks());
  ScriptedEngine engine(std::string("box-") + kUser, Owner(kUser));
  engine.OpenToEveryone();
  LoginOptions o = Options(engine.Host());
  o.user = kUser;  // root is not held to the process limit
  auto login = LoginProcess::Start(o);
  ASSERT_TRUE(login);
  std::unique_ptr<testsupport::FakeConn> conn = engine.TakeAttach();
  ASSERT_TRUE(conn) << testsupport::Tail(login->Stderr());
  conn->Write("ready ");
  ASSERT_TRUE(login->WaitOutput("ready ", seconds(20))) << testsupport::Tail(login->Stderr());
  engine.Hold(exec_inspect);
  // Lowered by a process of the user's own: this test may lack the
  // capability to change another user's limits.
  const ScriptedEngine::Owner owner = Owner(kUser);
  const pid_t setter = fork();
  ASSERT_GE(setter, 0);
  if (setter == 0) {
    const rlimit one{1, 1};
    const bool ok = setgroups(0, nullptr) == 0 && setresgid(owner.gid, owner.gid, owner.gid) == 0 &&
                    setresuid(owner.uid, owner.uid, owner.uid) == 0 &&
                    prlimit(login->pid(), RLIMIT_NPROC, &one, nullptr) == 0;
    _exit(ok ? 0 : 1);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(setter, &wstatus, 0), setter);
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "the limit was not lowered";
  login->Signal(SIGTERM);
  ASSERT_TRUE(engine.WaitHeld(exec_inspect)) << testsupport::Tail(login->Stderr());
  login->Signal(SIGTERM);
  Ending end = login->Wait(seconds(60));
  ASSERT_GE(end.status, 0) << "the login did not end";
  EXPECT_EQ(end.status, 128 + SIGTERM) << testsupport::Tail(login->Stderr());
  EXPECT_NE(LogText().find("a second signal (TERM) during the teardown"), std::string::npos)
      << LogTail();
  EXPECT_TRUE(Cooked(login->TerminalAttributes())) << Show(login->TerminalAttributes());
}

// A SIGALRM that is not the teardown's own (the caller may send one, or
// leave an alarm pending across exec) neither ends the session nor cuts the
// teardown short: the session is counted and ends with its status, and no
// overrun is recorded.
TEST_F(LoginFaultTest, ForeignAlarmEndsNeitherTheSessionNorItsTeardown) {
  const std::string exec_inspect = std::string("/exec/") + ScriptedEngine::kExec + "/json";
  ScriptedEngine engine("box-root");
  auto login = LoginProcess::Start(Options(engine.Host()));
  ASSERT_TRUE(login);
  std::unique_ptr<testsupport::FakeConn> conn = engine.TakeAttach();
  ASSERT_TRUE(conn);
  conn->Write("ready ");
  ASSERT_TRUE(login->WaitOutput("ready ", seconds(20))) << testsupport::Tail(login->Stderr());
  login->Signal(SIGALRM);
  conn->Write("still ");
  ASSERT_TRUE(login->WaitOutput("still ", seconds(20))) << testsupport::Tail(login->Stderr());

  engine.Hold(exec_inspect);
  login->Signal(SIGTERM);
  ASSERT_TRUE(engine.WaitHeld(exec_inspect));
  login->Signal(SIGALRM);
  // Seen once the login said so, or ended (cut short).
  for (int i = 0; i < 200 && LogText().find("Ignoring SIGALRM") == std::string::npos &&
                  login->Wait(milliseconds(100)).status < 0;
       ++i) {
  }
  engine.Release(exec_inspect);
  Ending end = login->Wait(seconds(60));
  ASSERT_GE(end.status, 0) << "the login did not end";
  EXPECT_EQ(end.status, 128 + SIGTERM) << testsupport::Tail(login->Stderr());
  EXPECT_EQ(LogText().find("took longer"), std::string::npos) << LogTail();
  EXPECT_EQ(CountMessages("root's session e1 has ended"), 1) << LogTail();
}

// The engine ending the session (a restart, a crash, its container stopped
// under it) is told to the user in one line and logged; the status stays the
// command's when the engine reported one. A command that ended by itself in
// a container that another session's teardown then removed is no such end.
TEST_F(LoginFaultTest, EngineEndingTheSessionIsToldToTheUser) {
  using After = ScriptedEngine::AfterEnd;
  struct Case {
    std::string name;
    int exit_code;  // the exec's, as the engine reports it; -1: the engine stops first
    After after;
    int status;
    std::string line;  // on standard error; empty: none
  } cases[] = {
      {"container stopped under the command", 137, After::kStopped, 137,
       "yv-shell: the engine ended the session: its container c0ffee stopped; the command ended "
       "with status 137\n"},
      {"container gone with the command", 137, After::kGone, 137,
       "yv-shell: the engine ended the session: its container c0ffee is gone; the command ended "
       "with status 137\n"},
      {"container inspection failing", 137, After::kFailing, 137,
       "yv-shell: the engine ended the session: it no longer answers: Error response from daemon: "
       "the engine is shutting down; the command ended with status 137\n"},
      {"engine gone with the stream", -1, After::kAsBefore, 1,
       "yv-shell: the engine ended the session: it no longer answers: Cannot connect to the Docker "
       "daemon at "},
      {"command ended by itself, container then gone", 0, After::kGone, 0, ""},
      {"command killed on its own, container runs on", 137, After::kAsBefore, 137, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(LogPath().c_str());
    ScriptedEngine engine("box-root");
    std::unique_ptr<testsupport::FakeConn> conn;
    auto login = CommandLoginShowing(engine, {Frame(1, "working\n")}, "working\n", &conn);
    ASSERT_TRUE(login);
    if (c.exit_code < 0) {
      engine.Stop();
    } else {
      engine.SetExitCode(c.exit_code);
      engine.ContainerAfterTheEnd(c.after);
      engine.ExecEnded();
    }
    conn.reset();  // the stream is cut
    Ending end = login->Wait(seconds(60));
    ASSERT_GE(end.status, 0) << "the login did not end";
    EXPECT_EQ(end.status, c.status) << testsupport::Tail(login->Stderr());
    const std::string err = login->Stderr();
    if (c.line.empty()) {
      EXPECT_EQ(err.find("the engine ended the session"), std::string::npos) << err;
      EXPECT_EQ(LogText().find("The engine ended"), std::string::npos) << LogTail();
    } else {
      EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line: " << err;
      EXPECT_EQ(CountMessages("The engine ended root's session e1"), 1) << LogTail();
    }
  }
}

// A command that ended by itself keeps its status when the engine then fails
// the look at its container: the process the teardown went to reports that
// look's failure, and leaves the container to a reap.
TEST_F(LoginFaultTest, StatusOfACommandThatEndedOutlivesAFailedLook) {
  ScriptedEngine engine("box-root");
  std::unique_ptr<testsupport::FakeConn> conn;
  auto login = CommandLoginShowing(engine, {Frame(1, "working\n")}, "working\n", &conn);
  ASSERT_TRUE(login);
  engine.SetExitCode(3);
  engine.ContainerAfterTheEnd(ScriptedEngine::AfterEnd::kFailing);
  engine.ExecEnded();
  conn.reset();
  Ending end = login->Wait(seconds(60));
  EXPECT_EQ(end.status, 3) << testsupport::Tail(login->Stderr());
  ASSERT_TRUE(AwaitHandedTeardown()) << LogTail();
  EXPECT_NE(LogText().find("could not be inspected, and is left"), std::string::npos) << LogTail();
  EXPECT_EQ(
      engine.Count("POST", std::string("/containers/") + ScriptedEngine::kContainer + "/kill"), 0);
}

// A session whose stream broke, or closed while its command still ran, did
// not succeed: status 255, and the idle container still goes.
TEST_F(LoginFaultTest, BrokenStreamEndsWithStatus255) {
  for (bool garbage : {true, false}) {
    SCOPED_TRACE(garbage ? "a frame of an unknown type" : "the stream closes, the exec runs on");
    unlink(LogPath().c_str());
    ScriptedEngine engine("box-root");
    std::vector<std::string> frames = {Frame(1, "partial output\n")};
    if (garbage) frames.push_back(Frame(7, "x"));
    std::unique_ptr<testsupport::FakeConn> conn;
    auto login = CommandLoginShowing(engine, frames, "partial output\n", &conn);
    ASSERT_TRUE(login);
    conn.reset();
    Ending end = login->Wait(seconds(60));
    ASSERT_GE(end.status, 0) << "the login did not end";
    EXPECT_EQ(end.status, 255) << testsupport::Tail(login->Stderr());
    EXPECT_EQ(
        engine.Count("POST", std::string("/containers/") + ScriptedEngine::kContainer + "/kill"),
        1);
    // The fake reports no process for its exec: nothing to hang up, and the
    // log says the shell was left running.
    EXPECT_NE(LogText().find("its shell was left running"), std::string::npos) << LogTail();
  }
}

// A failure the session cannot go on from, once its exec exists, still tears
// the session down: the idle container is killed, the failure's record is
// the last word and the status is 1. With no thread to be had at all (a user
// at their process limit) the login fails as well, not by an abort, and
// before it makes anything: the threads its end needs come first.
TEST_F(LoginFaultTest, FatalFailureAfterTheExecExistsGoesThroughTheTeardown) {
  struct Case {
    std::string name;
    bool refuse_attach;
    rlim_t stack;  // the login's stack limit: RLIM_INFINITY as the test has it
    std::string error;
    bool session;  // the exec was created
  } cases[] = {
      {"attach refused", true, RLIM_INFINITY, "exec/e1/start, received 500", true},
      {"no thread to be had", false, rlim_t{1} << 60, "unable to start a thread", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's runtime cannot even start under such a stack limit.
    if (c.stack != RLIM_INFINITY) continue;
#endif
    unlink(LogPath().c_str());
    ScriptedEngine engine("box-root");
    if (c.refuse_attach) engine.RefuseAttach();
    LoginOptions o = Options(engine.Host(), /*terminal=*/false);
    o.args = {"-c", "sleep 300"};
    o.stack = c.stack;
    auto login = LoginProcess::Start(o);
    ASSERT_TRUE(login);
    Ending end = login->Wait(seconds(60));
    ASSERT_GE(end.status, 0) << "the login did not end";
    EXPECT_EQ(end.status, 1) << testsupport::Tail(login->Stderr());
    const std::string c0 = std::string("/containers/") + ScriptedEngine::kContainer;
    EXPECT_EQ(engine.Count("POST", c0 + "/exec"), c.session ? 1 : 0) << LogText();
    EXPECT_EQ(engine.Count("POST", c0 + "/kill"), c.session ? 1 : 0) << LogText();
    EXPECT_EQ(CountMessages("root's session e1 has ended"), c.session ? 1 : 0) << LogText();
    std::vector<json> records = Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().value("level", ""), "fatal") << records.back();
    EXPECT_NE(records.back().value("error", "").find(c.error), std::string::npos) << records.back();
    EXPECT_NE(login->Stderr().find(c.error), std::string::npos)
        << testsupport::Tail(login->Stderr());
  }
}

// After a detach, the watcher left behind must not take the engine's word
// for the session's process: here the engine reports a process of another
// user (this test's own, which outlives the session). The watcher waits
// through the engine instead, and removes the container once the engine
// reports the session ended.
TEST_F(LoginFaultTest, DetachedWatcherDoesNotWaitOnAProcessThatIsNotTheUsers) {
  const std::string user = kUser;
  WriteMainConfig("box-", "", UserLocks());
  ScriptedEngine engine("box-" + user, Owner(user));
  engine.OpenToEveryone();
  engine.SetRunningPid(getpid());
  LoginOptions o = Options(engine.Host());
  o.user = user;
  auto login = LoginProcess::Start(o);
  ASSERT_TRUE(login);
  std::unique_ptr<testsupport::FakeConn> conn = AttachedAtPrompt(engine, *login);
  ASSERT_TRUE(conn);
  login->Type("\x10\x11");  // in one write
  Ending end = login->Wait(seconds(60));
  ASSERT_EQ(end.status, 0) << testsupport::Tail(login->Stderr());
  const std::string watching = "Watching " + user + "'s detached session e1";
  const std::string kill = std::string("/containers/") + ScriptedEngine::kContainer + "/kill";
  for (int i = 0; i < 200 && LogText().find(watching) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(LogText().find(watching), std::string::npos) << LogText();
  EXPECT_EQ(engine.Count("POST", kill), 0) << "the detached shell keeps the container";

  engine.ExecEnded();
  for (int i = 0; i < 300 && engine.Count("POST", kill) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(engine.Count("POST", kill), 1) << LogText();
  const std::string ended = user + "'s detached session e1 has ended";
  for (int i = 0; i < 100 && LogText().find(ended) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(LogText().find(ended), std::string::npos) << LogText();
}

// A command that ended by itself: the login ends with its status while the
// teardown's look at the container is still unanswered, and the teardown
// then goes on without it, counting and killing once.
TEST_F(LoginFaultTest, StatusOfACommandThatEndedComesBeforeItsTeardown) {
  const std::string c = std::string("/containers/") + ScriptedEngine::kContainer;
  ScriptedEngine engine("box-root");
  auto login = StartCommand(engine, "exit 5");
  ASSERT_TRUE(login);
  // The login looks at its container once and finds no other exec there;
  // the process it hands the count and kill to looks the container up by
  // its name first.
  const std::string handed_look = "/containers/box-root/json";
  ASSERT_NO_FATAL_FAILURE(EndWithLookHeld(engine, *login, handed_look));
  Ending end = login->Wait(seconds(20));
  EXPECT_EQ(end.status, 5) << testsupport::Tail(login->Stderr());
  EXPECT_EQ(engine.Count("POST", c + "/kill"), 0) << "the count has not been answered yet";
  EXPECT_EQ(CountMessages("root's session e1 has ended"), 0) << LogTail();
  engine.Release(handed_look);
  ASSERT_TRUE(AwaitHandedTeardown()) << LogText();
  EXPECT_EQ(engine.Count("POST", c + "/kill"), 1) << LogTail();
  EXPECT_EQ(CountMessages("root's session e1 has ended"), 1) << LogTail();
  EXPECT_EQ(CountMessages("root has successfully logout"), 1) << LogTail();
}

// The process the teardown went to, killed before its count: the session's
// lease is still there, for a reap to finish the count and kill.
TEST_F(LoginFaultTest, HandedTeardownKilledLeavesTheLease) {
  const std::string c = std::string("/containers/") + ScriptedEngine::kContainer;
  ScriptedEngine engine("box-root");
  auto login = StartCommand(engine, "exit 5");
  ASSERT_TRUE(login);
  // The login looks at its container once and finds no other exec there;
  // the process it hands the count and kill to looks the container up by
  // its name first.
  const std::string handed_look = "/containers/box-root/json";
  ASSERT_NO_FATAL_FAILURE(EndWithLookHeld(engine, *login, handed_look));
  EXPECT_EQ(login->Wait(seconds(20)).status, 5) << testsupport::Tail(login->Stderr());
  // This test's own: the engine's address is in its environment.
  const std::vector<pid_t> ended = testsupport::ProcessesWith("environ", "YV_SHELL_ENDED_SESSION=");
  std::vector<pid_t> handed;
  for (pid_t pid : testsupport::ProcessesWith("environ", "DOCKER_HOST=" + engine.Host() + " ")) {
    if (std::find(ended.begin(), ended.end(), pid) != ended.end()) handed.push_back(pid);
  }
  ASSERT_EQ(handed.size(), 1u) << LogTail();
  ASSERT_EQ(kill(handed[0], SIGKILL), 0);
  for (int i = 0; i < 100 && kill(handed[0], 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bool lease = false;
  for (const auto& entry : std::filesystem::directory_iterator(locks_.path())) {
    lease = lease || entry.path().filename().string().starts_with("yv-shell-0.lease.e1");
  }
  EXPECT_TRUE(lease) << "the session's lease went with its login\n" << LogTail();
  engine.Release(handed_look);
  EXPECT_EQ(engine.Count("POST", c + "/kill"), 0) << LogTail();
}

TEST_F(LoginFaultTest, LoginThatJoinsDuringTheCountKeepsTheContainer) {
  // The count found no other session, but another login created its exec
  // meanwhile: the look right before the kill sees it, and nothing is killed.
  ScriptedEngine engine("box-root");
  engine.OtherLoginDuringTheCount();
  engine.SetExitCode(3);
  auto login = StartCommand(engine, "exit 3");
  ASSERT_TRUE(login);
  std::unique_ptr<testsupport::FakeConn> conn = engine.TakeAttach();
  ASSERT_TRUE(conn);
  engine.ExecEnded();
  conn.reset();
  Ending end = login->Wait(seconds(60));
  EXPECT_EQ(end.status, 3) << testsupport::Tail(login->Stderr());
  ASSERT_TRUE(AwaitHandedTeardown()) << LogTail();
  const std::string c = std::string("/containers/") + ScriptedEngine::kContainer;
  EXPECT_EQ(engine.Count("POST", c + "/kill"), 0) << LogTail();
  EXPECT_GE(engine.Count("GET", c + "/json"), 2);
}

// ---- The engine's reasons reach the log and the user.

// A pull refused at once or failing inside its progress stream: the pull's
// reason is logged, and is the reason the user reads when the create then
// fails for the missing image.
TEST_F(LoginFaultTest, FailedPullIsTheReasonTheLoginEndsWith) {
  auto stream = [](std::vector<std::string> chunks) {
    FakeReply reply = FakeReply::Json(200, "");
    reply.chunks = std::move(chunks);
    return reply;
  };
  const std::string progress = R"({"status":"Pulling from library/yv-test","id":"latest"})"
                               "\r\n";
  const struct {
    const char* what;
    FakeReply reply;
    std::string reason;
    std::string shown = reason;  // on the terminal
  } cases[] = {
      {"docker: refused at once",
       FakeReply::Json(500, R"({"message":"Get \"https://registry-1.docker.io/v2/\": dial tcp: )"
                            R"(lookup registry-1.docker.io: no such host"})"),
       "Error response from daemon: Get \"https://registry-1.docker.io/v2/\": dial tcp: lookup "
       "registry-1.docker.io: no such host"},
      {"docker: access denied in the stream",
       stream({progress, R"({"errorDetail":{"message":"pull access denied for yv-test, )"
                         R"(repository does not exist or may require 'docker login'"},)"
                         R"("error":"pull access denied for yv-test"})"
                         "\r\n"}),
       "Error response from daemon: pull access denied for yv-test, repository does not exist or "
       "may require 'docker login'"},
      {"docker: manifest unknown in the stream",
       stream({progress, R"({"errorDetail":{"message":"manifest for yv-test:latest not found: )",
               R"(manifest unknown"},"error":"manifest unknown"})"
               "\r\n"}),
       "Error response from daemon: manifest for yv-test:latest not found: manifest unknown"},
      {"podman: no such host in the stream",
       stream({R"({"progressDetail":{},"errorDetail":{"message":"pinging container registry )"
               R"(r.example: dial tcp: lookup r.example: no such host"},"error":"x"})"
               "\n"}),
       "Error response from daemon: pinging container registry r.example: dial tcp: lookup "
       "r.example: no such host"},
      // A registry's words in the engine's: commands to the terminal (clear
      // it, set the clipboard) in them show as text.
      {"a registry's terminal controls in the stream",
       stream({progress, R"({"errorDetail":{"message":"denied\u001b[2J\u001b]52;c;ZWNobw==\u0007 )"
                         R"(\u009b2J"},"error":"denied"})"
                         "\r\n"}),
       "Error response from daemon: denied\x1b[2J\x1b]52;c;ZWNobw==\x07 \xc2\x9b"
       "2J",
       "Error response from daemon: denied?[2J?]52;c;ZWNobw==? ?2J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(LogPath().c_str());
    ScriptedEngine engine("box-root");
    engine.NothingThere(c.reply);
    auto login = StartCommand(engine, "true");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->Wait(seconds(60)).status, 1);
    const std::string error = "unable to pull image yv-test:latest: " + c.reason;
    EXPECT_EQ(login->Stderr(),
              "Pulling image yv-test:latest\nPulling image yv-test:latest failed\n"
              "yv-shell: unable to pull image yv-test:latest: " +
                  c.shown + "\n");
    bool pull_logged = false;
    for (const json& r : Records()) {
      pull_logged |= r.value("level", "") == "error" &&
                     r.value("message", "") == "Image yv-test:latest could not be pulled" &&
                     r.value("error", "") == error;
    }
    EXPECT_TRUE(pull_logged) << LogText();
    const std::vector<json> records = Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().value("level", ""), "fatal");
    EXPECT_EQ(records.back().value("error", ""), error);
  }
}

// The last session's kill: a refused kill is logged with the engine's words
// and the user is not logged out; a container that had stopped already is.
TEST_F(LoginFaultTest, FailedKillIsLoggedAsSuch) {
  const std::string killed = "Container " + std::string(ScriptedEngine::kContainer);
  const struct {
    const char* what;
    FakeReply reply;
    std::string level, message, error;
    bool logout;
  } cases[] = {
      {"refused", FakeReply::Json(500, R"({"message":"permission denied"})"), "error",
       killed + " could not be killed", "Error response from daemon: permission denied", false},
      {"docker: stopped already",
       FakeReply::Json(409, R"({"message":"Cannot kill container: c0ffee: Container c0ffee is )"
                            R"(not running"})"),
       "info", killed + " had stopped before its kill",
       "Error response from daemon: Cannot kill container: c0ffee: Container c0ffee is not "
       "running",
       true},
      {"podman: removed already",
       FakeReply::Json(404, R"({"cause":"no such container","message":"no container with name )"
                            R"(or ID \"c0ffee\" found: no such container"})"),
       "info", killed + " had stopped before its kill",
       "Error response from daemon: no container with name or ID \"c0ffee\" found: no such "
       "container",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(LogPath().c_str());
    ScriptedEngine engine("box-root");
    engine.AnswerKill(c.reply);
    auto login = StartCommand(engine, "true");
    ASSERT_TRUE(login);
    std::unique_ptr<testsupport::FakeConn> conn = engine.TakeAttach();
    ASSERT_TRUE(conn) << testsupport::Tail(login->Stderr());
    engine.ExecEnded();
    conn.reset();
    EXPECT_EQ(login->Wait(seconds(60)).status, 0) << testsupport::Tail(login->Stderr());
    ASSERT_TRUE(AwaitHandedTeardown()) << LogText();
    EXPECT_EQ(
        engine.Count("POST", std::string("/containers/") + ScriptedEngine::kContainer + "/kill"),
        1);
    int found = 0;
    for (const json& r : Records()) {
      found += r.value("level", "") == c.level && r.value("message", "") == c.message &&
               r.value("error", "") == c.error;
    }
    EXPECT_EQ(found, 1) << LogText();
    EXPECT_EQ(CountMessages("root has successfully logout"), c.logout ? 1 : 0) << LogText();
  }
}

// ---- Termination signals at each stage of a login.

enum class Stage { kBeforeExec, kAttach, kPumping, kTeardown };

struct SignalCase {
  int signo;
  Stage stage;
};

std::string CaseName(const ::testing::TestParamInfo<SignalCase>& info) {
  static const char* const kStages[] = {"BeforeExec", "Attach", "Pumping", "Teardown"};
  return std::string(sigabbrev_np(info.param.signo)) + "_" +
         kStages[static_cast<int>(info.param.stage)];
}

class SignalStageTest : public LoginFaultTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalStageTest, EndsAsDocumentedAndLeavesNoRawTerminal) {
  const SignalCase c = GetParam();
  const std::string exec = std::string("/containers/") + ScriptedEngine::kContainer + "/exec";
  const std::string attach = std::string("/exec/") + ScriptedEngine::kExec + "/start";
  const std::string inspect = std::string("/containers/") + ScriptedEngine::kContainer + "/json";
  const std::string kill = std::string("/containers/") + ScriptedEngine::kContainer + "/kill";

  ScriptedEngine engine("box-root");
  if (c.stage == Stage::kBeforeExec) engine.Hold(exec);
  if (c.stage == Stage::kAttach) engine.Hold(attach);

  auto login = LoginProcess::Start(Options(engine.Host()));
  ASSERT_TRUE(login);
  const termios before = login->TerminalAttributes();
  std::unique_ptr<testsupport::FakeConn> conn;
  // A session ended by a signal: 128 + its number, whether by the signal's
  // ordinary effect (before the exec exists) or through the teardown.
  int want_status = 128 + c.signo;
  switch (c.stage) {
    case Stage::kBeforeExec:
      ASSERT_TRUE(engine.WaitHeld(exec));
      break;
    case Stage::kAttach:
      ASSERT_TRUE(engine.WaitHeld(attach));
      break;
    case Stage::kPumping:
      conn = engine.TakeAttach();
      ASSERT_TRUE(conn);
      conn->Write("ready ");
      ASSERT_TRUE(login->WaitOutput("ready ", seconds(20))) << testsupport::Tail(login->Stderr());
      ASSERT_FALSE(Cooked(login->TerminalAttributes()));
      break;
    case Stage::kTeardown:
      // The shell ends; the teardown stops in its inspection. (The login's
      // own inspection, of the container it joins, is over by the attach.)
      conn = engine.TakeAttach();
      ASSERT_TRUE(conn);
      // Its status, that of a command a signal ended (SIGABRT), keeps the
      // teardown in the login: one of its own end is handed over.
      engine.Hold(inspect);
      engine.SetExitCode(128 + SIGABRT);
      engine.ExecEnded();
      conn.reset();
      ASSERT_TRUE(engine.WaitHeld(inspect));
      want_status = 128 + SIGABRT;  // the command's own: one signal does not cut the teardown short
      break;
  }
  login->Signal(c.signo);
  if (c.stage == Stage::kTeardown) {
    // Give the signal time to reach the watcher before the teardown goes on:
    // it must change nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    engine.Release(inspect);
  }
  Ending end = login->Wait(seconds(60));
  ASSERT_GE(end.status, 0) << "the login did not end";
  EXPECT_EQ(end.status, want_status) << testsupport::Tail(login->Stderr());
  EXPECT_TRUE(Cooked(login->TerminalAttributes())) << Show(login->TerminalAttributes());
  if (c.stage == Stage::kBeforeExec) {
    EXPECT_EQ(Show(login->TerminalAttributes()), Show(before));
    EXPECT_EQ(engine.Count("POST", kill), 0);
    EXPECT_EQ(LogText().find("has ended"), std::string::npos)
        << "no teardown before the exec exists";
  } else {
    EXPECT_EQ(engine.Count("POST", kill), 1) << "the idle container is killed once";
    EXPECT_EQ(CountMessages("root's session e1 has ended"), 1) << LogTail();
  }
}

std::vector<SignalCase> AllSignalCases() {
  std::vector<SignalCase> out;
  for (int signo : {SIGTERM, SIGHUP, SIGQUIT, SIGINT}) {
    for (Stage s : {Stage::kBeforeExec, Stage::kAttach, Stage::kPumping, Stage::kTeardown})
      out.push_back({signo, s});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Stages, SignalStageTest, ::testing::ValuesIn(AllSignalCases()), CaseName);

// ---- Termination signals while the login makes its container.

// Where the login stands when the signal comes: the request it waits on.
enum class Making { kBeforeCreate, kDuringCreate, kAfterCreate, kAfterStart, kAfterExecCreate };

struct MakingCase {
  int signo;
  Making moment;
  bool other_session = false;  // another login's session runs in it once it started
};

std::string MakingCaseName(const ::testing::TestParamInfo<MakingCase>& info) {
  static const char* const kMoments[] = {"BeforeCreate", "DuringCreate", "AfterCreate",
                                         "AfterStart", "AfterExecCreate"};
  return std::string(sigabbrev_np(info.param.signo)) + "_" +
         kMoments[static_cast<int>(info.param.moment)] +
         (info.param.other_session ? "_OtherSession" : "");
}

class MakingSignalTest : public LoginFaultTest, public ::testing::WithParamInterface<MakingCase> {};

// A signal at any moment once the login may have created its container
// ends through a teardown that removes that container (no session uses
// it); before that the login ends at once. Either way the status is 128 +
// the signal's number, nothing of the login's runs on, and the log says
// what was decided.
TEST_P(MakingSignalTest, RemovesWhatTheLoginMade) {
  const MakingCase c = GetParam();
  const std::string container = std::string("/containers/") + ScriptedEngine::kContainer;
  const std::string attach = std::string("/exec/") + ScriptedEngine::kExec + "/start";
  const std::string held = c.moment == Making::kBeforeCreate   ? "/images/json"
                           : c.moment == Making::kDuringCreate ? "/containers/create"
                           : c.moment == Making::kAfterCreate  ? container + "/start"
                           : c.moment == Making::kAfterStart   ? container + "/exec"
                                                               : attach;
  ScriptedEngine engine("box-root");
  engine.NoContainerYet();
  if (c.other_session) engine.OtherSessionThroughout();
  engine.Hold(held);
  auto login = LoginProcess::Start(Options(engine.Host()));
  ASSERT_TRUE(login);
  ASSERT_TRUE(engine.WaitHeld(held)) << testsupport::Tail(login->Stderr());
  login->Signal(c.signo);
  if (c.moment == Making::kDuringCreate) {
    // The engine answers the create late: what it made is still removed.
    std::this_thread::sleep_for(milliseconds(300));
    engine.Release(held);
  }
  Ending end = login->Wait(seconds(60));
  ASSERT_GE(end.status, 0) << "the login did not end";
  EXPECT_EQ(end.status, 128 + c.signo) << testsupport::Tail(login->Stderr());
  EXPECT_TRUE(Cooked(login->TerminalAttributes())) << Show(login->TerminalAttributes());
  EXPECT_EQ(engine.Count("POST", attach), c.moment == Making::kAfterExecCreate ? 1 : 0)
      << "no session is started once the signal came";
  const int removed = engine.Count("DELETE", container);
  const int killed = engine.Count("POST", container + "/kill");
  switch (c.moment) {
    case Making::kBeforeCreate:
      EXPECT_EQ(engine.Count("POST", "/containers/create"), 0);
      EXPECT_EQ(removed + killed, 0);
      EXPECT_NE(
          LogText().find("root's login was ended by SIG" + std::string(sigabbrev_np(c.signo)) +
                         " before its session began: it had made no container"),
          std::string::npos)
          << LogTail();
      break;
    case Making::kAfterStart:
      if (c.other_session) {
        EXPECT_EQ(removed + killed, 0) << LogTail();
        EXPECT_NE(
            LogText().find("the container c0ffee it made is kept, as another session uses it"),
            std::string::npos)
            << LogTail();
        break;
      }
      [[fallthrough]];
    case Making::kDuringCreate:
    case Making::kAfterCreate:
      EXPECT_EQ(removed, 1) << LogTail();
      EXPECT_NE(LogText().find("removing the container c0ffee it made, as no session uses it"),
                std::string::npos)
          << LogTail();
      break;
    case Making::kAfterExecCreate:
      // The session exists: its own teardown, which kills the idle container.
      EXPECT_EQ(killed, 1) << LogTail();
      EXPECT_EQ(CountMessages("root's session e1 has ended"), 1) << LogTail();
      break;
  }
}

std::vector<MakingCase> AllMakingCases() {
  std::vector<MakingCase> out;
  for (int signo : {SIGHUP, SIGTERM}) {
    for (Making m : {Making::kBeforeCreate, Making::kDuringCreate, Making::kAfterCreate,
                     Making::kAfterStart, Making::kAfterExecCreate}) {
      out.push_back({signo, m});
    }
    out.push_back({signo, Making::kAfterStart, /*other_session=*/true});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Moments, MakingSignalTest, ::testing::ValuesIn(AllMakingCases()),
                         MakingCaseName);

// ---- A log that can't be written: records are lost, the session is not.

// A tiny tmpfs with no room left, unmounted with the object.
class FullTmpfs {
 public:
  explicit FullTmpfs(const std::string& dir) : dir_(dir) {
    mounted_ = mount("yv-full", dir.c_str(), "tmpfs", 0, "size=64k,mode=0777") == 0;
    if (!mounted_) return;
    std::ofstream fill(dir + "/fill", std::ios::binary);
    std::string block(4096, 'x');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) && fill.flush()) {
    }
  }
  ~FullTmpfs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST_F(LoginFaultTest, UnwritableLogLosesRecordsButNotTheSession) {
  struct Case {
    std::string name, user;
    bool full_tmpfs;
    std::string reason;
  } cases[] = {
      {"directory not writable", kUser, false, "ermission denied"},
      {"file system full", "", true, "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir log_dir;  // 0755, owned by root
    std::unique_ptr<FullTmpfs> tmpfs;
    if (c.full_tmpfs) {
      tmpfs = std::make_unique<FullTmpfs>(log_dir.path());
      ASSERT_TRUE(tmpfs->mounted()) << "mount tmpfs: " << strerror(errno);
    }
    const std::string path = log_dir.File("yv.log");
    json main = {
        {"logging", {{"level", 0}, {"path", path}}},
        {"lockDir", c.user.empty() ? locks_.path() : UserLocks()},
        {"container", {{"image", "yv-test:latest"}, {"prefix", "box-"}, {"shell", "/bin/sh"}}}};
    config_.Write("yv-shell.json", main.dump());

    const std::string user = c.user.empty() ? std::string("root") : c.user;
    ScriptedEngine engine("box-" + user, Owner(user));
    engine.OpenToEveryone();
    LoginOptions o = Options(engine.Host(), /*terminal=*/false);
    o.user = c.user;
    o.args = {"-c", "echo hello"};
    auto login = LoginProcess::Start(o);
    ASSERT_TRUE(login);
    login->CloseInput();
    std::unique_ptr<testsupport::FakeConn> conn = engine.TakeAttach();
    ASSERT_TRUE(conn);
    conn->Write(Frame(1, "hello\n"));
    engine.SetExitCode(3);
    engine.ExecEnded();
    conn.reset();

    Ending end = login->Wait(seconds(60));
    EXPECT_EQ(end.status, 3) << "the session ends normally";
    EXPECT_EQ(login->Output(), "hello\n");
    const std::vector<std::string> lines = testsupport::Lines(login->Stderr());
    EXPECT_GE(lines.size(), 5u) << "one line per lost record";
    for (const std::string& line : lines) {
      EXPECT_NE(line.find("could not write event: "), std::string::npos) << line;
      EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    }
    // The teardown after the status leaves no record to wait for here.
    const std::string kill = std::string("/containers/") + ScriptedEngine::kContainer + "/kill";
    for (int i = 0; i < 300 && engine.Count("POST", kill) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(engine.Count("POST", kill), 1);
  }
}

// ---- Hostile include files: the login goes on with the rest.

TEST_F(LoginFaultTest, HostileIncludeFilesAreSkipped) {
  testsupport::TempDir conf;
  chmod(conf.path().c_str(), 0755);
  const std::string me = std::string(R"({"match":{"type":"user","name":")") + kUser + R"("},)";
  // Huge but valid, for another user: read, decoded, not selected.
  conf.Write("00-huge.json", R"({"match":{"type":"user","name":"nobody"},"pad":")" +
                                 std::string(64 << 20, 'x') + R"("})");
  // Deeply nested: unclosed (invalid), and closed under an unknown key (valid, another user).
  conf.Write("01-deep-open.json",
             me + R"("container":{"prefix":"deep-"},"x":)" + std::string(1 << 20, '['));
  conf.Write("02-deep-closed.json", R"({"match":{"type":"user","name":"nobody"},"x":)" +
                                        std::string(100000, '[') + std::string(100000, ']') + "}");
  // Not UTF-8.
  conf.Write("03-latin1.json", me + "\"container\":{\"prefix\":\"caf\xe9-\"}}");
  // A directory, an unreadable file, symbolic-link loops.
  mkdir(conf.File("04-dir.json").c_str(), 0755);
  conf.Write("05-unreadable.json", me + R"("container":{"prefix":"secret-"}})");
  chmod(conf.File("05-unreadable.json").c_str(), 0);
  ASSERT_EQ(symlink("06-loop.json", conf.File("06-loop.json").c_str()), 0) << strerror(errno);
  ASSERT_EQ(symlink("07-loop-b.json", conf.File("07-loop-a.json").c_str()), 0) << strerror(errno);
  ASSERT_EQ(symlink("07-loop-a.json", conf.File("07-loop-b.json").c_str()), 0) << strerror(errno);

  for (bool with_good_file : {false, true}) {
    SCOPED_TRACE(with_good_file ? "with a matching file after them" : "main configuration only");
    if (with_good_file) conf.Write("99-good.json", me + R"("container":{"prefix":"good-"}})");
    unlink(LogPath().c_str());
    WriteMainConfig("main-", conf.path() + "/*.json", UserLocks());
    const std::string name = std::string(with_good_file ? "good-" : "main-") + kUser;

    ScriptedEngine engine(name, Owner(kUser));
    engine.OpenToEveryone();
    LoginOptions o = Options(engine.Host(), /*terminal=*/false);
    o.user = kUser;
    o.args = {"-c", "true"};
    auto login = LoginProcess::Start(o);
    ASSERT_TRUE(login);
    login->CloseInput();
    // Reading the huge files takes a while, the more so under a sanitizer;
    // a login that ended instead is not waited for.
    const std::string start = std::string("/exec/") + ScriptedEngine::kExec + "/start";
    bool attached = false;
    for (const auto until = std::chrono::steady_clock::now() + seconds(180);
         !(attached = engine.WaitSeen(start, seconds(1))) &&
         login->Wait(std::chrono::milliseconds(0)).status < 0 &&
         std::chrono::steady_clock::now() < until;) {
    }
    ASSERT_TRUE(attached) << testsupport::Tail(login->Stderr());
    std::unique_ptr<testsupport::FakeConn> conn = engine.TakeAttach();
    ASSERT_TRUE(conn) << testsupport::Tail(login->Stderr());
    engine.ExecEnded();
    conn->CloseWrite();
    conn.reset();
    Ending end = login->Wait(seconds(120));
    EXPECT_EQ(end.status, 0) << testsupport::Tail(login->Stderr());

    // The container was looked for under the name the selected file gives.
    std::string looked;
    for (const testsupport::FakeRequest& r : engine.Requests()) {
      if (r.Path().starts_with("/v1.41/containers/") && r.Path().ends_with("/json") &&
          r.Path().find(ScriptedEngine::kContainer) == std::string::npos) {
        looked = r.Path();
      }
    }
    EXPECT_EQ(looked, "/v1.41/containers/" + name + "/json");
    const std::string log = LogText();
    for (const char* file :
         {"00-huge.json", "01-deep-open.json", "02-deep-closed.json", "03-latin1.json",
          "04-dir.json", "05-unreadable.json", "06-loop.json", "07-loop-a.json"}) {
      EXPECT_NE(log.find(std::string("Reading config from ") + conf.File(file)), std::string::npos)
          << file;
    }
  }
}

}  // namespace
}  // namespace faults
