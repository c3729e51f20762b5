// Whole logins against a scripted engine, for the paths a real engine can't
// be made to take on demand: a missing image, a refused create and a
// refused exec create.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "support/fake_engine.h"
#include "support/sandbox.h"

namespace {

using json = nlohmann::ordered_json;
using testsupport::FakeReply;
using testsupport::FakeRequest;

// How the engine inspects c1: root's own container, as a login creates it.
constexpr const char* kOwnContainer =
    R"({"Id":"c1","Config":{"User":"0:0","Labels":{"org.yv-shell.user":"root"}}})";

// How the engine answers a look at box-root by name: root's own container
// id in status ("running", "created", ...).
FakeReply Named(const std::string& id, const std::string& status) {
  return FakeReply::Json(
      200, R"({"Id":")" + id + R"(","Name":"/box-root","State":{"Status":")" + status +
               R"(","Running":)" + (status == "running" ? "true" : "false") +
               R"(},"Config":{"User":"0:0","Labels":{"org.yv-shell.user":"root"}}})");
}

FakeReply NoSuchContainer(const std::string& name) {
  return FakeReply::Json(404, R"({"message":"No such container: )" + name + R"("})");
}

// What a test's engine answers to a request the test did not expect.
FakeReply Unexpected(const FakeRequest& req) {
  ADD_FAILURE() << "unexpected " << req.method << " " << req.target;
  return FakeReply::Json(500, R"({"message":"unexpected"})");
}

// The rest of a login that goes on to create a container: the image is
// there, and the create is refused.
FakeReply ImageThereCreateRefused(const FakeRequest& req) {
  const std::string path = req.Path();
  if (path.ends_with("/images/json")) return FakeReply::Json(200, R"([{"Id":"sha256:1"}])");
  if (path.ends_with("/containers/create")) {
    return FakeReply::Json(500, R"({"message":"refused by the test"})");
  }
  return Unexpected(req);
}

class FakeEngineLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the sandbox needs root";
    WriteMainConfig(locks_.path());
  }

  // The main file: locks in lock_dir, more (",\"maxSessions\":5") added to
  // the container settings.
  void WriteMainConfig(const std::string& lock_dir, const std::string& more = "") {
    config_.Write("yv-shell.json", R"({"logging":{"level":0},"lockDir":")" + lock_dir +
                                       R"(","container":{"image":"team/tools:1.2",)"
                                       R"("prefix":"box-","shell":"/bin/bash","workdir":"/tmp")" +
                                       more + "}}");
  }

  // Runs a remote command as root: the container is box-root.
  testsupport::RunResult Login() {
    testsupport::SandboxOptions o;
    o.config_dir = config_.path();
    o.binds = {{logs_.path(), "/var/log"}};
    o.env = {"PATH=/usr/bin:/bin", "USER=root", "DOCKER_HOST=" + engine_.Host()};
    return testsupport::RunYvShell(o, {"-c", "true"});
  }

  std::vector<json> Records() const {
    std::vector<json> out;
    for (const std::string& line : testsupport::Lines(logs_.Read("yv-shell.log"))) {
      json record = json::parse(line, nullptr, false);
      EXPECT_TRUE(record.is_object()) << line;
      if (!record.is_object()) continue;
      record.erase("time");
      out.push_back(record);
    }
    return out;
  }

  // The requests whose path ends with suffix (after the version prefix).
  std::vector<FakeRequest> Sent(const std::string& suffix) const {
    std::vector<FakeRequest> out;
    for (const FakeRequest& r : engine_.Requests()) {
      if (r.Path().ends_with(suffix)) out.push_back(r);
    }
    return out;
  }

  testsupport::FakeEngine engine_;
  testsupport::TempDir config_;
  testsupport::TempDir logs_;
  testsupport::TempDir locks_;  // root's alone (mkdtemp's 0700)
};

TEST_F(FakeEngineLoginTest, MissingImageIsPulledBeforeTheCreateAndARefusedCreateIsFatal) {
  engine_.SetHandler([](const FakeRequest& req) {
    const std::string path = req.Path();
    if (path.ends_with("/_ping")) return FakeReply::Json(200, "{}");
    if (path.ends_with("/containers/box-root/json")) return NoSuchContainer("box-root");
    if (path.ends_with("/containers/json") || path.ends_with("/images/json")) {
      return FakeReply::Json(200, "[]");
    }
    if (path.ends_with("/images/create")) {
      FakeReply progress;
      progress.headers = {{"Content-Type", "application/json"}};
      progress.chunks = {R"({"status":"Pulling from team/tools","id":"1.2"})"
                         "\n",
                         R"({"status":"Downloading","progress":"[==>   ]"})"
                         "\n",
                         R"({"status":"Status: Downloaded newer image for team/tools:1.2"})"
                         "\n"};
      return progress;
    }
    if (path.ends_with("/containers/create")) {
      return FakeReply::Json(500, R"({"message":"refused by the test"})");
    }
    return Unexpected(req);
  });

  testsupport::RunResult r = Login();
  EXPECT_EQ(r.status, 1);
  // The stream names no layer: the pull's lines give no count.
  EXPECT_EQ(r.err,
            "Pulling image team/tools:1.2\nPulled image team/tools:1.2\n"
            "yv-shell: Error response from daemon: refused by the test\n");

  std::vector<FakeRequest> pulls = Sent("/images/create");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].method, "POST");
  EXPECT_EQ(pulls[0].Query("fromImage"), "team/tools");
  EXPECT_EQ(pulls[0].Query("tag"), "1.2");
  std::vector<FakeRequest> creates = Sent("/containers/create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(json::parse(creates[0].body, nullptr, false).value("Image", ""), "team/tools:1.2");
  // Served one after another on one connection: the create could only
  // follow once the whole progress stream had been read.
  EXPECT_EQ(creates[0].connection, pulls[0].connection);
  std::vector<FakeRequest> all = engine_.Requests();
  EXPECT_EQ(all.back().Path(), creates[0].Path()) << "nothing is started after the refusal";

  std::vector<json> records = Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["level"], "fatal");
  EXPECT_NE(records.back().value("error", "").find("refused by the test"), std::string::npos)
      << records.back().dump();
}

TEST_F(FakeEngineLoginTest, RefusedExecCreateLogsAnEmptySessionIdAndIsFatal) {
  engine_.SetHandler([](const FakeRequest& req) {
    const std::string path = req.Path();
    if (path.ends_with("/_ping")) return FakeReply::Json(200, "{}");
    if (path.ends_with("/containers/box-root/json")) return Named("c1", "running");
    if (path.ends_with("/containers/c1/json")) return FakeReply::Json(200, kOwnContainer);
    if (path.ends_with("/containers/c1/exec")) {
      return FakeReply::Json(409, R"({"message":"container c1 is paused"})");
    }
    return Unexpected(req);
  });

  testsupport::RunResult r = Login();
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(Sent("/containers/c1/exec").size(), 1u);
  // After the refusal only a look at the container (a paused one runs, so
  // the refusal is not that of a container gone meanwhile): no attach, no
  // teardown.
  const std::vector<FakeRequest> requests = engine_.Requests();
  bool after = false;
  for (const FakeRequest& req : requests) {
    if (after) {
      EXPECT_EQ(req.method + " " + req.Path().substr(req.Path().find('/', 1)),
                "GET /containers/c1/json");
    }
    after = after || req.Path().ends_with("/containers/c1/exec");
  }

  std::vector<json> records = Records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[records.size() - 2].dump(), R"({"level":"info","message":"Session id is: "})");
  EXPECT_EQ(records.back()["level"], "fatal");
  EXPECT_NE(records.back().value("error", "").find("container c1 is paused"), std::string::npos)
      << records.back().dump();
}

TEST_F(FakeEngineLoginTest, ContainerCreatedButNotYetStartedIsJoinedNotRemoved) {
  // Another login of the same user has created the container and starts it
  // while this one looks: the first listing shows it created, later ones
  // running.
  std::atomic<int> lists{0};
  engine_.SetHandler([&lists](const FakeRequest& req) {
    const std::string path = req.Path();
    if (path.ends_with("/_ping")) return FakeReply::Json(200, "{}");
    if (path.ends_with("/containers/box-root/json")) {
      return Named("c1", lists == 0 ? "created" : "running");
    }
    if (path.ends_with("/containers/json")) {
      const char* state = lists++ == 0 ? "created" : "running";
      return FakeReply::Json(
          200, std::string(R"([{"Id":"c1","Names":["/box-root"],"State":")") + state + R"("}])");
    }
    if (path.ends_with("/containers/c1/json")) return FakeReply::Json(200, kOwnContainer);
    if (path.ends_with("/containers/c1/exec")) {
      return FakeReply::Json(409, R"({"message":"refused by the test"})");
    }
    return Unexpected(req);
  });

  testsupport::RunResult r = Login();
  EXPECT_EQ(r.status, 1) << "the refused exec create";
  EXPECT_EQ(Sent("/containers/c1/exec").size(), 1u) << "the session goes into c1";
  for (const FakeRequest& req : engine_.Requests()) {
    EXPECT_NE(req.method, "DELETE") << req.target;
    EXPECT_FALSE(req.Path().ends_with("/containers/create")) << req.target;
  }
}

TEST_F(FakeEngineLoginTest, ContainerLeftCreatedLongAgoIsRemovedAtOnce) {
  // A start that failed long ago left it "created": removed without the
  // wait that a container just created by another login is given.
  std::atomic<bool> removed{false};
  engine_.SetHandler([&removed](const FakeRequest& req) {
    const std::string path = req.Path();
    if (path.ends_with("/_ping")) return FakeReply::Json(200, "{}");
    if (path.ends_with("/containers/box-root/json")) {
      return removed ? NoSuchContainer("box-root") : Named("old", "created");
    }
    if (path.ends_with("/containers/json")) {
      if (removed) return FakeReply::Json(200, "[]");
      return FakeReply::Json(
          200, R"([{"Id":"old","Names":["/box-root"],"State":"created","Created":1000000000}])");
    }
    if (path.ends_with("/containers/old/json")) return FakeReply::Json(200, kOwnContainer);
    if (req.method == "DELETE" && path.ends_with("/containers/old")) {
      removed = true;
      return FakeReply::Json(204, "");
    }
    return ImageThereCreateRefused(req);
  });

  testsupport::RunResult r = Login();
  EXPECT_EQ(r.status, 1) << "the refused create";
  EXPECT_TRUE(removed);
  EXPECT_EQ(Sent("/containers/json").size(), 1u) << "listed once, not polled";
  EXPECT_EQ(Sent("/containers/create").size(), 1u);
}

TEST_F(FakeEngineLoginTest, ContainerFoundByIdPrefixInsteadOfTheNameIsNotJoined) {
  // With no container of the name, an engine resolves the name as an id
  // prefix: a running container of root's under another name answers.
  engine_.SetHandler([](const FakeRequest& req) {
    const std::string path = req.Path();
    if (path.ends_with("/_ping")) return FakeReply::Json(200, "{}");
    if (path.ends_with("/containers/box-root/json")) {
      return FakeReply::Json(200, R"({"Id":"c9","Name":"/elsewhere","State":{"Status":"running",)"
                                  R"("Running":true},"Config":{"User":"0:0",)"
                                  R"("Labels":{"org.yv-shell.user":"root"}}})");
    }
    if (path.ends_with("/containers/json")) return FakeReply::Json(200, "[]");
    return ImageThereCreateRefused(req);
  });

  testsupport::RunResult r = Login();
  EXPECT_EQ(r.status, 1) << "the refused create";
  EXPECT_EQ(Sent("/containers/json").size(), 1u) << "the name's answer was not taken";
  EXPECT_EQ(Sent("/containers/create").size(), 1u);
  EXPECT_TRUE(Sent("/containers/c9/exec").empty());
}

// Where another login's kill meets this one, in each engine's words: its
// exec create is refused (the container stopped, or removed), or the create
// still went through and the start is refused with a bare status.
struct Refusal {
  const char* name;
  bool at_start;
  int status;
  const char* body;
};

const Refusal kRefusals[] = {
    {"DockerStopped", false, 409, R"({"message":"Container c1 is not running"})"},
    {"DockerRemoved", false, 404, R"({"message":"No such container: c1"})"},
    {"PodmanStopped", false, 409,
     R"({"cause":"container state improper","message":"can only create exec sessions on )"
     R"(running containers: container state improper","response":409})"},
    {"PodmanRemoved", false, 404,
     R"({"cause":"no such container","message":"no container with name or ID \"c1\" )"
     R"(found: no such container","response":404})"},
    {"StartRefused", true, 500, R"({"message":"cannot exec in a stopped container"})"},
};

// Each refusal with and without a cap on sessions: a login under a cap
// holds the cap's lock while it looks again.
class LookAgainTest : public FakeEngineLoginTest,
                      public ::testing::WithParamInterface<std::tuple<Refusal, bool>> {};

TEST_P(LookAgainTest, ContainerThatStopsBeforeTheSessionSendsTheLoginBackToTheLookup) {
  // Found running, then killed by another login's teardown before this one's
  // session started: the login looks again and goes into the next container.
  const Refusal refusal = std::get<0>(GetParam());
  const bool capped = std::get<1>(GetParam());
  if (capped) WriteMainConfig(locks_.path(), R"(,"maxSessions":5)");
  std::atomic<int> lists{0};
  engine_.SetHandler([refusal, &lists](const FakeRequest& req) {
    const std::string path = req.Path();
    if (path.ends_with("/_ping")) return FakeReply::Json(200, "{}");
    // Found running by name: c1 first, c2 once c1 is gone.
    if (path.ends_with("/containers/box-root/json")) {
      return Named(lists++ == 0 ? "c1" : "c2", "running");
    }
    if (path.ends_with("/containers/c1/exec")) {
      if (refusal.at_start) return FakeReply::Json(201, R"({"Id":"e1"})");
      return FakeReply::Json(refusal.status, refusal.body);
    }
    if (path.ends_with("/exec/e1/start")) return FakeReply::Json(refusal.status, refusal.body);
    // Under a cap, the login waits for its started exec to show: it went
    // with its container.
    if (path.ends_with("/exec/e1/json")) return FakeReply::Json(404, R"({"message":"no such exec"})");
    if (path.ends_with("/containers/c1/json")) {
      // Gone once its session is refused.
      return NoSuchContainer("c1");
    }
    if (path.ends_with("/containers/c2/json")) return FakeReply::Json(200, kOwnContainer);
    if (path.ends_with("/containers/c2/exec")) {
      return FakeReply::Json(409, R"({"message":"refused by the test"})");
    }
    return Unexpected(req);
  });

  testsupport::RunResult r = Login();
  EXPECT_EQ(r.status, 1) << "the second exec create is refused for another reason";
  EXPECT_EQ(Sent("/containers/c1/exec").size(), 1u);
  EXPECT_EQ(Sent("/containers/c2/exec").size(), 1u) << "the login did not look again";
  const std::string log = logs_.Read("yv-shell.log");
  EXPECT_NE(log.find("stopped before the session started; looking again"), std::string::npos);
  EXPECT_EQ(log.find("too many logins at once"), std::string::npos) << log;
  EXPECT_EQ(r.err.find("too many logins at once"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Engines, LookAgainTest,
                         ::testing::Combine(::testing::ValuesIn(kRefusals), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Capped" : "");
                         });

// What another account (or a mistake) may have left where a login's lock
// goes: the login neither waits on it, nor goes on without its lock, nor
// takes that thing for one; it ends with the reason on standard error and
// in the log, before it asks the engine for anything but its version.
struct HostileLockPath {
  const char* name;
  const char* file;  // the lock file it is put at (root's: uid 0)
  bool capped;
  // Makes the thing at path (in a directory of root's alone).
  void (*make)(const std::string& path);
};

const HostileLockPath kHostileLockPaths[] = {
    {"FifoAtStartLock", "yv-shell-0.lock", false,
     [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }},
    {"DirectoryAtStartLock", "yv-shell-0.lock", false,
     [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0777), 0); }},
    {"LinkAtStartLock", "yv-shell-0.lock", false,
     [](const std::string& p) { ASSERT_EQ(symlink("/etc/hostname", p.c_str()), 0); }},
    {"DanglingLinkAtStartLock", "yv-shell-0.lock", false,
     [](const std::string& p) { ASSERT_EQ(symlink((p + ".absent").c_str(), p.c_str()), 0); }},
    {"OtherAccountsFileAtStartLock", "yv-shell-0.lock", false,
     [](const std::string& p) {
       ASSERT_EQ(mknod(p.c_str(), S_IFREG | 0666, 0), 0);
       ASSERT_EQ(chown(p.c_str(), 4242, 4242), 0);
     }},
    {"FifoAtCapLock", "yv-shell-0.sessions.lock", true,
     [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }},
    {"DirectoryAtCapLock", "yv-shell-0.sessions.lock", true,
     [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0777), 0); }},
    {"LinkAtCapLock", "yv-shell-0.sessions.lock", true,
     [](const std::string& p) { ASSERT_EQ(symlink("/etc/hostname", p.c_str()), 0); }},
    {"OtherAccountsFileAtCapLock", "yv-shell-0.sessions.lock", true,
     [](const std::string& p) {
       ASSERT_EQ(mknod(p.c_str(), S_IFREG | 0666, 0), 0);
       ASSERT_EQ(chown(p.c_str(), 4242, 4242), 0);
     }},
};

class LockPlaceTest : public FakeEngineLoginTest {
 protected:
  // The main file with locks in dir, under a cap when capped.
  void UseLockDir(const std::string& dir, bool capped) {
    WriteMainConfig(dir, capped ? R"(,"maxSessions":5)" : "");
    // A login past its locks creates its container: refused here, for a
    // reason of the test's own.
    engine_.SetHandler([](const FakeRequest& req) {
      const std::string path = req.Path();
      if (path.ends_with("/_ping")) return FakeReply::Json(200, "{}");
      if (path.ends_with("/containers/box-root/json")) return NoSuchContainer("box-root");
      if (path.ends_with("/containers/json")) return FakeReply::Json(200, "[]");
        return ImageThereCreateRefused(req);
    });
  }

  // The login ended at its lock, saying why (a part of which is reason).
  void ExpectRefusedAtTheLock(const testsupport::RunResult& r, const std::string& reason) {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("login refused"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
    const std::string log = logs_.Read("yv-shell.log");
    EXPECT_NE(log.find(reason), std::string::npos) << log;
    EXPECT_EQ(log.find("Going on without"), std::string::npos) << log;
    EXPECT_TRUE(Sent("/containers/create").empty()) << "the login went on";
    EXPECT_TRUE(Sent("/containers/box-root/json").empty()) << "the login went on";
  }
};

class HostileLockPathTest : public LockPlaceTest,
                            public ::testing::WithParamInterface<HostileLockPath> {};

TEST_P(HostileLockPathTest, RefusesTheLoginWithoutWaitingOrGoingOnWithoutTheLock) {
  const HostileLockPath c = GetParam();
  c.make(locks_.File(c.file));
  if (HasFatalFailure()) return;
  UseLockDir(locks_.path(), c.capped);
  testsupport::RunResult r = Login();
  ExpectRefusedAtTheLock(r, locks_.File(c.file));
}

INSTANTIATE_TEST_SUITE_P(Paths, HostileLockPathTest, ::testing::ValuesIn(kHostileLockPaths),
                         [](const auto& info) { return std::string(info.param.name); });

// Lock directories that accounts other than root and the engine's group
// could write (or swap out), each refused whether or not a cap is set.
struct LockDirCase {
  const char* name;
  // Makes the lock directory below base (root's, 0700) and returns it.
  std::string (*make)(const std::string& base);
  const char* reason;
};

const LockDirCase kLockDirCases[] = {
    {"EveryoneWrites",
     [](const std::string& b) {
       const std::string d = b + "/lock";
       EXPECT_EQ(mkdir(d.c_str(), 0700), 0);
       EXPECT_EQ(chmod(d.c_str(), 01777), 0);
       return d;
     },
     "can be written by every user"},
    {"AnotherGroupWrites",
     [](const std::string& b) {
       const std::string d = b + "/lock";
       EXPECT_EQ(mkdir(d.c_str(), 0700), 0);
       EXPECT_EQ(chown(d.c_str(), 0, 4242), 0);
       EXPECT_EQ(chmod(d.c_str(), 02770), 0);
       return d;
     },
     "can be written by the members of group 4242"},
    {"AnotherAccountOwns",
     [](const std::string& b) {
       const std::string d = b + "/lock";
       EXPECT_EQ(mkdir(d.c_str(), 0700), 0);
       EXPECT_EQ(chown(d.c_str(), 4242, 0), 0);
       return d;
     },
     "can be written by its owner, user 4242"},
    {"ALink",
     [](const std::string& b) {
       EXPECT_EQ(mkdir((b + "/real").c_str(), 0700), 0);
       EXPECT_EQ(symlink("real", (b + "/lock").c_str()), 0);
       return b + "/lock";
     },
     "is a symbolic link"},
    {"UnderADirectoryEveryoneWrites",
     [](const std::string& b) {
       EXPECT_EQ(mkdir((b + "/open").c_str(), 0700), 0);
       EXPECT_EQ(chmod((b + "/open").c_str(), 0777), 0);
       EXPECT_EQ(mkdir((b + "/open/lock").c_str(), 0700), 0);
       return b + "/open/lock";
     },
     "above the lock directory"},
};

class LockDirTest : public LockPlaceTest,
                    public ::testing::WithParamInterface<std::tuple<LockDirCase, bool>> {};

TEST_P(LockDirTest, ADirectoryOthersCanWriteIsRefused) {
  const auto [c, capped] = GetParam();
  const std::string dir = c.make(locks_.path());
  UseLockDir(dir, capped);
  testsupport::RunResult r = Login();
  ExpectRefusedAtTheLock(r, c.reason);
}

INSTANTIATE_TEST_SUITE_P(Dirs, LockDirTest,
                         ::testing::Combine(::testing::ValuesIn(kLockDirCases), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Capped" : "");
                         });

TEST_F(LockPlaceTest, ADirectoryOfRootsAloneHoldsTheLocksAndAMissingOneIsLogged) {
  // Root's and the engine's group's: the login takes its locks and goes on
  // (to a create the engine refuses), making them root's own, 0600.
  UseLockDir(locks_.path(), /*capped=*/true);
  testsupport::RunResult r = Login();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("refused by the test"), std::string::npos) << r.err;
  for (const char* file : {"yv-shell-0.lock", "yv-shell-0.sessions.lock"}) {
    struct stat st;
    ASSERT_EQ(lstat(locks_.File(file).c_str(), &st), 0) << file;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // None at all (the administrator made none): the login goes on without
  // the start lock, which the log says; under a cap it is refused.
  UseLockDir(locks_.File("missing"), /*capped=*/false);
  r = Login();
  EXPECT_NE(r.err.find("refused by the test"), std::string::npos) << r.err;
  EXPECT_NE(logs_.Read("yv-shell.log").find("Going on without the start lock"), std::string::npos);
  UseLockDir(locks_.File("missing"), /*capped=*/true);
  r = Login();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("session cap's lock cannot be had safely"), std::string::npos) << r.err;
}

}  // namespace
