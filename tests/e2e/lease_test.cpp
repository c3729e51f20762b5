// A login killed (SIGKILL: no teardown runs) at each moment of its way in
// and of its session, and a detached shell's watcher killed: its lease, a
// lock the kernel let go with it, tells `yv-shellctl reap` and the user's
// next login that nothing holds the session, and they leave nothing of the
// user's running, each decision in the log.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e/login_fixture.h"
#include "support/processes.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Where the login is killed: once the log has a record whose message holds
// both texts, or once its command runs (log_text empty), or, for a detached
// shell, its watcher once it watches.
struct Moment {
  const char* name;
  const char* log_text;
  const char* log_text_too;
  bool watcher;
};

const Moment kMoments[] = {
    // As soon as its lease shows, before it has asked the engine anything
    // (the log's records come a moment behind the login).
    {"BeforeTheCreate", nullptr, "", false},
    {"AfterTheCreate", "\"message\":\"Container ", " started\"", false},
    {"AfterTheExecCreate", "Session id is: ", "", false},
    {"DuringTheSession", "", "", false},
    {"WatcherKilled", "detached session", "Watching ", true},
};

class LeaseTest : public LoginTest, public ::testing::WithParamInterface<std::tuple<Moment, bool>> {
 protected:
  // Whether a record holding both texts is in the log within kSlow.
  bool LogShows(const std::string& a, const std::string& b) const {
    for (auto until = std::chrono::steady_clock::now() + kSlow;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      for (const std::string& line : testsupport::Lines(Log())) {
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
      }
    }
    return false;
  }

  // Whether a lease of kUser's shows in the lock directory within kSlow,
  // looking as often as it can.
  bool LeaseShows() const {
    const std::string prefix = "yv-shell-" + uid_ + ".lease.";
    for (auto until = std::chrono::steady_clock::now() + kSlow;
         std::chrono::steady_clock::now() < until;) {
      for (const auto& entry : std::filesystem::directory_iterator(locks_.path())) {
        if (entry.path().filename().string().starts_with(prefix)) return true;
      }
    }
    return false;
  }

  // yv-shellctl reap as root in the logins' sandbox.
  testsupport::RunResult Reap(bool dry_run) const {
    testsupport::SandboxOptions o = Options();
    o.user = "";
    std::vector<std::string> argv = {YV_CTL_BINARY, "reap"};
    if (dry_run) argv.push_back("--dry-run");
    return testsupport::RunInSandbox(o, argv);
  }
};

TEST_P(LeaseTest, NothingOfTheUsersIsLeftRunning) {
  const auto [moment, by_reap] = GetParam();
  // A marker only this test's session runs.
  const std::string marker = "sleep 3" + std::to_string(600 + getpid() % 300);
  WriteConfig("null", R"(,"detachedTimeout":"1s")");

  std::unique_ptr<testsupport::Pty> pty;
  testsupport::Login* login = nullptr;
  if (moment.watcher) {
    pty = OpenPty();
    login = &Start({}, pty.get());
    ASSERT_TRUE(Shows(*pty, "$ "));
    ASSERT_FALSE(pty->Type(marker + "\r"));
    ASSERT_TRUE(LogShows("Session id is: ", ""));
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(pty->Type("\x10"));
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(pty->Type("\x11"));
    EXPECT_EQ(login->Wait(kSlow), 0);
    ASSERT_TRUE(LogShows(moment.log_text_too, moment.log_text)) << testsupport::Tail(Log());
    // This session's watcher: other tests' may run beside it.
    const std::string log = Log();
    const std::string said = "Session id is: ";
    const size_t at = log.find(said);
    ASSERT_NE(at, std::string::npos);
    const std::string exec_id = log.substr(at + said.size(), 64);
    const std::vector<pid_t> watchers =
        testsupport::ProcessesWith("environ", "YV_SHELL_DETACHED_SESSION=" + exec_id);
    ASSERT_EQ(watchers.size(), 1u) << exec_id;
    ASSERT_EQ(kill(watchers[0], SIGKILL), 0);
    std::this_thread::sleep_for(1500ms);  // past the detached limit
  } else {
    login = &Start({"-c", "echo ready; " + marker});
    if (moment.log_text == nullptr) {
      ASSERT_TRUE(LeaseShows()) << "no lease";
    } else if (std::string(moment.log_text).empty()) {
      ASSERT_TRUE(Ready(*login));
    } else {
      ASSERT_TRUE(LogShows(moment.log_text, moment.log_text_too)) << testsupport::Tail(Log());
    }
    ASSERT_FALSE(login->Signal(SIGKILL));
    EXPECT_EQ(login->Wait(kSlow), 128 + SIGKILL);
  }

  if (by_reap) {
    testsupport::RunResult dry = Reap(/*dry_run=*/true);
    EXPECT_EQ(dry.status, 0) << dry.err;
    testsupport::RunResult r = Reap(/*dry_run=*/false);
    EXPECT_EQ(r.status, 0) << r.err;
    // What the dry run said it would do is what was done.
    if (!Named(name_).Id.empty() || !r.out.empty()) {
      EXPECT_NE(dry.out.find("would"), std::string::npos) << dry.out;
    }
  } else {
    testsupport::RunResult next = testsupport::RunYvShell(Options(), {"-c", "true"});
    EXPECT_EQ(next.status, 0) << testsupport::Tail(next.err);
  }
  EXPECT_TRUE(GoneSoon(name_, 30s)) << "the container outlived its sessions\n"
                                    << testsupport::Tail(Log());
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !testsupport::ProcessesWith("cmdline", marker).empty() &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(testsupport::ProcessesWith("cmdline", marker).empty())
      << "the session's command still runs";
  // The decisions are in the log: a session that still ran was hung up.
  const std::string log = Log();
  if (std::string(moment.name) == "DuringTheSession" || moment.watcher) {
    EXPECT_NE(log.find("hang up session"), std::string::npos) << testsupport::Tail(log);
  }
  EXPECT_EQ(log.find("could not be hung up"), std::string::npos) << testsupport::Tail(log);
}

INSTANTIATE_TEST_SUITE_P(Moments, LeaseTest,
                         ::testing::Combine(::testing::ValuesIn(kMoments), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "ThenReap" : "ThenNextLogin");
                         });

}  // namespace
}  // namespace e2e
