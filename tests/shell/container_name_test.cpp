// The container name of any account.
#include "shell/container_name.h"

#include <gtest/gtest.h>

#include <string>

namespace shell {
namespace {

TEST(ContainerNameForTest, ValidNamesStayAndOthersAreMapped) {
  const struct {
    std::string prefix, user, want;
  } cases[] = {
      {"box-", "alice", "box-alice"},
      {"", "alice", "alice"},
      {"", "a_b.c-d", "a_b.c-d"},
      {"dev_", "9lives", "dev_9lives"},
      {"box-", "dan@corp.example", "box-dan_40corp.example"},
      {"", "dan@corp.example", "dan_40corp.example"},
      {"", "CORP\\dan", "CORP_5cdan"},
      {"", "d\xc3\xa9j\xc3\xa0", "d_c3_a9j_c3_a0"},
      {"", "_svc", "x_svc"},
      {"", ".hidden", "x.hidden"},
      {"", "-x", "x-x"},
      {"", "@x", "x_40x"},
      {"box ", "bob", "box_20bob"},
      {"", "a/b", "a_2fb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContainerNameFor(c.prefix, c.user), c.want) << c.prefix << c.user;
  }
}

}  // namespace
}  // namespace shell
