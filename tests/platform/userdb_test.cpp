/*
 * Looks up users and groups in the system's account database and checks the fields filled in, the
 * exact error texts and the group list. The machine must have a root user with home /root, a root
 * group and a user nobody.
 */
#include "platform/userdb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

namespace platform {
namespace {

// These read the machine's own database, where root (0:0) always exists.
TEST(UserDb, LooksUpRootByIdAndName) {
  User by_id, by_name;
  ASSERT_FALSE(LookupUserId(0, &by_id));
  ASSERT_FALSE(LookupUser("root", &by_name));
  for (const User& u : {by_id, by_name}) {
    EXPECT_EQ(u.Uid, "0");
    EXPECT_EQ(u.Gid, "0");
    EXPECT_EQ(u.Username, "root");
    EXPECT_EQ(u.HomeDir, "/root");
    // A passwd entry's full-name field can hold several parts split by commas; Name must not carry
    // them.
    EXPECT_EQ(u.Name.find(','), std::string::npos) << u.Name;
  }
  Group g;
  ASSERT_FALSE(LookupGroup("root", &g));
  EXPECT_EQ(g.Gid, "0");
  EXPECT_EQ(g.Name, "root");
}

TEST(UserDb, UnknownEntriesGiveTheFixedTexts) {
  User u;
  Group g;
  EXPECT_EQ(LookupUser("yv-no-such-user", &u).message(), "user: unknown user yv-no-such-user");
  EXPECT_EQ(LookupUser("", &u).message(), "user: unknown user ");
  // Above 2147483647, so an id printed as a signed 32-bit int would come out negative.
  EXPECT_EQ(LookupUserId(4123456789u, &u).message(), "user: unknown userid 4123456789");
  EXPECT_EQ(LookupGroup("yv-no-such-group", &g).message(), "group: unknown group yv-no-such-group");
  // Cut at its NUL this name would be "root" and be found. The wanted length is 19 for the text
  // plus 6.
  EXPECT_EQ(LookupUser(std::string("root\0x", 6), &u).message(),
            std::string("user: unknown user root\0x", 25));
  EXPECT_EQ(LookupGroup(std::string("root\0x", 6), &g).message(),
            std::string("group: unknown group root\0x", 27));
}

TEST(UserDb, GroupIdsIncludeThePrimaryGroup) {
  // nobody's primary group is usually in no member list: only the primary
  // group argument puts it there.
  User nobody;
  ASSERT_FALSE(LookupUser("nobody", &nobody));
  std::vector<std::string> ids;
  ASSERT_FALSE(GroupIds(nobody, &ids));
  EXPECT_NE(std::find(ids.begin(), ids.end(), nobody.Gid), ids.end());

  User bad = nobody;
  bad.Gid = "x1";
  EXPECT_TRUE(GroupIds(bad, &ids));
}

}  // namespace
}  // namespace platform
