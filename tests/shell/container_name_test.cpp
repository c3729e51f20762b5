// The container name of any account.
#include "shell/container_name.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace shell {
namespace {

std::string NameFor(const std::string& prefix, const std::string& user) {
  std::string name = "(unset)";
  const helper::Error err = ContainerNameFor(prefix, user, &name);
  EXPECT_FALSE(err) << prefix << user << ": " << err.message();
  return name;
}

TEST(ContainerNameForTest, ValidNamesStayAndOthersAreMapped) {
  const struct {
    std::string prefix, user, want;
  } cases[] = {
      {"box-", "alice", "box-alice"},
      {"", "alice", "alice"},
      {"", "a_b.c-d", "a_b.c-d"},
      {"dev_", "9lives", "dev_9lives"},
      {"", "rtx_40y", "rtx_40y"},
      {"box-", "dan@corp.example", "xbox-dan_40corp.example"},
      {"box-", "CORP\\dan", "xbox-CORP_5cdan"},
      {"box-", "d\xc3\xa9j\xc3\xa0", "xbox-d_c3_a9j_c3_a0"},
      {"box-", "a_b@c", "xbox-a_5fb_40c"},
      {"xbox-", "a@b", "yxbox-a_40b"},
      {"Xbox-", "a@b", "xXbox-a_40b"},
      {"_", "svc", "x_5fsvc"},
      {".", "hidden", "x.hidden"},
      {"-", "x", "x-x"},
      {"@", "x", "x_40x"},
      {"box ", "bob", "xbox_20bob"},
      {"box-", "a/b", "xbox-a_2fb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NameFor(c.prefix, c.user), c.want) << c.prefix << c.user;
  }
}

TEST(ContainerNameForTest, AccountsOfOnePrefixNeverShareAName) {
  // Pairs that an escape keeping "_" as it is, or one that leaves the
  // prefix in front, gives one name.
  const struct {
    std::string prefix, a, b;
  } cases[] = {
      {"", "rtx_40y", "rtx@y"},  // the second has no name: see below
      {"rtx", "_40y", "@y"},
      {"box-", "rtx_40y", "rtx@y"},
      {"box-", "xbox-rtx_40y", "rtx@y"},
      {"x", "box-a_40b", "box-a@b"},
      {"x", "xbox-a_40b", "box-a@b"},
      {"box ", "a_40", "a@"},
      {"box ", "_20a", " a"},
      {"_", "a_5f", "a_"},
      {"-", "x-a", "a"},
      {"box-", "x", "\xe9"},
  };
  for (const auto& c : cases) {
    std::string a, b;
    const bool a_named = !ContainerNameFor(c.prefix, c.a, &a);
    const bool b_named = !ContainerNameFor(c.prefix, c.b, &b);
    if (a_named && b_named) {
      EXPECT_NE(a, b) << c.prefix << " " << c.a << " " << c.b;
    }
    EXPECT_TRUE(a_named || b_named) << c.prefix << " " << c.a << " " << c.b;
  }

  // Every name of up to three bytes from a small alphabet rich in the
  // bytes an escape writes, under prefixes that test each rule.
  const std::string alphabet = std::string("ax_@4.-0 \xff") + 'y';
  std::vector<std::string> users;
  for (char c1 : alphabet) {
    users.emplace_back(1, c1);
    for (char c2 : alphabet) {
      users.push_back(std::string{c1, c2});
      for (char c3 : alphabet) users.push_back(std::string{c1, c2, c3});
    }
  }
  for (const std::string prefix : {"x", "y", "box-", "box_", "a_", "_", " ", "-", "x@"}) {
    std::map<std::string, std::string> owner;
    for (const std::string& user : users) {
      const std::string name = NameFor(prefix, user);
      const auto [it, fresh] = owner.emplace(name, user);
      EXPECT_TRUE(fresh) << prefix << ": " << user << " and " << it->second << " give " << name;
    }
  }
}

TEST(ContainerNameForTest, AnEmptyPrefixNamesOnlyNamesTheEngineAccepts) {
  for (const std::string user : {"rtx@y", "_svc", ".hidden", "-x", "d\xc3\xa9j\xc3\xa0", "a b"}) {
    std::string name = "unchanged";
    const helper::Error err = ContainerNameFor("", user, &name);
    EXPECT_TRUE(err) << user;
    EXPECT_NE(err.message().find("set a container prefix"), std::string::npos) << err.message();
    EXPECT_EQ(name, "unchanged") << user;
  }
}

}  // namespace
}  // namespace shell
