// A fake engine that answers a whole login: the engine check, a running
// container to reuse, an exec, the attach (handed to the test), resizes and
// the teardown's inspections and kill. Any route can be held, so that the
// login stops at that stage until the test lets it go on.
//
// Usage:
//   ScriptedEngine engine("box-root");
//   engine.Hold("/exec/e1/start");              // the login stops in the attach
//   ... start the login, engine.WaitHeld("/exec/e1/start") ...
//   engine.Release("/exec/e1/start");
//   std::unique_ptr<testsupport::FakeConn> conn = engine.TakeAttach();
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_engine.h"

namespace faults {

class ScriptedEngine {
 public:
  static constexpr const char* kContainer = "c0ffee";
  static constexpr const char* kExec = "e1";

  /// The login user whose container it serves, with the ids the login
  /// finds for it: those of the sandbox the login runs in, where a test
  /// account lives (testsupport::SandboxAccountIds), never the machine's.
  struct Owner {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
  };

  /// Serves a running container named containerName, the own container of
  /// owner (created for its ids, with its name as label).
  explicit ScriptedEngine(std::string container_name, const Owner& owner = {"root", 0, 0})
      : fake_(std::make_unique<testsupport::FakeEngine>()),
        name_(std::move(container_name)),
        owner_gid_(owner.gid) {
    config_ = R"("Config":{"User":")" + std::to_string(owner.uid) + ":" +
              std::to_string(owner.gid) + R"(","Labels":{"org.yv-shell.user":")" + owner.name +
              R"("}})";
    fake_->SetHandler([this](const testsupport::FakeRequest& r) { return Answer(r); });
  }
  // The fake goes first: its server threads may still be in Answer.
  ~ScriptedEngine() { Stop(); }
  ScriptedEngine(const ScriptedEngine&) = delete;
  ScriptedEngine& operator=(const ScriptedEngine&) = delete;

  std::string Host() const { return fake_->Host(); }
  /// Lets every user reach the socket (for logins that are not root). It
  /// belongs to the owner's group, as to the engine's: the group a lock
  /// directory may be written by.
  void OpenToEveryone() const {
    const std::string& sock = fake_->SocketPath();
    chmod(sock.substr(0, sock.rfind('/')).c_str(), 0755);
    if (chown(sock.c_str(), static_cast<uid_t>(-1), owner_gid_) != 0) {
      std::perror(("chown " + sock).c_str());
      std::abort();
    }
    chmod(sock.c_str(), 0666);
  }

  /// The exit code the engine reports for the exec once it ended, and for
  /// the container's state from then on (0 before, as for a running one).
  void SetExitCode(int code) {
    std::lock_guard<std::mutex> lock(mu_);
    exit_code_ = code;
  }
  /// Refuses API versions below min as Docker Engine 29 does (status 400),
  /// and answers GET /version with the range min to max.
  void RequireApiVersion(std::string min, std::string max) {
    std::lock_guard<std::mutex> lock(mu_);
    min_api_ = std::move(min);
    max_api_ = std::move(max);
  }

  /// Another login of the same user creates its exec (e2, which runs) while
  /// this login's teardown counts: the container's first inspection after
  /// the exec ended lists no other exec, every later one lists e2.
  void OtherLoginDuringTheCount() {
    std::lock_guard<std::mutex> lock(mu_);
    other_login_ = true;
  }

  /// No container and no image: the login pulls, the engine answers the
  /// pull with reply, and then refuses the create for the missing image.
  void NothingThere(testsupport::FakeReply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    pull_ = std::move(reply);
  }
  /// Another login's session (e2, which runs) is in the container from its
  /// start on: every inspection of the container lists it.
  void OtherSessionThroughout() {
    std::lock_guard<std::mutex> lock(mu_);
    other_session_ = true;
  }
  /// No container of the name yet, the image present: the login creates
  /// kContainer, starts it, and can remove it (DELETE); inspections and
  /// lists follow its state (created, running, gone).
  void NoContainerYet() {
    std::lock_guard<std::mutex> lock(mu_);
    fresh_ = "none";
  }
  /// What the container's inspection by id answers once the exec ended
  /// (ExecEnded), as when the engine stopped it with the session.
  enum class AfterEnd { kAsBefore, kStopped, kGone, kFailing };
  void ContainerAfterTheEnd(AfterEnd after) {
    std::lock_guard<std::mutex> lock(mu_);
    after_end_ = after;
  }
  /// Answers the container's kill with reply.
  void AnswerKill(testsupport::FakeReply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    kill_ = std::move(reply);
  }
  /// The process id the engine reports for the running exec (none by
  /// default, as an engine in another PID namespace might).
  void SetRunningPid(int pid) {
    std::lock_guard<std::mutex> lock(mu_);
    running_pid_ = pid;
  }
  /// The attach (the exec's start) is refused with status 500.
  void RefuseAttach() {
    std::lock_guard<std::mutex> lock(mu_);
    refuse_attach_ = true;
  }

  /// From now on the exec counts as ended (the test closed its output).
  void ExecEnded() {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }

  /// Requests whose path (after the version) is path wait until released.
  void Hold(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    held_[path] = true;
  }
  void Release(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    held_[path] = false;
    cv_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [path, held] : held_) held = false;
    cv_.notify_all();
  }
  /// Waits until a request for path is being held.
  bool WaitHeld(const std::string& path, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return waiting_[path] > 0; });
  }

  /// Waits until a request for path has come in.
  bool WaitSeen(const std::string& path, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return seen_[path] > 0; });
  }

  /// The attach connection, once the login attached.
  std::unique_ptr<testsupport::FakeConn> TakeAttach() { return fake_->TakeHijacked(); }

  /// Stops serving: open connections end and new ones are refused.
  void Stop() {
    ReleaseAll();
    fake_.reset();
  }

  /// How many requests had this method and path (after the version).
  int Count(const std::string& method, const std::string& path) const {
    if (!fake_) return -1;
    int n = 0;
    for (const testsupport::FakeRequest& r : fake_->Requests()) {
      if (r.method == method && Route(r) == path) ++n;
    }
    return n;
  }
  std::vector<testsupport::FakeRequest> Requests() const { return fake_->Requests(); }

 private:
  // The path without "/v1.xx".
  static std::string Route(const testsupport::FakeRequest& r) {
    std::string path = r.Path();
    size_t slash = path.find('/', 1);
    return slash == std::string::npos ? path : path.substr(slash);
  }

  // "/v1.41/_ping" as 141; 0 without a version.
  static int VersionOf(const std::string& path) {
    int major = 0, minor = 0;
    if (sscanf(path.c_str(), "/v%d.%d/", &major, &minor) != 2) return 0;
    return major * 100 + minor;
  }

  testsupport::FakeReply Answer(const testsupport::FakeRequest& r) {
    using testsupport::FakeReply;
    const std::string route = Route(r);
    int code;
    bool ended;
    std::string min_api, max_api;
    std::optional<FakeReply> pull, kill;
    std::string exec_ids = "null";
    bool killed;
    int running_pid;
    bool refuse_attach;
    std::string fresh;
    AfterEnd after_end;
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++seen_[route];
      ++waiting_[route];
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_[route]; });
      --waiting_[route];
      code = exit_code_;
      ended = ended_;
      killed = killed_;
      running_pid = running_pid_;
      refuse_attach = refuse_attach_;
      fresh = fresh_;
      after_end = ended ? after_end_ : AfterEnd::kAsBefore;
      if (other_session_) exec_ids = R"(["e2"])";
      if (ended && other_login_ && route == std::string("/containers/") + kContainer + "/json") {
        exec_ids = inspects_since_end_++ == 0 ? "null" : R"(["e2"])";
      }
      min_api = min_api_;
      max_api = max_api_;
      pull = pull_;
      kill = kill_;
    }
    if (!min_api.empty()) {
      // What Docker Engine 29 answers.
      if (r.Path() == "/version") {
        return FakeReply::Json(200, R"({"Platform":{"Name":"Docker Engine - Community"},)"
                                    R"("Version":"29.0.0","ApiVersion":")" +
                                        max_api + R"(","MinAPIVersion":")" + min_api +
                                        R"(","Os":"linux","Arch":"amd64"})");
      }
      const std::string path = r.Path();
      if (VersionOf(path) < VersionOf("/v" + min_api + "/")) {
        const std::string used = path.substr(2, path.find('/', 1) - 2);
        return FakeReply::Json(400, R"({"message":"client version )" + used +
                                        " is too old. Minimum supported API version is " + min_api +
                                        R"(, please upgrade your client to a newer version"})");
      }
    }
    const std::string c = std::string("/containers/") + kContainer;
    const std::string e = std::string("/exec/") + kExec;
    if (route == "/_ping") return FakeReply::Json(200, "{}");
    if (route == c + "/json" && after_end == AfterEnd::kGone) {
      return FakeReply::Json(404, R"({"message":"No such container: c0ffee"})");
    }
    if (route == c + "/json" && after_end == AfterEnd::kFailing) {
      return FakeReply::Json(500, R"({"message":"the engine is shutting down"})");
    }
    if (after_end == AfterEnd::kStopped) killed = true;
    if (!fresh.empty()) {
      const bool absent = fresh == "none" || fresh == "gone";
      if (route == "/images/json") return FakeReply::Json(200, R"([{"Id":"sha256:1"}])");
      if (route == "/containers/create") {
        SetFresh("created");
        return FakeReply::Json(201, std::string(R"({"Id":")") + kContainer + "\"}");
      }
      if (route == c + "/start") {
        SetFresh("running");
        return FakeReply::Json(204, "");
      }
      if (r.method == "DELETE" && route == c) {
        SetFresh("gone");
        return FakeReply::Json(204, "");
      }
      if (absent && (route == "/containers/json")) return FakeReply::Json(200, "[]");
      if (absent && (route == c + "/json" || route == "/containers/" + name_ + "/json")) {
        return FakeReply::Json(404, R"({"message":"No such container"})");
      }
      if (fresh == "created" &&
          (route == c + "/json" || route == "/containers/" + name_ + "/json")) {
        return FakeReply::Json(200, std::string(R"({"Id":")") + kContainer + R"(","Name":"/)" +
                                        name_ +
                                        R"(","ExecIDs":null,"State":{"Status":"created",)"
                                        R"("Running":false,"ExitCode":0},)" +
                                        config_ + "}");
      }
    }
    if (pull) {
      if (route == "/containers/json" || route == "/images/json") return FakeReply::Json(200, "[]");
      if (route == "/images/create") return *pull;
      if (route == "/containers/create") {
        return FakeReply::Json(404, R"({"message":"No such image: yv-test:latest"})");
      }
    }
    if (route == "/containers/json") {
      return FakeReply::Json(200, std::string(R"([{"Id":")") + kContainer + R"(","Names":["/)" +
                                      name_ + R"("],"State":"running"}])");
    }
    if (route == c + "/exec")
      return FakeReply::Json(201, std::string(R"({"Id":")") + kExec + "\"}");
    if (route == e + "/start") {
      if (refuse_attach) return FakeReply::Json(500, R"({"message":"scripted refusal"})");
      return FakeReply::Upgrade();
    }
    if (route == e + "/resize") return FakeReply::Json(200, "");
    if (route == "/exec/e2/json") return FakeReply::Json(200, R"({"Running":true,"Pid":0})");
    if (route == e + "/json") {
      return FakeReply::Json(
          200, ended ? R"({"Running":false,"Pid":4242,"ExitCode":)" + std::to_string(code) +
                         R"(,"ContainerID":")" + kContainer + "\"}"
                     : R"({"Running":true,"ExitCode":null,"Pid":)" + std::to_string(running_pid) +
                           R"(,"ContainerID":")" + kContainer + "\"}");
    }
    // By id, and by name as a login first looks (nothing of that name
    // when the scripted engine has nothing there).
    if (route == c + "/json" || (!pull && route == "/containers/" + name_ + "/json")) {
      return FakeReply::Json(200, std::string(R"({"Id":")") + kContainer + R"(","Name":"/)" +
                                      name_ + R"(","ExecIDs":)" + exec_ids +
                                      R"(,"State":{"Status":")" + (killed ? "exited" : "running") +
                                      R"(","Running":)" + (killed ? "false" : "true") +
                                      R"(,"ExitCode":)" + std::to_string(ended ? code : 0) + "}," +
                                      config_ + "}");
    }
    if (route == c + "/kill") {
      if (kill) return *kill;
      std::lock_guard<std::mutex> lock(mu_);
      killed_ = true;
      return FakeReply::Json(204, "");
    }
    return FakeReply::Json(404, R"({"message":"not scripted"})");
  }

  void SetFresh(const char* state) {
    std::lock_guard<std::mutex> lock(mu_);
    fresh_ = state;
  }

  std::unique_ptr<testsupport::FakeEngine> fake_;
  const std::string name_;
  const gid_t owner_gid_;
  std::string config_;     // the inspection's "Config" member
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::map<std::string, bool> held_;
  std::map<std::string, int> waiting_;
  std::map<std::string, int> seen_;
  int exit_code_ = 0;
  bool ended_ = false;
  bool other_login_ = false;
  bool other_session_ = false;
  bool killed_ = false;
  int running_pid_ = 0;
  bool refuse_attach_ = false;
  AfterEnd after_end_ = AfterEnd::kAsBefore;
  std::string fresh_;  // empty: a running container from the start; else NoContainerYet's state
  int inspects_since_end_ = 0;
  std::string min_api_, max_api_;
  std::optional<testsupport::FakeReply> pull_;  // set: NothingThere
  std::optional<testsupport::FakeReply> kill_;  // set: AnswerKill
};

}  // namespace faults
