// yv-shellctl, the built binary, run in the sandbox with its own
// /etc/yv-shell and accounts: check over configurations with each kind of
// problem, explain for several users, and sessions and end on the private
// test engine with real logins running.
#include "ctl/ctl.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ctl/text.h"
#include "engine/client.h"
#include "support/config_files.h"
#include "support/containers.h"
#include "support/engine_env.h"
#include "support/login.h"
#include "support/pty.h"
#include "support/sandbox.h"
#include "support/tail.h"
#include "support/test_names.h"

namespace {

using namespace std::chrono_literals;

// Upper bound for waiting on a login's first output or on its end, so that a login that hangs
// fails its test instead of stalling the run.
constexpr auto kSlow = 20s;

// Accounts in the sandbox's /etc only: alice and bob are members of staff.
constexpr const char* kStaff = "yvctlstaff";
// Entries are name:gid. The number has to stay equal to kStaffGid and to the literal 2891 in the
// tests' chown calls, or the expected lines that name yvctlstaff no longer fit the files.
const std::vector<std::string> kGroups = {"yvctlstaff:2891"};
// Entries are user or user:group. carol is left without the group on purpose: she is the account
// that a group match and a Match Group block must pass over.
const std::vector<std::string> kAccounts = {"yvctlalice:yvctlstaff", "yvctlbob:yvctlstaff",
                                            "yvctlcarol"};

// args is taken by value because the program's path goes in front of it: {"explain", "yvctlbob"}
// becomes {YV_CTL_BINARY, "explain", "yvctlbob"}. Tests that need login shells or a copied binary
// call RunInSandbox themselves.
testsupport::RunResult RunCtl(const testsupport::SandboxOptions& o, std::vector<std::string> args) {
  args.insert(args.begin(), YV_CTL_BINARY);
  return testsupport::RunInSandbox(o, args);
}

// The test process changes owners outside the sandbox, where the name yvctlstaff need not exist,
// so it gives the group by number and the sandbox's own group file turns the number back into the
// name.
constexpr gid_t kStaffGid = 2891;

// A log directory (on /var/log) as the README sets it up: the users' group,
// set-group-id, and the file writable for that group.
void MakeSharedLog(const testsupport::TempDir& logs) {
  // The ASSERT macros return from this helper alone. The calling test goes on after a failure
  // here, marked as failed.
  ASSERT_EQ(chown(logs.path().c_str(), 0, kStaffGid), 0);
  ASSERT_EQ(chmod(logs.path().c_str(), 02770), 0);
  // Owner and mode are set explicitly after the file is written, so neither the umask nor the
  // test's own group decides what check gets to see.
  const std::string file = logs.Write("yv-shell.log", "");
  ASSERT_EQ(chown(file.c_str(), 0, kStaffGid), 0);
  ASSERT_EQ(chmod(file.c_str(), 0660), 0);
}

// Tests that expect no output from check pass logs from MakeSharedLog, since check counts a
// missing or unwritable /var/log/yv-shell.log as a problem. explain and the usage test do without.
testsupport::SandboxOptions Options(const testsupport::TempDir& config,
                                    const testsupport::TempDir* logs = nullptr) {
  testsupport::SandboxOptions o;
  o.config_dir = config.path();
  o.groups = kGroups;
  o.accounts = kAccounts;
  o.env = {"PATH=/usr/bin:/bin"};
  // The pair is the directory outside and the place it appears at inside. With null logs, nothing
  // is bound over the sandbox's /var/log.
  if (logs != nullptr) o.binds = {{logs->path(), "/var/log"}};
  return o;
}

// Main file shared by most tests: valid, with an include pattern, an image and $USER in two
// places. For yvctlbob the volume's source becomes /srv/yvctlbob, which the explain test looks
// for. Changing a value here changes what that test must expect.
const char* kMain =
    R"({"include":"/etc/yv-shell/conf.d/*.json","container":{"image":"main-img","prefix":"m-",)"
    R"("shell":"/bin/bash","workdir":"/home/$USER",)"
    R"("volumes":[{"Type":"bind","Source":"/srv/$USER","Target":"/data"}]}})";

using testsupport::GroupFile;
using testsupport::UserFile;

class CtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a run without root shows these tests as
    // skipped and not as failed.
    if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
  }
};

// ---- sshd's settings for the accounts whose login shell is a yv-shell.

bool HaveSshd() {
  // Both programs are needed: sshd to print its effective settings, and ssh-keygen to make the
  // host key that each test configuration names.
  return access("/usr/sbin/sshd", X_OK) == 0 && access("/usr/bin/ssh-keygen", X_OK) == 0;
}

// A shell command that gives accounts their login shells ("NAME SHELL"
// pairs before "--"; the sandbox makes them nologin) and runs what follows.
// sshd -T wants its privilege separation directory: where the machine has
// none, the sandbox gets its own /run.
std::vector<std::string> WithShells(const std::vector<std::pair<std::string, std::string>>& shells,
                                    const std::vector<std::string>& command) {
  // The "sh" after the script becomes $0, so the pairs start at $1. For the pair yvctlcarol
  // /bin/sh, sed finds her line ending in /usr/sbin/nologin, keeps everything up to the last colon
  // as \1 and puts /bin/sh behind it. The | delimiter lets paths keep their slashes. With -e a
  // failed mount or sed ends the run, and exec makes the exit status the command's own.
  std::vector<std::string> argv = {
      "/bin/sh", "-ec",
      "[ -d /run/sshd ] || { mount -t tmpfs -o mode=0755,size=1m yv-run /run; "
      "mkdir -m 0755 /run/sshd; mkdir -m 1777 /run/lock; }\n"
      "while [ \"$1\" != -- ]; do\n"
      "  sed -i \"s|^\\($1:.*:\\)/usr/sbin/nologin\\$|\\1$2|\" /etc/passwd; shift 2\n"
      "done\n"
      "shift; exec \"$@\"",
      "sh"};
  // Each pair takes two arguments, in step with the script's shift 2.
  for (const auto& [user, shell] : shells) {
    argv.push_back(user);
    argv.push_back(shell);
  }
  // This stops the script's loop. Without it the loop would go on into the command's own arguments
  // and take them for accounts.
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// An sshd_config with its own host key in dir: the global lines, then a
// Match block for the yv-shell users that disables everything check looks
// for. sshd takes the first value it reads: lines put before those in the
// block, and Match blocks before it (before), win.
std::string SshdConfig(const testsupport::TempDir& dir, const std::string& global,
                       const std::string& match, const std::string& before = "",
                       const std::string& block = "Match Group yvctlstaff\n") {
  // Order decides everything here. match follows the block's opening line and comes before the
  // hardened values, so "AllowTcpForwarding yes" in match beats the "no" below it, and global
  // beats the PermitUserEnvironment line in the same way. AcceptEnv is different: sshd adds its
  // lines up, so a pattern given in match joins LANG and LC_* instead of replacing them.
  return "HostKey " + dir.File("host_key") + "\n" + global +
         "Subsystem sftp /usr/lib/openssh/sftp-server\n"
         "PermitUserEnvironment no\n" +
         before + block + match +
         "  DisableForwarding yes\n"
         "  AllowTcpForwarding no\n"
         "  AllowStreamLocalForwarding no\n"
         "  X11Forwarding no\n"
         "  AllowAgentForwarding no\n"
         "  PermitTunnel no\n"
         "  AcceptEnv LANG LC_*\n";
}

// Has to run before sshd reads a configuration from SshdConfig, which names this same file,
// host_key in dir. sshd does not get as far as printing its settings without a usable host key.
void MakeHostKey(const testsupport::TempDir& dir) {
  ASSERT_EQ(testsupport::RunInSandbox({}, {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "",
                                           "-f", dir.File("host_key")})
                .status,
            0);
}

// check beside a yv-shell installed set-group-id: the mode on standard
// error, and each hole of confined mode that the files show on a line.
TEST_F(CtlTest, CheckReportsTheBinarysModeAndEveryHoleOfConfinedMode) {
  // Differs from yvctlstaff's 2891, so that a socket given to yvctlstaff is one that the binary's
  // own group does not cover.
  constexpr gid_t kSocketGid = 2895;
  // Both programs are copied side by side into a directory of the test's own. The copied
  // yv-shellctl then reports on the copied yv-shell, whose group and mode the test can change
  // without touching the built one.
  testsupport::TempDir bin;
  const std::string ctl = bin.File("yv-shellctl");
  const std::string shell = bin.File("yv-shell");
  testsupport::TempDir engine;  // the socket, the TLS key and the log
  const std::string socket = engine.File("docker.sock");
  testsupport::TempDir config;
  // The log, the lock directory, the socket and the TLS key all lie in the engine directory, each
  // with a hole of its own. $HOME and $USER in the volume are there as the contrast: no line is
  // expected for them, while $PROJECT here and $SHELL in a.json get one each.
  config.Write("yv-shell.json",
               R"({"include":"/etc/yv-shell/conf.d/*.json","logging":{"path":")" +
                   engine.File("log/yv-shell.log") + R"("},"lockDir":")" + engine.File("lock") +
                   R"(","engine":{"host":"unix://)" + socket + R"(","certPath":")" + engine.path() +
                   R"("},"container":{"image":"img","workdir":"/w/$PROJECT",)"
                   R"("volumes":[{"Type":"bind","Source":"$HOME","Target":"/home/$USER"}]}})");
  config.Write("conf.d/a.json", UserFile("yvctlalice", R"({"shell":"$SHELL -l"})"));
  // The content does not matter, as the expected problem is about the mode. That line names 0644,
  // which is the mode the file has from being written here, since no chmod follows.
  engine.Write("key.pem", "not a key\n");
  engine.Write("log/yv-shell.log", "");
  std::filesystem::copy_file(YV_CTL_BINARY, ctl);
  std::filesystem::copy_file(YV_BINARY, shell);
  // Binding creates the socket's file, and the file stays when the Python process ends. Nothing
  // listens on it afterwards, so what check says about the socket has to come from its owner and
  // mode.
  ASSERT_EQ(testsupport::RunInSandbox({}, {"/usr/bin/python3", "-c",
                                           "import socket, sys; socket.socket(socket.AF_UNIX)"
                                           ".bind(sys.argv[1])",
                                           socket})
                .status,
            0);
  ASSERT_EQ(chown(socket.c_str(), 0, 2891), 0) << strerror(errno);  // not the binary's group
  chmod(socket.c_str(), 0666);
  chmod(engine.File("log").c_str(), 0777);
  // mkdir's mode is cut down by the umask, typically to 1755, so the chmod after it is what really
  // gives every user write permission.
  ASSERT_EQ(mkdir(engine.File("lock").c_str(), 01777), 0);
  chmod(engine.File("lock").c_str(), 01777);
  // Every login may write it, as outside confined mode it must be.
  chmod(engine.File("log/yv-shell.log").c_str(), 0666);

  testsupport::SandboxOptions o = Options(config);
  o.groups.push_back("yvctlsock:" + std::to_string(kSocketGid));
  // This account is a hole by itself: as a member of the socket's group it could reach the engine
  // without going through the confined binary.
  o.accounts.push_back("yvctlmember:yvctlsock");
  // The member's login shell is the binary, and sshd's settings for it are
  // hardened: they are another test's.
  testsupport::TempDir sshd;
  // Names the copied yv-shellctl, not YV_CTL_BINARY, so that the yv-shell beside it is the one
  // this test alters.
  std::vector<std::string> ctl_check = {ctl, "check"};
  std::string no_sshd;
  if (HaveSshd()) {
    MakeHostKey(sshd);
    // The member is not in yvctlstaff, so the default Match Group block would not apply to it.
    // Match All brings the hardened values to every account, and sshd adds no line to the output.
    sshd.Write("sshd_config", SshdConfig(sshd, "", "", "", "Match All\n"));
    ctl_check.insert(ctl_check.end(), {"--sshd-config", sshd.File("sshd_config")});
  } else {
    // Without sshd, check goes on and says so on standard error. The text is appended to both
    // expected error outputs below, and standard output stays the same either way.
    no_sshd = "/usr/sbin/sshd: No such file or directory: sshd's settings are not checked\n";
  }
  const std::vector<std::string> check = WithShells({{"yvctlmember", shell}}, ctl_check);

  // Every hole is already on disk for this run. Between this run and the next, only the binary's
  // group and mode change, so the difference in output comes from the mode alone.
  testsupport::RunResult plain = testsupport::RunInSandbox(o, check);
  EXPECT_EQ(plain.err, shell +
                           ": not confined (mode 0755): login users reach the engine with "
                           "their own groups\n" +
                           no_sshd);
  EXPECT_EQ(plain.out, "") << "outside confined mode no hole is one";

  // The group goes first: on Linux a chown of an executable file clears its set-group-id bit, so
  // the opposite order would leave the binary at 0755 and not confined.
  ASSERT_EQ(chown(shell.c_str(), 0, kSocketGid), 0);
  ASSERT_EQ(chmod(shell.c_str(), 02755), 0);
  testsupport::RunResult r = testsupport::RunInSandbox(o, check);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, shell + ": confined (set-group-id to group yvctlsock)\n" + no_sshd);
  const std::string main = "/etc/yv-shell/yv-shell.json";
  // Compared by position, so the order is part of what is tested: accounts, socket, key, log, lock
  // directory, then the settings, main file before include file. Each entry is only the beginning
  // of its line, and advice that follows it may be reworded freely.
  const std::vector<std::string> want = {
      "user yvctlmember: member of group yvctlsock: the group of the engine's socket",
      socket + ": engine socket mode 0666: every user can open it",
      socket + ": engine socket group yvctlstaff: not the binary's group yvctlsock",
      engine.File("key.pem") + ": TLS client key mode 0644: every user can read it",
      engine.File("log") + ": log directory mode 0777: every user can write it",
      engine.File("log/yv-shell.log") + ": log file mode 0666: every user can read",
      engine.File("lock") + ": start lock directory: lock directory " + engine.File("lock") +
          " can be written by every user (mode 1777)",
      main +
          ": workdir \"/w/$PROJECT\": refers to $PROJECT, which confined logins expand to "
          "nothing",
      "/etc/yv-shell/conf.d/a.json: shell \"$SHELL -l\": refers to $SHELL",
  };
  const std::vector<std::string> lines = testsupport::Lines(r.out);
  // Fatal on purpose: the loop below indexes lines by the size of want and would run past the end
  // if lines were missing.
  ASSERT_EQ(lines.size(), want.size()) << r.out << r.err;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(want[i])) << lines[i] << "\nwant: " << want[i];
  }

  // Closed to writers but open to every user: a file a confined login made
  // there would be that user's.
  chmod(engine.File("log").c_str(), 02775);
  // The other holes are still there, so this looks for the one new line and does not compare the
  // whole output.
  r = testsupport::RunInSandbox(o, check);
  EXPECT_NE(r.out.find(engine.File("log") +
                       ": log directory mode 2775: every user can enter it: confined logins "
                       "make no log file there"),
            std::string::npos)
      << r.out;
}

// Each setting that lets a login past its yv-shell, in sshd's effective
// settings for the yv-shell accounts (alice and bob; carol's shell is
// /bin/sh and sshd is not asked about her), and the hardened block that
// shows nothing.
TEST_F(CtlTest, CheckReportsSshdSettingsThatReachPastTheLoginShell) {
  if (!HaveSshd()) GTEST_SKIP() << "needs /usr/sbin/sshd and /usr/bin/ssh-keygen";
  testsupport::TempDir sshd;
  MakeHostKey(sshd);
  // The settings' lines begin with this path, the file given to --sshd-config, and not with the
  // name of an include file or an account.
  const std::string file = sshd.File("sshd_config");
  // Accounts with the same finding share one line. In the case "forwarding for one user", bob's
  // Match block alone turns agent forwarding on while alice keeps the global DisableForwarding
  // yes, so that line names yvctlbob and nobody else.
  const std::string both = " for yvctlalice, yvctlbob: ";
  // Most forwarding cases put DisableForwarding no first, because the hardened yes would override
  // the setting under test. The tunnel case leaves the yes in force and still expects a report.
  // Permitted forwarding with nowhere to go, PermitOpen none and PermitListen none, expects none.
  const struct Case {
    const char* name;
    // The whole text of the file. In "accepted variables", LANG, LC_* and TERM_* give no line,
    // while each dangerous pattern gets its own: L?_* is an L, one character, an underscore and
    // anything, so it lets in LD_PRELOAD, LD_LIBRARY_PATH and LD_AUDIT. A bare * names three
    // variables and counts 12 more, 15 together, so a variable added to or taken from check's list
    // changes that expected number.
    std::string config;
    std::vector<std::string> args;  // after check --sshd-config FILE
    std::vector<std::string> want;  // each line begins with one of these, in order
  } cases[] = {
      {"hardened", SshdConfig(sshd, "", ""), {}, {}},
      {"tcp forwarding",
       SshdConfig(sshd, "", "  DisableForwarding no\n  AllowTcpForwarding yes\n"),
       {},
       {file + ": AllowTcpForwarding yes" + both + "ssh -L and ssh -R connect the host's network"}},
      {"remote tcp forwarding only",
       SshdConfig(sshd, "", "  DisableForwarding no\n  AllowTcpForwarding remote\n"),
       {},
       {file + ": AllowTcpForwarding remote" + both + "ssh -R connects"}},
      {"tcp forwarding to nowhere",
       SshdConfig(sshd, "",
                  "  DisableForwarding no\n  AllowTcpForwarding yes\n  PermitOpen none\n"
                  "  PermitListen none\n"),
       {},
       {}},
      {"stream-local forwarding",
       SshdConfig(sshd, "", "  DisableForwarding no\n  AllowStreamLocalForwarding local\n"),
       {},
       {file + ": AllowStreamLocalForwarding local" + both +
        "ssh -L and ssh -R reach the host's "
        "Unix sockets"}},
      {"x11 and agent forwarding",
       SshdConfig(sshd, "",
                  "  DisableForwarding no\n  X11Forwarding yes\n  AllowAgentForwarding yes\n"),
       {},
       {file + ": X11Forwarding yes" + both, file + ": AllowAgentForwarding yes" + both}},
      {"tunnel",
       SshdConfig(sshd, "", "  PermitTunnel point-to-point\n"),
       {},
       {file + ": PermitTunnel point-to-point" + both + "ssh -w links"}},
      {"forwarding for one user",
       "HostKey " + sshd.File("host_key") +
           "\nDisableForwarding yes\nPermitTunnel no\nMatch User yvctlbob\n"
           "  DisableForwarding no\n  AllowTcpForwarding no\n  AllowStreamLocalForwarding no\n"
           "  X11Forwarding no\n  AllowAgentForwarding yes\n",
       {},
       {file + ": AllowAgentForwarding yes for yvctlbob: "}},
      {"internal-sftp subsystem",
       "HostKey " + sshd.File("host_key") +
           "\nSubsystem sftp internal-sftp -l INFO\nMatch Group yvctlstaff\n  DisableForwarding "
           "yes\n",
       {},
       {file + ": Subsystem sftp internal-sftp -l INFO" + both + "sshd serves SFTP itself"}},
      {"internal-sftp forced",
       SshdConfig(sshd, "", "  ForceCommand internal-sftp -d /srv\n"),
       {},
       {file + ": ForceCommand internal-sftp -d /srv" + both + "sshd serves SFTP itself"}},
      // sshd runs it with the login shell's -c: in the container.
      {"another forced command", SshdConfig(sshd, "", "  ForceCommand /usr/bin/true\n"), {}, {}},
      {"user environment",
       SshdConfig(sshd, "PermitUserEnvironment DOCKER_*,LD_*\n", ""),
       {},
       {file + ": PermitUserEnvironment DOCKER_*,LD_*" + both +
        "the user's own ~/.ssh/environment"}},
      {"accepted variables",
       SshdConfig(sshd, "", "  AcceptEnv LANG LC_* TERM_* DOCKER_HOST L?_* *_CONF\n"),
       {},
       {file + ": AcceptEnv DOCKER_HOST" + both + "the client sets DOCKER_HOST, which",
        file + ": AcceptEnv L?_*" + both +
            "the client sets LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT, which",
        file + ": AcceptEnv *_CONF" + both + "the client sets OPENSSL_CONF, which"}},
      {"every variable",
       SshdConfig(sshd, "", "  AcceptEnv *\n"),
       {},
       {file + ": AcceptEnv *" + both +
        "the client sets DOCKER_HOST, DOCKER_CERT_PATH, DOCKER_TLS_VERIFY and 12 more"}},
      // Match blocks on the client's address count for the address given.
      {"forwarding from one address, asked for another",
       SshdConfig(sshd, "", "",
                  "Match Address 10.1.2.3\n  DisableForwarding no\n  X11Forwarding yes\n"),
       {},
       {}},
      {"forwarding from one address, asked for it",
       SshdConfig(sshd, "", "",
                  "Match Address 10.1.2.3\n  DisableForwarding no\n  X11Forwarding yes\n"),
       {"--sshd-from", "10.1.2.3"},
       {file + ": X11Forwarding yes" + both}},
      {"sshd refuses the file",
       SshdConfig(sshd, "NoSuchKeyword yes\n", ""),
       {},
       {file + ": sshd -T" + both + "failed (exit status 255): "}},
  };
  testsupport::TempDir config;
  config.Write("yv-shell.json", kMain);
  testsupport::TempDir logs;
  // A log in good order keeps the log's own problems out of the output, so that the hardened case
  // can demand an empty one.
  MakeSharedLog(logs);
  const testsupport::SandboxOptions o = Options(config, &logs);
  // alice and bob share one binary, so its mode is reported once. carol has an ordinary shell and
  // must not turn up in any list of accounts.
  const std::vector<std::pair<std::string, std::string>> shells = {
      {"yvctlalice", YV_BINARY}, {"yvctlbob", YV_BINARY}, {"yvctlcarol", "/bin/sh"}};
  // The cases share one configuration and one log directory. The sshd_config alone is overwritten
  // each time, under the same path that all expected lines begin with.
  for (const Case& c : cases) {
    sshd.Write("sshd_config", c.config);
    std::vector<std::string> command = {YV_CTL_BINARY, "check", "--sshd-config", file};
    command.insert(command.end(), c.args.begin(), c.args.end());

    testsupport::RunResult r = testsupport::RunInSandbox(o, WithShells(shells, command));

    // The exit status follows the output: 0 when check prints no problem, 1 when it prints at
    // least one.
    EXPECT_EQ(r.status, c.want.empty() ? 0 : 1) << c.name << "\n" << r.out << r.err;
    // The binary's mode is a note and not a problem: it appears on standard error in the clean
    // case too. Comparing the whole text also catches stray messages, such as sshd's own, leaking
    // through.
    EXPECT_EQ(r.err, std::string(YV_BINARY) +
                         ": not confined (mode 0755): login users reach the engine with their "
                         "own groups\n")
        << c.name;
    const std::vector<std::string> lines = testsupport::Lines(r.out);
    // A failure here returns from the test, so the cases after the failing one do not run. The
    // checks marked EXPECT let the loop go on.
    ASSERT_EQ(lines.size(), c.want.size()) << c.name << "\n" << r.out << r.err;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.want[i])) << c.name << "\n"
                                                   << lines[i] << "\nwant: " << c.want[i];
    }
  }
}

// Every yv-shell the user database names as a login shell is checked, by
// what is in the file, not by its name: a set-group-id copy elsewhere (named
// directly and through a link, counted once) has its mode and holes
// reported; a set-group-id copy of another shell is not a yv-shell.
TEST_F(CtlTest, CheckInspectsEveryYvShellThatIsALoginShell) {
  if (!HaveSshd()) GTEST_SKIP() << "needs /usr/sbin/sshd and /usr/bin/ssh-keygen";
  // A third group number, so that the copy's group cannot be confused with yvctlstaff, whose
  // members alice and bob have the copy as their shell.
  constexpr gid_t kCopyGid = 2896;
  testsupport::TempDir bin;
  const std::string copy = bin.File("renamed-shell");
  const std::string link = bin.File("link-to-it");
  const std::string other = bin.File("other-shell");
  std::filesystem::copy_file(YV_BINARY, copy);
  // The counterexample: owner, group and mode will be the same as the yv-shell copy's, so check
  // has to tell the two apart by content.
  std::filesystem::copy_file("/bin/sh", other);
  ASSERT_EQ(symlink(copy.c_str(), link.c_str()), 0);
  for (const std::string& file : {copy, other}) {
    // As chown clears the set-group-id bit of an executable on Linux, the mode is set after the
    // group.
    ASSERT_EQ(chown(file.c_str(), 0, kCopyGid), 0);
    ASSERT_EQ(chmod(file.c_str(), 02755), 0);
  }
  testsupport::TempDir sshd;
  MakeHostKey(sshd);
  // Match All makes X11 forwarding effective for carol and dave as well. That they are missing
  // from the report therefore shows that their shells were not taken for a yv-shell, and not that
  // sshd denies them forwarding.
  sshd.Write("sshd_config", SshdConfig(sshd, "", "  DisableForwarding no\n  X11Forwarding yes\n",
                                       "", "Match All\n"));
  testsupport::TempDir config;
  config.Write("yv-shell.json", kMain);
  testsupport::TempDir logs;
  MakeSharedLog(logs);
  testsupport::SandboxOptions o = Options(config, &logs);
  o.groups.push_back("yvctlcopy:" + std::to_string(kCopyGid));
  // dave starts as a member of the copy's group whose shell is something else. The second run
  // below changes his shell alone and expects his line to appear.
  o.accounts.push_back("yvctldave:yvctlcopy");

  testsupport::RunResult r = testsupport::RunInSandbox(
      o, WithShells({{"yvctlalice", copy},
                     {"yvctlbob", link},
                     {"yvctlcarol", other},
                     {"yvctldave", "/usr/sbin/nologin"}},
                    {YV_CTL_BINARY, "check", "--sshd-config", sshd.File("sshd_config")}));

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // Two lines in this order: the yv-shell beside yv-shellctl, which no account here uses, then the
  // copy. bob reaches the copy through the link and adds no third line, and the set-group-id copy
  // of /bin/sh is not mentioned.
  EXPECT_EQ(r.err, std::string(YV_BINARY) +
                       ": not confined (mode 0755): login users reach the engine with their "
                       "own groups\n" +
                       copy + ": confined (set-group-id to group yvctlcopy)\n");
  const std::string out = r.out;
  EXPECT_NE(out.find(sshd.File("sshd_config") +
                     ": X11Forwarding yes for yvctlalice, yvctlbob: sshd opens a display"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("yvctlcarol"), std::string::npos) << out;
  // dave's shell is not a yv-shell: his membership of the copy's group is
  // no hole of the copy.
  EXPECT_EQ(out.find("user yvctldave"), std::string::npos) << out;
  EXPECT_EQ(out.find(other), std::string::npos) << out;

  // A member of the copy's group whose shell is the copy is a hole of it.
  r = testsupport::RunInSandbox(
      o, WithShells({{"yvctlalice", copy}, {"yvctldave", link}},
                    {YV_CTL_BINARY, "check", "--sshd-config", sshd.File("sshd_config")}));
  // dave's shell is given as the link, so this also shows that membership is held against the file
  // the link leads to.
  EXPECT_NE(r.out.find("user yvctldave: member of group yvctlcopy: the group of the engine's "
                       "socket"),
            std::string::npos)
      << r.out << r.err;
}

// Each case gets a fresh configuration directory: the files are written, alter damages them, and
// check's lines are compared by position. Several cases expect more than one line, because one
// fault can show at the directory, at each file below it, or in two files that share a bad
// setting.
TEST_F(CtlTest, CheckReportsEachKindOfProblemOnALineOfItsOwn) {
  const std::string conf = "/etc/yv-shell/conf.d/";
  const std::string main = "/etc/yv-shell/yv-shell.json";
  const struct Case {
    const char* name;
    std::string main;
    // Names are relative to conf.d. With an empty list conf.d is not created at all, which is why
    // the empty-directory case makes it in alter.
    std::vector<std::pair<std::string, std::string>>
        files;  // under conf.d; "/" ending: a directory
    // Runs outside the sandbox on the directory that appears as /etc/yv-shell inside. An ASSERT in
    // such a function leaves that function alone; the case still runs check afterwards.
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
       {conf + "w.json: changeable by users: " + conf +
        "w.json can be changed by every user: logins skip it"}},
      {"directory writable by its group",
       kMain,
       {{"w.json", UserFile("yvctlalice")}},
       [](const testsupport::TempDir& d) {
         // With conf.d writable by yvctlstaff, w.json is in order by itself but could be replaced.
         // So two lines are expected, first the directory's own, then one for the file that logins
         // skip because of it.
         ASSERT_EQ(chown(d.File("conf.d").c_str(), 0, 2891), 0) << strerror(errno);
         chmod(d.File("conf.d").c_str(), 0775);
       },
       {"/etc/yv-shell/conf.d: changeable by users: /etc/yv-shell/conf.d can be changed by the "
        "members of group yvctlstaff",
        conf + "w.json: changeable by users: directory /etc/yv-shell/conf.d on the way to " + conf +
            "w.json can be changed by the members of group yvctlstaff: logins skip it"}},
      {"an empty directory writable by its group: anyone in it may add a file",
       kMain,
       {},
       [](const testsupport::TempDir& d) {
         // There is no file to skip here. The directory still gets its line, since a member of the
         // group could add one that logins would read.
         mkdir(d.File("conf.d").c_str(), 0775);
         ASSERT_EQ(chown(d.File("conf.d").c_str(), 0, 2891), 0) << strerror(errno);
         chmod(d.File("conf.d").c_str(), 0775);
       },
       {"/etc/yv-shell/conf.d: changeable by users: /etc/yv-shell/conf.d can be changed by the "
        "members of group yvctlstaff"}},
      {"mount sources below a directory a group may write, or of another account",
       R"({"container":{"image":"main-img","volumes":[)"
       R"({"Type":"bind","Source":"/etc/yv-shell/proj/$USER","Target":"/p"},)"
       R"({"Type":"bind","Source":"/etc/yv-shell/data","Target":"/d"}]},)"
       R"("include":"/etc/yv-shell/conf.d/*.json"})",
       {{"b.json",
         UserFile("yvctlalice", R"({"hostConfig":{"Binds":["/etc/yv-shell/data:/x"]}})")}},
       [](const testsupport::TempDir& d) {
         // The source is /etc/yv-shell/proj/$USER, and its last part differs from login to login.
         // The expected line therefore names proj, the fixed directory above it, which yvctlstaff
         // may write.
         mkdir(d.File("proj").c_str(), 0775);
         ASSERT_EQ(chown(d.File("proj").c_str(), 0, 2891), 0) << strerror(errno);
         chmod(d.File("proj").c_str(), 0775);
         mkdir(d.File("data").c_str(), 0755);
         // data belongs to an account other than root. It is the source of a volume in the main
         // file and of a Binds entry in b.json, where the source is the part before the colon, so
         // it is reported once for each. The expected text stops after "by user", which leaves
         // open what the sandbox calls this owner.
         ASSERT_EQ(chown(d.File("data").c_str(), 65534, 0), 0) << strerror(errno);
       },
       {main + ": mount source \"/etc/yv-shell/proj/$USER\": /etc/yv-shell/proj can be changed by "
               "the members of group yvctlstaff: logins that mount it are refused",
        main + ": mount source \"/etc/yv-shell/data\": /etc/yv-shell/data can be changed by user ",
        conf + "b.json: mount source \"/etc/yv-shell/data\": /etc/yv-shell/data can be changed "
               "by user "}},
      {"main file owned by a user",
       R"({"container":{"image":"main-img"}})",
       {},
       [](const testsupport::TempDir& d) {
         // The mode stays as it was: ownership is enough for a problem, since an owner can rewrite
         // the file or change its mode at will.
         ASSERT_EQ(chown(d.File("yv-shell.json").c_str(), 65534, 0), 0) << strerror(errno);
       },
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
       [](const testsupport::TempDir& d) {
         // The link appears as /etc/yv-shell/link in the sandbox, where the case's record
         // directory points. It is reported for being a link, whatever /tmp itself looks like.
         ASSERT_EQ(symlink("/tmp", d.File("link").c_str()), 0) << strerror(errno);
       },
       {main + ": idleTimeout: \"-5m\" is not a duration: it is negative",
        main + ": maxSessions: -1 is negative",
        conf + "a.json: detachedTimeout: \"3x\" is not a duration: unknown unit \"x\"",
        conf + "a.json: record: dir /etc/yv-shell/link is a symbolic link"}},
  };
  for (const Case& c : cases) {
    testsupport::TempDir config;
    config.Write("yv-shell.json", c.main);
    for (const auto& [name, content] : c.files) {
      // A name such as dir.json/ becomes a directory by having a file written inside it. The
      // include pattern *.json matches it like a file, and reading it then fails.
      if (name.ends_with("/")) {
        config.Write("conf.d/" + name + "inside", "");
      } else {
        config.Write("conf.d/" + name, content);
      }
    }
    // After all files are in place, because the functions change owners and modes of what was just
    // written.
    if (c.alter) c.alter(config);
    testsupport::TempDir logs;
    MakeSharedLog(logs);

    testsupport::RunResult r = RunCtl(Options(config, &logs), {"check"});

    std::vector<std::string> lines = testsupport::Lines(r.out);
    EXPECT_EQ(r.status, c.want.empty() ? 0 : 1)
        << c.name << "\n"
        << testsupport::Tail(r.out) << testsupport::Tail(r.err);
    // Must hold before the loop, which uses the same index for both vectors.
    ASSERT_EQ(lines.size(), c.want.size()) << c.name << "\n"
                                           << testsupport::Tail(r.out) << testsupport::Tail(r.err);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.want[i])) << c.name << "\n" << lines[i];
    }
  }
}

// Logins run as their users and rotate the shared log themselves: check
// tells where their records would be lost or the log could not be rotated.
TEST_F(CtlTest, CheckReportsALogThatUsersCannotWriteOrRotate) {
  // All expected lines share this beginning: the log's path, then the kind of problem.
  const std::string log = "/var/log/yv-shell.log: log: ";
  const struct {
    const char* name;
    // At level 7 nothing is recorded, so a log that is missing from a directory closed to users is
    // no problem there, while at level 1 the same layout is one.
    int level;
    uid_t dir_owner;
    gid_t dir_group;
    // Rotating replaces the file under its name, which needs write permission on the directory and
    // not just on the file. So a 0666 file in a root:root 0775 directory can be written by
    // everyone but not rotated by them. In a sticky directory such as 1777, renaming is further
    // limited to the owner of the file or the directory.
    mode_t dir_mode;
    mode_t file_mode;  // 0: no file; the file is root's, of the directory's group
    std::string want;  // the line begins so; empty: clean
  } cases[] = {
      {"shared with the users' group", 1, 0, kStaffGid, 02770, 0660, ""},
      // The new file gets its group and mode from the old one.
      {"no set-group-id bit", 1, 0, kStaffGid, 0770, 0660, ""},
      {"writable for everyone", 0, 0, 0, 0777, 0666, ""},
      {"directory the users cannot write", 1, 0, 0, 0755, 0660,
       log + "the members of group root may write it (root:root 0660), but not its directory "
             "/var/log (root:root 0755): their logins cannot rotate it"},
      {"directory of another group", 1, 0, 0, 0775, 0666,
       log + "every user may write it (root:root 0666), but not its directory /var/log "
             "(root:root 0775): their logins cannot rotate it"},
      {"sticky directory", 1, 0, 0, 01777, 0666,
       log + "its directory /var/log (root:root 1777) is sticky: only the logins of the file's "
             "owner root can rotate it"},
      {"file only root may write", 1, 0, kStaffGid, 02770, 0640,
       log + "no user but root can write it (root:yvctlstaff 0640)"},
      {"missing, in the users' directory", 1, 0, kStaffGid, 02770, 0,
       log + "does not exist: the first login to write it makes it its user's own"},
      {"missing, in root's directory", 1, 0, 0, 0755, 0,
       log + "does not exist, and no user can create it in its directory /var/log"},
      {"no record written at all", 7, 0, 0, 0755, 0, ""},
  };
  for (const auto& c : cases) {
    testsupport::TempDir config;
    config.Write("yv-shell.json", R"({"logging":{"level":)" + std::to_string(c.level) +
                                      R"(},"container":{"image":"main-img"}})");
    testsupport::TempDir logs;
    // Owner before mode, as in MakeSharedLog, though here both vary by case, so that one loop
    // covers layouts that work and layouts that do not.
    ASSERT_EQ(chown(logs.path().c_str(), c.dir_owner, c.dir_group), 0);
    ASSERT_EQ(chmod(logs.path().c_str(), c.dir_mode), 0);
    // Skipping the file leaves the directory empty for the "missing" cases, in which check has to
    // judge who could create the log.
    if (c.file_mode != 0) {
      const std::string file = logs.Write("yv-shell.log", "");
      ASSERT_EQ(chown(file.c_str(), 0, c.dir_group), 0);
      ASSERT_EQ(chmod(file.c_str(), c.file_mode), 0);
    }

    testsupport::RunResult r = RunCtl(Options(config, &logs), {"check"});

    const std::vector<std::string> lines = testsupport::Lines(r.out);
    EXPECT_EQ(r.status, c.want.empty() ? 0 : 1) << c.name << "\n" << r.out << r.err;
    // At most one line is expected for the log: check names the first thing that stands in the way
    // and does not list every consequence.
    ASSERT_EQ(lines.size(), c.want.empty() ? 0u : 1u) << c.name << "\n" << r.out << r.err;
    if (!c.want.empty()) {
      EXPECT_TRUE(lines[0].starts_with(c.want)) << c.name << "\n" << lines[0];
    }
  }
}

// The record directory as the logins of each mode would use it: check names
// every layout in which a user could switch off, read or take another's
// records, or in which logins could make none.
TEST(RecordDirProblems, ReportsLayoutsThatCannotHoldEveryUsersRecords) {
  constexpr gid_t kGroup = 2891;  // a confined binary's
  // The default is a yv-shell that is not confined. Its logins write records with their own user
  // and groups.
  const ctl::LoginMode plain;
  // Confined, with the binary's group id: its logins have this group as well, so a directory
  // closed to everyone else can still take their records.
  const ctl::LoginMode confined{true, kGroup};
  // The same directory can be right for one mode and wrong for the other. 1733 works for plain
  // logins, where the sticky bit protects users from each other, but under a confined binary the
  // users could still get at their own records from outside. 2770 with the binary's group is right
  // when confined, and shuts plain logins out.
  const struct {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    // Whoever can write the parent can rename the record directory away and put another in its
    // place. So the group's 2770 parent is accepted for confined logins, and is refused when it is
    // 2777, when its group is another one (2892 instead of 2891), or when the logins are plain.
    mode_t parent_mode;
    ctl::LoginMode login;
    const char* why;  // part of the one problem; null: none
    // Last and with a default, so that rows with a parent of root's group can leave it out.
    gid_t parent_group = 0;
  } cases[] = {
      {"1733", 0, 0, 01733, 0755, plain, nullptr},
      {"1777", 0, 0, 01777, 0755, plain, nullptr},
      {"2770 root:group, confined", 0, kGroup, 02770, 0755, confined, nullptr},
      {"1733, confined", 0, 0, 01733, 0755, confined, "alter or remove their own records"},
      {"2770 root:group, not confined", 0, kGroup, 02770, 0755, plain, "group id 2891"},
      {"0755: no login can make a file", 0, 0, 0755, 0755, plain, "make it 1733"},
      {"0700, confined", 0, kGroup, 0700, 0755, confined, "make it 2770"},
      {"0777: anyone removes anyone's", 0, 0, 0777, 0755, plain, "not sticky"},
      {"a user's", 4321, 4321, 01777, 0755, plain, "belongs to user id 4321"},
      {"under a directory users can change", 0, 0, 01733, 0777, plain,
       "a user could put a directory of their own in its place"},
      // The confined install's log directory, the group's alone, above it.
      {"2770 root:group under the group's 2770, confined", 0, kGroup, 02770, 02770, confined,
       nullptr, kGroup},
      {"1733 under a group's 2770, not confined", 0, 0, 01733, 02770, plain,
       "a user could put a directory of their own in its place", kGroup},
      {"2770 root:group under the group's 2777, confined", 0, kGroup, 02770, 02777, confined,
       "a user could put a directory of their own in its place", kGroup},
      {"2770 root:group under another group's 2770, confined", 0, kGroup, 02770, 02770, confined,
       "a user could put a directory of their own in its place", kGroup + 1},
      {"2770 root:group under the group's 2750, confined", 0, kGroup, 02770, 02750, confined,
       nullptr, kGroup},
  };
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    const std::string parent = tmp.File("p");
    const std::string dir = parent + "/records";
    // Both directories are made closed and then given the case's owner and mode, since mkdir's
    // mode would pass through the umask.
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    ASSERT_EQ(chown(parent.c_str(), 0, c.parent_group), 0);
    ASSERT_EQ(chmod(parent.c_str(), c.parent_mode), 0);
    // The temporary directory itself is root's and closed to others.
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    // Called in this process and not through the sandbox, so the directories are real paths with
    // real owners. The file name is just text that a problem is reported under; no such file is
    // written here.
    const std::vector<ctl::Problem> problems =
        ctl::RecordDirProblems("/etc/yv-shell/a.json", dir, c.login);
    // problems[0] in the message is evaluated when the expectation fails, that is, when there is
    // at least one element, so an empty vector is not indexed.
    if (c.why == nullptr) {
      EXPECT_TRUE(problems.empty()) << c.name << ": " << ctl::FormatProblem(problems[0]);
      continue;
    }
    ASSERT_EQ(problems.size(), 1u) << c.name;
    EXPECT_EQ(problems[0].what, "record");
    EXPECT_NE(problems[0].why.find(c.why), std::string::npos) << c.name << ": " << problems[0].why;
  }
  // A relative path and one that does not exist are each reported as one problem, without a layout
  // to judge.
  for (const char* bad : {"relative", "/no/such/dir"}) {
    EXPECT_EQ(ctl::RecordDirProblems("f", bad, plain).size(), 1u) << bad;
  }
}

// Three users against the same files cover the three outcomes: a user match wins over a group
// match, a group match is used when no user matches, and with neither the main file stands alone.
TEST_F(CtlTest, ExplainShowsTheFilesTheWinnerAndTheRequestsOfALogin) {
  testsupport::TempDir config;
  config.Write("yv-shell.json", kMain);
  // Differs from the main file in prefix, shell and entry point, so that its settings are easy to
  // spot, both where they should appear (bob) and where they should not (alice).
  config.Write(
      "conf.d/10-staff.json",
      GroupFile(kStaff, R"({"prefix":"staff-","shell":"/bin/sh -l","entrypoint":"/bin/sh -i"})"));
  config.Write(
      "conf.d/20-alice.json",
      UserFile("yvctlalice", R"({"image":"alice-img","idleTimeout":"30m","maxSessions":3})"));
  // A file for an account that does not exist is shown as skipped and does not stop explain, which
  // still ends with status 0.
  config.Write("conf.d/30-ghost.json", UserFile("yvctlghost"));
  const std::string conf = "/etc/yv-shell/conf.d/";

  // alice is in yvctlstaff, but her own file wins, and the staff file is then not merged in: her
  // name has the main file's prefix, m-yvctlalice and not staff-yvctlalice. bob gets staff- and
  // the staff file's shell, and the image main-img from the main file because the staff file sets
  // none. The entry point "/bin/sh -i" is split into two arguments.
  const struct {
    const char* user;
    // Some entries span lines, with a newline and four spaces before each array element, so they
    // depend on how explain indents its JSON.
    std::vector<std::string> want;  // each somewhere in the output
  } cases[] = {
      {"yvctlalice",
       {conf + "10-staff.json: group yvctlstaff: yvctlalice is a member, matches\n",
        conf + "20-alice.json: user yvctlalice: matches\n",
        conf + "30-ghost.json: skipped: user: unknown user yvctlghost\n",
        "selected: " + conf + "20-alice.json ", "container name: m-yvctlalice\n",
        "POST /containers/create?name=m-yvctlalice\n", R"("Image": "alice-img")",
        R"("WorkingDir": "/home/yvctlalice")", R"("Source": "/srv/yvctlalice")",
        R"("org.yv-shell.user": "yvctlalice")", "entry point: [\"/bin/bash\"] (the default)\n",
        R"("Entrypoint": [)"
        "\n"
        R"(    "/bin/bash")",
        R"("idleTimeout": "30m")", R"("maxSessions": 3)",
        R"("Cmd": [)"
        "\n"
        R"(    "/bin/bash")"}},
      {"yvctlbob",
       {conf + "10-staff.json: group yvctlstaff: yvctlbob is a member, matches\n",
        conf + "20-alice.json: user yvctlalice: not yvctlbob\n",
        "selected: " + conf + "10-staff.json ", "container name: staff-yvctlbob\n",
        R"("Image": "main-img")", R"("Source": "/srv/yvctlbob")",
        "entry point: [\"/bin/sh\",\"-i\"]\n",
        R"("Entrypoint": [)"
        "\n"
        R"(    "/bin/sh",)"
        "\n"
        R"(    "-i")",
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
    // No log directory is passed, as explain is asked about the login's settings and not about the
    // state of the log.
    testsupport::RunResult r = RunCtl(Options(config), {"explain", c.user});
    EXPECT_EQ(r.status, 0) << c.user << "\n" << testsupport::Tail(r.err);
    for (const std::string& want : c.want) {
      EXPECT_NE(r.out.find(want), std::string::npos) << c.user << ": no " << want << " in\n"
                                                     << testsupport::Tail(r.out);
    }
  }

  // An unknown user is an error of status 1 with a message and no usage text, unlike wrong
  // arguments, which give status 2.
  testsupport::RunResult unknown = RunCtl(Options(config), {"explain", "yvctlnobody"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "yv-shellctl: user: unknown user yvctlnobody\n");
}

// An account name the engine refuses as a name gets an escaped one, which
// no account of the same prefix can have; with an empty prefix there is
// none, and explain says why a login would end.
TEST_F(CtlTest, ExplainNamesAContainerNoOtherAccountOfThePrefixHas) {
  // The engine does not accept @ in a container name. Its escape _40 is the character's ASCII code
  // in hexadecimal.
  const std::string user = "yvctldan@corp";
  // The escaped name gets a letter in front that the prefix does not begin with. Plain names under
  // "m-" begin with m, so xm- cannot be one of them. With the prefix "x" an x would not tell them
  // apart, so y is taken: y, then x, then yvctldan_40corp.
  const struct {
    const char* prefix;
    std::string want;
  } cases[] = {
      {"m-", "container name: xm-yvctldan_40corp\n"},
      {"x", "container name: yxyvctldan_40corp\n"},
      {"", "container name: none: the account name yvctldan@corp is no container name"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir config;
    config.Write("yv-shell.json", std::string(R"({"container":{"image":"main-img","prefix":")") +
                                      c.prefix + R"("}})");
    testsupport::SandboxOptions o = Options(config);
    // Added to this case's options alone; the shared account list stays as it is for the other
    // tests.
    o.accounts.push_back(user);
    testsupport::RunResult r = RunCtl(o, {"explain", user});
    // explain succeeds even when a login would end, because its task is to say what happens.
    EXPECT_EQ(r.status, 0) << c.prefix << "\n" << testsupport::Tail(r.err);
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.prefix << "\n"
                                                     << testsupport::Tail(r.out);
    // The create request is printed exactly when there is a name to create the container under, so
    // both directions are checked in one comparison.
    EXPECT_EQ(r.out.find("POST /containers/create") == std::string::npos, *c.prefix == '\0')
        << c.prefix;
  }
}

TEST_F(CtlTest, WrongArgumentsGiveTheUsageAndStatusTwo) {
  testsupport::TempDir config;
  // One entry for each way to be wrong: no command, a missing user for explain and for end, an
  // option that belongs to another command, an argument too many, and an unknown command.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"explain"}, {"check", "--json"}, {"end"}, {"sessions", "x"}, {"frob"}}) {
    testsupport::RunResult r = RunCtl(Options(config), args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_TRUE(r.err.starts_with("Usage: yv-shellctl")) << testsupport::Tail(r.err);
  }
}

// ---- On the private test engine, with logins running.

// Two login users of the test's own: end reaches every container labelled
// for a user, whatever its name, so no other test may log them in.
class CtlEngineTest : public ::testing::Test {
 protected:
  // Order matters: the engine's address must be known before the group, the client and the
  // configuration are derived from it, and leftover containers are removed before a login could
  // find them.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
    YV_REQUIRE_ENGINE(env_);
    // The accounts join the group of the engine's socket, because these logins are not confined
    // and reach the engine with their own groups. When no group is returned, they are added
    // without one.
    const std::string group = testsupport::SocketGroup(env_.host, &groups_);
    for (const std::string& user : {first_, second_}) {
      accounts_.push_back(group.empty() ? user : user + ":" + group);
    }
    // The test's own connection to the same engine. It looks at containers and removes them
    // independently of the programs under test.
    engine::ClientConfig c;
    c.host = env_.host;
    helper::Error err = engine::Client::Create(c, &client_);
    // A failure here skips the test body, but TearDown still runs, and client_ is then null.
    ASSERT_FALSE(err) << err.message();
    // The test's name is part of the prefix, so two tests of this fixture use different container
    // names, and a leftover can be traced to the test that made it.
    prefix_ =
        std::string("ctl-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-";
    // Removes what an interrupted earlier run may have left under the same names; a login could
    // otherwise join an old container.
    for (const std::string& user : {first_, second_}) RemoveNamed(prefix_ + user);
    // The logins run as their own users and create the log file here themselves.
    chmod(logs_.path().c_str(), 0777);
    // One lock directory for all the test's logins, root's and the socket's
    // group's alone.
    struct stat socket_file {};
    if (env_.host.starts_with("unix://") && stat(env_.host.c_str() + 7, &socket_file) == 0) {
      ASSERT_EQ(chown(locks_.path().c_str(), 0, socket_file.st_gid), 0);
    }
    // Set after the chown and exact whatever the umask. The set-group-id bit gives the files made
    // in the directory its group, so the lock file of one user's login belongs to the group that
    // the other's is in too.
    chmod(locks_.path().c_str(), 02770);
    // Names no log path, so the logins use /var/log/yv-shell.log, which Options binds to logs_.
    // The lock directory is given by its path outside.
    config_.Write("yv-shell.json", R"({"logging":{"level":0},"lockDir":")" + locks_.path() +
                                       R"(","container":{"image":")" + env_.image +
                                       R"(","prefix":")" + prefix_ + R"(","shell":"/bin/bash"}})");
  }

  void TearDown() override {
    // The logins go before the containers they are attached to are removed.
    logins_.clear();
    // Null when SetUp was skipped or failed before the client was made, as TearDown runs in those
    // cases as well.
    if (client_) {
      for (const std::string& user : {first_, second_}) RemoveNamed(prefix_ + user);
      for (const std::string& name : names_to_remove_) RemoveNamed(name);
    }
    // The yv-shell's own log is the best account of what a login did, and the temporary directory
    // is about to go, so its end is printed while it can still be read.
    if (HasFailure()) std::cerr << "log:\n" << testsupport::TailOfFile(logs_.File("yv-shell.log"));
  }

  // Hides the function of the same name outside the class. Without a user these are the options
  // for running yv-shellctl as the administrator; with one, for a login of that user. Both get the
  // same DOCKER_HOST, so that they talk to the same engine.
  testsupport::SandboxOptions Options(const std::string& user = "") const {
    testsupport::SandboxOptions o;
    o.config_dir = config_.path();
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
    // cat keeps the session open until its input is closed, so a test decides when a login ends,
    // and it then ends with status 0.
    std::unique_ptr<testsupport::Login> login =
        testsupport::StartYvShell(Options(user), {"-c", "echo ready; exec cat"}, nullptr, &err);
    EXPECT_TRUE(login) << err.message();
    // A reference has to be returned, and a fatal ASSERT cannot be used in a function that returns
    // a value, so there is no way to go on without a login.
    if (!login) std::abort();
    // Waiting for the line makes sure that the container runs and the session has begun before a
    // test counts sessions or ends them.
    EXPECT_EQ(testsupport::ReadUntil(login->out(), "ready\n", kSlow), "ready\n") << user;
    logins_.push_back(std::move(login));
    // The vector holds pointers, so this reference stays valid when later logins make it grow.
    return *logins_.back();
  }

  // Tests take an empty Id in the result to mean that there is no such container.
  engine::ContainerSummary Named(const std::string& name) const {
    return testsupport::ContainerNamed(*client_, name);
  }
  // "uid:gid" of the sandbox's account user.
  std::string UidGid(const std::string& user) const {
    // Asked inside the sandbox, where the account exists. The name is passed as $0 and not pasted
    // into the command, so characters special to the shell need no quoting.
    testsupport::RunResult ids = testsupport::RunInSandbox(
        Options(), {"/bin/sh", "-c", "echo \"$(id -u \"$0\"):$(id -g \"$0\")\"", user});
    EXPECT_EQ(ids.status, 0) << ids.err;
    return testsupport::Lines(ids.out).empty() ? "" : testsupport::Lines(ids.out)[0];
  }
  // A running container under name with the user label's value (JSON
  // string text, escapes allowed) and the user it runs as; the engine
  // removes it once it stops, as it does a login's.
  void CreateLabelled(const std::string& name, const std::string& label_json,
                      const std::string& runs_as) {
    // Recorded before the container is created, so that TearDown also removes one that was created
    // and then failed to start.
    names_to_remove_.push_back(name);
    std::string id;
    // OpenStdin keeps bash waiting for input; with its input closed it would end at once, and
    // AutoRemove would take the container away. label_json is pasted in as it is, which lets a
    // test write escapes that the engine decodes to real control characters.
    helper::Error err = client_->ContainerCreate(
        name,
        R"({"Image":")" + env_.image + R"(","Entrypoint":["/bin/bash"],"OpenStdin":true,)" +
            R"("User":")" + runs_as + R"(","Labels":{"org.yv-shell.user":")" + label_json +
            R"("},"HostConfig":{"AutoRemove":true}})",
        &id);
    ASSERT_FALSE(err) << err.message();
    ASSERT_FALSE(client_->ContainerStart(id));
  }
  void RemoveNamed(const std::string& name) const {
    testsupport::RemoveContainerNamed(*client_, name);
  }

  const std::string first_ = testsupport::TestAccount("yvctl", "a");
  const std::string second_ = testsupport::TestAccount("yvctl", "b");
  testsupport::EngineEnv env_;
  std::unique_ptr<engine::Client> client_;
  std::vector<std::string> groups_;
  std::vector<std::string> accounts_;
  std::string prefix_;
  testsupport::TempDir config_;
  testsupport::TempDir locks_;
  testsupport::TempDir logs_;
  // Declared after the temporary directories, so that any login still held is destroyed before the
  // directories it uses.
  std::vector<std::unique_ptr<testsupport::Login>> logins_;
  // Names beyond prefix_ plus user, which TearDown would not find by itself.
  std::vector<std::string> names_to_remove_;
};

TEST_F(CtlEngineTest, SessionsListsTheUsersAndEndEndsOneUsersContainerOnly) {
  testsupport::Login& first_a = LoggedIn(first_);
  // A second login of the same user joins the first one's container, so the two count as 2
  // sessions in a single entry.
  testsupport::Login& first_b = LoggedIn(first_);
  testsupport::Login& second = LoggedIn(second_);
  const std::string first_name = prefix_ + first_;
  const std::string second_name = prefix_ + second_;

  testsupport::RunResult json = RunCtl(Options(), {"sessions", "--json"});
  ASSERT_EQ(json.status, 0) << testsupport::Tail(json.err);
  // With exceptions turned off, text that is not JSON gives a discarded value, and the array check
  // below reports it along with the output.
  nlohmann::json list = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(list.is_array()) << testsupport::Tail(json.out);
  const struct {
    std::string user;
    std::string name;
    int sessions;
  } want[] = {{first_, first_name, 2}, {second_, second_name, 1}};
  for (const auto& w : want) {
    nlohmann::json found;
    for (const nlohmann::json& entry : list) {
      // The engine may hold containers of tests running beside this one, so entries are looked up
      // by name and the length of the list is not checked.
      if (entry.value("container", "") == w.name) found = entry;
    }
    ASSERT_TRUE(found.is_object()) << w.name << " not in " << testsupport::Tail(json.out);
    EXPECT_EQ(found.value("user", ""), w.user);
    EXPECT_EQ(found.value("image", ""), env_.image);
    EXPECT_EQ(found.value("state", ""), "running");
    // The default -1 is no possible count, so a missing field fails here and is not mistaken for
    // zero sessions.
    EXPECT_EQ(found.value("sessions", -1), w.sessions) << w.name;
    EXPECT_EQ(found.value("id", ""), Named(w.name).Id);
    EXPECT_GT(found.value("created", 0), 0);
  }

  testsupport::RunResult text = RunCtl(Options(), {"sessions"});
  ASSERT_EQ(text.status, 0) << testsupport::Tail(text.err);
  EXPECT_TRUE(text.out.starts_with("USER ")) << testsupport::Tail(text.out);
  bool listed = false;
  for (const std::string& line : testsupport::Lines(text.out)) {
    if (line.find(first_name) == std::string::npos) continue;
    // The spaces around the 2 keep it from matching a digit inside a name, an id or a time.
    listed = line.starts_with(first_ + " ") && line.find(" running ") != std::string::npos &&
             line.find(" 2 ") != std::string::npos;
  }
  EXPECT_TRUE(listed) << testsupport::Tail(text.out);

  testsupport::RunResult end = RunCtl(Options(), {"end", first_});
  EXPECT_EQ(end.status, 0) << testsupport::Tail(end.out) << testsupport::Tail(end.err);
  // The table of what is about to end comes before the first kill, so the administrator sees it
  // even if a kill fails.
  EXPECT_TRUE(end.out.starts_with("ending:\nUSER ")) << testsupport::Tail(end.out);
  EXPECT_NE(end.out.find("killed " + first_name + " and with it 2 running sessions\n"),
            std::string::npos)
      << testsupport::Tail(end.out);
  // Checked at once, without polling: when end returns, the container must already be gone.
  EXPECT_TRUE(Named(first_name).Id.empty()) << "end waits until the container is gone";
  // Both sessions of the first user end with their container.
  EXPECT_TRUE(first_a.Wait(kSlow)) << "still running";
  EXPECT_TRUE(first_b.Wait(kSlow)) << "still running";
  // Read after both logins have ended, since they are the ones that write to this log.
  EXPECT_NE(logs_.Read("yv-shell.log")
                .find(first_ + "'s container " + first_name + " ended by the administrator"),
            std::string::npos);

  // The other user's session goes on, in its container.
  EXPECT_EQ(Named(second_name).State, "running");
  // A wait of zero asks whether the login has ended. An empty result, which counts as false, means
  // that it is still running.
  EXPECT_FALSE(second.Wait(0ms)) << "the other user's login ended";
  // cat reads the end of its input and exits, so the session ends normally with status 0 and shows
  // that it was usable to the last.
  second.CloseInput();
  EXPECT_EQ(second.Wait(kSlow), 0);

  // Repeating end is an error of status 1: the user is known but has nothing to end.
  testsupport::RunResult none = RunCtl(Options(), {"end", first_});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "yv-shellctl: " + first_ + " has no container\n");
}

// "end $U" with U unset, or a mistyped name, must end nobody's container.
TEST_F(CtlEngineTest, EndRefusesAnEmptyOrUnknownUserAndEndsNothing) {
  // Both users are logged in, so that an end which took the bad argument for everybody would be
  // noticed.
  testsupport::Login& first = LoggedIn(first_);
  testsupport::Login& second = LoggedIn(second_);
  for (const std::string& user : {std::string(""), std::string("yvctlnosuch")}) {
    testsupport::RunResult r = RunCtl(Options(), {"end", user});
    // Status 2, as for wrong arguments, sets a refused name apart from a known user without a
    // container, which gives 1. Nothing is printed on standard output, not even the table of what
    // would end.
    EXPECT_EQ(r.status, 2) << "\"" << user << "\": " << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with("yv-shellctl: end: ")) << r.err;
    EXPECT_EQ(r.out, "");
    for (const std::string& name : {first_, second_}) {
      EXPECT_EQ(Named(prefix_ + name).State, "running") << name << " after end \"" << user << "\"";
    }
  }
  EXPECT_FALSE(first.Wait(0ms)) << "a login ended";
  EXPECT_FALSE(second.Wait(0ms)) << "a login ended";
  // The logins' own log is checked too: it must hold no trace of a container ended by the
  // administrator.
  EXPECT_EQ(logs_.Read("yv-shell.log").find("ended by the administrator"), std::string::npos);
}

// Labels are anyone's to set: what they say reaches the administrator's
// terminal escaped, and only a container that is the labelled user's own
// by the login's rule (it runs as that user's uid:gid) is listed as theirs
// and ended.
TEST_F(CtlEngineTest, LabelsAreShownEscapedAndOnlyOwnContainersAreEnded) {
  // The test's own name and two wide characters.
  const std::string wide = testsupport::TestAccount("yvctl") + "\xe4\xb8\xad\xe6\x96\x87";
  // Has to come before UidGid, whose sandbox is built from accounts_. The account does not log in,
  // so it needs no socket group.
  accounts_.push_back(wide);
  const std::string own = prefix_ + "wide-own";
  const std::string impostor = prefix_ + "wide-impostor";
  const std::string hostile = prefix_ + "hostile";
  // Same label as the next container. The difference is the user it runs as, the account's real
  // uid:gid here and 0:0 there, and that alone must decide whose it is.
  CreateLabelled(own, wide, UidGid(wide));
  CreateLabelled(impostor, wide, "0:0");
  // The engine decodes the escapes, so the stored label holds real control bytes: move up a line,
  // erase it, set the window title, then a line break and a made-up row. Printed raw, it would
  // overwrite the table's previous line and add a false one.
  CreateLabelled(hostile,
                 R"(carol\u001b[1A\u001b[2K\u001b]0;pwned\u0007\r\nroot  yv-root  x  running)",
                 "0:0");

  testsupport::RunResult sessions = RunCtl(Options(), {"sessions"});
  ASSERT_EQ(sessions.status, 0) << sessions.err;
  // unsigned, because the bytes of the wide characters are above 0x7f: with a signed char they
  // would be negative and fail the comparison with 0x20.
  for (unsigned char c : sessions.out) {
    ASSERT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << "a control byte reached the terminal:\n"
                                                       << sessions.out;
  }
  const std::vector<std::string> lines = testsupport::Lines(sessions.out);
  const std::string apart = "labelled for a user but not that user's own";
  // The size of lines stands for "not found", as it is no valid index; the ASSERT_LT checks
  // further down rely on that before a line is read.
  size_t own_line = lines.size(), apart_line = lines.size(), impostor_line = lines.size(),
         hostile_line = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    // The row the hostile label makes up; a real root's row may be there,
    // from a test beside this one that logs root in.
    EXPECT_FALSE(lines[i].starts_with("root  yv-root")) << "a made-up row:\n" << sessions.out;
    if (lines[i].find(own) != std::string::npos) own_line = i;
    if (lines[i].starts_with(apart)) apart_line = i;
    if (lines[i].find(impostor) != std::string::npos) impostor_line = i;
    if (lines[i].find(hostile) != std::string::npos) hostile_line = i;
  }
  ASSERT_LT(apart_line, lines.size()) << sessions.out;
  EXPECT_LT(own_line, apart_line) << sessions.out;
  EXPECT_GT(impostor_line, apart_line) << sessions.out;
  ASSERT_GT(hostile_line, apart_line) << sessions.out;
  ASSERT_LT(hostile_line, lines.size());
  EXPECT_TRUE(lines[hostile_line].starts_with(
      R"(carol\u001b[1A\u001b[2K\u001b]0;pwned\u0007\r\nroot  yv-root  x  running  )"))
      << lines[hostile_line];
  // The wide characters take two columns each: the container names line up.
  ASSERT_LT(own_line, lines.size());
  // The wide name itself passes unescaped: escaping is for control characters, not for everything
  // outside ASCII.
  EXPECT_TRUE(lines[own_line].starts_with(wide + "  " + own)) << lines[own_line];
  // Compares widths on the screen and not bytes. The two wide characters are 6 bytes in UTF-8 but
  // 4 columns, so padding by bytes would shift this row's container name 2 columns away from the
  // heading.
  EXPECT_EQ(ctl::Columns(lines[0].substr(0, lines[0].find("CONTAINER"))),
            ctl::Columns(lines[own_line].substr(0, lines[own_line].find(own))))
      << sessions.out;

  testsupport::RunResult json = RunCtl(Options(), {"sessions", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  nlohmann::json list = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(list.is_array()) << json.out;
  for (const nlohmann::json& entry : list) {
    const std::string name = entry.value("container", "");
    if (name == own || name == impostor || name == hostile) {
      // The JSON list does not separate the two kinds by position, so a script reading it has to
      // go by this field.
      EXPECT_EQ(entry.value("owned", false), name == own) << entry.dump();
    }
  }

  testsupport::RunResult end = RunCtl(Options(), {"end", wide});
  EXPECT_EQ(end.status, 0) << end.out << end.err;
  // The line ends right after the name, because no login is attached and there are no sessions to
  // mention.
  EXPECT_NE(end.out.find("killed " + own + "\n"), std::string::npos) << end.out;
  EXPECT_EQ(end.out.find("killed " + impostor), std::string::npos) << end.out;
  EXPECT_TRUE(Named(own).Id.empty()) << "the user's own container is still there";
  EXPECT_EQ(Named(impostor).State, "running") << "end touched a container not the user's own";
  EXPECT_EQ(Named(hostile).State, "running");

  // With only the impostor left, the user has no container to end.
  testsupport::RunResult none = RunCtl(Options(), {"end", wide});
  // The impostor is still listed, so the administrator learns of it, but it does not count as the
  // user's: the result is the same status 1 as for a user with no container.
  EXPECT_EQ(none.status, 1) << none.out << none.err;
  EXPECT_NE(none.out.find(impostor), std::string::npos) << "listed apart:\n" << none.out;
  EXPECT_EQ(Named(impostor).State, "running");
}

TEST_F(CtlEngineTest, CheckWithTheEngineReportsAnImageItLacks) {
  // Replaces the file from SetUp. This one has an include pattern, and without the logging setting
  // it depends on the log file written below being in order.
  config_.Write(
      "yv-shell.json",
      R"({"include":"/etc/yv-shell/conf.d/*.json","container":{"image":")" + env_.image + R"("}})");
  config_.Write("conf.d/a.json", UserFile(first_, R"({"image":"yv-no-such-image:never"})"));
  // Sets no image and so takes the main file's, which the engine has. One line in the output below
  // therefore means that a.json alone is at fault.
  config_.Write("conf.d/b.json", UserFile(second_));
  // A log every login may write and rotate: no problem there.
  logs_.Write("yv-shell.log", "");
  chmod(logs_.File("yv-shell.log").c_str(), 0666);

  // Without --engine the image is not looked up, and the same configuration counts as clean.
  testsupport::RunResult without = RunCtl(Options(), {"check"});
  EXPECT_EQ(without.status, 0) << testsupport::Tail(without.out) << testsupport::Tail(without.err);
  EXPECT_EQ(without.out, "");

  // The output is compared whole, so the image that the main file and b.json share must not be
  // mentioned.
  testsupport::RunResult with = RunCtl(Options(), {"check", "--engine"});
  EXPECT_EQ(with.status, 1) << testsupport::Tail(with.err);
  EXPECT_EQ(with.out,
            "/etc/yv-shell/conf.d/a.json: image \"yv-no-such-image:never\": the engine at " +
                env_.host + " does not have it (a login would try to pull it first)\n");
}

}  // namespace
