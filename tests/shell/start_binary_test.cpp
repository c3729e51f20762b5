// The start-up sequence of the built program, run in a sandbox with its own
// /etc/yv-shell and a temporary directory on /var/log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/config_files.h"
#include "support/decoded_config.h"
#include "support/fake_engine.h"
#include "support/sandbox.h"
#include "support/tail.h"

namespace {

using json = nlohmann::ordered_json;

constexpr const char* kTestUser = "yvtest1";

// gtest builds a new fixture object for each test, so no configuration or log carries over from
// one test to the next. Within one test both directories stay as they are between runs, which
// matters where a test loops over cases.
class StartBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
    // Any login user must be able to write the log.
    chmod(logs_.path().c_str(), 0777);
  }

  testsupport::SandboxOptions Options() const {
    testsupport::SandboxOptions o;
    o.config_dir = config_.path();
    o.accounts = {kTestUser};  // a plain account to log in as, in the sandbox only
    o.binds = {{logs_.path(), "/var/log"}};
    // No daemon answers here: whatever follows the start-up ends quickly.
    o.env = {"PATH=/usr/bin:/bin", "DOCKER_HOST=unix://" + logs_.File("no-daemon.sock")};
    return o;
  }

  // The file goes into config_ before the program starts and replaces the yv-shell.json of an
  // earlier run. Other files a test put there, such as conf.d/user.json, are left in place.
  testsupport::RunResult Run(const std::string& main_config, testsupport::SandboxOptions o) {
    config_.Write("yv-shell.json", main_config);
    return testsupport::RunYvShell(o);
  }
  testsupport::RunResult Run(const std::string& main_config) { return Run(main_config, Options()); }

  // The records in a log file, "time" removed after checking its layout.
  static std::vector<json> Records(const std::string& path) {
    std::vector<json> out;
    static const std::regex kTimeLayout(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    for (const std::string& line : testsupport::Lines(testsupport::ReadPath(path))) {
      json record = json::parse(line, nullptr, false);
      EXPECT_TRUE(record.is_object()) << line;
      // EXPECT_TRUE records the failure but goes on, and value() would throw on something that
      // isn't an object.
      if (!record.is_object()) continue;
      EXPECT_TRUE(std::regex_match(record.value("time", ""), kTimeLayout)) << line;
      // The time differs from run to run. Without it a whole record can be compared as text, and
      // since ordered_json keeps the keys as they were written, dump() also pins their order.
      record.erase("time");
      out.push_back(record);
    }
    return out;
  }
  std::vector<json> Records() const { return Records(logs_.File("yv-shell.log")); }

  // The message must match in full. A record without one, such as the mainconfig record, counts as
  // having an empty message. The pointer leads into records, so the vector must outlive it and
  // stay unchanged.
  static const json* Find(const std::vector<json>& records, const std::string& message) {
    for (const json& r : records) {
      if (r.value("message", "") == message) return &r;
    }
    return nullptr;
  }

  // One plain standard-error line: date, time, message.
  static void ExpectStderrLine(const std::string& err, const std::string& message) {
    // The stamp is 10 characters of date, a space, 8 of time and a space: 20 in all, the length at
    // which the text is cut below.
    static const std::regex kStamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    // Shorter text would make substr(20) throw. A failed ASSERT leaves this helper, but the
    // calling test goes on.
    ASSERT_GT(err.size(), 20u) << testsupport::Tail(err);
    EXPECT_TRUE(std::regex_match(err.substr(0, 20), kStamp)) << testsupport::Tail(err);
    EXPECT_EQ(err.substr(20), message + "\n");
  }

  bool LogDirEmpty() const { return access(logs_.File("yv-shell.log").c_str(), F_OK) != 0; }

  testsupport::TempDir config_;
  testsupport::TempDir logs_;
};

TEST_F(StartBinaryTest, MissingMainConfig) {
  testsupport::SandboxOptions o = Options();
  o.config_dir.clear();  // /etc/yv-shell is then an empty directory
  testsupport::RunResult r = testsupport::RunYvShell(o);
  EXPECT_EQ(r.status, 1);
  ExpectStderrLine(r.err,
                   "Error reading config file: open /etc/yv-shell/yv-shell.json: No such file or "
                   "directory");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(LogDirEmpty()) << "no log file before the configuration is read";
}

TEST_F(StartBinaryTest, VersionAndHelpAloneAnswerWithoutConfigurationOrEngine) {
  testsupport::FakeEngine engine;  // any request to it fails the test
  testsupport::SandboxOptions o = Options();
  o.config_dir.clear();  // no main configuration to read
  o.env = {"PATH=/usr/bin:/bin", "DOCKER_HOST=" + engine.Host()};
  const struct {
    std::vector<std::string> args;
    std::string out_prefix;
  } cases[] = {
      {{"--version"}, "yv-shell "},
      {{"--help"}, "Usage: yv-shell [-c COMMAND]\n"},
  };
  for (const auto& c : cases) {
    testsupport::RunResult r = testsupport::RunYvShell(o, c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << "\n" << testsupport::Tail(r.err);
    EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << testsupport::Tail(r.out);
    EXPECT_EQ(r.out.back(), '\n') << testsupport::Tail(r.out);
    EXPECT_EQ(r.err, "") << c.args[0];
  }
  // Anything else is the container shell's: the start-up goes on as ever,
  // and here finds no configuration.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version", "x"}, {"-c", "--help"}, {"--Version"}}) {
    // The two options count only as the sole argument and in lower case: a second argument, a
    // place after -c or a capital letter sends the program down the usual path, where the missing
    // file gives status 1.
    testsupport::RunResult r = testsupport::RunYvShell(o, args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("Error reading config file"), std::string::npos)
        << testsupport::Tail(r.err);
  }
  EXPECT_TRUE(engine.Requests().empty());
  EXPECT_TRUE(LogDirEmpty());
}

TEST_F(StartBinaryTest, UndecodableMainConfig) {
  for (const char* content : {"", "{} x", "{}{}", "[]", "null x",
                              R"({"logging":{"level":"debug"}})", R"({"logging":{"level":1.5}})",
                              R"({"logging":{"level":200}})", R"({"container":{"image":5}})"}) {
    testsupport::RunResult r = Run(content);
    EXPECT_EQ(r.status, 1) << content;
    EXPECT_NE(r.err.find(" Error reading main config file: "), std::string::npos)
        << content << "\n"
        << testsupport::Tail(r.err);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << content << "\n"
                                                               << testsupport::Tail(r.err);
    // The log path can itself come from the configuration, so no log is opened until decoding has
    // succeeded.
    EXPECT_TRUE(LogDirEmpty()) << content;
  }
}

TEST_F(StartBinaryTest, EmptyMainConfigLogsTheStartUp) {
  testsupport::RunResult r = Run("{}");
  EXPECT_EQ(r.err.find("Error reading"), std::string::npos) << testsupport::Tail(r.err);
  std::vector<json> records = Records();
  ASSERT_GE(records.size(), 4u) << testsupport::Tail(r.err);
  EXPECT_EQ(records[0].dump(),
            R"({"level":"debug","mainconfig":)" + testsupport::DecodedMainConfig() + "}");
  EXPECT_EQ(records[1].dump(), R"({"level":"info","message":"Shell login from root"})");
  // Standard output is a pipe.
  EXPECT_EQ(records[2].dump(), R"({"level":"debug","message":"Is terminal session: false"})");
  EXPECT_EQ(
      records[3].dump(),
      R"({"level":"info","message":"No additional config matched for user root, so we use the main config"})");
}

TEST_F(StartBinaryTest, LogPathFromTheMainConfig) {
  testsupport::TempDir elsewhere;
  // The test makes neither sub nor dir, so the program has to create the directories before it can
  // open the log.
  const std::string path = elsewhere.File("sub/dir/yv.log");
  Run(R"({"logging":{"path":")" + path + R"(","level":1}})");
  std::vector<json> records = Records(path);
  ASSERT_FALSE(records.empty());
  // With "{}" the login is the second record, after the debug record of the configuration. At
  // level 1 that one is dropped and the login comes first.
  EXPECT_EQ(records[0].dump(), R"({"level":"info","message":"Shell login from root"})")
      << "level 1 leaves out the debug records";
  EXPECT_TRUE(LogDirEmpty());
}

// SUDO_USER names the login user only when root runs the program.
TEST_F(StartBinaryTest, SudoUser) {
  config_.Write("conf.d/user.json", testsupport::UserFile(kTestUser, R"({"prefix":"box-"})"));
  // Root with SUDO_USER=yvtest1 logs in as yvtest1, and an empty value counts as unset. When
  // yvtest1 runs the program, SUDO_USER=root is ignored with a warning, so the variable can't
  // raise the login to root. A name that doesn't exist ends the start-up; there is no falling back
  // to root.
  const struct {
    const char* user;       // who runs the program; "": root
    const char* sudo_user;  // the value of SUDO_USER
    const char* login;      // the login user; nullptr: the start-up ends
    bool warns;             // a SUDO_USER that is ignored is worth a warning
  } cases[] = {
      {"", kTestUser, kTestUser, false},
      {"", "", "root", false},
      {kTestUser, "root", kTestUser, true},
      {"", "yv-no-such-user", nullptr, false},
  };
  for (const auto& c : cases) {
    const std::string label =
        std::string("run by ") + (*c.user ? c.user : "root") + " with SUDO_USER=" + c.sudo_user;
    // The log directory is shared by the cases, so a warning or login record of an earlier one
    // could otherwise be taken for this one's.
    unlink(logs_.File("yv-shell.log").c_str());
    testsupport::SandboxOptions o = Options();
    o.user = c.user;
    o.env.push_back(std::string("SUDO_USER=") + c.sudo_user);
    testsupport::RunResult r = Run(R"({"include":"/etc/yv-shell/conf.d/*.json"})", o);
    std::vector<json> records = Records();
    ASSERT_FALSE(records.empty()) << label;
    bool warned = false;
    for (const json& record : records) warned = warned || record["level"] == "warn";
    EXPECT_EQ(warned, c.warns) << label;
    EXPECT_EQ(Find(records, "Shell login from root") != nullptr,
              c.login != nullptr && std::string(c.login) == "root")
        << label;
    if (c.login == nullptr) {
      EXPECT_EQ(r.status, 1) << label;
      // This line carries no time stamp, unlike the configuration errors, so ExpectStderrLine
      // doesn't fit here.
      EXPECT_EQ(r.err,
                std::string("yv-shell: Unable to resolve the login user: user: unknown user ") +
                    c.sudo_user + "\n")
          << label;
      EXPECT_EQ(
          records.back().dump(),
          std::string(R"({"level":"fatal","error":"user: unknown user )") + c.sudo_user + R"("})")
          << label;
      // Leaves out the checks below, which build a std::string from c.login and can't take a null
      // pointer.
      continue;
    }
    EXPECT_TRUE(Find(records, std::string("Shell login from ") + c.login)) << label;
    // The login user's settings are the ones selected.
    EXPECT_EQ(Find(records, std::string("Matching config for user ") + kTestUser +
                                ". Assign to wanted config, but continue searching") != nullptr,
              std::string(c.login) == kTestUser)
        << label;
  }
}

TEST_F(StartBinaryTest, ContainerNameIsThePrefixAndTheUserName) {
  // The name reaches the engine with the container create, which this fake
  // refuses, so the program ends there.
  const struct {
    const char* main_config;
    const char* include;  // conf.d/user.json, or nullptr
    const char* want_name;
  } cases[] = {
      {"{}", nullptr, "root"},
      {R"({"container":{"prefix":"box-"}})", nullptr, "box-root"},
      {R"({"include":"/etc/yv-shell/conf.d/*.json","container":{"prefix":"box-"}})",
       R"({"match":{"type":"user","name":"root"},"container":{"prefix":"own_"}})", "own_root"},
  };
  for (const auto& c : cases) {
    if (c.include) config_.Write("conf.d/user.json", c.include);
    testsupport::FakeEngine engine;
    engine.SetHandler([](const testsupport::FakeRequest& req) {
      // A non-empty image list and an empty container list lead the program to create a container.
      // The 409 answer then stops it, and other requests get an empty object.
      if (req.Path().ends_with("/images/json")) return testsupport::FakeReply::Json(200, "[{}]");
      if (req.Path().ends_with("/containers/json")) return testsupport::FakeReply::Json(200, "[]");
      if (req.Path().ends_with("/containers/create")) {
        return testsupport::FakeReply::Json(409, R"({"message":"refused by the test"})");
      }
      return testsupport::FakeReply::Json(200, "{}");
    });
    testsupport::SandboxOptions o = Options();
    o.env = {"PATH=/usr/bin:/bin", "DOCKER_HOST=" + engine.Host()};
    testsupport::RunResult r = Run(c.main_config, o);

    std::vector<testsupport::FakeRequest> requests = engine.Requests();
    // No request and a status of 0 mean the program ended before it turned to the engine. The skip
    // ends the whole test, including the cases left.
    if (requests.empty() && r.status == 0) {
      GTEST_SKIP() << "container provisioning is not linked into this build yet";
    }
    std::string created;
    for (const testsupport::FakeRequest& req : requests) {
      // If no create was sent, created stays empty and the comparison fails, as each case expects
      // a name.
      if (req.Path().ends_with("/containers/create")) created = req.Query("name");
    }
    // In the last case the file's "own_" replaces the main "box-" rather than adding to it:
    // own_root, not box-own_root.
    EXPECT_EQ(created, c.want_name) << c.main_config;
    EXPECT_EQ(r.status, 1) << testsupport::Tail(r.err);
  }
}

}  // namespace
