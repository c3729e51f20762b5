// Whole logins on the private test engine: the containers they make or
// meet, their streams, terminals, hang-ups and teardowns (the fixture is in
// login_fixture.h).
#include "support/login.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/login_fixture.h"
#include "engine/client.h"
#include "support/containers.h"
#include "support/engine_env.h"
#include "support/processes.h"
#include "support/pty.h"
#include "support/sandbox.h"
#include "support/tail.h"

namespace e2e {
namespace {

TEST_F(LoginTest, RemoteCommandRelaysEveryByteAndKeepsErrorsApart) {
  std::string input(1 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : input) c = static_cast<char>(random());
  testsupport::SandboxOptions o = Options();
  o.stdin_bytes = input;

  // cat ends only when the end of the login's input reaches it.
  testsupport::RunResult r =
      testsupport::RunYvShell(o, {"-c", "cat; echo to-stderr >&2; echo to-stdout"});

  EXPECT_EQ(r.status, 0) << testsupport::Tail(r.err);
  ASSERT_EQ(r.out.size(), input.size() + 10);
  EXPECT_TRUE(r.out.compare(0, input.size(), input) == 0) << "the bytes differ";
  EXPECT_EQ(r.out.substr(input.size()), "to-stdout\n");
  EXPECT_EQ(r.err, "to-stderr\n");
}

TEST_F(LoginTest, OutputOfEverySizeKeepsItsBytesAndOrderPerStream) {
  // Sizes around the relay's piece (32 KiB) and pipe (64 KiB) sizes, each
  // stream written in turns with the other, so that frames of both
  // alternate on the engine's stream.
  for (size_t n : {size_t{0}, size_t{1}, size_t{32767}, size_t{32769}, size_t{65535}, size_t{65536},
                   size_t{65537}, size_t{(1 << 20) + 7}}) {
    const std::string size = std::to_string(n);
    const std::string script = "yes abcdefghijklmnopqrstuvwxyz | head -c " + size +
                               "; printf mid >&2; yes 0123456789 | head -c " + size +
                               "; yes ERR | head -c " + size + " >&2; printf end";
    testsupport::RunResult r = testsupport::RunYvShell(Options(), {"-c", script});
    auto yes = [n](const std::string& line) {
      std::string s;
      while (s.size() < n) s += line + "\n";
      return s.substr(0, n);
    };
    EXPECT_EQ(r.status, 0) << n << ": " << testsupport::Tail(r.err);
    EXPECT_TRUE(r.out == yes("abcdefghijklmnopqrstuvwxyz") + yes("0123456789") + "end")
        << n << ": stdout of " << r.out.size() << " bytes differs";
    EXPECT_TRUE(r.err == "mid" + yes("ERR"))
        << n << ": stderr of " << r.err.size() << " bytes differs: " << testsupport::Tail(r.err);
  }
  // The login's output is pipes and the engine a Unix socket: the payload
  // never came up into the relay.
  EXPECT_NE(Log().find("Output relayed with splice"), std::string::npos);
  EXPECT_EQ(Log().find("Output relayed by copying"), std::string::npos);
}

TEST_F(LoginTest, InputOfEverySizeReachesTheCommandAndThenItsEnd) {
  // wc answers only once the end of the login's input has reached it.
  for (size_t n : {size_t{0}, size_t{1}, size_t{32767}, size_t{32769}, size_t{65535}, size_t{65536},
                   size_t{65537}, size_t{(1 << 20) + 7}}) {
    testsupport::SandboxOptions o = Options();
    o.stdin_bytes.resize(n);
    for (size_t i = 0; i < n; ++i) o.stdin_bytes[i] = static_cast<char>(i * 7 + i / 65536);
    testsupport::RunResult r =
        testsupport::RunYvShell(o, {"-c", "tee /dev/stderr | wc -c; printf end >&2"});
    EXPECT_EQ(r.status, 0) << n << ": " << testsupport::Tail(r.err);
    EXPECT_EQ(r.out, std::to_string(n) + "\n") << n;
    EXPECT_TRUE(r.err == o.stdin_bytes + "end") << n << ": stderr of " << r.err.size() << " bytes";
  }
  EXPECT_NE(Log().find("Input relayed with splice"), std::string::npos);
  EXPECT_EQ(Log().find("Input relayed by copying"), std::string::npos);
}

TEST_F(LoginTest, RemoteCommandExitStatusIsTheCommands) {
  const struct {
    const char* command;
    int status;
  } cases[] = {{"exit 7", 7}, {"false", 1}, {"true", 0}};
  for (const auto& c : cases) {
    testsupport::RunResult r = testsupport::RunYvShell(Options(), {"-c", c.command});
    EXPECT_EQ(r.status, c.status) << c.command << "\n" << testsupport::Tail(r.err);
  }
}

// The engine's API carries only UTF-8: a command with other bytes (a
// Latin-1 file name of scp or rsync) still reaches the configured shell,
// in its environment, byte for byte.
TEST_F(LoginTest, RemoteCommandBytesOutsideUtf8ReachTheShellAsGiven) {
  const struct {
    std::string command, out;
    int status;
  } cases[] = {
      {"printf %s \xe9", "\xe9", 0},
      {"printf '%s|' \"$0\" \"$SHELL\" caf\xc3\xa9-\xe9\xff 'it'\\''s' '\\351'; exit 3",
       "/bin/bash|/bin/bash|caf\xc3\xa9-\xe9\xff|it's|\\351|", 3},
      {"mkdir /tmp/d$$ && cd /tmp/d$$ && : >\xe9\xe8.txt && printf '%s\\n' *", "\xe9\xe8.txt\n", 0},
  };
  for (const auto& c : cases) {
    testsupport::RunResult r = testsupport::RunYvShell(Options(), {"-c", c.command});
    EXPECT_EQ(r.status, c.status) << c.command << "\n" << testsupport::Tail(r.err);
    EXPECT_EQ(r.out, c.out) << c.command;
  }
}

// The container's main process is the configured entry point, split into
// words; without one it is bash.
TEST_F(LoginTest, ContainerRunsTheConfiguredEntrypoint) {
  const struct {
    const char* more;
    const char* cmdline;
  } cases[] = {
      {"", "/bin/bash"},
      {R"(,"entrypoint":"/bin/sh -s")", "/bin/sh -s"},
  };
  for (const auto& c : cases) {
    RemoveNamed(name_);
    WriteConfig("null", c.more);
    testsupport::RunResult r =
        testsupport::RunYvShell(Options(), {"-c", "tr '\\0' ' ' </proc/1/cmdline"});
    EXPECT_EQ(r.status, 0) << c.more << "\n" << r.err;
    EXPECT_EQ(r.out, std::string(c.cmdline) + " ") << c.more;
  }
}

TEST_F(LoginTest, ContainerHasTheConfiguredUserWorkdirMountsAndName) {
  testsupport::TempDir data;
  data.Write("hello", "from the host\n");
  WriteConfig(R"([{"Type":"bind","Source":")" + data.path() + R"(","Target":"/data/$USER"}])");

  testsupport::Login& login =
      Start({"-c", "id -u; id -g; pwd; cat /data/yve2e/hello; echo ready; exec cat"});
  const std::string want = uid_ + "\n" + gid_ + "\n/home/yve2e\nfrom the host\nready\n";
  EXPECT_EQ(testsupport::ReadUntil(login.out(), "ready\n", kSlow), want);

  // The include file's prefix, not the main file's.
  EXPECT_EQ(Named(name_).State, "running");
  EXPECT_TRUE(Named(main_prefix_ + kUser).Id.empty());
  login.CloseInput();
  EXPECT_EQ(login.Wait(kSlow), 0);
}

// Whether the shell in the container, asked a few times, reports the size.
// The size travels beside the session (at its start, and on SIGWINCH from
// a thread of its own), so the first answers may still show the old one.
::testing::AssertionResult ReportsSize(testsupport::Pty& pty, const std::string& rows_cols) {
  ::testing::AssertionResult shown = ::testing::AssertionFailure();
  for (int i = 0; i < 10 && !shown; ++i) {
    if (pty.Type("echo S$(stty size)E\r")) return ::testing::AssertionFailure() << "type";
    shown = Shows(pty, "S" + rows_cols + "E", 1s);
  }
  return shown;
}

TEST_F(LoginTest, InteractiveLoginTypesResizesAndExits) {
  helper::Error err;
  std::unique_ptr<testsupport::Pty> pty = testsupport::Pty::Open(&err);
  ASSERT_TRUE(pty) << err.message();
  ASSERT_FALSE(pty->SetSize(30, 100));
  testsupport::Login& login = Start({}, pty.get());

  ASSERT_TRUE(Shows(*pty, "$ "));
  // The typed line echoes as written; only the shell's answer holds 42.
  ASSERT_FALSE(pty->Type("echo $((6*7))\r"));
  EXPECT_TRUE(Shows(*pty, "42"));
  EXPECT_TRUE(ReportsSize(*pty, "30 100"));

  ASSERT_FALSE(pty->SetSize(40, 120));
  ASSERT_FALSE(login.Signal(SIGWINCH));
  EXPECT_TRUE(ReportsSize(*pty, "40 120"));

  ASSERT_FALSE(pty->Type("exit 3\r"));
  EXPECT_EQ(login.Wait(kSlow), 3) << "the shell's own exit status";
  EXPECT_TRUE(GoneSoon(name_));
}

TEST_F(LoginTest, DetachRestoresTheTerminalAndLeavesTheContainerRunning) {
  helper::Error err;
  std::unique_ptr<testsupport::Pty> pty = testsupport::Pty::Open(&err);
  ASSERT_TRUE(pty) << err.message();
  termios before = {};
  ASSERT_EQ(tcgetattr(pty->slave(), &before), 0);
  testsupport::Login& login = Start({}, pty.get());

  ASSERT_TRUE(Shows(*pty, "$ "));
  termios raw = {};
  ASSERT_EQ(tcgetattr(pty->slave(), &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u) << "the session runs in raw mode";

  // Two key presses, read one by one. (Sent in one write they detach as
  // well: the ssh test does that, on both engines.)
  ASSERT_FALSE(pty->Type("\x10"));  // ctrl-p
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(pty->Type("\x11"));  // ctrl-q
  EXPECT_EQ(login.Wait(kSlow), 0);

  termios after = {};
  ASSERT_EQ(tcgetattr(pty->slave(), &after), 0);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  // The teardown has run and the process has ended: a kill would have been
  // sent by now.
  EXPECT_EQ(Named(name_).State, "running");
}

TEST_F(LoginTest, HangUpAndTerminationRunTheTeardown) {
  for (int signal : {SIGHUP, SIGTERM, SIGINT}) {
    testsupport::Login& login = Start(kReadyThenCat);
    ASSERT_TRUE(Ready(login)) << strsignal(signal);
    ASSERT_FALSE(login.Signal(signal));
    std::optional<int> status = login.Wait(kSlow);
    ASSERT_TRUE(status) << strsignal(signal) << ": still running";
    EXPECT_EQ(*status, 128 + signal) << strsignal(signal);
    EXPECT_TRUE(GoneSoon(name_)) << strsignal(signal);
    // Through the teardown, not by the signal's ordinary effect.
    EXPECT_NE(logs_.Read("yv-shell.log").find("yve2e has successfully logout"), std::string::npos)
        << strsignal(signal);
    unlink(logs_.File("yv-shell.log").c_str());
  }
}

TEST_F(LoginTest, SecondSessionKeepsTheContainerUntilTheLastEnds) {
  testsupport::Login& first = Start(kReadyThenCat);
  ASSERT_TRUE(Ready(first));
  testsupport::Login& second = Start(kReadyThenCat);
  ASSERT_TRUE(Ready(second));

  first.CloseInput();
  EXPECT_EQ(first.Wait(kSlow), 0);
  EXPECT_EQ(Named(name_).State, "running") << "the second session still runs in it";

  second.CloseInput();
  EXPECT_EQ(second.Wait(kSlow), 0);
  EXPECT_TRUE(GoneSoon(name_));
}

TEST_F(LoginTest, ExecNeverStartedDoesNotKeepTheContainer) {
  testsupport::Login& login = Start(kReadyThenCat);
  ASSERT_TRUE(Ready(login));
  // What a login leaves behind that died between its exec create and attach.
  std::string exec_id;
  helper::Error err = client_->ExecCreate(
      Named(name_).Id, R"({"AttachStdin":true,"AttachStdout":true,"Cmd":["/bin/bash"]})", &exec_id);
  ASSERT_FALSE(err) << err.message();

  login.CloseInput();
  EXPECT_EQ(login.Wait(kSlow), 0);
  EXPECT_TRUE(GoneSoon(name_));
}

TEST_F(LoginTest, TwoFirstLoginsAtOnceShareOneContainer) {
  testsupport::Login& first = Start(kReadyThenCat);
  testsupport::Login& second = Start(kReadyThenCat);
  ASSERT_TRUE(Ready(first));
  ASSERT_TRUE(Ready(second));
  EXPECT_EQ(RunningExecs(Named(name_).Id), 2u) << "both sessions in the one container";

  first.CloseInput();
  second.CloseInput();
  EXPECT_EQ(first.Wait(kSlow), 0);
  EXPECT_EQ(second.Wait(kSlow), 0);
  EXPECT_TRUE(GoneSoon(name_));
}

TEST_F(LoginTest, StoppedContainerIsReplaced) {
  const std::string stopped = CreateStopped(name_);
  // The engine's name filter matches parts of names: this one is not ours.
  const std::string longer = CreateStopped(name_ + "by", /*owned=*/false);

  testsupport::RunResult r = testsupport::RunYvShell(Options(), {"-c", "echo inside"});
  EXPECT_EQ(r.status, 0) << testsupport::Tail(r.err);
  EXPECT_EQ(r.out, "inside\n");

  engine::ContainerInspect inspect;
  EXPECT_TRUE(client_->ContainerInspectById(stopped, &inspect)) << "the stopped one is removed";
  EXPECT_FALSE(client_->ContainerInspectById(longer, &inspect)) << "another name is left alone";
}

// An image the engine lacks and cannot pull (no registry listens at that
// loopback port): the login ends, and the user reads why: the pull's own
// reason, not the create's "No such image" that follows it.
TEST_F(LoginTest, MissingImageThatCannotBePulledTellsTheUser) {
  WriteConfig("null", R"(,"image":"127.0.0.1:1/yv-missing:none")");
  testsupport::RunResult r = testsupport::RunYvShell(Options(), {"-c", "true"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::string fatal;
  for (const std::string& line : testsupport::Lines(logs_.Read("yv-shell.log"))) {
    if (line.find(R"("level":"fatal")") == std::string::npos) continue;
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    fatal = record.is_object() ? record.value("error", "") : line;
  }
  EXPECT_TRUE(fatal.starts_with("unable to pull image 127.0.0.1:1/yv-missing:none: ")) << fatal;
  // Both engines name the registry they could not reach.
  EXPECT_NE(fatal.find("dial tcp 127.0.0.1:1: "), std::string::npos) << fatal;
  // The pull's start and end, then the reason.
  const std::string pulling = "Pulling image 127.0.0.1:1/yv-missing:none";
  EXPECT_EQ(r.err, pulling + "\n" + pulling + " failed\nyv-shell: " + fatal + "\n");
  EXPECT_TRUE(Named(name_).Id.empty()) << "nothing was created";
}

// The container settings an administrator adds for a shared host: limits
// and the network from "hostConfig", each session's environment from "env".

TEST_F(LoginTest, HostConfigLimitsAndNetworkAreVisibleInside) {
  WriteConfig("null", R"(,"hostConfig":{"Memory":67108864,"MemorySwap":67108864,)"
                      R"("PidsLimit":64,"NetworkMode":"none"})");
  // Control groups v1 or v2, whichever the host has.
  testsupport::RunResult r = testsupport::RunYvShell(
      Options(), {"-c",
                  "cd /sys/fs/cgroup; cat memory/memory.limit_in_bytes 2>/dev/null || cat "
                  "memory.max; cat pids/pids.max 2>/dev/null || cat pids.max; ls /sys/class/net"});
  EXPECT_EQ(r.status, 0) << testsupport::Tail(r.err);
  EXPECT_EQ(r.out, "67108864\n64\nlo\n") << "memory limit, process limit, network devices";
}

TEST_F(LoginTest, OwnAutoRemoveAndMountsWinOverHostConfig) {
  testsupport::TempDir data;
  data.Write("hello", "from the host\n");
  WriteConfig(R"([{"Type":"bind","Source":")" + data.path() + R"(","Target":"/data"}])",
              R"(,"hostConfig":{"AutoRemove":false,"autoremove":false,"Mounts":[{"Type":"tmpfs",)"
              R"("Target":"/data"}],"PidsLimit":32})");
  testsupport::RunResult r = testsupport::RunYvShell(
      Options(), {"-c",
                  "cat /data/hello; cat /sys/fs/cgroup/pids/pids.max 2>/dev/null || cat "
                  "/sys/fs/cgroup/pids.max"});
  EXPECT_EQ(r.status, 0) << testsupport::Tail(r.err);
  EXPECT_EQ(r.out, "from the host\n32\n") << "the configured mount, and the rest of hostConfig";
  // Killed at the end of the session, and removed by the engine: AutoRemove held.
  EXPECT_TRUE(GoneSoon(name_));
}

TEST_F(LoginTest, EnvReachesTheShellAndEachSessionHasItsOwnTerminalType) {
  WriteConfig("null", R"(,"env":{"TERM":"$TERM","SITE":"http://proxy:3128","GONE":"$YV_UNSET"})");
  const std::vector<std::string> show = {
      "-c", "echo \"$TERM $SITE ${GONE-unset} $SHELL\"; echo ready; exec cat"};
  testsupport::SandboxOptions vt = Options();
  vt.env.push_back("TERM=vt100");
  testsupport::SandboxOptions xterm = Options();
  xterm.env.push_back("TERM=xterm-256color");

  // The second session joins the container of the first.
  testsupport::Login& first = Start(show, vt);
  EXPECT_EQ(testsupport::ReadUntil(first.out(), "ready\n", kSlow),
            "vt100 http://proxy:3128 unset /bin/bash\nready\n");
  testsupport::Login& second = Start(show, xterm);
  EXPECT_EQ(testsupport::ReadUntil(second.out(), "ready\n", kSlow),
            "xterm-256color http://proxy:3128 unset /bin/bash\nready\n");
  EXPECT_EQ(RunningExecs(Named(name_).Id), 2u) << "both sessions in the one container";

  first.CloseInput();
  second.CloseInput();
  EXPECT_EQ(first.Wait(kSlow), 0);
  EXPECT_EQ(second.Wait(kSlow), 0);
}

// ---- Every way a session ends leaves nothing running and says how it ended.

// Whether, within a few seconds, some process (or none, with want false)
// holds text.
bool AnySoon(const std::string& file, const std::string& text, bool want = true) {
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    if (testsupport::ProcessesWith(file, text).empty() != want) return true;
  }
  return false;
}
bool NoneSoon(const std::string& file, const std::string& text) {
  return AnySoon(file, text, false);
}

// An argument no other test's process has: the same test on the other engine
// runs beside this one, its containers' processes on the same host. Followed
// by a space in a command line as ProcessesWith reads it.
std::string OwnArgument(const std::string& stem) { return stem + std::to_string(getpid()); }

TEST_F(LoginTest, ReaderThatStopsEarlyEndsTheCommandAndTheContainer) {
  // ssh host 'yes' | head -c 4: the login's output closes under a command
  // that would write for ever.
  const std::string word = OwnArgument("yv-early-reader-");
  testsupport::Login& login = Start({"-c", "exec yes " + word});
  EXPECT_EQ(testsupport::ReadUntil(login.out(), "yv-e", kSlow).substr(0, 4), "yv-e");
  login.CloseOutput();
  std::optional<int> status = login.Wait(kSlow);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 255) << "a broken session, not SIGPIPE (141) nor success";
  EXPECT_TRUE(GoneSoon(name_));
  EXPECT_TRUE(NoneSoon("cmdline", "yes " + word + " ")) << "the command still runs";
}

TEST_F(LoginTest, DroppedInteractiveSessionIsHungUpAndTheOtherGoesOn) {
  testsupport::Login& command = Start(kReadyThenCat);
  ASSERT_TRUE(Ready(command));

  helper::Error err;
  std::unique_ptr<testsupport::Pty> pty = testsupport::Pty::Open(&err);
  ASSERT_TRUE(pty) << err.message();
  testsupport::Login& interactive = Start({}, pty.get());
  ASSERT_TRUE(Shows(*pty, "$ "));
  const std::string job = "sleep " + OwnArgument("7") + " ";
  ASSERT_FALSE(pty->Type(job + "& echo job$((40+2))\r"));
  ASSERT_TRUE(Shows(*pty, "job42"));
  // The job's child may not have become sleep yet when the echo shows.
  ASSERT_TRUE(AnySoon("cmdline", job));

  // The connection drops: sshd hangs up the login.
  ASSERT_FALSE(interactive.Signal(SIGHUP));
  std::optional<int> status = interactive.Wait(kSlow);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 128 + SIGHUP);
  EXPECT_TRUE(NoneSoon("cmdline", job)) << "the dropped shell's job still runs";
  EXPECT_EQ(Named(name_).State, "running") << "the other session still runs in it";
  EXPECT_EQ(RunningExecs(Named(name_).Id), 1u) << "only the other session is left";

  // The other session is unaffected, and the last one out removes the container.
  ASSERT_EQ(write(command.in(), "still here\n", 11), 11);
  EXPECT_EQ(testsupport::ReadUntil(command.out(), "still here\n", kSlow), "still here\n");
  ASSERT_FALSE(command.Signal(SIGHUP));
  EXPECT_EQ(command.Wait(kSlow), 128 + SIGHUP);
  EXPECT_TRUE(GoneSoon(name_));
}

TEST_F(LoginTest, DetachedShellThatEndsLaterTakesTheContainerWithIt) {
  helper::Error err;
  std::unique_ptr<testsupport::Pty> pty = testsupport::Pty::Open(&err);
  ASSERT_TRUE(pty) << err.message();
  testsupport::Login& login = Start({}, pty.get());
  ASSERT_TRUE(Shows(*pty, "$ "));
  const std::string id = Named(name_).Id;
  ASSERT_FALSE(id.empty());
  // The shell ends by itself a few seconds after the user has detached.
  ASSERT_FALSE(pty->Type("sleep 3; exit\r"));
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(pty->Type("\x10"));
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(pty->Type("\x11"));
  EXPECT_EQ(login.Wait(kSlow), 0);
  EXPECT_EQ(Named(name_).State, "running") << "the detached shell still runs";

  EXPECT_TRUE(GoneSoon(name_)) << "the container outlived the detached shell";
  EXPECT_TRUE(NoneSoon("environ", " " + id)) << "the watcher stayed behind";
  const std::string log = logs_.Read("yv-shell.log");
  EXPECT_NE(log.find("Watching yve2e's detached session"), std::string::npos)
      << testsupport::Tail(log);
  EXPECT_NE(log.find("detached session"), log.rfind("detached session"));
  EXPECT_NE(log.find("has ended"), std::string::npos);
}

TEST_F(LoginTest, FailedStartIsLoggedAndItsContainerRemoved) {
  // A file mounted over a directory of the image: the engine creates the
  // container and then fails to start it.
  testsupport::TempDir data;
  data.Write("file", "not a directory\n");
  WriteConfig(R"([{"Type":"bind","Source":")" + data.File("file") + R"(","Target":"/usr/bin"}])");
  testsupport::RunResult r = testsupport::RunYvShell(Options(), {"-c", "echo never"});
  EXPECT_EQ(r.status, 1) << testsupport::Tail(r.err);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Named(name_).Id.empty()) << "the created container was left behind";
  const std::string log = logs_.Read("yv-shell.log");
  EXPECT_NE(log.find("could not be started; removing it"), std::string::npos)
      << testsupport::Tail(log);
  EXPECT_NE(log.find("Error response from daemon"), std::string::npos) << testsupport::Tail(log);
}

// ---- What a login trusts.

// Whether text has exactly one line, and that line holds needle.
::testing::AssertionResult OneLineWith(const std::string& text, const std::string& needle) {
  const std::vector<std::string> lines = testsupport::Lines(text);
  if (lines.size() == 1 && lines[0].find(needle) != std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "want one line with \"" << needle << "\", have \"" << testsupport::Tail(text) << "\"";
}

TEST_F(LoginTest, ContainerOfTheNameThatIsNotTheUsersIsLeftAlone) {
  const struct {
    const char* what;
    std::function<std::string()> make;  // returns the container's id
    const char* state;
  } cases[] = {
      {"the administrator's, running as root", [&] { return CreateRunning(name_, ""); }, "running"},
      {"with the user's ids and another user's label",
       [&] {
         return CreateRunning(name_, R"(,"User":")" + uid_ + ":" + gid_ +
                                         R"(","Labels":{"org.yv-shell.user":"dev-yve2e"}})");
       },
       "running"},
      {"with the user's ids and no label",
       [&] { return CreateRunning(name_, R"(,"User":")" + uid_ + ":" + gid_ + "\""); }, "running"},
      {"root's, stopped", [&] { return CreateStopped(name_, /*owned=*/false); }, "exited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = c.make();
    testsupport::RunResult r = testsupport::RunYvShell(Options(), {"-c", "echo inside"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(OneLineWith(r.err, "A container named " + name_ + " exists and is not yours"));
    // Neither joined, killed nor removed.
    EXPECT_EQ(Named(name_).Id, id);
    EXPECT_EQ(Named(name_).State, c.state);
    engine::ContainerInspect inspect;
    ASSERT_FALSE(client_->ContainerInspectById(id, &inspect));
    EXPECT_TRUE(inspect.ExecIDs.empty()) << "no exec in it";
    EXPECT_NE(logs_.Read("yv-shell.log")
                  .find("\"message\":\"Container " + name_ +
                        " exists and is not the container of user yve2e\""),
              std::string::npos)
        << "an error record";
    (void)client_->ContainerRemove(id);
  }
}

TEST_F(LoginTest, UsersWhosePrefixesCollideNeverShareAContainer) {
  // yvx-yve2e with the prefix P and yve2e with the prefix P + "yvx-": one name.
  const std::string shared = prefix_ + kOtherUser;
  names_to_remove_.push_back(shared);
  WriteConfig("null");
  config_.Write("conf.d/user.json", std::string(R"({"match":{"type":"user","name":")") + kUser +
                                        R"("},"container":{"prefix":")" + prefix_ + "yvx-\"}}");
  config_.Write("conf.d/other.json", std::string(R"({"match":{"type":"user","name":")") +
                                         kOtherUser + R"("},"container":{"prefix":")" + prefix_ +
                                         "\"}}");
  // A log both users may write.
  const std::string log = logs_.Write("yv-shell.log", "");
  ASSERT_EQ(chmod(log.c_str(), 0666), 0);
  for (auto [first, second] : {std::pair{kOtherUser, kUser}, {kUser, kOtherUser}}) {
    SCOPED_TRACE(std::string(first) + " first");
    testsupport::Login& in = StartAs(first, kReadyThenCat);
    ASSERT_TRUE(Ready(in));
    const std::string id = Named(shared).Id;

    testsupport::RunResult r = testsupport::RunYvShell(Options(second), {"-c", "echo inside"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(OneLineWith(r.err, "A container named " + shared + " exists and is not yours"));

    // The first user's session goes on, in the same container.
    EXPECT_EQ(Named(shared).Id, id);
    ASSERT_EQ(write(in.in(), "still here\n", 11), 11);
    EXPECT_EQ(testsupport::ReadUntil(in.out(), "still here\n", kSlow), "still here\n");
    in.CloseInput();
    EXPECT_EQ(in.Wait(kSlow), 0);
    EXPECT_TRUE(GoneSoon(shared));
  }
}

TEST_F(LoginTest, ConfigurationTheUserCanChangeIsNotUsed) {
  const uid_t uid = std::stoul(uid_);
  const gid_t gid = std::stoul(gid_);
  // The user's own directory, with an include file choosing another prefix
  // (of the test's own, should a login use it).
  testsupport::TempDir home;
  const std::string evil = std::string(R"({"match":{"type":"user","name":")") + kUser +
                           R"("},"container":{"prefix":"evil-)" + prefix_ + R"("}})";
  home.Write("conf.d/evil.json", evil);
  ASSERT_EQ(chown(home.path().c_str(), uid, gid), 0);
  ASSERT_EQ(chown(home.File("conf.d/evil.json").c_str(), uid, gid), 0);
  names_to_remove_.push_back("evil-" + prefix_ + kUser);

  auto main = [&](const std::string& include) {
    return R"({"logging":{"level":0},"include":")" + include + R"(","container":{"image":")" +
           env_.image + R"(","prefix":")" + prefix_ + R"(","shell":"/bin/bash"}})";
  };
  const struct {
    const char* what;
    std::function<void(testsupport::TempDir&)> prepare;  // gets the /etc/yv-shell directory
    int status;
    std::string err;  // one line holding this; empty: no output on standard error
    std::string log;  // the log holds this; empty: there is no log
  } cases[] = {
      {"a relative include pattern, from the user's directory",
       [&](testsupport::TempDir& etc) { etc.Write("yv-shell.json", main("conf.d/*.json")); }, 0, "",
       "Include pattern conf.d/*.json is not an absolute path: no include file is read"},
      {"an include file the user owns",
       [&](testsupport::TempDir& etc) {
         etc.Write("yv-shell.json", main("/etc/yv-shell/conf.d/*.json"));
         etc.Write("conf.d/evil.json", evil);
         ASSERT_EQ(chown(etc.File("conf.d/evil.json").c_str(), uid, gid), 0);
       },
       0, "",
       "Include file /etc/yv-shell/conf.d/evil.json is skipped: an account other than root can "
       "change it"},
      {"an include file in a directory the user may write",
       [&](testsupport::TempDir& etc) {
         etc.Write("yv-shell.json", main("/etc/yv-shell/conf.d/*.json"));
         etc.Write("conf.d/evil.json", evil);
         ASSERT_EQ(chmod(etc.File("conf.d").c_str(), 0777), 0);
       },
       0, "",
       "Include file /etc/yv-shell/conf.d/evil.json is skipped: an account other than root can "
       "change it"},
      {"a FIFO matched by the include pattern",
       [&](testsupport::TempDir& etc) {
         etc.Write("yv-shell.json", main("/etc/yv-shell/conf.d/*.json"));
         ASSERT_EQ(mkdir(etc.File("conf.d").c_str(), 0755), 0);
         ASSERT_EQ(mkfifo(etc.File("conf.d/fifo.json").c_str(), 0644), 0);
       },
       0, "", "Reading config from /etc/yv-shell/conf.d/fifo.json"},
      {"a main file the user owns",
       [&](testsupport::TempDir& etc) {
         etc.Write("yv-shell.json", main(""));
         ASSERT_EQ(chown(etc.File("yv-shell.json").c_str(), uid, gid), 0);
       },
       1, "Error reading config file: /etc/yv-shell/yv-shell.json can be changed by user yve2e",
       ""},
  };
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(logs_.File("yv-shell.log").c_str());
    testsupport::TempDir etc;
    c.prepare(etc);
    testsupport::SandboxOptions o = Options();
    o.config_dir = etc.path();
    // A login starts in the user's home directory.
    ASSERT_EQ(chdir(home.path().c_str()), 0);
    testsupport::RunResult r = testsupport::RunYvShell(o, {"-c", "echo inside"});
    ASSERT_EQ(chdir(cwd), 0);

    EXPECT_EQ(r.status, c.status) << testsupport::Tail(r.err);
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, "inside\n");
    } else {
      EXPECT_TRUE(OneLineWith(r.err, c.err));
    }
    const std::string log = logs_.Read("yv-shell.log");
    if (c.log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find(c.log), std::string::npos) << testsupport::Tail(log);
      EXPECT_NE(log.find("Checking if container " + name_ + " is running"), std::string::npos)
          << "the main file's prefix";
    }
    EXPECT_EQ(log.find("evil-"), std::string::npos);
  }
}

TEST_F(LoginTest, LogPathThatIsNotARegularFileIsNotWritten) {
  const std::string path = logs_.File("yv-shell.log");
  const std::string victim = logs_.Write("victim", "precious\n");
  ASSERT_EQ(chmod(victim.c_str(), 0666), 0);  // the login user could write it
  const struct {
    const char* what;
    std::function<void()> make;
    std::string reason;
  } cases[] = {
      {"a symbolic link", [&] { ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0); },
       "open /var/log/yv-shell.log: is a symbolic link, not followed"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); },
       "open /var/log/yv-shell.log: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(path.c_str());
    c.make();
    testsupport::RunResult r = testsupport::RunYvShell(Options(), {"-c", "echo inside"});
    EXPECT_EQ(r.status, 0) << testsupport::Tail(r.err);
    EXPECT_EQ(r.out, "inside\n");
    const std::vector<std::string> lines = testsupport::Lines(r.err);
    EXPECT_FALSE(lines.empty()) << "one line per lost record";
    for (const std::string& line : lines) {
      EXPECT_NE(line.find("could not write event: " + c.reason), std::string::npos) << line;
    }
    EXPECT_EQ(testsupport::ReadPath(victim), "precious\n");
  }
  unlink(path.c_str());
}

TEST_F(LoginTest, SudoLoginExpandsTheUsersHomeAndName) {
  const std::string home = std::string("/home/") + kUser;  // as the sandbox makes accounts
  testsupport::TempDir data;
  data.Write("hello", "from the host\n");
  config_.Write("yv-shell.json", R"({"logging":{"level":0},"container":{"image":")" + env_.image +
                                     R"(","prefix":")" + prefix_ +
                                     R"(","shell":"/bin/bash","workdir":"$HOME",)"
                                     R"("volumes":[{"Type":"bind","Source":")" +
                                     data.path() + R"(","Target":"$HOME/$LOGNAME"}]}})");
  testsupport::SandboxOptions o = Options();
  o.user.clear();  // root, started through sudo by kUser
  o.env = {"PATH=/usr/bin:/bin",
           "USER=root",
           "LOGNAME=root",
           "HOME=/root",
           std::string("SUDO_USER=") + kUser,
           "DOCKER_HOST=" + env_.host};
  testsupport::RunResult r = testsupport::RunYvShell(o, {"-c", "id -u; pwd; cat yve2e/hello"});
  EXPECT_EQ(r.status, 0) << testsupport::Tail(r.err);
  EXPECT_EQ(r.out, uid_ + "\n" + home + "\nfrom the host\n");
}

TEST_F(LoginTest, ContainerHasTheUsersSupplementaryGroups) {
  testsupport::TempDir data;
  const std::string secret = data.Write("secret", "for the group\n");
  ASSERT_EQ(chown(secret.c_str(), 0, kShareGid), 0);
  ASSERT_EQ(chmod(secret.c_str(), 0640), 0);
  WriteConfig(R"([{"Type":"bind","Source":")" + data.path() + R"(","Target":"/data"}])");

  testsupport::RunResult r = testsupport::RunYvShell(Options(), {"-c", "cat /data/secret; id -G"});
  EXPECT_EQ(r.status, 0) << testsupport::Tail(r.err);
  const std::vector<std::string> lines = testsupport::Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << testsupport::Tail(r.out);
  EXPECT_EQ(lines[0], "for the group");
  EXPECT_NE((" " + lines[1] + " ").find(" " + std::to_string(kShareGid) + " "), std::string::npos)
      << lines[1];
}

// A shared directory on a mount source's way that a group may write (its
// members could put a link to anywhere in place of the user's directory)
// ends the login before the engine is asked; what only the user and root
// can change is mounted, links of the user's own included: the user reaches
// the engine anyway.
TEST_F(LoginTest, MountSourceAnotherAccountCanRedirectIsRefused) {
  testsupport::TempDir shared;  // /srv/proj
  testsupport::TempDir data;    // root's
  data.Write("hello", "from the host\n");
  testsupport::TempDir mine;  // the user's own
  ASSERT_EQ(chown(mine.path().c_str(), std::stoi(uid_), std::stoi(gid_)), 0);
  ASSERT_EQ(symlink(data.path().c_str(), mine.File("data").c_str()), 0);
  ASSERT_EQ(lchown(mine.File("data").c_str(), std::stoi(uid_), std::stoi(gid_)), 0);
  const std::string own_dir = shared.File(kUser);
  ASSERT_EQ(mkdir(own_dir.c_str(), 0755), 0);
  ASSERT_EQ(chown(own_dir.c_str(), std::stoi(uid_), std::stoi(gid_)), 0);
  auto mount = [](const std::string& source) {
    return R"([{"Type":"bind","Source":")" + source + R"(","Target":"/data"}])";
  };
  const struct {
    const char* what;
    mode_t shared_mode;
    std::string volumes;
    int status;
    std::string out;
    std::string err;  // a line holds it; empty: nothing on standard error
  } cases[] = {
      {"the user's directory in one the group may write", 02775, mount(shared.path() + "/$USER"), 1,
       "",
       "Login refused: mount source " + own_dir + ": directory " + shared.path() +
           " on the way to " + own_dir + " can be changed by the members of group " + kShareGroup},
      {"the same, the group's write taken away", 02755, mount(shared.path() + "/$USER"), 0, "in\n",
       ""},
      {"a link of the user's to root's directory", 02775, mount(mine.File("data")), 0,
       "in\nfrom the host\n", ""},
  };
  ASSERT_EQ(chown(shared.path().c_str(), 0, kShareGid), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chmod(shared.path().c_str(), c.shared_mode), 0);
    WriteConfig(c.volumes);
    testsupport::RunResult r =
        testsupport::RunYvShell(Options(), {"-c", "echo in; cat /data/hello 2>/dev/null; true"});
    EXPECT_EQ(r.status, c.status) << testsupport::Tail(r.err);
    EXPECT_EQ(r.out, c.out) << testsupport::Tail(r.err);
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(OneLineWith(r.err, c.err));
    }
    EXPECT_TRUE(GoneSoon(name_));
  }
}

TEST_F(LoginTest, AccountNameTheEngineRefusesGetsAMappedName) {
  // The prefix begins with "e2e-", so the escaped name begins with "x".
  const std::string mapped = "x" + prefix_ + "yve2e-dan_40corp.example";
  names_to_remove_.push_back(mapped);
  config_.Write("yv-shell.json", R"({"logging":{"level":0},"container":{"image":")" + env_.image +
                                     R"(","prefix":")" + prefix_ + R"(","shell":"/bin/bash"}})");
  testsupport::Login& login = StartAs(kQualifiedUser, kReadyThenCat);
  ASSERT_TRUE(Ready(login));

  const engine::ContainerSummary c = Named(mapped);
  EXPECT_EQ(c.State, "running");
  engine::ContainerInspect inspect;
  ASSERT_FALSE(client_->ContainerInspectById(c.Id, &inspect));
  EXPECT_EQ(inspect.Labels["org.yv-shell.user"], kQualifiedUser);
  login.CloseInput();
  EXPECT_EQ(login.Wait(kSlow), 0);
  EXPECT_TRUE(GoneSoon(mapped));
}

TEST_F(LoginTest, LoginsOfTwoUsersShareOneLogAcrossARotation) {
  constexpr off_t kMax = 100 * 1024 * 1024;
  std::string other_uid, other_gid;
  ASSERT_TRUE(Ids(kOtherUser, &other_uid, &other_gid));
  names_to_remove_.push_back(main_prefix_ + kOtherUser);
  // A log every login may write, as the administrator sets it up; the
  // logins run without a file-creation mask, so new files keep its mode.
  const std::string path = logs_.File("yv-shell.log");
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchown(fd, std::stoul(other_uid), std::stoul(other_gid)), 0);
  ASSERT_EQ(fchmod(fd, 0666), 0);
  ASSERT_EQ(ftruncate(fd, kMax - 64 * 1024), 0);  // sparse: no disk is used
  close(fd);

  auto without_umask = [&](const std::string& user) {
    testsupport::SandboxOptions o = Options(user);
    o.umask = 0;
    return o;
  };

  // The first session opens the log near its limit and stays.
  testsupport::Login& first = Start(kReadyThenCat, without_umask(kUser));
  ASSERT_TRUE(Ready(first));
  // Others' records fill the file meanwhile.
  ASSERT_EQ(truncate(path.c_str(), kMax - 100), 0);

  // Another user's login rotates it; a third login comes and goes.
  testsupport::RunResult other_login =
      testsupport::RunYvShell(without_umask(kOtherUser), {"-c", "true"});
  EXPECT_EQ(other_login.status, 0) << testsupport::Tail(other_login.err);
  EXPECT_EQ(other_login.err, "");
  testsupport::RunResult third = testsupport::RunYvShell(without_umask(kUser), {"-c", "true"});
  EXPECT_EQ(third.status, 0) << testsupport::Tail(third.err);
  EXPECT_EQ(third.err, "");
  first.CloseInput();
  EXPECT_EQ(first.Wait(kSlow), 0);

  std::vector<std::string> backups;
  DIR* dir = opendir(logs_.path().c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* e = readdir(dir)) {
    if (std::string(e->d_name).rfind("yv-shell-", 0) == 0) backups.push_back(e->d_name);
  }
  closedir(dir);
  ASSERT_EQ(backups.size(), 1u) << "one rotation";
  struct stat st;
  ASSERT_EQ(stat(logs_.File(backups[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kMax - 100) << "no record went into the renamed file";

  // The first session's last records are in the new file.
  const std::string log = testsupport::ReadPath(path);
  for (const std::string& record :
       {std::string("Shell login from ") + kOtherUser, std::string("yve2e has successfully logout"),
        std::string("yve2e's session ")}) {
    EXPECT_NE(log.find(record), std::string::npos) << record;
  }
}

}  // namespace
}  // namespace e2e
