// What a login trusts: who may change a file, whether a container is the
// user's own, and the container name of any account.
#include "shell/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/sandbox.h"

namespace shell {
namespace {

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
