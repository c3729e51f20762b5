// What a login trusts: who may change a file, whether a container is the
// user's own, and the container name of any account.
#include "shell/trust.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace shell {
namespace {

Identity Bob() {
  Identity who;
  who.name = "bob";
  who.uid = 1001;
  who.gids = {1001, 50};
  return who;
}

TEST(MayChangeTest, OwnerGroupOtherAndSticky) {
  const struct {
    const char* what;
    unsigned owner, group, mode;
    bool want;
  } cases[] = {
      {"root's file", 0, 0, S_IFREG | 0644, false},
      {"own file, even without write bits", 1001, 0, S_IFREG | 0444, true},
      {"group-writable, bob in the group", 0, 50, S_IFREG | 0664, true},
      {"group-writable, bob not in the group", 0, 60, S_IFREG | 0664, false},
      {"world-writable", 0, 0, S_IFREG | 0666, true},
      {"group bits decide for a member", 0, 50, S_IFREG | 0646, false},
      {"root's directory", 0, 0, S_IFDIR | 0755, false},
      {"world-writable directory", 0, 0, S_IFDIR | 0777, true},
      {"sticky world-writable directory", 0, 0, S_IFDIR | 01777, false},
      {"sticky directory that bob owns", 1001, 1001, S_IFDIR | 01755, true},
      {"group-writable directory of bob's group", 0, 50, S_IFDIR | 02775, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MayChange(c.owner, c.group, c.mode, Bob()), c.want) << c.what;
  }
  Identity root;
  root.name = "root";
  EXPECT_FALSE(MayChange(0, 0, S_IFREG | 0666, root)) << "root is the administrator";
}

TEST(CheckUnchangeableTest, TheFileAndEveryDirectoryOnItsPath) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  testsupport::TempDir dir;  // 0755, root's, in the sticky /tmp
  const std::string file = dir.Write("conf.d/a.json", "{}");
  const std::string conf_d = dir.File("conf.d");
  dir.Write("real/b.json", "{}");
  ASSERT_EQ(symlink(dir.File("real").c_str(), dir.File("link").c_str()), 0);
  const std::string through_link = dir.File("link/b.json");
  const Identity bob = Bob();
  // The owner as CheckUnchangeableByUsers names it: by name when the
  // machine has an account with bob's id.
  const passwd* account = getpwuid(bob.uid);
  const std::string owner = "user " +
                            (account ? std::string(account->pw_name) : std::to_string(bob.uid)) +
                            " (its owner)";

  const struct {
    const char* what;
    std::string path;
    std::string chown_path;  // given to bob first, when not empty
    std::string chmod_path;  // made 0777 first, when not empty
    std::string want;        // the error's text; empty: unchangeable
    std::string want_any;    // the same for any user but root (CheckUnchangeableByUsers)
  } cases[] = {
      {"root's file in root's directories", file, "", "", "", ""},
      {"bob's file", file, file, "", file + " can be changed by user bob",
       file + " can be changed by " + owner},
      {"world-writable file", file, "", file, file + " can be changed by user bob",
       file + " can be changed by every user"},
      {"bob's directory", file, conf_d, "",
       "directory " + conf_d + " of " + file + " can be changed by user bob",
       "directory " + conf_d + " of " + file + " can be changed by " + owner},
      {"a world-writable directory", file, "", conf_d,
       "directory " + conf_d + " of " + file + " can be changed by user bob",
       "directory " + conf_d + " of " + file + " can be changed by every user"},
      {"a link's target directory", through_link, dir.File("real"), "",
       "directory " + dir.File("link") + " of " + through_link + " can be changed by user bob",
       "directory " + dir.File("link") + " of " + through_link + " can be changed by " + owner},
  };
  for (const auto& c : cases) {
    for (const std::string& p : {file, conf_d, dir.File("real")}) {
      ASSERT_EQ(chown(p.c_str(), 0, 0), 0);
    }
    chmod(file.c_str(), 0644);
    chmod(conf_d.c_str(), 0755);
    if (!c.chown_path.empty()) {
      ASSERT_EQ(chown(c.chown_path.c_str(), bob.uid, 0), 0);
    }
    if (!c.chmod_path.empty()) {
      ASSERT_EQ(chmod(c.chmod_path.c_str(), 0777), 0);
    }
    struct stat st;
    ASSERT_EQ(stat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(CheckUnchangeable(c.path, st, bob).message(), c.want) << c.what;
    EXPECT_EQ(CheckUnchangeableByUsers(c.path, st).message(), c.want_any) << c.what;
  }
}

TEST(CheckFixedPathTest, EveryDirectoryTheResolutionLooksInMustBeOutOfTheUsersReach) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  testsupport::TempDir dir;  // 0755, root's, in the sticky /tmp
  dir.Write("root/sub/f", "");
  dir.Write("bob/sub/f", "");
  dir.Write("sticky/keep", "");
  const Identity bob = Bob();
  ASSERT_EQ(chown(dir.File("bob").c_str(), bob.uid, bob.uid), 0);
  ASSERT_EQ(chmod(dir.File("sticky").c_str(), 01777), 0);
  ASSERT_EQ(mkdir(dir.File("sticky/bobs").c_str(), 0755), 0);
  ASSERT_EQ(chown(dir.File("sticky/bobs").c_str(), bob.uid, bob.uid), 0);
  // Links root made: one into root's tree, one into bob's.
  ASSERT_EQ(symlink(dir.File("root/sub").c_str(), dir.File("root/to-root").c_str()), 0);
  ASSERT_EQ(symlink("../bob/sub", dir.File("root/to-bob").c_str()), 0);
  ASSERT_EQ(symlink("/", dir.File("bob/to-slash").c_str()), 0);

  const std::string bob_dir = dir.File("bob");
  const struct {
    const char* what;
    std::string path;
    std::string want;  // the error's text; empty: fixed
  } cases[] = {
      {"root's directories", dir.File("root/sub/f"), ""},
      {"the place itself may be bob's", dir.File("bob"), ""},
      {"a link of root's to root's", dir.File("root/to-root/f"), ""},
      {"dot and dot-dot", dir.File("root/./sub/../sub/f"), ""},
      {"an entry in bob's directory", dir.File("bob/sub"),
       "directory " + bob_dir + " on the way to " + dir.File("bob/sub") +
           " can be changed by user bob"},
      {"bob's link", dir.File("bob/to-slash"),
       "directory " + bob_dir + " on the way to " + dir.File("bob/to-slash") +
           " can be changed by user bob"},
      {"a link of root's into bob's directory", dir.File("root/to-bob/f"),
       "directory " + bob_dir + " on the way to " + dir.File("root/to-bob/f") +
           " can be changed by user bob"},
      {"root's entry in a sticky directory", dir.File("sticky/keep"), ""},
      {"bob's entry in a sticky directory", dir.File("sticky/bobs"),
       dir.File("sticky/bobs") + " on the way to " + dir.File("sticky/bobs") +
           " is not root's, in a directory where user bob may make entries"},
      {"a missing entry", dir.File("root/none"),
       "stat " + dir.File("root/none") + ": No such file or directory"},
      {"a relative path", "root/sub", "root/sub is not an absolute path"},
  };
  ASSERT_EQ(chown(dir.File("bob/sub").c_str(), bob.uid, bob.uid), 0);
  for (const auto& c : cases) {
    EXPECT_EQ(CheckFixedPath(c.path, bob).message(), c.want) << c.what;
  }
}

// Every host path a container's settings mount is checked, however the
// settings name it; volumes and tmpfs mounts have no host path.
TEST(CheckMountSourcesTest, EveryHostPathMountedIsChecked) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  testsupport::TempDir dir;
  dir.Write("bob/data/f", "");
  const Identity bob = Bob();
  ASSERT_EQ(chown(dir.File("bob").c_str(), bob.uid, bob.uid), 0);
  const std::string bobs = dir.File("bob/data");
  const std::string refused = "mount source " + bobs + ": directory " + dir.File("bob") +
                              " on the way to " + bobs + " can be changed by user bob";
  auto mount = [](std::string type, std::string source) {
    Mount m;
    m.Type = std::move(type);
    m.Source = std::move(source);
    m.Target = "/data";
    return m;
  };
  const struct {
    const char* what;
    std::optional<std::vector<Mount>> volumes;
    nlohmann::json host_config;
    std::string want;  // the error's text; empty: accepted
  } cases[] = {
      {"a bind mount", std::vector{mount("bind", bobs)}, nullptr, refused},
      {"a volume named like a path", std::vector{mount("volume", bobs)}, nullptr, ""},
      {"a tmpfs", std::vector{mount("tmpfs", "")}, nullptr, ""},
      {"hostConfig Binds", std::nullopt, {{"Binds", {"vol:/v", bobs + ":/data:ro"}}}, refused},
      {"hostConfig binds, as the engine reads it too",
       std::nullopt,
       {{"Binds", {"vol:/v"}}, {"binds", {bobs + ":/data"}}},
       refused},
      {"root's directories",
       std::vector{mount("bind", dir.File("bob"))},
       {{"BINDS", {dir.path() + ":/d"}}},
       ""},
  };
  for (const auto& c : cases) {
    Container container;
    container.Volumes = c.volumes;
    container.HostConfig = c.host_config;
    EXPECT_EQ(CheckMountSources(container, bob).message(), c.want) << c.what;
  }
}

TEST(CheckOwnContainerTest, UserAndLabelMustBeTheLogins) {
  platform::User bob;
  bob.Uid = "1001";
  bob.Gid = "1001";
  bob.Username = "bob";
  const std::map<std::string, std::string> label = {{"org.yv-shell.user", "bob"}};
  const struct {
    const char* what;
    std::string user;
    std::map<std::string, std::string> labels;
    std::string want;
  } cases[] = {
      {"created for bob", "1001:1001", label, ""},
      {"other labels beside it",
       "1001:1001",
       {{"org.yv-shell.user", "bob"}, {"com.example", "x"}},
       ""},
      {"the administrator's, as root", "", label, "it runs as user \"\", not 1001:1001"},
      {"explicitly root", "0:0", label, "it runs as user \"0:0\", not 1001:1001"},
      {"another group", "1001:50", label, "it runs as user \"1001:50\", not 1001:1001"},
      {"by name", "bob", label, "it runs as user \"bob\", not 1001:1001"},
      {"no label", "1001:1001", {}, "it has no label org.yv-shell.user"},
      {"another user's label (dev-bob with prefix \"\" vs bob with \"dev-\")",
       "1001:1001",
       {{"org.yv-shell.user", "dev-bob"}},
       "its label org.yv-shell.user names \"dev-bob\", not bob"},
  };
  for (const auto& c : cases) {
    engine::ContainerInspect inspect;
    inspect.User = c.user;
    inspect.Labels = c.labels;
    EXPECT_EQ(CheckOwnContainer(inspect, bob).message(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace shell
