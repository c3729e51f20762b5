// The administrator's limits and session records on whole logins, on the
// private test engine (the fixture is login_fixture.h's): the idle and
// detached limits, the cap on a user's sessions, the records, and settings
// that are wrong.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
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
  // The text goes in after other members of the same JSON object, so it has to begin with a comma.
  // Write the limits before starting the login they are meant for.
  void WriteLimits(const std::string& more) { WriteConfig("null", more); }
};

// The login must end by itself after two silent seconds. The test checks the line on the terminal,
// the exit status, the removal of the container and the log entry.
TEST_F(OversightTest, IdleSessionIsEndedWithItsLineAndTheContainerGoes) {
  WriteLimits(R"(,"idleTimeout":"2s")");
  std::unique_ptr<testsupport::Pty> pty = OpenPty();
  testsupport::Login& login = Start({}, pty.get());
  ASSERT_TRUE(Shows(*pty, "$ "));
  // Typing keeps it alive; then nothing more comes either way.
  ASSERT_FALSE(pty->Type("echo typed$((20+3))\r"));
  // The terminal echoes the typed command with $((20+3)) unexpanded, so "typed23" can only come
  // from the shell having run it.
  ASSERT_TRUE(Shows(*pty, "typed23"));
  EXPECT_TRUE(Shows(*pty, "yv-shell: idle for 2s, ending the session"));
  std::optional<int> status = login.Wait(kSlow);
  ASSERT_TRUE(status) << "still running";
  // 128 plus the signal number is the shell convention for death by a signal: 128 + 1 = 129.
  EXPECT_EQ(*status, 128 + SIGHUP) << "ended as a hang-up";
  EXPECT_TRUE(GoneSoon(name_));
  EXPECT_NE(Log().find("was idle for 2s: ending it"), std::string::npos);
}

// Counterpart of the idle test: output alone, with no input, has to count as activity.
TEST_F(OversightTest, SessionWithSteadyOutputIsNotIdle) {
  WriteLimits(R"(,"idleTimeout":"2s")");
  std::unique_ptr<testsupport::Pty> pty = OpenPty();
  testsupport::Login& login = Start({}, pty.get());
  ASSERT_TRUE(Shows(*pty, "$ "));
  // The echoed command holds "tick$i", so "tick10" appears only once the loop has reached its last
  // turn, after nine pauses of half a second.
  ASSERT_FALSE(pty->Type("for i in 1 2 3 4 5 6 7 8 9 10; do echo tick$i; sleep 0.5; done\r"));
  // Five seconds of output with no key pressed: more than twice the limit.
  EXPECT_TRUE(Shows(*pty, "tick10"));
  // A wait of 0ms only polls: no value means that the login is still running.
  EXPECT_FALSE(login.Wait(0ms)) << "ended while busy";
  ASSERT_FALSE(pty->Type("exit 4\r"));
  // Status 4 is the shell's own, which shows that the session ended by the typed exit and not by
  // the limit, which would give 129.
  EXPECT_EQ(login.Wait(kSlow), 4);
  EXPECT_EQ(Log().find("ending it"), std::string::npos);
}

// Leaving a shell with the detach keys ends the login but not the shell; the limit then has to end
// the shell, and its container with it.
TEST_F(OversightTest, DetachedShellIsHungUpAfterTheLimit) {
  WriteLimits(R"(,"detachedTimeout":"3s")");
  std::unique_ptr<testsupport::Pty> pty = OpenPty();
  testsupport::Login& login = Start({}, pty.get());
  ASSERT_TRUE(Shows(*pty, "$ "));
  // Ctrl-P (0x10) and then Ctrl-Q (0x11) is the engine's detach sequence, sent here as two key
  // presses 200ms apart.
  ASSERT_FALSE(pty->Type("\x10"));
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(pty->Type("\x11"));
  EXPECT_EQ(login.Wait(kSlow), 0);
  // This holds only while the three seconds are not yet up, so nothing slow may be put between the
  // detaching and this check.
  EXPECT_EQ(Named(name_).State, "running") << "the detached shell runs on for now";
  EXPECT_TRUE(GoneSoon(name_, kSlow)) << "the detached shell outlived its limit";
  const std::string log = Log();
  EXPECT_NE(log.find("is older than 3s: hanging it up"), std::string::npos);
}

// Twenty logins compete for five places at once. Counting too late or counting twice in the code
// under test would show as more or fewer than five admitted.
TEST_F(OversightTest, CapAdmitsExactlyItsNumberOfSimultaneousLogins) {
  WriteLimits(R"(,"maxSessions":5)");
  constexpr int kLogins = 20;
  std::vector<testsupport::Login*> logins;
  // Start does not wait for the login to be ready, so the logins overlap. An admitted one becomes
  // a cat that waits on its open input and so keeps its place; if it ended early, a later login
  // could take the place and more than five would be admitted in all. The stored pointers need the
  // references from Start to stay valid while more logins are started.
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
    // The refusal has to tell the user which setting stopped the login and its value.
    const std::string err = testsupport::ReadUntil(login->err(), "\n", kSlow);
    EXPECT_NE(err.find("the limit (maxSessions) is 5"), std::string::npos) << err;
    ++refused;
  }
  EXPECT_EQ(admitted, 5);
  EXPECT_EQ(refused, kLogins - 5);
  // The engine's own count of running sessions has to agree with what the logins reported. It must
  // be read before the inputs are closed, since that ends the sessions.
  EXPECT_EQ(RunningExecs(Named(name_).Id), 5u);
  // End of input makes each cat exit. A negative descriptor means there is no input to close.
  for (testsupport::Login* login : logins) {
    if (login->in() >= 0) login->CloseInput();
  }
  for (testsupport::Login* login : logins) EXPECT_TRUE(login->Wait(kSlow));
  EXPECT_TRUE(GoneSoon(name_));
}

// The records in the record directory made for the login user.
std::vector<std::string> Records(const std::string& dir) {
  // A directory that cannot be opened gives an empty list, the same as one without records. The
  // order is that of readdir, so callers look at the count before they use the first path.
  std::vector<std::string> paths;
  // The hyphen keeps a subdirectory named exactly after the user out of the list; the layout test
  // creates one.
  const std::string stem = std::string(kUser) + "-";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name).starts_with(stem)) paths.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  return paths;
}

// A record's lines, each decoded.
std::vector<nlohmann::json> Events(const std::string& path) {
  std::vector<nlohmann::json> events;
  for (const std::string& line : testsupport::Lines(testsupport::ReadPath(path))) {
    // With exceptions turned off, a line that is not valid JSON becomes a discarded value instead
    // of ending the test. CastParts skips such values, since they are not arrays.
    events.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return events;
}

// Everything the terminal shows from now until nothing more comes for a while.
std::string Rest(testsupport::Pty& pty) {
  std::string seen;
  // The text waited for is one that sessions are not expected to print, so each read runs to its
  // time limit and returns what came. The first empty read ends the loop; a program that keeps
  // printing would keep it going.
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
  // EXPECT does not leave the function, so the null check after it is needed before the pointer is
  // used. The empty string returned then also fails the caller's comparison.
  EXPECT_TRUE(pty) << err.message();
  if (!pty) return "";
  std::unique_ptr<testsupport::Login> cat =
      testsupport::Login::Start(o, {"/usr/bin/asciinema", "cat", path}, pty.get(), &err);
  EXPECT_TRUE(cat) << err.message();
  if (!cat) return "";
  // The terminal is read while the player runs, because a player whose output nobody takes would
  // block once the terminal's buffer is full. Rest then collects what was still in the buffer at
  // its exit.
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
  // Goes on until no copy of the line is left, since there may be several or none.
  for (size_t at; (at = shown.find(own)) != std::string::npos;) shown.erase(at, own.size());
  return shown;
}

// Adds a record directory to the limits fixture. Tests see it as RecordDir(), while the settings
// name it /var/log/records, as the login sees it.
class RecordTest : public OversightTest {
 protected:
  void SetUp() override {
    OversightTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked for here
    // before the setup goes on.
    if (IsSkipped()) return;
    if (access("/usr/bin/asciinema", X_OK) != 0) GTEST_SKIP() << "no asciinema (scripts/setup.sh)";
    // As the README has it for logins that are not confined.
    logs_.Write("records/.keep", "");
    // Writing a file was the way to get the directory made; without the file it starts out empty.
    unlink(logs_.File("records/.keep").c_str());
    // Mode 1733 lets any account create files in the directory but not list it, and the sticky bit
    // keeps accounts from removing each other's files.
    chmod(logs_.File("records").c_str(), 01733);
  }
  std::string RecordDir() const { return logs_.File("records"); }
};

// Runs the same terminal session with input recording off and on. The replay has to equal, byte
// for byte, what the terminal showed, and the keys typed may be in the record only in the second
// round.
TEST_F(RecordTest, TerminalSessionReplaysAsShownAndInputOnlyWhenAsked) {
  for (bool input : {false, true}) {
    const std::string setting = input ? "true" : "false";
    WriteLimits(R"(,"record":{"dir":"/var/log/records","input":)" + setting + "}");
    std::unique_ptr<testsupport::Pty> pty = OpenPty();
    // Rows come first here: 30 rows and 100 columns, which the header gives as height 30 and width
    // 100. The later SetSize(40, 120) likewise becomes the event "120x40", columns first.
    ASSERT_FALSE(pty->SetSize(30, 100));
    testsupport::Login& login = Start({}, pty.get());
    std::string seen = pty->ReadOutput("$ ", kSlow);
    ASSERT_NE(seen.find("$ "), std::string::npos) << seen;
    // A window change, which the record keeps as an event before what
    // follows (whether or not the engine, which is told next, takes it).
    ASSERT_FALSE(pty->SetSize(40, 120));
    // Waits until the record on disk holds the resize, so that the next command's output surely
    // comes after it. If the event never appears the loop just runs out, and the check of resized
    // below reports it.
    const auto until = std::chrono::steady_clock::now() + kSlow;
    while (std::chrono::steady_clock::now() < until) {
      const std::vector<std::string> made = Records(RecordDir());
      if (made.size() == 1 &&
          testsupport::ReadPath(made[0]).find("\"r\", \"120x40\"") != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(pty->Type("echo resized-$((1+1))\r"));
    seen += pty->ReadOutput("resized-2\r\n", kSlow);
    ASSERT_NE(seen.find("resized-2\r\n"), std::string::npos) << seen;
    // Text in several scripts, and a line long enough to come in pieces.
    ASSERT_FALSE(
        pty->Type("printf 'caf\\303\\251 \\342\\202\\254 %.0s' $(seq 5000); echo; exit 3\r"));
    // printf repeats its format for each of the 5000 numbers, and %.0s prints nothing of the
    // number. The ten bytes of "café € " thus come 5000 times, 50,000 bytes in all. The typed line
    // has only octal escapes, so the accented text found below is output and not echo.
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
    // Only the owner may read or write a record, whatever the umask of the login was.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string replayed = Replayed(path);
    EXPECT_TRUE(replayed == seen) << setting << ": " << replayed.size() << " bytes replayed, "
                                  << seen.size() << " shown";

    // Read takes a path relative to the log directory, so its path and the slash after it are cut
    // off.
    const std::vector<std::string> lines =
        testsupport::Lines(logs_.Read(path.substr(logs_.path().size() + 1)));
    ASSERT_GE(lines.size(), 3u);
    const nlohmann::json header = nlohmann::json::parse(lines.front());
    EXPECT_EQ(header["version"], 2);
    EXPECT_EQ(header["width"], 100);
    EXPECT_EQ(header["height"], 30);
    EXPECT_EQ(header["user"], kUser);
    EXPECT_EQ(header["container"], name_);
    // The last line is a marker event, an array of time, "m" and text, that carries the exit
    // status.
    EXPECT_EQ(nlohmann::json::parse(lines.back())[1], "m");
    EXPECT_EQ(nlohmann::json::parse(lines.back())[2], "exit 3") << "the exit status";
    std::string typed;
    std::string output_after_resize;
    bool resized = false;
    for (const std::string& line : lines) {
      const nlohmann::json event = nlohmann::json::parse(line);
      // The header is an object and the events are arrays, which is how the header is passed over.
      if (!event.is_array()) continue;
      if (event[1] == "i") typed += event[2].get<std::string>();
      if (event[1] == "r") {
        EXPECT_EQ(event[2], "120x40");
        EXPECT_FALSE(resized) << "one window change, one event";
        resized = true;
      }
      if (event[1] == "o" && resized) output_after_resize += event[2].get<std::string>();
    }
    EXPECT_TRUE(resized);
    EXPECT_NE(output_after_resize.find("resized-2"), std::string::npos) << "what came after it";
    // Compares two truth values: the typed "exit 3" has to be among the input events exactly when
    // input was asked for. Its echo is in the output events either way, so only the "i" events are
    // searched.
    EXPECT_EQ(typed.find("exit 3") != std::string::npos, input) << typed;
    // The next round again expects exactly one record, and a container started under its own
    // settings.
    unlink(path.c_str());
    testsupport::RemoveContainerNamed(*client_, name_);
  }
}

// A hang-up sent to the login stands for the dropped connection. What was shown up to then must be
// in the record, followed by a proper end marker.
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
  // Output may still be waiting in the terminal after the login has ended, so it is added before
  // the comparison.
  seen = SessionPart(seen + Rest(*pty));
  const std::vector<std::string> records = Records(RecordDir());
  ASSERT_EQ(records.size(), 1u);
  const std::string replayed = Replayed(records[0]);
  EXPECT_TRUE(replayed == seen) << replayed.size() << " bytes replayed, " << seen.size()
                                << " shown:\n"
                                << replayed << "\n---\n"
                                << seen;
  const std::string last = testsupport::Lines(testsupport::ReadPath(records[0])).back();
  EXPECT_EQ(nlohmann::json::parse(last)[2], "exit 129") << last;
}

// Without "commands", a remote command gets one JSON line of facts. Input recording is on here to
// show that it does not bring content into that line.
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
  // Only the input text is searched for: "secret-out" is part of the command itself, which the
  // facts do contain.
  EXPECT_EQ(content.find("secret input"), std::string::npos) << "no content: " << content;
  const std::vector<std::string> lines = testsupport::Lines(content);
  ASSERT_EQ(lines.size(), 1u) << content;
  const nlohmann::json facts = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(facts["command"].back(), "cat; echo secret-out >&2; exit 5");
  // "secret input" and its newline are 13 bytes. cat sends them back on standard output, and
  // "secret-out" with its newline adds 11 on standard error, so bytesOut is 24, both streams
  // together.
  EXPECT_EQ(facts["bytesIn"], 13);
  EXPECT_EQ(facts["bytesOut"], 13 + 11);
  EXPECT_EQ(facts["status"], 5);
  EXPECT_TRUE(facts.contains("start") && facts.contains("end"));
}

// The output of a cast record's "o" events and the input of its "i" events.
struct Replay {
  std::string output;
  std::string input;
  // Text of the last "m" event; it stays empty when the record has none, as after a kill.
  std::string marker;
};
Replay CastParts(const std::vector<nlohmann::json>& events) {
  Replay r;
  for (const nlohmann::json& e : events) {
    // Passes over the header, which is an object, and lines that could not be decoded.
    if (!e.is_array() || e.size() != 3) continue;
    if (e[1] == "o") r.output += e[2].get<std::string>();
    if (e[1] == "i") r.input += e[2].get<std::string>();
    if (e[1] == "m") r.marker = e[2].get<std::string>();
  }
  return r;
}

// Each case sets the record members, runs one command and checks which kind of record results: a
// .cast with content or a single line of facts. A file transfer gets the facts even when content
// was asked for.
TEST_F(RecordTest, RemoteCommandsAsCastWhenAskedAndTransfersAsFactsOnly) {
  const struct {
    const char* record;  // members of "record" after "dir"
    const char* command;
    int status;  // -1: the command's own, whatever it is
    bool cast;
    bool input;  // the input is in the record
  } cases[] = {
      {R"(,"commands":true,"input":true)", "cat; echo secret-out >&2; exit 5", 5, true, true},
      {R"(,"commands":true)", "cat; echo secret-out >&2; exit 5", 5, true, false},
      {R"(,"input":true)", "cat; echo secret-out >&2; exit 5", 5, false, false},
      // File transfers: their command and byte counts, never their content.
      {R"(,"commands":true,"input":true)", "git-upload-pack '/srv/none.git'", -1, false, false},
      {R"(,"commands":true,"input":true)", "scp -t /tmp", -1, false, false},
  };
  for (const auto& c : cases) {
    WriteLimits(std::string(R"(,"record":{"dir":"/var/log/records")") + c.record + "}");
    testsupport::SandboxOptions o = Options();
    o.stdin_bytes = "secret input\n";
    testsupport::RunResult r = testsupport::RunYvShell(o, {"-c", c.command});
    // The status of the transfer commands depends on what is installed in the container, so it is
    // only compared with the recorded one further down.
    if (c.status >= 0) {
      EXPECT_EQ(r.status, c.status) << c.command << ": " << r.err;
    }
    const std::vector<std::string> records = Records(RecordDir());
    ASSERT_EQ(records.size(), 1u) << c.command;
    EXPECT_EQ(records[0].ends_with(".cast"), c.cast) << records[0];
    const std::vector<nlohmann::json> events = Events(records[0]);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0]["command"].back(), c.command);
    if (c.cast) {
      EXPECT_EQ(events[0]["version"], 2);
      const Replay replay = CastParts(events);
      // Standard output and error, in the order they came.
      EXPECT_EQ(replay.output, "secret input\nsecret-out\n") << c.record;
      EXPECT_EQ(replay.input, c.input ? "secret input\n" : "") << c.record;
      EXPECT_EQ(replay.marker, "exit " + std::to_string(c.status));
      EXPECT_EQ(Replayed(records[0]), replay.output) << "asciinema reads it";
    } else {
      ASSERT_EQ(events.size(), 1u) << c.command;
      const std::string content = testsupport::ReadPath(records[0]);
      EXPECT_EQ(content.find("secret input"), std::string::npos) << content;
      EXPECT_EQ(events[0]["status"], r.status);
      // Only cat is sure to read all 13 bytes; a transfer command may end before it has taken its
      // input.
      if (c.status == 5) {
        EXPECT_EQ(events[0]["bytesIn"], 13);
      }
      EXPECT_GT(events[0]["bytesOut"].get<int64_t>(), 0) << content;
    }
    // Each case expects to find just its own record.
    unlink(records[0].c_str());
  }
}

// Record directories as administrators lay them out, and as another account
// could leave them: the login is recorded, goes on unrecorded (with an error
// record), or, when recording is required, is refused before it starts.
TEST_F(RecordTest, LayoutsThatWorkAndLayoutsThatCannotHoldRecords) {
  // What has to become of the login: it runs and is recorded, it runs without a record, or it does
  // not run at all.
  enum class Outcome { kRecorded, kUnrecorded, kRefused };
  uid_t other_uid = 0;
  gid_t other_gid = 0;
  ASSERT_FALSE(testsupport::SandboxAccountIds(Options(), kOtherUser, &other_uid, &other_gid));
  const std::string records = RecordDir();
  const std::string link = logs_.File("records-link");
  const struct {
    const char* name;
    // Runs after the directory has been reset to its usual state. An ASSERT inside such a function
    // leaves only that function, so the case still goes on after a failure.
    std::function<void()> before;
    const char* dir;    // as the login sees it
    const char* tmpfs;  // mount options of a tmpfs on dir; null: none
    bool required;
    Outcome outcome;
  } cases[] = {
      {"1733", nullptr, "/var/log/records", nullptr, true, Outcome::kRecorded},
      {"1777", [&] { chmod(records.c_str(), 01777); }, "/var/log/records", nullptr, true,
       Outcome::kRecorded},
      {"another account's DIR/USER",
       [&] {
         // A subdirectory with the user's name that belongs to another account must not attract or
         // block the record. It has to land in the directory itself, the only place Records looks.
         const std::string own = records + "/" + kUser;
         mkdir(own.c_str(), 0700);
         ASSERT_EQ(chown(own.c_str(), other_uid, other_gid), 0) << strerror(errno);
       },
       "/var/log/records", nullptr, true, Outcome::kRecorded},
      {"writable by all, not sticky", [&] { chmod(records.c_str(), 0777); }, "/var/log/records",
       nullptr, false, Outcome::kUnrecorded},
      {"writable by all, not sticky, required", [&] { chmod(records.c_str(), 0777); },
       "/var/log/records", nullptr, true, Outcome::kRefused},
      {"another account's",
       [&] { ASSERT_EQ(chown(records.c_str(), other_uid, other_gid), 0) << strerror(errno); },
       "/var/log/records", nullptr, true, Outcome::kRefused},
      {"a link", [&] { ASSERT_EQ(symlink(records.c_str(), link.c_str()), 0) << strerror(errno); },
       "/var/log/records-link", nullptr, false, Outcome::kUnrecorded},
      {"a link, required",
       [&] { ASSERT_EQ(symlink(records.c_str(), link.c_str()), 0) << strerror(errno); },
       "/var/log/records-link", nullptr, true, Outcome::kRefused},
      {"missing, required", nullptr, "/var/log/none", nullptr, true, Outcome::kRefused},
      {"a full file system", nullptr, "/var/log/records", "size=4k,nr_inodes=1,mode=1733", false,
       Outcome::kUnrecorded},
      {"a full file system, required", nullptr, "/var/log/records", "size=4k,nr_inodes=1,mode=1733",
       true, Outcome::kRefused},
  };
  // A session that keeps the container, so that each case only runs a command.
  testsupport::Login& holder = Start({"-c", "echo ready; exec cat"});
  // The holder must be in its session before the cases begin, and it starts before any record
  // settings are written, so it leaves no record to be counted.
  ASSERT_EQ(testsupport::ReadUntil(holder.out(), "ready\n", kSlow), "ready\n");
  for (const auto& c : cases) {
    // Undoes what any earlier case may have done: records, the user's subdirectory, the link, the
    // owner and the mode. A new case that changes something else needs its own undoing here.
    for (const std::string& path : Records(records)) unlink(path.c_str());
    rmdir((records + "/" + kUser).c_str());
    unlink(link.c_str());
    ASSERT_EQ(chown(records.c_str(), 0, 0), 0) << strerror(errno);
    chmod(records.c_str(), 01733);
    if (c.before) c.before();
    // Empties the log, so that a message from an earlier case cannot satisfy the checks of this
    // one.
    logs_.Write("yv-shell.log", "");
    WriteLimits(std::string(R"(,"record":{"dir":")") + c.dir + R"(","commands":true,"required":)" +
                (c.required ? "true" : "false") + "}");
    testsupport::SandboxOptions o = Options();
    // The mount hides the real directory from the login. With nr_inodes=1 the mount's root takes
    // the only inode, so no file can be created in it.
    if (c.tmpfs != nullptr) o.tmpfses.emplace_back(c.dir, c.tmpfs);
    testsupport::RunResult r = testsupport::RunYvShell(o, {"-c", "echo row"});
    const std::string log = Log();
    switch (c.outcome) {
      case Outcome::kRecorded: {
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        const std::vector<std::string> made = Records(records);
        ASSERT_EQ(made.size(), 1u) << c.name;
        struct stat st;
        ASSERT_EQ(lstat(made[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
        // The record belongs to the login user and not to root.
        EXPECT_EQ(std::to_string(st.st_uid), uid_) << c.name;
        EXPECT_EQ(CastParts(Events(made[0])).output, "row\n") << c.name;
        break;
      }
      case Outcome::kUnrecorded:
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "row\n") << c.name;
        EXPECT_TRUE(Records(records).empty()) << c.name;
        // Two messages are accepted: an unfit directory makes the whole setting be ignored, while
        // a file that cannot be created leaves only this session unrecorded.
        EXPECT_TRUE(log.find("Ignoring the setting record") != std::string::npos ||
                    log.find("is not recorded") != std::string::npos)
            << c.name << ": " << log;
        break;
      case Outcome::kRefused:
        EXPECT_EQ(r.status, 1) << c.name;
        // Empty output shows that the command was never run, as "row" would be there otherwise.
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_NE(r.err.find("login refused: the session cannot be recorded"), std::string::npos)
            << c.name << ": " << r.err;
        EXPECT_NE(log.find("the session cannot be recorded"), std::string::npos) << c.name;
        EXPECT_TRUE(Records(records).empty()) << c.name;
        break;
    }
  }
  holder.CloseInput();
  EXPECT_EQ(holder.Wait(kSlow), 0);
}

// A login killed at any moment leaves its record: the header (or the facts
// line's command and start) and everything up to its death.
TEST_F(RecordTest, KilledLoginLeavesItsRecordUpToItsDeath) {
  // Without "commands" the record is a line of facts, with it a cast; both have to be on disk
  // before the end of the session.
  for (const bool commands : {false, true}) {
    WriteLimits(std::string(R"(,"record":{"dir":"/var/log/records","commands":)") +
                (commands ? "true" : "false") + "}");
    testsupport::Login& login = Start({"-c", "echo started; sleep 600"});
    ASSERT_EQ(testsupport::ReadUntil(login.out(), "started\n", kSlow), "started\n");
    // SIGKILL cannot be caught, so the login has no chance to finish its record. Whatever the file
    // holds was written while the session ran.
    ASSERT_FALSE(login.Signal(SIGKILL));
    EXPECT_EQ(login.Wait(kSlow), 128 + SIGKILL);
    const std::vector<std::string> records = Records(RecordDir());
    ASSERT_EQ(records.size(), 1u) << commands;
    const std::vector<nlohmann::json> events = Events(records[0]);
    ASSERT_FALSE(events.empty()) << commands;
    EXPECT_EQ(events[0]["command"].back(), "echo started; sleep 600");
    if (commands) {
      EXPECT_EQ(events[0]["version"], 2);
      EXPECT_EQ(events[0]["session"].get<std::string>().size(), 64u) << events[0];
      const Replay replay = CastParts(events);
      EXPECT_EQ(replay.output, "started\n");
      EXPECT_EQ(replay.marker, "") << "no end was written";
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_TRUE(events[0].contains("start")) << events[0];
      // A start without a status is how a facts line shows that its session had no orderly end.
      EXPECT_FALSE(events[0].contains("status")) << events[0];
    }
    unlink(records[0].c_str());
    // Gives the next round a new container, without the sleep of this one.
    testsupport::RemoveContainerNamed(*client_, name_);
  }
  // A terminal session killed at its prompt.
  WriteLimits(R"(,"record":{"dir":"/var/log/records"})");
  std::unique_ptr<testsupport::Pty> pty = OpenPty();
  testsupport::Login& login = Start({}, pty.get());
  ASSERT_TRUE(Shows(*pty, "$ "));
  ASSERT_FALSE(login.Signal(SIGKILL));
  EXPECT_EQ(login.Wait(kSlow), 128 + SIGKILL);
  const std::vector<std::string> records = Records(RecordDir());
  ASSERT_EQ(records.size(), 1u);
  const std::vector<nlohmann::json> events = Events(records[0]);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["version"], 2);
  EXPECT_NE(CastParts(events).output.find("$ "), std::string::npos);
}

// A record that can no longer be written (its file system is full): a
// session that must be recorded is ended with the reason; one that need not
// be goes on.
TEST_F(RecordTest, FullFileSystemEndsARequiredSessionOnly) {
  // Leaves an empty directory for the small tmpfs to be mounted on.
  logs_.Write("full/.keep", "");
  unlink(logs_.File("full/.keep").c_str());
  for (const bool required : {false, true}) {
    WriteLimits(std::string(R"(,"record":{"dir":"/var/log/full","commands":true,"required":)") +
                (required ? "true" : "false") + "}");
    testsupport::SandboxOptions o = Options();
    o.tmpfses.emplace_back("/var/log/full", "size=16k,mode=1733");
    // The 200,000 bytes are some twelve times the 16k of the file system, so the record runs full
    // early. The two seconds of sleep give a required session time to be ended before "done" is
    // printed.
    testsupport::RunResult r = testsupport::RunYvShell(
        o, {"-c", "head -c 200000 /dev/zero | tr '\\0' x; echo; sleep 2; echo done"});
    if (required) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.out.find("done"), std::string::npos);
      EXPECT_NE(r.err.find("its record can no longer be written"), std::string::npos) << r.err;
      EXPECT_NE(Log().find("its record can no longer be written"), std::string::npos);
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      // 200,000 letters and a newline, then "done" and its newline: 200,006 bytes. The user's
      // output is whole although the record is not.
      EXPECT_EQ(r.out.size(), 200001u + 5u);
      EXPECT_NE(Log().find("is cut short"), std::string::npos);
    }
    testsupport::RemoveContainerNamed(*client_, name_);
  }
}

// A bad value: an error record naming the setting, and a login that works
// without it.
struct BadSetting {
  // Text for WriteLimits, so it begins with a comma.
  const char* members;
  const char* setting;
  // A part of the reason that the log has to give.
  const char* why;
};

class BadSettingTest : public OversightTest, public ::testing::WithParamInterface<BadSetting> {};

// Runs once for each bad value. The login has to work as if the setting were absent, and the log
// has to name both the setting and the reason.
TEST_P(BadSettingTest, IsReportedAndLeftOut) {
  const BadSetting& bad = GetParam();
  // A record directory that is a link to a directory the user could write.
  logs_.Write("records/.keep", "");
  chmod(logs_.File("records").c_str(), 0777);
  // Made for every value, though only the "record" case points at it.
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

// The durations fail in three ways: "-5m" has a known unit but is below zero, "5w" has a unit that
// is not accepted, and "10" has none. A new kind of bad value needs only another entry here.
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
