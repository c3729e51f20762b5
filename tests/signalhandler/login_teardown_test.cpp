// A fatal failure reaches the login's own end: at once while the login has
// made nothing that a teardown must remove, and again so once it starts
// over; the context and error reach that end unchanged.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "helper/error.h"
#include "signalhandler/teardown.h"

namespace signalhandler {
namespace {

// Tells which end was taken on standard error, then ends as a login would.
class TellingEnd final : public LoginEnd {
 public:
  [[noreturn]] void Exit(int status) override {
    Tell("exit " + std::to_string(status));
    _exit(status);
  }
  [[noreturn]] void FailNow(const helper::Error& err, std::string_view context) override {
    Tell("fail now: " + std::string(context) + err.message());
    _exit(3);
  }
  std::string LinePrelude() override { return ""; }
  // No session exists in these tests: neither may be asked for.
  void LeaveWatcher(const Teardown&) override { std::abort(); }
  bool HandOver(const Teardown&, int) override { std::abort(); }

 private:
  static void Tell(const std::string& what) {
    const std::string line = what + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
};

TEST(LoginTeardownDeathTest, FatalFailureEndsThroughTheLoginWhenNothingIsMade) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  enum class Before { kNothing, kSetLogin, kMadeThenStartedOver };
  struct Case {
    const char* name;
    Before before;
  } cases[] = {
      {"a login that made nothing yet", Before::kNothing},
      {"a login known to the teardown", Before::kSetLogin},
      {"a login that made a container, then started over", Before::kMadeThenStartedOver},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          TellingEnd end;
          LoginTeardown teardown(end);
          if (c.before != Before::kNothing) teardown.SetLogin({nullptr, "bob", "1000"});
          if (c.before == Before::kMadeThenStartedOver) {
            {
              CreatingContainer creating(teardown, "box-bob");
              creating.Made("c0ffee");
            }
            teardown.ForgetSession();
          }
          teardown.Fail(helper::Error("no such user"), "Unable to resolve the login user: ");
        },
        ::testing::ExitedWithCode(3),
        "^fail now: Unable to resolve the login user: no such user\n$");
  }
}

TEST(LoginTeardown, WithNoTeardownBegunNothingWaits) {
  TellingEnd end;
  LoginTeardown teardown(end);
  // Both return at once: no signal or failure has begun a teardown.
  teardown.BeforeMaking();
  teardown.AwaitTeardownIfBegun();
  EXPECT_TRUE(teardown.BeginTeardown());
  EXPECT_FALSE(teardown.BeginTeardown());
}

}  // namespace
}  // namespace signalhandler
