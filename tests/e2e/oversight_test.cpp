// The administrator's limits and session records on whole logins, on the
// private test engine (the fixture is login_fixture.h's): the idle and
// detached limits, the cap on a user's sessions, the records, and settings
// that are wrong.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/login_fixture.h"
#include "engine/client.h"
#include "support/containers.h"
#include "support/engine_env.h"
#include "support/login.h"
#include "support/pty.h"
#include "support/sandbox.h"
#include "support/tail.h"

namespace e2e {
namespace {

// The user's include file selects the test's own container prefix and the
// limits given as further members of its container settings
// (",\"idleTimeout\":\"2s\"").
class OversightTest : public LoginTest {
 protected:
  void WriteLimits(const std::string& more) { WriteConfig("null", more); }
};

TEST_F(OversightTest, IdleSessionIsEndedWithItsLineAndTheContainerGoes) {
  WriteLimits(R"(,"idleTimeout":"2s")");
  std::unique_ptr<testsupport::Pty> pty = OpenPty();
  testsupport::Login& login = Start({}, pty.get());
  ASSERT_TRUE(Shows(*pty, "$ "));
  // Typing keeps it alive; then nothing more comes either way.
  ASSERT_FALSE(pty->Type("echo typed$((20+3))\r"));
  ASSERT_TRUE(Shows(*pty, "typed23"));
  EXPECT_TRUE(Shows(*pty, "yv-shell: idle for 2s, ending the session"));
  std::optional<int> status = login.Wait(kSlow);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 128 + SIGHUP) << "ended as a hang-up";
  EXPECT_TRUE(GoneSoon(name_));
  EXPECT_NE(Log().find("was idle for 2s: ending it"), std::string::npos);
}

TEST_F(OversightTest, SessionWithSteadyOutputIsNotIdle) {
  WriteLimits(R"(,"idleTimeout":"2s")");
  std::unique_ptr<testsupport::Pty> pty = OpenPty();
  testsupport::Login& login = Start({}, pty.get());
  ASSERT_TRUE(Shows(*pty, "$ "));
  ASSERT_FALSE(pty->Type("for i in 1 2 3 4 5 6 7 8 9 10; do echo tick$i; sleep 0.5; done\r"));
  // Five seconds of output with no key pressed: more than twice the limit.
  EXPECT_TRUE(Shows(*pty, "tick10"));
  EXPECT_FALSE(login.Wait(0ms)) << "ended while busy";
  ASSERT_FALSE(pty->Type("exit 4\r"));
  EXPECT_EQ(login.Wait(kSlow), 4);
  EXPECT_EQ(Log().find("ending it"), std::string::npos);
}

TEST_F(OversightTest, DetachedShellIsHungUpAfterTheLimit) {
  WriteLimits(R"(,"detachedTimeout":"3s")");
  std::unique_ptr<testsupport::Pty> pty = OpenPty();
  testsupport::Login& login = Start({}, pty.get());
  ASSERT_TRUE(Shows(*pty, "$ "));
  ASSERT_FALSE(pty->Type("\x10"));
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(pty->Type("\x11"));
  EXPECT_EQ(login.Wait(kSlow), 0);
  EXPECT_EQ(Named(name_).State, "running") << "the detached shell runs on for now";
  EXPECT_TRUE(GoneSoon(name_, kSlow)) << "the detached shell outlived its limit";
  const std::string log = Log();
  EXPECT_NE(log.find("is older than 3s: hanging it up"), std::string::npos);
}

TEST_F(OversightTest, CapAdmitsExactlyItsNumberOfSimultaneousLogins) {
  WriteLimits(R"(,"maxSessions":5)");
  constexpr int kLogins = 20;
  std::vector<testsupport::Login*> logins;
  for (int i = 0; i < kLogins; ++i) logins.push_back(&Start({"-c", "echo ready; exec cat"}));
  int admitted = 0;
  int refused = 0;
  for (testsupport::Login* login : logins) {
    // A refused login's output ends without a line; an admitted one's shell says so.
    if (testsupport::ReadUntil(login->out(), "ready\n", 60s) == "ready\n") {
      ++admitted;
      continue;
    }
    std::optional<int> status = login->Wait(kSlow);
    ASSERT_TRUE(status) << "neither ready nor ended";
    EXPECT_EQ(*status, 1);
    const std::string err = testsupport::ReadUntil(login->err(), "\n", kSlow);
    EXPECT_NE(err.find("the limit (maxSessions) is 5"), std::string::npos) << err;
    ++refused;
  }
  EXPECT_EQ(admitted, 5);
  EXPECT_EQ(refused, kLogins - 5);
  EXPECT_EQ(RunningExecs(Named(name_).Id), 5u);
  for (testsupport::Login* login : logins) {
    if (login->in() >= 0) login->CloseInput();
  }
  for (testsupport::Login* login : logins) EXPECT_TRUE(login->Wait(kSlow));
  EXPECT_TRUE(GoneSoon(name_));
}

// The records under the record directory, made for the login user.
std::vector<std::string> Records(const std::string& dir) {
  std::vector<std::string> paths;
  const std::string own = dir + "/" + kUser;
  if (DIR* d = opendir(own.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') paths.push_back(own + "/" + e->d_name);
    }
    closedir(d);
  }
  return paths;
}

// Everything the terminal shows from now until nothing more comes for a while.
std::string Rest(testsupport::Pty& pty) {
  std::string seen;
  for (;;) {
    const std::string more = pty.ReadOutput("\x01never", 1000ms);
    if (more.empty()) return seen;
    seen += more;
  }
}

// What `asciinema cat` gives for a record: the output as a player shows it.
// It wants a terminal of its own, which it puts in raw mode.
std::string Replayed(const std::string& path) {
  testsupport::SandboxOptions o;
  o.env = {"PATH=/usr/bin:/bin", "HOME=/tmp", "LANG=C.UTF-8"};
  helper::Error err;
  std::unique_ptr<testsupport::Pty> pty = testsupport::Pty::Open(&err);
  EXPECT_TRUE(pty) << err.message();
  if (!pty) return "";
  std::unique_ptr<testsupport::Login> cat =
      testsupport::Login::Start(o, {"/usr/bin/asciinema", "cat", path}, pty.get(), &err);
  EXPECT_TRUE(cat) << err.message();
  if (!cat) return "";
  std::string out;
  while (!cat->Wait(0ms)) out += pty->ReadOutput("\x01never", 200ms);
  out += Rest(*pty);
  EXPECT_EQ(cat->Wait(0ms), 0) << out.substr(0, 2000);
  return out;
}

// What the terminal showed of the session itself: without yv-shell's own
// line about a resize that the engine refused (Podman refuses one sent
// before the exec has started; the retry then succeeds), which goes to
// standard error and is no part of the session.
std::string SessionPart(std::string shown) {
  const std::string own = "failed to resize tty, using default size\r\n";
  for (size_t at; (at = shown.find(own)) != std::string::npos;) shown.erase(at, own.size());
  return shown;
}

class RecordTest : public OversightTest {
 protected:
  void SetUp() override {
    OversightTest::SetUp();
    if (IsSkipped()) return;
    if (access("/usr/bin/asciinema", X_OK) != 0) GTEST_SKIP() << "no asciinema (scripts/setup.sh)";
    logs_.Write("records/.keep", "");
    chmod(logs_.File("records").c_str(), 01777);
  }
  std::string RecordDir() const { return logs_.File("records"); }
};

TEST_F(RecordTest, TerminalSessionReplaysAsShownAndInputOnlyWhenAsked) {
  for (bool input : {false, true}) {
    const std::string setting = input ? "true" : "false";
    WriteLimits(R"(,"record":{"dir":"/var/log/records","input":)" + setting + "}");
    std::unique_ptr<testsupport::Pty> pty = OpenPty();
    ASSERT_FALSE(pty->SetSize(30, 100));
    testsupport::Login& login = Start({}, pty.get());
    std::string seen = pty->ReadOutput("$ ", kSlow);
    ASSERT_NE(seen.find("$ "), std::string::npos) << seen;
    // Text in several scripts, and a line long enough to come in pieces.
    ASSERT_FALSE(
        pty->Type("printf 'caf\\303\\251 \\342\\202\\254 %.0s' $(seq 5000); echo; exit 3\r"));
    seen += Rest(*pty);
    EXPECT_EQ(login.Wait(kSlow), 3);
    seen = SessionPart(seen);
    ASSERT_NE(seen.find("café € café"), std::string::npos) << seen.substr(0, 200);

    const std::vector<std::string> records = Records(RecordDir());
    ASSERT_EQ(records.size(), 1u) << setting;
    const std::string& path = records[0];
    EXPECT_TRUE(path.ends_with(".cast")) << path;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    const std::string replayed = Replayed(path);
    EXPECT_TRUE(replayed == seen) << setting << ": " << replayed.size() << " bytes replayed, "
                                  << seen.size() << " shown";

    const std::vector<std::string> lines =
        testsupport::Lines(logs_.Read(path.substr(logs_.path().size() + 1)));
    ASSERT_GE(lines.size(), 3u);
    const nlohmann::json header = nlohmann::json::parse(lines.front());
    EXPECT_EQ(header["version"], 2);
    EXPECT_EQ(header["width"], 100);
    EXPECT_EQ(header["height"], 30);
    EXPECT_EQ(header["user"], kUser);
    EXPECT_EQ(header["container"], name_);
    EXPECT_EQ(nlohmann::json::parse(lines.back())[1], "x");
    EXPECT_EQ(nlohmann::json::parse(lines.back())[2], "3") << "the exit status";
    std::string typed;
    for (const std::string& line : lines) {
      const nlohmann::json event = nlohmann::json::parse(line);
      if (event.is_array() && event[1] == "i") typed += event[2].get<std::string>();
    }
    EXPECT_EQ(typed.find("exit 3") != std::string::npos, input) << typed;
    unlink(path.c_str());
    testsupport::RemoveContainerNamed(*client_, name_);
  }
}

TEST_F(RecordTest, SessionCutOffByADroppedConnectionKeepsWhatItShowed) {
  WriteLimits(R"(,"record":{"dir":"/var/log/records"})");
  std::unique_ptr<testsupport::Pty> pty = OpenPty();
  testsupport::Login& login = Start({}, pty.get());
  std::string seen = pty->ReadOutput("$ ", kSlow);
  ASSERT_FALSE(pty->Type("for i in $(seq 1 40); do echo line$i; done; sleep 600\r"));
  seen += pty->ReadOutput("line40", kSlow);
  ASSERT_NE(seen.find("line40"), std::string::npos);
  ASSERT_FALSE(login.Signal(SIGHUP));
  EXPECT_EQ(login.Wait(kSlow), 128 + SIGHUP);
  seen = SessionPart(seen + Rest(*pty));
  const std::vector<std::string> records = Records(RecordDir());
  ASSERT_EQ(records.size(), 1u);
  const std::string replayed = Replayed(records[0]);
  EXPECT_TRUE(replayed == seen) << replayed.size() << " bytes replayed, " << seen.size()
                                << " shown:\n"
                                << replayed << "\n---\n"
                                << seen;
  const std::string last = testsupport::Lines(testsupport::ReadPath(records[0])).back();
  EXPECT_EQ(nlohmann::json::parse(last)[2], "129") << last;
}

TEST_F(RecordTest, RemoteCommandWritesOneLineOfFactsWithoutContent) {
  WriteLimits(R"(,"record":{"dir":"/var/log/records","input":true})");
  testsupport::SandboxOptions o = Options();
  o.stdin_bytes = "secret input\n";
  testsupport::RunResult r = testsupport::RunYvShell(o, {"-c", "cat; echo secret-out >&2; exit 5"});
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_EQ(r.out, "secret input\n");
  const std::vector<std::string> records = Records(RecordDir());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].ends_with(".json"));
  const std::string content = testsupport::ReadPath(records[0]);
  EXPECT_EQ(content.find("secret input"), std::string::npos) << "no content: " << content;
  const std::vector<std::string> lines = testsupport::Lines(content);
  ASSERT_EQ(lines.size(), 1u) << content;
  const nlohmann::json facts = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(facts["command"].back(), "cat; echo secret-out >&2; exit 5");
  EXPECT_EQ(facts["bytesIn"], 13);
  EXPECT_EQ(facts["bytesOut"], 13 + 11);
  EXPECT_EQ(facts["status"], 5);
  EXPECT_TRUE(facts.contains("start") && facts.contains("end"));
}

// A bad value: an error record naming the setting, and a login that works
// without it.
struct BadSetting {
  const char* members;
  const char* setting;
  const char* why;
};

class BadSettingTest : public OversightTest, public ::testing::WithParamInterface<BadSetting> {};

TEST_P(BadSettingTest, IsReportedAndLeftOut) {
  const BadSetting& bad = GetParam();
  // A record directory that is a link to a directory the user could write.
  logs_.Write("records/.keep", "");
  chmod(logs_.File("records").c_str(), 0777);
  ASSERT_EQ(symlink(logs_.File("records").c_str(), logs_.File("records-link").c_str()), 0);
  WriteLimits(bad.members);
  testsupport::Login& login = Start({"-c", "echo works"});
  EXPECT_EQ(testsupport::ReadUntil(login.out(), "works\n", kSlow), "works\n");
  EXPECT_EQ(login.Wait(kSlow), 0);
  const std::string log = Log();
  EXPECT_NE(log.find(std::string("Ignoring the setting ") + bad.setting), std::string::npos)
      << bad.members;
  EXPECT_NE(log.find(bad.why), std::string::npos) << bad.members;
}

INSTANTIATE_TEST_SUITE_P(
    Values, BadSettingTest,
    ::testing::Values(BadSetting{R"(,"idleTimeout":"-5m")", "idleTimeout", "it is negative"},
                      BadSetting{R"(,"idleTimeout":"5w")", "idleTimeout", "unknown unit"},
                      BadSetting{R"(,"detachedTimeout":"10")", "detachedTimeout", "has no unit"},
                      BadSetting{R"(,"maxSessions":-1)", "maxSessions", "is negative"},
                      BadSetting{R"(,"record":{"dir":"/var/log/records-link"})", "record",
                                 "is a symbolic link"}));

}  // namespace
}  // namespace e2e
