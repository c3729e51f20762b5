// Selection of a user's settings from real include files in a temporary
// directory, with the log records it writes.
#include "shell/select.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "helper/log.h"
#include "platform/userdb.h"
#include "shell/config.h"
#include "shell/config_json.h"
#include "support/config_files.h"
#include "support/sandbox.h"

namespace shell {
namespace {

using json = nlohmann::ordered_json;

// One log file for the whole program: the logger is set up once per process.
class LogEnvironment : public ::testing::Environment {
 public:
  // Runs once before the first test, so path() is empty until then and must not be read during
  // static initialisation.
  void SetUp() override {
    dir_ = std::make_unique<testsupport::TempDir>();
    path_ = dir_->File("select.log");
    helper::InitLog(path_, 0);
  }
  static const std::string& path() { return path_; }

 private:
  std::unique_ptr<testsupport::TempDir> dir_;
  // Static, so that tests can reach the path without a pointer to the environment object.
  static inline std::string path_;
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, and the temporary directory goes with it at the end.
const auto* const kLogEnvironment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// A record without its time, which varies.
struct Record {
  // The ordered JSON type keeps members as they were written, so comparing a dump also checks
  // their order.
  json value;
  // A missing member reads as "", so a record without a message has a summary that ends in a
  // space, such as "debug ".
  std::string Level() const { return value.value("level", ""); }
  std::string Message() const { return value.value("message", ""); }
  std::string Summary() const { return Level() + " " + Message(); }
};

Mount BindMount(const std::string& source, const std::string& target) {
  Mount m;
  m.Type = "bind";
  m.Source = source;
  m.Target = target;
  return m;
}

// Gives each test its own include directory, main settings and login user. Select runs the code
// under test and replaces records_ with what that one call logged, which Summaries and Find then
// look through.
class SelectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lookup returns an error, so false means the user was found. The account has to exist on
    // the machine that runs the tests.
    ASSERT_FALSE(platform::LookupUser("nobody", &nobody_));
    // Each value carries "main" in it, so a result shows whether a setting came from here or from
    // an include file.
    main_.Container.Image = "main-image";
    main_.Container.Prefix = "main-";
    main_.Container.Entrypoint = "/main-entry";
    main_.Container.Shell = "/bin/main-sh";
    main_.Container.Workdir = "/main-work";
    main_.Container.Volumes = std::vector<Mount>{BindMount("/main-src", "/main-dst")};
  }

  std::string Include(const std::string& name, const std::string& content) {
    return dir_.Write(name, content);
  }

  // Runs the selection and keeps the records it wrote.
  UserGroupConfig Select(const std::string& pattern, const platform::User& user) {
    // The log is shared by the whole program and grows, so its length before the call marks where
    // this call's records begin.
    std::string before = testsupport::ReadPath(LogEnvironment::path());
    UserGroupConfig got = getShellConfig(pattern, main_, user);
    std::string after = testsupport::ReadPath(LogEnvironment::path());
    records_.clear();
    for (const std::string& line : testsupport::Lines(after.substr(before.size()))) {
      // With exceptions off, a line that is not JSON gives a discarded value, and the check below
      // can print that line.
      json value = json::parse(line, nullptr, false);
      EXPECT_FALSE(value.is_discarded()) << line;
      value.erase("time");
      records_.push_back({value});
    }
    return got;
  }

  std::vector<std::string> Summaries() const {
    std::vector<std::string> out;
    for (const Record& r : records_) out.push_back(r.Summary());
    return out;
  }

  // Returns the first record with both texts, or null. The pointer goes into records_, so the next
  // Select makes it invalid.
  const Record* Find(const std::string& level, const std::string& message) const {
    for (const Record& r : records_) {
      if (r.Level() == level && r.Message() == message) return &r;
    }
    return nullptr;
  }

  std::string Pattern() const { return dir_.path() + "/*.json"; }

  testsupport::TempDir dir_;
  MainConfig main_;
  platform::User nobody_;
  std::vector<Record> records_;
};

using testsupport::UserFile;

// Both files match nobody, one by group and one by user, and their images tell which of them was
// chosen.
const std::string kGroupFile = testsupport::GroupFile("nogroup", R"({"image":"group-image"})");
const std::string kUserFile = UserFile("nobody", R"({"image":"user-image"})");

// The two layouts hold the same contents under swapped names. A user match therefore has no
// precedence over a group match: with the group file named 20-staff.json, group-image wins.
TEST_F(SelectTest, LastMatchingFileInByteOrderWins) {
  // nobody's primary group is nogroup, so both files match; the later name wins.
  const struct {
    const char* first;
    std::string first_content;
    const char* second;
    std::string second_content;
    const char* want_image;
  } layouts[] = {
      {"10-staff.json", kGroupFile, "20-alice.json", kUserFile, "user-image"},
      {"10-alice.json", kUserFile, "20-staff.json", kGroupFile, "group-image"},
  };
  for (const auto& l : layouts) {
    // A directory for each layout keeps the files of the previous one out of the pattern.
    testsupport::TempDir dir;
    dir.Write(l.first, l.first_content);
    std::string second = dir.Write(l.second, l.second_content);
    UserGroupConfig got = Select(dir.path() + "/*.json", nobody_);
    EXPECT_EQ(got.Container.Image, l.want_image) << l.second;
    EXPECT_EQ(got.ConfigPath, second);
  }
}

// Fixes the log's wording and order. Each matching file leaves four records, for reading, decoded
// content, the account found and the match, and a closing one names the winner: 2 * 4 + 1 = 9.
TEST_F(SelectTest, RecordsOfAGroupThenAUserMatch) {
  std::string group_file = Include("10-staff.json", kGroupFile);
  std::string user_file = Include("20-alice.json", kUserFile);
  Select(Pattern(), nobody_);
  EXPECT_EQ(Summaries(),
            (std::vector<std::string>{
                "info Reading config from " + group_file,
                "debug Config for " + group_file,
                "debug Read config for group nogroup",
                "info User nobody is inside group nogroup. Assign to wanted config, but continue "
                "searching",
                "info Reading config from " + user_file,
                "debug Config for " + user_file,
                "debug Read config for user nobody",
                "info Matching config for user nobody. Assign to wanted config, but continue "
                "searching",
                "info Using config found in " + user_file +
                    " for user nobody, missing field will use main config value",
            }));
  // Stops the test here if the count is off, as the lines below index into the records.
  ASSERT_EQ(records_.size(), 9u);
  EXPECT_EQ(records_[1].value["config"]["match"], (json{{"type", "group"}, {"name", "nogroup"}}));
  // The file names no configPath, so its decoded record shows an empty one, although the returned
  // settings carry the real path.
  EXPECT_EQ(records_[1].value["config"]["configPath"], "");
  // Compared as text, so the names, the order of the members and the ids being strings are all
  // part of the check.
  EXPECT_EQ(records_[2].value["group"].dump(),
            R"({"Gid":")" + nobody_.Gid + R"(","Name":"nogroup"})");
  EXPECT_EQ(records_[6].value["user"].dump(),
            R"({"Uid":")" + nobody_.Uid + R"(","Gid":")" + nobody_.Gid +
                R"(","Username":"nobody","Name":")" + nobody_.Name + R"(","HomeDir":")" +
                nobody_.HomeDir + R"("})");
}

// An empty string, null, an empty list and a missing member all count as not set. A list with
// entries replaces the main one instead of adding to it: "/own" comes back without "/main-src".
TEST_F(SelectTest, EmptySettingsComeFromTheMainFile) {
  const struct {
    const char* volumes;  // the include file's "volumes" member, or ""
    std::vector<std::string> want_sources;
  } cases[] = {
      {"", {"/main-src"}},
      {R"(,"volumes":null)", {"/main-src"}},
      {R"(,"volumes":[])", {"/main-src"}},
      {R"(,"volumes":[{"Source":"/own"}])", {"/own"}},
      {R"(,"volumes":[{"Source":"/a"},{"Source":"/b"}])", {"/a", "/b"}},
  };
  for (const auto& c : cases) {
    // Each pass writes to the same name, so one include file is there to match. Its empty workdir
    // must fall back to /main-work in every case.
    Include("user.json", UserFile("nobody", R"({"image":"own-image","workdir":"")" +
                                                std::string(c.volumes) + "}"));
    UserGroupConfig got = Select(Pattern(), nobody_);
    EXPECT_EQ(got.Container.Image, "own-image");
    EXPECT_EQ(got.Container.Prefix, "main-");
    EXPECT_EQ(got.Container.Entrypoint, "/main-entry");
    EXPECT_EQ(got.Container.Shell, "/bin/main-sh");
    EXPECT_EQ(got.Container.Workdir, "/main-work");
    std::vector<std::string> sources;
    // A missing list is read as an empty one, so that it shows up as a failed comparison and not
    // as access to an empty optional.
    for (const Mount& m : got.Container.Volumes.value_or(std::vector<Mount>{})) {
      sources.push_back(m.Source);
    }
    EXPECT_EQ(sources, c.want_sources) << c.volumes;
  }
}

// Missing, null and empty objects fall back to the main file. With the last row's NetworkMode, the
// main Memory and PidsLimit are gone, so a file that sets one host option has to repeat the others
// it wants.
TEST_F(SelectTest, HostConfigAndEnvComeWholeFromOneFile) {
  main_.Container.HostConfig = {{"Memory", 1024}, {"PidsLimit", 100}};
  main_.Container.Env = std::map<std::string, std::string>{{"FROM_MAIN", "m"}, {"LANG", "C"}};
  const struct {
    const char* members;  // the include file's members after "image"
    const char* want_host;
    const char* want_env;
  } cases[] = {
      {"", R"({"Memory":1024,"PidsLimit":100})", R"({"FROM_MAIN":"m","LANG":"C"})"},
      {R"(,"hostConfig":null,"env":null)", R"({"Memory":1024,"PidsLimit":100})",
       R"({"FROM_MAIN":"m","LANG":"C"})"},
      {R"(,"hostConfig":{},"env":{})", R"({"Memory":1024,"PidsLimit":100})",
       R"({"FROM_MAIN":"m","LANG":"C"})"},
      // A non-empty object replaces the main one whole: no member merged.
      {R"(,"hostConfig":{"NetworkMode":"none"},"env":{"OWN":"o"})", R"({"NetworkMode":"none"})",
       R"({"OWN":"o"})"},
  };
  for (const auto& c : cases) {
    const std::string file = Include(
        "user.json", UserFile("nobody", R"({"image":"own")" + std::string(c.members) + "}"));
    UserGroupConfig got = Select(Pattern(), nobody_);
    EXPECT_EQ(got.Container.HostConfig.dump(), c.want_host) << c.members;
    ASSERT_TRUE(got.Container.Env) << c.members;
    // Env is a sorted map, so its dump has the names in byte order whatever order the file used.
    EXPECT_EQ(json(*got.Container.Env).dump(), c.want_env) << c.members;
    // The file's own record, as decoded, is in the log.
    const Record* config = Find("debug", "Config for " + file);
    ASSERT_TRUE(config) << c.members;
    // Both members are in the logged record even for the first row, whose file mentions neither.
    EXPECT_TRUE(config->value["config"]["container"].contains("hostConfig"));
    EXPECT_TRUE(config->value["config"]["container"].contains("env"));
  }
  // Nothing matches: the main settings.
  UserGroupConfig from_main = Select("", nobody_);
  EXPECT_EQ(from_main.Container.HostConfig, main_.Container.HostConfig);
  EXPECT_EQ(from_main.Container.Env, main_.Container.Env);
}

// For these settings "" and 0 count as not set, as does a null record. The text "0" is a value: in
// the third row it replaces the main file's 8h, giving "1h 0 2 /r".
TEST_F(SelectTest, LimitsAndRecordingComeFromTheMainFileWhenNotSet) {
  main_.Container.IdleTimeout = "30m";
  main_.Container.DetachedTimeout = "8h";
  main_.Container.MaxSessions = 4;
  main_.Container.Record = RecordSettings{"/var/log/yv-shell/sessions", true};
  const struct {
    const char* members;  // the include file's members after "image"
    const char* want;     // idle, detached, cap and record dir, joined by spaces
  } cases[] = {
      {"", "30m 8h 4 /var/log/yv-shell/sessions"},
      {R"(,"idleTimeout":"","maxSessions":0,"record":null)", "30m 8h 4 /var/log/yv-shell/sessions"},
      {R"(,"idleTimeout":"1h","detachedTimeout":"0","maxSessions":2,"record":{"dir":"/r"})",
       "1h 0 2 /r"},
      // An empty directory is how an include file turns the main file's recording off.
      {R"(,"record":{"dir":""})", "30m 8h 4 "},
  };
  for (const auto& c : cases) {
    Include("user.json", UserFile("nobody", R"({"image":"own")" + std::string(c.members) + "}"));
    const Container got = Select(Pattern(), nobody_).Container;
    // A record object with an empty dir still counts as set, unlike null, so it must not be
    // replaced by the main file's.
    ASSERT_TRUE(got.Record) << c.members;
    // An empty directory leaves the joined text ending in a space, as in "30m 8h 4 ".
    EXPECT_EQ(got.IdleTimeout + " " + got.DetachedTimeout + " " + std::to_string(got.MaxSessions) +
                  " " + got.Record->Dir,
              c.want)
        << c.members;
  }
}

// Entries whose value is empty, before or after expansion, are dropped without a warning. Those
// whose name is empty or contains "=" are dropped with one.
TEST_F(SelectTest, EnvValuesAreExpandedAndEmptyOnesLeftOut) {
  // The last argument makes setenv replace a value already in the environment, so the test does
  // not depend on where it is run.
  setenv("YVT_TERM", "xterm-256color", 1);
  unsetenv("YVT_UNSET");
  setenv("YVT_EMPTY", "", 1);
  main_.Container.Env = std::map<std::string, std::string>{
      {"TERM", "$YVT_TERM"},
      {"BRACED", "${YVT_TERM}-x"},
      {"UNSET", "$YVT_UNSET"},
      {"EMPTY", "$YVT_EMPTY"},
      {"LITERAL", "http://proxy:3128"},
      {"NOTHING", ""},
      {"A=B", "v"},
      {"", "v"},
  };
  // The empty pattern means no include file, which shows that the main file's own entries are
  // expanded too.
  UserGroupConfig got = Select("", nobody_);
  ASSERT_TRUE(got.Container.Env);
  EXPECT_EQ(
      json(*got.Container.Env).dump(),
      R"({"BRACED":"xterm-256color-x","LITERAL":"http://proxy:3128","TERM":"xterm-256color"})");
  // Selection must expand a copy. Had it changed main_, a later selection would start from values
  // that were already expanded.
  EXPECT_EQ(main_.Container.Env->at("TERM"), "$YVT_TERM") << "the main record is left alone";
  std::vector<std::string> warned;  // the names that can't be passed, in name order
  for (const Record& r : records_) {
    // The default "?" sets a warning without a name member apart from one about the empty name.
    if (r.Level() == "warn") warned.push_back(r.value.value("name", "?"));
  }
  // The map is sorted, so the empty name is met before "A=B".
  EXPECT_EQ(warned, (std::vector<std::string>{"", "A=B"}));
}

TEST_F(SelectTest, NoMatchUsesTheMainSettingsForTheLoginUser) {
  // Match types are compared exactly; the files are still read and logged.
  std::vector<std::string> files;
  for (const char* type : {"User", "GROUP", "", "other"}) {
    // The name in each file is the login user's, so nothing but the match type can keep it from
    // matching.
    files.push_back(Include(std::string("t-") + type + ".json",
                            std::string(R"({"match":{"type":")") + type +
                                R"(","name":"nobody"},"container":{"image":"x"}})"));
  }
  // Three ways to end without a match: files that are read but do not apply, no pattern, and a
  // pattern that finds nothing.
  for (const std::string& pattern : {Pattern(), std::string(""), dir_.File("none-*.json")}) {
    UserGroupConfig got = Select(pattern, nobody_);
    // The match is filled in from the login user, since no file supplied one.
    EXPECT_EQ(got.Match.Type, "user") << pattern;
    EXPECT_EQ(got.Match.Name, "nobody");
    EXPECT_EQ(got.ConfigPath, "");
    // Compares the whole container at once. This works because the main settings here hold no
    // variable that selection would expand.
    EXPECT_EQ(ContainerJson(got.Container), ContainerJson(main_.Container));
    // back() needs at least one record, so an empty log has to stop the test first.
    ASSERT_FALSE(records_.empty());
    EXPECT_EQ(records_.back().Summary(),
              "info No additional config matched for user nobody, so we use the main config");
  }
  // Selects again, because the last pass of the loop used a pattern without files and its records
  // replaced the earlier ones.
  Select(Pattern(), nobody_);
  for (const std::string& f : files) {
    EXPECT_TRUE(Find("info", "Reading config from " + f)) << f;
    EXPECT_TRUE(Find("debug", "Config for " + f)) << f;
  }
}

// One bad file must not stop the search: the good file comes after six entries that fail, and is
// still chosen.
TEST_F(SelectTest, FaultyFilesAreSkipped) {
  // The name fits the pattern and sorts first, so the directory's record is records_[0] and that
  // of 20-bad.json must follow at once.
  ASSERT_EQ(mkdir(dir_.File("10-dir.json").c_str(), 0755), 0);
  // Not JSON, more than one value, a value of the wrong type.
  const std::string undecodable[] = {
      "{",
      R"({"match":{"type":"user","name":"nobody"}} x)",
      R"({"match":{"type":"user","name":"nobody"},"container":{"image":1}})",
  };
  Include("20-bad.json", undecodable[0]);
  Include("21-trailing.json", undecodable[1]);
  Include("22-type.json", undecodable[2]);
  Include("30-unknown-user.json", R"({"match":{"type":"user","name":"yv-no-such-user"}})");
  Include("31-unknown-group.json", R"({"match":{"type":"group","name":"yv-no-such-group"}})");
  std::string good = Include("40-good.json", kUserFile);
  // These two are sound but apply to root. They sort after the good file, so either would win if
  // it were wrongly taken as a match.
  Include("50-other-user.json",
          R"({"match":{"type":"user","name":"root"},"container":{"image":"r"}})");
  Include("51-other-group.json",
          R"({"match":{"type":"group","name":"root"},"container":{"image":"g"}})");

  UserGroupConfig got = Select(Pattern(), nobody_);
  EXPECT_EQ(got.Container.Image, "user-image");
  EXPECT_EQ(got.ConfigPath, good);

  // A directory fails at reading: nothing after its "Reading config from".
  EXPECT_EQ(records_[1].Summary(), "info Reading config from " + dir_.File("20-bad.json"));
  std::vector<std::string> errors;
  for (const Record& r : records_) {
    if (r.value.contains("error")) {
      // The record's message is empty and the description is in its error member, hence the space
      // at the end of the summary.
      EXPECT_EQ(r.Summary(), "debug ") << r.value.dump();
      errors.push_back(r.value["error"]);
    }
  }
  // Three files that do not decode and two that name unknown accounts, in file order. The
  // directory adds none.
  ASSERT_EQ(errors.size(), 5u);
  // The decoder's description, whatever its words.
  for (size_t i = 0; i < std::size(undecodable); ++i) {
    UserGroupConfig config;
    // Calling the decoder directly gives the expected text, so the test does not depend on the
    // wording of the JSON errors.
    const helper::Error err = DecodeUserGroupConfig(undecodable[i], &config);
    ASSERT_TRUE(err) << undecodable[i];
    EXPECT_EQ(errors[i], err.message()) << undecodable[i];
  }
  EXPECT_EQ(errors[3], "user: unknown user yv-no-such-user");
  EXPECT_EQ(errors[4], "group: unknown group yv-no-such-group");
}

// A user match compares user ids and not names: the file says nobody, the login says nobody-alias,
// and both have the same id.
TEST_F(SelectTest, AnotherAccountWithTheSameUserIdMatches) {
  // The login user is known by another name with nobody's user id.
  platform::User alias = nobody_;
  alias.Username = "nobody-alias";
  Include("u.json", kUserFile);
  UserGroupConfig got = Select(Pattern(), alias);
  EXPECT_EQ(got.Container.Image, "user-image");
  // The record gives the name of the login, not the one in the file.
  EXPECT_TRUE(Find("info",
                   "Matching config for user nobody-alias. Assign to wanted config, but continue "
                   "searching"));
}

// When the login's groups can't be worked out, a group file is passed over and the main settings
// apply, instead of the login being taken for a member.
TEST_F(SelectTest, NoGroupMatchesWithoutTheUsersGroupList) {
  platform::User broken = nobody_;
  broken.Gid = "not-a-number";
  Include("g.json", kGroupFile);
  EXPECT_EQ(Select(Pattern(), broken).ConfigPath, "");
  // The group itself was found, so the file got as far as the membership check.
  EXPECT_TRUE(Find("debug", "Read config for group nogroup"));
}

// The path found by the pattern replaces whatever configPath the file claims, so a file can't pass
// itself off as another.
TEST_F(SelectTest, ConfigPathComesFromTheFileName) {
  std::string file = Include("u.json", R"({"configPath":"/elsewhere.json",)"
                                       R"("match":{"type":"user","name":"nobody"}})");
  EXPECT_EQ(Select(Pattern(), nobody_).ConfigPath, file);
}

// Volumes are expanded whether they come from the main file or an include file; workdir and shell
// come back as written.
TEST_F(SelectTest, MountSourcesAndTargetsAreExpanded) {
  setenv("YVT_DATA", "/srv/data", 1);
  unsetenv("YVT_UNSET");
  main_.Container.Volumes = std::vector<Mount>{BindMount("$YVT_DATA/$YVT_UNSET", "${YVT_DATA}/t")};
  main_.Container.Workdir = "/home/$YVT_DATA";

  // From the main file when nothing matches, and from a matching file.
  UserGroupConfig from_main = Select("", nobody_);
  Include(
      "u.json",
      R"({"match":{"type":"user","name":"nobody"},)"
      R"("container":{"shell":"$YVT_DATA","volumes":[{"Source":"$YVT_DATA","Target":"$YVT_DATA"}]}})");
  UserGroupConfig from_file = Select(Pattern(), nobody_);

  ASSERT_TRUE(from_main.Container.Volumes && from_main.Container.Volumes->size() == 1);
  // An unset variable becomes nothing and the mount stays: "/srv/data" + "/" + "" gives
  // "/srv/data/".
  EXPECT_EQ((*from_main.Container.Volumes)[0].Source, "/srv/data/");
  EXPECT_EQ((*from_main.Container.Volumes)[0].Target, "/srv/data/t");
  EXPECT_EQ(from_main.Container.Workdir, "/home/$YVT_DATA") << "expanded where it is used";
  ASSERT_TRUE(from_file.Container.Volumes && from_file.Container.Volumes->size() == 1);
  EXPECT_EQ((*from_file.Container.Volumes)[0].Source, "/srv/data");
  EXPECT_EQ((*from_file.Container.Volumes)[0].Target, "/srv/data");
  // The same variable is expanded in the volumes of this file but not in its shell.
  EXPECT_EQ(from_file.Container.Shell, "$YVT_DATA");
  // The main settings keep their variables here too, so each selection expands afresh.
  EXPECT_EQ((*main_.Container.Volumes)[0].Source, "$YVT_DATA/$YVT_UNSET");
}

// The working directory holds a file that "*.json" would find and that matches nobody. Getting the
// main image therefore shows that the pattern was refused, not that it found nothing.
TEST_F(SelectTest, RelativePatternReadsNoIncludeFile) {
  Include("u.json", kUserFile);
  char cwd[4096];
  // The working directory belongs to the whole process, so it is saved here and put back right
  // after the call, before the checks.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);  // where a login's home would be
  UserGroupConfig got = Select("*.json", nobody_);
  ASSERT_EQ(chdir(cwd), 0);

  EXPECT_EQ(got.ConfigPath, "");
  EXPECT_EQ(got.Container.Image, "main-image");
  // The refusal is logged as an error, and the login still gets the main settings.
  EXPECT_EQ(Summaries(), (std::vector<std::string>{
                             "error Include pattern *.json is not an absolute path: no include "
                             "file is read",
                             "info No additional config matched for user nobody, so we use the "
                             "main config"}));
}

// Include files decide what a login's container is given, so one that an account other than root
// can change is skipped, whether through its owner, its group or write access for every user.
TEST_F(SelectTest, FilesAnotherAccountCanChangeOrNotRegularAreSkipped) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  const std::string owned = Include("10-owned.json", kUserFile);
  // The mode stays as written: being the owner is enough for nobody to change the file.
  ASSERT_EQ(chown(owned.c_str(), std::stoul(nobody_.Uid), 0), 0);
  const std::string writable = Include("20-writable.json", kUserFile);
  ASSERT_EQ(chmod(writable.c_str(), 0666), 0);
  // Writable by a group no account is in: a member may be added at any time.
  const std::string group_writable = Include("25-group.json", kUserFile);
  ASSERT_EQ(chown(group_writable.c_str(), 0, 4000103), 0);
  ASSERT_EQ(chmod(group_writable.c_str(), 0664), 0);
  // A FIFO with no writer: reading it would wait for ever.
  ASSERT_EQ(mkfifo(dir_.File("30-fifo.json").c_str(), 0644), 0);
  // Sorts before the others, so any of them would win if it were accepted. All the regular files
  // have the same content, and ConfigPath alone tells which was used.
  const std::string good = Include("05-good.json", kUserFile);

  // The same for the login user and for root: no login takes another
  // account's word.
  platform::User root;
  ASSERT_FALSE(platform::LookupUserId(0, &root));
  for (const platform::User* login : {&nobody_, &root}) {
    UserGroupConfig got = Select(Pattern(), *login);
    // The good file names nobody, so root matches nothing and gets an empty path. The skipped
    // files must be reported in both passes.
    EXPECT_EQ(got.ConfigPath, login == &nobody_ ? good : "") << login->Username;
    for (const auto& [file, who] :
         {std::pair{owned, "user nobody (its owner)"}, std::pair{writable, "every user"},
          std::pair{group_writable, "the members of group 4000103"}}) {
      // The message says that the file is skipped; the error member says who could change it.
      const Record* r = Find("error", "Include file " + file +
                                          " is skipped: an account other than root can change it");
      ASSERT_TRUE(r) << login->Username << ": " << file;
      EXPECT_EQ(r->value.value("file", ""), file);
      EXPECT_EQ(r->value.value("error", ""), file + " can be changed by " + who);
      // Without a "Config for" record, the content was not taken up at all, which is more than not
      // being chosen.
      EXPECT_FALSE(Find("debug", "Config for " + file)) << file;
    }
  }
  // Looks at the last pass, root's. The FIFO is announced like any other file, but no content
  // follows, and getting this far shows that the selection did not wait on it.
  EXPECT_TRUE(Find("info", "Reading config from " + dir_.File("30-fifo.json")));
  EXPECT_FALSE(Find("debug", "Config for " + dir_.File("30-fifo.json")));
}

}  // namespace
}  // namespace shell
