/*
 * Checks the Docker client's standard streams against a real pseudo-terminal, and its fatal exit
 * when no engine listens. The terminal tests take the slave side's termios before and after a
 * stream call and compare them, so they judge the terminal's state rather than what the stream
 * reports. NORAW and DOCKER_HOST are process-wide, so tests pin them with a scoped setter that
 * puts the old value back. One test starts this same binary again as a child on a pty, where a
 * global environment hook takes over before any test and waits to be interrupted.
 */
#include "docker/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "helper/log.h"
#include "support/pty.h"

extern char** environ;

namespace docker {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value unsets the variable while "" sets it to empty, a difference the NORAW cases
  // depend on. The old value is copied because setenv may invalidate the pointer getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Held as a pointer, not copied, so the name must outlive the object; callers pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// If tcgetattr fails, the test is marked failed but goes on with zeroed attributes.
termios Attributes(int fd) {
  termios t{};
  EXPECT_EQ(tcgetattr(fd, &t), 0);
  return t;
}

// Compares the four flag words and the control characters one by one; line speeds are left out.
bool SameAttributes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

// A failure is recorded here without stopping the caller, so each caller must still assert that
// the pointer isn't null.
std::unique_ptr<testsupport::Pty> OpenPty() {
  helper::Error err;
  auto pty = testsupport::Pty::Open(&err);
  EXPECT_TRUE(pty) << err.message();
  return pty;
}

// A terminal in cooked mode with every flag that raw mode clears switched on,
// so that each clearing shows.
class RawModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pty_ = OpenPty();
    ASSERT_TRUE(pty_);
    termios t = Attributes(pty_->slave());
    t.c_iflag |= IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ECHO | ECHONL | ICANON | ISIG | IEXTEN | ECHOE;
    // The pty driver keeps CS8 without parity whatever is asked, so the
    // character size and parity can't show here.
    t.c_cc[VMIN] = 4;
    // Raw mode wants VMIN 1 and VTIME 0, so starting from 4 and 3 makes both changes visible.
    t.c_cc[VTIME] = 3;
    ASSERT_EQ(tcsetattr(pty_->slave(), TCSANOW, &t), 0);
    // Read back rather than copied from t, because the driver may not take every bit as asked; the
    // baseline has to be what the terminal really holds.
    cooked_ = Attributes(pty_->slave());
  }

  std::unique_ptr<testsupport::Pty> pty_;
  termios cooked_{};
};

TEST_F(RawModeTest, SetRawMakesExactlyTheRawChangesAndRestorePutsThemBack) {
  // A NORAW inherited from the caller's environment would keep SetRaw from changing anything.
  ScopedEnv noraw("NORAW", nullptr);
  InStream in(pty_->slave());
  ASSERT_TRUE(in.isTty());
  ASSERT_FALSE(in.SetRaw()) << "on a terminal";
  termios raw = Attributes(pty_->slave());

  struct Flag {
    const char* name;
    tcflag_t termios::*field;
    tcflag_t bit;
  };
  const Flag cleared[] = {
      {"IGNBRK", &termios::c_iflag, IGNBRK}, {"BRKINT", &termios::c_iflag, BRKINT},
      {"PARMRK", &termios::c_iflag, PARMRK}, {"ISTRIP", &termios::c_iflag, ISTRIP},
      {"INLCR", &termios::c_iflag, INLCR},   {"IGNCR", &termios::c_iflag, IGNCR},
      {"ICRNL", &termios::c_iflag, ICRNL},   {"IXON", &termios::c_iflag, IXON},
      {"OPOST", &termios::c_oflag, OPOST},   {"ECHO", &termios::c_lflag, ECHO},
      {"ECHONL", &termios::c_lflag, ECHONL}, {"ICANON", &termios::c_lflag, ICANON},
      {"ISIG", &termios::c_lflag, ISIG},     {"IEXTEN", &termios::c_lflag, IEXTEN},
  };
  // Indexed like fields below: input, output, control, local.
  tcflag_t allowed[4] = {};  // per field: the bits raw mode may change
  tcflag_t termios::*fields[4] = {&termios::c_iflag, &termios::c_oflag, &termios::c_cflag,
                                  &termios::c_lflag};
  for (const Flag& f : cleared) {
    // A bit that was already off would make the next check pass without proving anything.
    ASSERT_TRUE(cooked_.*f.field & f.bit) << f.name << " must be on before";
    EXPECT_FALSE(raw.*f.field & f.bit) << f.name << " still set";
    for (int i = 0; i < 4; ++i)
      if (fields[i] == f.field) allowed[i] |= f.bit;
  }
  // Index 2 is c_cflag. Raw mode may touch size and parity, which the table can't check on a pty.
  allowed[2] |= CSIZE | PARENB;
  EXPECT_EQ(raw.c_cc[VMIN], 1);
  EXPECT_EQ(raw.c_cc[VTIME], 0);
  for (int i = 0; i < 4; ++i) {
    // The xor leaves the bits that differ, and the mask drops the permitted ones. IXANY, ONLCR and
    // ECHOE were switched on in SetUp but aren't in the table, so clearing one of them would
    // survive the mask and fail here.
    EXPECT_EQ((raw.*fields[i] ^ cooked_.*fields[i]) & ~allowed[i], 0u)
        << "field " << i << " changed beyond raw mode";
  }

  in.Restore();
  EXPECT_TRUE(SameAttributes(Attributes(pty_->slave()), cooked_));

  // The saved attributes stay: a second restore undoes a later change again.
  termios changed = cooked_;
  changed.c_lflag &= ~ECHO;
  ASSERT_EQ(tcsetattr(pty_->slave(), TCSANOW, &changed), 0);
  in.Restore();
  EXPECT_TRUE(SameAttributes(Attributes(pty_->slave()), cooked_));
}

TEST_F(RawModeTest, NorawDecidesByEmptiness) {
  struct Case {
    const char* noraw;  // nullptr: unset
    bool raw;
  };
  // Only unset and "" allow raw mode; "no" and a single space count as set.
  for (const Case& c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}, Case{"no", false},
                        Case{" ", false}}) {
    const std::string label = c.noraw ? std::string("NORAW=\"") + c.noraw + "\"" : "unset";
    ScopedEnv noraw("NORAW", c.noraw);
    InStream in(pty_->slave());
    ASSERT_FALSE(in.SetRaw()) << label;
    // ICANON off is taken as the sign of raw mode.
    EXPECT_EQ(!(Attributes(pty_->slave()).c_lflag & ICANON), c.raw) << label;

    // Restore writes back only what SetRaw saved.
    termios marked = cooked_;
    // Turning ECHO off gives a state unlike cooked_, so it shows whether Restore wrote: after a
    // real SetRaw cooked_ comes back, otherwise the mark stays.
    marked.c_lflag &= ~ECHO;
    ASSERT_EQ(tcsetattr(pty_->slave(), TCSANOW, &marked), 0);
    in.Restore();
    EXPECT_TRUE(SameAttributes(Attributes(pty_->slave()), c.raw ? cooked_ : marked)) << label;
    // The cases share one terminal, so the next must start cooked again.
    ASSERT_EQ(tcsetattr(pty_->slave(), TCSANOW, &cooked_), 0);
  }
}

TEST_F(RawModeTest, OutStreamNeverChangesTheTerminal) {
  ScopedEnv noraw("NORAW", nullptr);
  OutStream out(pty_->slave());
  ASSERT_TRUE(out.isTty());
  // False means no error, though nothing was changed.
  EXPECT_FALSE(out.SetRaw());
  out.Restore();
  EXPECT_TRUE(SameAttributes(Attributes(pty_->slave()), cooked_));
}

TEST(Streams, InputFromAFileWhileOutputIsATerminal) {
  ScopedEnv noraw("NORAW", nullptr);
  auto pty = OpenPty();
  ASSERT_TRUE(pty);
  ASSERT_FALSE(pty->SetSize(33, 101));
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  termios before = Attributes(pty->slave());

  InStream in(pipefd[0]);
  OutStream out(pty->slave());
  EXPECT_FALSE(in.isTty());
  EXPECT_TRUE(out.isTty());
  EXPECT_FALSE(in.SetRaw());
  in.Restore();
  EXPECT_TRUE(SameAttributes(Attributes(pty->slave()), before));
  OutStream::Size size = out.TtySize();
  EXPECT_EQ(size.height, 33u);
  EXPECT_EQ(size.width, 101u);
  close(pipefd[0]);
  close(pipefd[1]);
}

TEST(Streams, TtySizeIsZeroWhenNotATerminal) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  std::string file = ::testing::TempDir() + "cli_test_out";
  int filefd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(filefd, 0);
  int nullfd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(nullfd, 0);

  // /dev/null is a character device like a terminal, which makes it a case of its own.
  for (auto [name, fd] : {std::pair{"pipe", pipefd[1]}, {"file", filefd}, {"/dev/null", nullfd}}) {
    OutStream out(fd);
    EXPECT_FALSE(out.isTty()) << name;
    OutStream::Size size = out.TtySize();
    EXPECT_EQ(size.height, 0u) << name;
    EXPECT_EQ(size.width, 0u) << name;
  }
  for (int fd : {pipefd[0], pipefd[1], filefd, nullfd}) close(fd);
  unlink(file.c_str());
}

TEST(Streams, CloseKeepsTheDescriptorNumberTakenAndEndsReading) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  InStream in(pipefd[0]);
  ASSERT_EQ(write(pipefd[1], "ab", 2), 2);
  char buf[8];
  platform::IoResult r = in.Read(buf, sizeof buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(buf, r.n), "ab");

  ASSERT_FALSE(in.Close());
  struct stat got, devnull;
  ASSERT_EQ(fstat(in.fd(), &got), 0) << "the number must stay open";
  ASSERT_EQ(stat("/dev/null", &devnull), 0);
  EXPECT_TRUE(S_ISCHR(got.st_mode) && got.st_rdev == devnull.st_rdev);
  // The write end is still open, so reading the emptied pipe would block; end of file can only
  // come from Close.
  EXPECT_TRUE(in.Read(buf, sizeof buf).err.IsEof());
  close(pipefd[1]);
  close(in.fd());
}

// The other half of RawModeLeavesInterruptToTheSignalWatcher: this program started
// again with YV_CLI_INTERRUPT_CHILD set, its standard input and output a
// terminal. It takes over before the first test runs and never returns, so
// it is no test of its own.
class InterruptChild : public ::testing::Environment {
 public:
  void SetUp() override {
    // In an ordinary run the variable is unset and the tests go on as usual.
    if (!std::getenv("YV_CLI_INTERRUPT_CHILD")) return;
    InStream in(STDIN_FILENO);
    if (in.SetRaw()) _exit(3);
    static const char kReady[] = "<raw>";
    (void)!write(STDOUT_FILENO, kReady, sizeof kReady - 1);
    for (;;) pause();  // SIGINT's own effect ends the process
  }
};
::testing::Environment* const kInterruptChild =
    ::testing::AddGlobalTestEnvironment(new InterruptChild);

// Raw mode handles no signal of its own: an interrupt from outside is the
// session's signal watcher's alone (its teardown puts the terminal back), so
// with no watcher, as here, SIGINT keeps its ordinary effect.
TEST(Streams, RawModeLeavesInterruptToTheSignalWatcher) {
  auto pty = OpenPty();
  ASSERT_TRUE(pty);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("NORAW=", 0) != 0) env.emplace_back(*e);
  }
  env.emplace_back("YV_CLI_INTERRUPT_CHILD=1");
  std::vector<char*> envp;
  // Taken only once env is complete, since growing the vector could move the strings these
  // pointers refer to.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  // Any one test, so that the environment is set up.
  std::string filter = "--gtest_filter=Streams.RawModeLeavesInterruptToTheSignalWatcher";
  char* argv[] = {self.data(), filter.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pty->slave(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pty->slave(), STDOUT_FILENO);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  // The marker is written after SetRaw succeeds, so waiting for it keeps the signal from arriving
  // too early.
  std::string out = pty->ReadOutput("<raw>", seconds(30));
  ASSERT_NE(out.find("<raw>"), std::string::npos) << out;
  // Attributes belong to the terminal, not to a descriptor, so the child's change is visible from
  // here.
  EXPECT_FALSE(Attributes(pty->slave()).c_lflag & ICANON) << "the child is in raw mode";

  ASSERT_EQ(kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Had SetRaw failed, the child's _exit(3) would show here as status 768, an ordinary exit.
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
}

TEST(NewCLIDeathTest, EngineNotListeningIsFatal) {
  // This style runs the binary again for the death test, repeating the lines up to EXPECT_EXIT in
  // the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string log = ::testing::TempDir() + "cli_test_fatal.log";
  const std::string host = "unix://" + ::testing::TempDir() + "cli_test_nothing_here.sock";
  ScopedEnv docker_host("DOCKER_HOST", host.c_str());
  ScopedEnv cert_path("DOCKER_CERT_PATH", nullptr);
  unlink(log.c_str());

  // Should NewCLI return, exit code 0 fails the expected 1. The empty pattern accepts any stderr
  // text, as the message is looked for in the log.
  EXPECT_EXIT(
      {
        helper::InitLog(log, 0);
        NewCLI();
        _exit(0);
      },
      ::testing::ExitedWithCode(1), "");

  std::ifstream file(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u) << "one record expected in " << log;
  // With exceptions off, malformed text gives a discarded value, which the is_object check then
  // reports.
  auto record = nlohmann::json::parse(lines[0], nullptr, false);
  ASSERT_TRUE(record.is_object()) << lines[0];
  EXPECT_EQ(record.value("level", ""), "fatal") << lines[0];
  EXPECT_EQ(record.value("error", ""),
            "Cannot connect to the Docker daemon at " + host + ". Is the docker daemon running?")
      << lines[0];
  EXPECT_FALSE(record.contains("message")) << lines[0];
  unlink(log.c_str());
}

}  // namespace
}  // namespace docker
