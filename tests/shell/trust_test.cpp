// What a login trusts: who may change a file or a path, whether a container
// is the user's own.
#include "shell/trust.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace shell {
namespace {

// Accounts that exist on no machine the tests run on: their ids are shown
// as numbers, and their groups can't be listed.
constexpr unsigned kBob = 4000101;
constexpr unsigned kGina = 4000102;
constexpr unsigned kGinasGroup = 4000103;

// Bob's group number equals his user number; 50 is a further group he belongs to. Nothing is added
// to the account database, so the tests can use him without the account existing.
Identity Bob() {
  Identity who;
  who.name = "bob";
  who.uid = kBob;
  who.gid = kBob;
  who.gids = {kBob, 50};
  return who;
}

std::string Num(unsigned id) { return std::to_string(id); }

// An access control list that lets user kGina write, beside the mode's
// entries (the kernel's xattr form); false where the file system keeps none.
bool GrantGinaWrite(const std::string& path) {
  // The fields take 2 + 2 + 4 = 8 bytes without padding, which the kernel's layout needs, as the
  // struct is passed as raw bytes.
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  struct {
    uint32_t version = 2;
    Entry entries[6] = {{0x01, 6, ~0u}, {0x02, 6, kGina}, {0x04, 4, ~0u},
                        {0x10, 6, ~0u}, {0x20, 4, ~0u},   {0x20, 4, ~0u}};
  } acl;
  // The length is 4 + 5 * 8 = 44 bytes, the version and the first five entries; the sixth isn't
  // passed. On failure errno is left for the caller's skip message.
  return setxattr(path.c_str(), "system.posix_acl_access", &acl, 4 + 5 * sizeof(Entry), 0) == 0;
}

// The statuses are made up and nothing exists at /nonexistent, so no access control list is found
// there and the verdict comes from owner, group and mode alone. An empty answer means that nobody
// beyond those trusted can change the file.
TEST(OtherChangerTest, OwnerGroupOtherStickyAndTheUsersOwn) {
  const Identity bob = Bob();
  const std::string gina = "user " + Num(kGina) + " (its owner)";
  const std::string bobs = "user " + Num(kBob) + " (its owner)";
  // An owner counts even with mode 0444, because he can give himself write permission. The owner
  // is named before the group: bob's file of mode 0664 in his own group yields bob when root alone
  // is trusted, and the group once bob is trusted. His group isn't taken to be his alone when its
  // members can't be listed. Group 0 may write without being named. For a sticky directory the
  // write bits of others don't count, but its owner does.
  const struct {
    const char* what;
    unsigned owner, group, mode;
    std::string want;      // root alone trusted
    std::string want_bob;  // bob trusted too (a path of bob's own)
  } cases[] = {
      {"root's file", 0, 0, S_IFREG | 0644, "", ""},
      {"bob's file, even without write bits", kBob, 0, S_IFREG | 0444, bobs, ""},
      {"another account's file", kGina, 0, S_IFREG | 0444, gina, gina},
      {"group-writable, the administrators' group", 0, 0, S_IFREG | 0664, "", ""},
      {"group-writable by another group", 0, kGinasGroup, S_IFREG | 0664,
       "the members of group " + Num(kGinasGroup), "the members of group " + Num(kGinasGroup)},
      {"group-writable by bob's own group, whose members can't be listed", kBob, kBob,
       S_IFREG | 0664, bobs, "the members of group " + Num(kBob)},
      {"world-writable", 0, 0, S_IFREG | 0666, "every user", "every user"},
      {"world-writable directory", 0, 0, S_IFDIR | 0777, "every user", "every user"},
      {"sticky world-writable directory: its entries are judged", 0, 0, S_IFDIR | 01777, "", ""},
      {"sticky directory of another account", kGina, 0, S_IFDIR | 01777, gina, gina},
      {"group-writable directory without write for others", 0, kGinasGroup, S_IFDIR | 02775,
       "the members of group " + Num(kGinasGroup), "the members of group " + Num(kGinasGroup)},
      {"root's link: its bits mean nothing", 0, 0, S_IFLNK | 0777, "", ""},
      {"another account's link", kGina, 0, S_IFLNK | 0777, gina, gina},
  };
  for (const auto& c : cases) {
    struct stat st {};
    st.st_uid = c.owner;
    st.st_gid = c.group;
    st.st_mode = c.mode;
    EXPECT_EQ(OtherChanger("/nonexistent", st, nullptr), c.want) << c.what;
    EXPECT_EQ(OtherChanger("/nonexistent", st, &bob), c.want_bob) << c.what;
  }

  // A primary group with no member but its user is that user's own.
  const passwd* nobody = getpwnam("nobody");
  std::vector<unsigned> members;
  if (nobody != nullptr && !platform::GroupMemberIds(nobody->pw_gid, &members)) {
    Identity own;
    own.name = "nobody";
    own.uid = nobody->pw_uid;
    own.gid = nobody->pw_gid;
    struct stat st {};
    st.st_uid = own.uid;
    st.st_gid = own.gid;
    st.st_mode = S_IFDIR | 0775;
    // The expected answer comes from the machine's own database: with the one member nobody the
    // directory is nobody's own, with a second member the group bit of 0775 makes it changeable by
    // others.
    const bool alone = members == std::vector<unsigned>{own.uid};
    TrustCache cache;
    EXPECT_EQ(OtherChanger("/nonexistent", st, &own, &cache).empty(), alone);
    // at() throws if the group isn't in the cache, so this also checks that the lookup was stored.
    EXPECT_EQ(cache.shared_groups.at(own.gid), !alone);
  }
}

TEST(OtherChangerTest, AnAccessControlListThatGrantsWriting) {
  if (geteuid() != 0) GTEST_SKIP() << "the list of a file of root's needs root";
  testsupport::TempDir dir;
  const std::string file = dir.Write("f", "");
  // The mode is set before the list. A chmod afterwards would rewrite the list's mask to read-only
  // and cancel gina's write permission.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  if (!GrantGinaWrite(file)) GTEST_SKIP() << "no access control lists here: " << strerror(errno);
  struct stat st;
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  // The mode now reads 0664 with group 0, which by itself would pass as the administrators' group.
  // The refusal below can therefore come only from reading the list.
  ASSERT_EQ(st.st_mode & 0070, 0060u) << "the group bits are the list's mask";
  EXPECT_EQ(OtherChanger(file, st, nullptr), "the accounts its access control list names");
}

// The hostile layouts: every account other than root (and, for a path of
// the user's own, the user) that could change a path, or a directory that
// resolving it looks in, is found and named.
TEST(CheckTrustedPathTest, HostileLayouts) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  testsupport::TempDir dir;  // 0755, root's, in the sticky /tmp
  const std::string file = dir.Write("conf.d/a.json", "{}");
  const std::string conf_d = dir.File("conf.d");
  dir.Write("gina/real/b.json", "{}");
  dir.Write("proj/bob/notes", "");
  dir.Write("home/bob/data/f", "");
  dir.Write("sticky/keep", "");
  dir.Write("gsticky/keep", "");
  const Identity bob = Bob();
  // lchown changes a link itself and not its target, as the links in proj and home/bob need. A
  // failed ASSERT leaves just the lambda.
  auto own = [](const std::string& path, unsigned uid, unsigned gid) {
    ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
  };
  own(dir.File("gina"), kGina, kGina);
  // b.json below stays root's, so a refusal has to come from the directories that lead to it.
  own(dir.File("gina/real"), kGina, kGina);
  ASSERT_EQ(symlink(dir.File("gina/real").c_str(), dir.File("to-gina").c_str()), 0);
  // The group-writable project directory, and gina's link in it in place of
  // a user's directory.
  own(dir.File("proj"), 0, kGinasGroup);
  // Without the sticky bit a member of the group can rename or replace any entry, whoever owns it.
  ASSERT_EQ(chmod(dir.File("proj").c_str(), 02775), 0);
  ASSERT_EQ(symlink(dir.File("gina/real").c_str(), dir.File("proj/hank").c_str()), 0);
  own(dir.File("proj/hank"), kGina, kGinasGroup);
  // bob's home: his own, with a link of his to gina's directory and one to root's.
  own(dir.File("home/bob"), kBob, kBob);
  own(dir.File("home/bob/data"), kBob, kBob);
  ASSERT_EQ(symlink(dir.File("gina").c_str(), dir.File("home/bob/to-gina").c_str()), 0);
  own(dir.File("home/bob/to-gina"), kBob, kBob);
  // The target is relative to the link's own directory: from home/bob, ../../conf.d leads back to
  // the conf.d in dir.
  ASSERT_EQ(symlink("../../conf.d", dir.File("home/bob/to-conf").c_str()), 0);
  own(dir.File("home/bob/to-conf"), kBob, kBob);
  // A sticky world-writable directory with root's, gina's and bob's entries.
  ASSERT_EQ(chmod(dir.File("sticky").c_str(), 01777), 0);
  // In a sticky directory an entry can be renamed or removed by its owner, the directory's owner
  // or root. The check therefore has to look at the entry's owner as well.
  ASSERT_EQ(mkdir(dir.File("sticky/ginas").c_str(), 0755), 0);
  own(dir.File("sticky/ginas"), kGina, kGina);
  ASSERT_EQ(mkdir(dir.File("sticky/bobs").c_str(), 0755), 0);
  own(dir.File("sticky/bobs"), kBob, kBob);
  // Sticky and writable by gina's group only.
  own(dir.File("gsticky"), 0, kGinasGroup);
  // Others have no write permission here, but the group can still make new entries, so a missing
  // name counts as open to be made.
  ASSERT_EQ(chmod(dir.File("gsticky").c_str(), 01770), 0);
  const std::string gina = "user " + Num(kGina) + " (its owner)";
  const std::string group = "the members of group " + Num(kGinasGroup);

  // PathOwner keeps a pointer, so bob has to live as long as the checks.
  PathOwner bobs_own;  // confined: bob may change the place alone
  bobs_own.user = &bob;
  PathOwner bobs_way = bobs_own;  // not confined: and the directories on the way
  bobs_way.user_on_the_way = true;
  PathOwner ginas_group;  // a directory of root's that gina's group may write
  ginas_group.place_group = kGinasGroup;
  auto group_dir = [&](mode_t mode) {
    own(conf_d, 0, kGinasGroup);
    chmod(conf_d.c_str(), mode);
  };
  const struct {
    const char* what;
    std::string path;
    // An empty PathOwner trusts root alone. The same path may stand in several rows with different
    // owners: home/bob is accepted with bobs_own and refused with {}.
    PathOwner owner;
    std::function<void()> change;  // made before, undone after, when set
    // The text tells where the trouble lies. A directory passed through reads "directory D on the
    // way to P", the final place is named by itself, and an entry of a sticky directory "can be
    // replaced". Links are followed, so the text for to-gina/b.json names the directory gina.
    std::string want;              // the error's text; empty: trusted
  } cases[] = {
      {"root's file in root's directories", file, {}, nullptr, ""},
      {"another account's file", file, {}, [&] { own(file, kGina, 0); },
       file + " can be changed by " + gina},
      {"a world-writable file", file, {}, [&] { chmod(file.c_str(), 0666); },
       file + " can be changed by every user"},
      {"a file writable by another group", file, {}, [&] {
         own(file, 0, kGinasGroup);
         chmod(file.c_str(), 0664);
       },
       file + " can be changed by " + group},
      {"the configuration directory root:gina 0775, the issue's", file, {}, [&] {
         own(conf_d, 0, kGinasGroup);
         chmod(conf_d.c_str(), 0775);
       },
       "directory " + conf_d + " on the way to " + file + " can be changed by " + group},
      {"the same directory, without a file in it yet", conf_d, {}, [&] {
         // The same change as in the row before, but the directory is now the place checked and
         // not one on the way, so the text is the shorter one.
         own(conf_d, 0, kGinasGroup);
         chmod(conf_d.c_str(), 0775);
       },
       conf_d + " can be changed by " + group},
      {"a directory above, world-writable", file, {}, [&] { chmod(dir.path().c_str(), 0777); },
       "directory " + dir.path() + " on the way to " + file + " can be changed by every user"},
      {"a link of root's into another account's directory", dir.File("to-gina/b.json"), {},
       nullptr,
       "directory " + dir.File("gina") + " on the way to " + dir.File("to-gina/b.json") +
           " can be changed by " + gina},
      {"dot and dot-dot", dir.File("conf.d/../conf.d/./a.json"), {}, nullptr, ""},
      {"dot-dot back out of a group-writable directory", dir.File("proj/../conf.d/a.json"),
       bobs_way, nullptr,
       "directory " + dir.File("proj") + " on the way to " + dir.File("proj/../conf.d/a.json") +
           " can be changed by " + group},
      {"a mount source below a group-writable directory, the issue's", dir.File("proj/bob"),
       bobs_way, nullptr,
       "directory " + dir.File("proj") + " on the way to " + dir.File("proj/bob") +
           " can be changed by " + group},
      {"gina's link in place of hank's directory there", dir.File("proj/hank"), bobs_way,
       [&] { chmod(dir.File("proj").c_str(), 0755); },
       "directory " + dir.File("gina") + " on the way to " + dir.File("proj/hank") +
           " can be changed by " + gina},
      {"bob's home, as his own", dir.File("home/bob"), bobs_own, nullptr, ""},
      {"bob's home, for root alone", dir.File("home/bob"), {}, nullptr,
       dir.File("home/bob") + " can be changed by user " + Num(kBob) + " (its owner)"},
      {"below bob's home, not confined", dir.File("home/bob/data/f"), bobs_way, nullptr, ""},
      {"below bob's home, confined", dir.File("home/bob/data"), bobs_own, nullptr,
       "directory " + dir.File("home/bob") + " on the way to " + dir.File("home/bob/data") +
           " can be changed by user " + Num(kBob) + " (its owner)"},
      {"bob's link to gina's directory, not confined", dir.File("home/bob/to-gina/real"),
       bobs_way, nullptr,
       "directory " + dir.File("gina") + " on the way to " + dir.File("home/bob/to-gina/real") +
           " can be changed by " + gina},
      {"bob's relative link to root's directory, not confined", dir.File("home/bob/to-conf"),
       bobs_way, nullptr, ""},
      {"root's entry in a sticky directory", dir.File("sticky/keep"), {}, nullptr, ""},
      {"another account's entry in a sticky directory", dir.File("sticky/ginas"), bobs_way,
       nullptr,
       dir.File("sticky/ginas") + " on the way to " + dir.File("sticky/ginas") +
           " can be replaced by " + gina + ", in sticky directory " + dir.File("sticky")},
      {"bob's entry in a sticky directory, not confined", dir.File("sticky/bobs"), bobs_way,
       nullptr, ""},
      {"bob's entry in a sticky directory, confined", dir.File("sticky/bobs"), bobs_own, nullptr,
       dir.File("sticky/bobs") + " on the way to " + dir.File("sticky/bobs") +
           " can be replaced by user " + Num(kBob) + " (its owner), in sticky directory " +
           dir.File("sticky")},
      {"a missing entry in a sticky directory", dir.File("sticky/none"), {}, nullptr,
       dir.File("sticky/none") + " on the way to " + dir.File("sticky/none") +
           " does not exist, and others may make it in sticky directory " + dir.File("sticky")},
      {"root's entry in a sticky directory another group may write", dir.File("gsticky/keep"),
       {}, nullptr, ""},
      {"a missing entry there", dir.File("gsticky/none"), {}, nullptr,
       dir.File("gsticky/none") + " on the way to " + dir.File("gsticky/none") +
           " does not exist, and others may make it in sticky directory " + dir.File("gsticky")},
      {"a missing entry where only root makes entries", dir.File("conf.d/none/x"), {}, nullptr,
       ""},
      {"a relative path", "conf.d/a.json", {}, nullptr, "conf.d/a.json is not an absolute path"},
      {"root's directory that a group trusted with it may write", conf_d, ginas_group,
       [&] { group_dir(0775); }, ""},
      {"a file in it: the group is trusted with the place alone", file, ginas_group,
       [&] { group_dir(0775); },
       "directory " + conf_d + " on the way to " + file + " can be changed by " + group},
      {"that directory, world-writable", conf_d, ginas_group, [&] { group_dir(0777); },
       conf_d + " can be changed by every user"},
      {"another account's file of the trusted group", file, ginas_group,
       [&] { own(file, kGina, kGinasGroup); }, file + " can be changed by " + gina},
  };
  for (const auto& c : cases) {
    if (c.change) c.change();
    EXPECT_EQ(CheckTrustedPath(c.path, c.owner).message(), c.want) << c.what;
    // The cache starts empty for each row, since owners and modes change between rows and a kept
    // answer could be stale. The first call fills it and the second may use what it holds; both
    // must agree with the call without a cache.
    TrustCache cache;
    EXPECT_EQ(CheckTrustedPath(c.path, c.owner, &cache).message(), c.want) << c.what << " (cached)";
    EXPECT_EQ(CheckTrustedPath(c.path, c.owner, &cache).message(), c.want)
        << c.what << " (cached, again)";
    // Puts back everything the change functions touch, so the rows don't depend on their order. A
    // new row that changes another path needs its own line here.
    own(file, 0, 0);
    chmod(file.c_str(), 0644);
    own(conf_d, 0, 0);
    chmod(conf_d.c_str(), 0755);
    chmod(dir.path().c_str(), 0755);
    chmod(dir.File("proj").c_str(), 02775);
  }

  // The status of the file as opened counts beside the one looked up.
  struct stat opened;
  ASSERT_EQ(stat(file.c_str(), &opened), 0);
  EXPECT_EQ(CheckTrustedPath(file, {}, nullptr, &opened).message(), "");
  // Only the copy of the status changes; the file on disk is still root's and still the same file.
  // The refusal shows that the owner at the time of opening is judged too.
  opened.st_uid = kGina;
  EXPECT_EQ(CheckTrustedPath(file, {}, nullptr, &opened).message(),
            file + " can be changed by " + gina);
  // Another file than the one opened is found there: it was replaced.
  struct stat other;
  // This file is root's own as well, so the refusal can come only from its being a different file.
  ASSERT_EQ(stat(dir.File("sticky/keep").c_str(), &other), 0);
  EXPECT_EQ(CheckTrustedPath(file, {}, nullptr, &other).message(),
            file + " is not the file that was opened: it changed meanwhile");
  // An opened file that is gone was changed.
  EXPECT_NE(CheckTrustedPath(dir.File("conf.d/gone"), {}, nullptr, &opened).message(), "");
}

// Every host path a container's settings mount is checked, however the
// settings name it; volumes and tmpfs mounts have no host path.
TEST(CheckMountSourcesTest, EveryHostPathMountedIsChecked) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  testsupport::TempDir dir;
  dir.Write("bob/data/f", "");
  const Identity bob = Bob();
  // Only bob itself changes hands; bob/data stays root's. The objection is thus to a directory on
  // the way, which is what the two modes treat differently.
  ASSERT_EQ(chown(dir.File("bob").c_str(), bob.uid, bob.uid), 0);
  const std::string bobs = dir.File("bob/data");
  const std::string refused = "mount source " + bobs + ": directory " + dir.File("bob") +
                              " on the way to " + bobs + " can be changed by user " + Num(kBob) +
                              " (its owner)";
  auto mount = [](std::string type, std::string source) {
    Mount m;
    m.Type = std::move(type);
    m.Source = std::move(source);
    m.Target = "/data";
    return m;
  };
  Mount bound_volume = mount("volume", "v");
  // The volume's Source is a plain name. The host path sits in the driver's device option, and
  // emplace() makes the optional parts on the way to it.
  bound_volume.VolumeOptions.emplace().DriverConfig.emplace().Options = {
      {"type", "none"}, {"o", "bind"}, {"device", bobs}};
  const struct {
    const char* what;
    std::optional<std::vector<Mount>> volumes;
    // A host path under binds counts as much as one under Binds. In the row with both keys the
    // named volume vol:/v stands in one and the host path in the other, so looking at Binds alone
    // would miss it.
    nlohmann::json host_config;
    std::string want;  // the error's text, confined; empty: accepted
    std::string want_unconfined;
  } cases[] = {
      {"a bind mount", std::vector{mount("bind", bobs)}, nullptr, refused, ""},
      {"a volume named like a path", std::vector{mount("volume", bobs)}, nullptr, "", ""},
      {"a volume the local driver binds from a host path", std::vector{bound_volume}, nullptr,
       refused, ""},
      {"a tmpfs", std::vector{mount("tmpfs", "")}, nullptr, "", ""},
      {"hostConfig Binds", std::nullopt, {{"Binds", {"vol:/v", bobs + ":/data:ro"}}}, refused, ""},
      {"hostConfig binds, as the engine reads it too",
       std::nullopt,
       {{"Binds", {"vol:/v"}}, {"binds", {bobs + ":/data"}}},
       refused,
       ""},
      {"root's directories",
       std::vector{mount("bind", dir.File("bob"))},
       {{"BINDS", {dir.path() + ":/d"}}},
       "",
       ""},
  };
  for (const auto& c : cases) {
    Container container;
    container.Volumes = c.volumes;
    container.HostConfig = c.host_config;
    // Confined, bob may own the mounted directory itself but not one above it: mounting bob is
    // accepted, mounting bob/data is refused. Unconfined, both pass.
    EXPECT_EQ(CheckMountSources(container, bob, true).message(), c.want) << c.what;
    EXPECT_EQ(CheckMountSources(container, bob, false).message(), c.want_unconfined) << c.what;
  }
  // Another account's directory is refused in either mode.
  ASSERT_EQ(chown(dir.File("bob").c_str(), kGina, kGina), 0);
  Container container;
  container.Volumes = std::vector{mount("bind", bobs)};
  EXPECT_EQ(CheckMountSources(container, bob, false).message(),
            "mount source " + bobs + ": directory " + dir.File("bob") + " on the way to " + bobs +
                " can be changed by user " + Num(kGina) + " (its owner)");
}

TEST(CheckOwnContainerTest, UserAndLabelMustBeTheLogins) {
  platform::User bob;
  bob.Uid = "1001";
  bob.Gid = "1001";
  bob.Username = "bob";
  const std::map<std::string, std::string> label = {{"org.yv-shell.user", "bob"}};
  // The user is compared as text with uid:gid, here 1001:1001. The name bob is refused, since it
  // would be looked up in the container's own account file, where it may have another id. An empty
  // user means root.
  const struct {
    const char* what;
    std::string user;
    // The container's name can't tell the users apart: prefix "" with user dev-bob and prefix
    // "dev-" with user bob both give dev-bob. The label holds the user name without the prefix.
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
