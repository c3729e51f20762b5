// The engine client against the private test engine (scripts/engine.sh):
// a container's whole life, an exec with and without a terminal, and the
// engine's own error answers.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/client.h"
#include "support/engine_env.h"

namespace engine {
namespace {

using nlohmann::json;

// Splits the engine's multiplexed stream (8-byte frame headers: stream
// type, three zero bytes, big-endian length) into standard output and error.
void Demultiplex(const std::string& stream, std::string* out, std::string* err) {
  size_t pos = 0;
  while (pos + 8 <= stream.size()) {
    const auto* h = reinterpret_cast<const unsigned char*>(stream.data() + pos);
    size_t len = (size_t{h[4]} << 24) | (size_t{h[5]} << 16) | (size_t{h[6]} << 8) | h[7];
    (h[0] == 2 ? err : out)->append(stream, pos + 8, len);
    pos += 8 + len;
  }
  EXPECT_EQ(pos, stream.size()) << "a partial frame at the end";
}

// Reads until needle appears (empty: until the end) or the stream ends.
std::string ReadUntil(HijackedConn& conn, const std::string& needle, helper::Error* end) {
  std::string out;
  char buf[4096];
  *end = helper::Error();
  while (needle.empty() || out.find(needle) == std::string::npos) {
    platform::IoResult r = conn.Read(buf, sizeof buf);
    out.append(buf, r.n);
    if (r.err) {
      *end = r.err;
      break;
    }
  }
  return out;
}

// Retries check every 50 ms for up to 20 s, for the engine's background work
// (an exec's exit code, the removal of an auto-removed container).
bool Eventually(const std::function<bool()>& check) {
  for (int i = 0; i < 400; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class RealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    YV_REQUIRE_ENGINE(env_);
    ClientConfig config;
    config.host = env_.host;
    helper::Error err = Client::Create(config, &client_);
    ASSERT_FALSE(err) << err.message();
    char tmpl[] = "/tmp/yv-engine-test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }

  void TearDown() override {
    for (const std::string& id : created_) (void)client_->ContainerRemove(id);
    if (!dir_.empty()) {
      ::unlink((dir_ + "/hello").c_str());
      ::rmdir(dir_.c_str());
    }
  }

  std::string Name(const std::string& what) const {
    return "yv-engine-test-" + std::to_string(::getpid()) + "-" + what;
  }

  // A container whose main process waits on its open standard input.
  json ContainerBody(bool auto_remove) const {
    return {{"Image", env_.image},
            {"User", "65534:65534"},
            {"OpenStdin", true},
            {"Tty", false},
            {"Entrypoint", {"/bin/sh"}},
            {"WorkingDir", "/mnt/data"},
            {"HostConfig",
             {{"AutoRemove", auto_remove},
              {"Mounts", {{{"Type", "bind"}, {"Source", dir_}, {"Target", "/mnt/data"}}}}}}};
  }

  helper::Error Create(const std::string& name, const json& body, std::string* id) {
    helper::Error err = client_->ContainerCreate(name, body.dump(), id);
    if (!err) created_.push_back(*id);
    return err;
  }

  std::string ExecBody(bool tty, const std::vector<std::string>& cmd) const {
    return json{
        {"User", ""},           {"Privileged", false},  {"Tty", tty},      {"AttachStdin", true},
        {"AttachStderr", true}, {"AttachStdout", true}, {"Detach", false}, {"DetachKeys", ""},
        {"Env", nullptr},       {"WorkingDir", ""},     {"Cmd", cmd}}
        .dump();
  }

  testsupport::EngineEnv env_;
  std::unique_ptr<Client> client_;
  std::string dir_;
  std::vector<std::string> created_;
};

TEST_F(RealEngineTest, ContainerAndExecRoundTrip) {
  ASSERT_FALSE(client_->Ping());
  std::ofstream(dir_ + "/hello") << "from the host\n";
  ::chmod(dir_.c_str(), 0755);

  size_t images = 0;
  ASSERT_FALSE(client_->ImageList(env_.image, &images));
  EXPECT_GE(images, 1u);
  ASSERT_FALSE(client_->ImageList("yv-no-such-image:none", &images));
  EXPECT_EQ(images, 0u);

  const std::string name = Name("life");
  std::string id;
  helper::Error err = Create(name, ContainerBody(true), &id);
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(client_->ContainerStart(id));

  for (const auto& [filter, value] : {std::pair<std::string, std::string>{"name", name},
                                      std::pair<std::string, std::string>{"id", id}}) {
    std::vector<ContainerSummary> list;
    ASSERT_FALSE(client_->ContainerList(filter, value, &list)) << filter;
    ASSERT_EQ(list.size(), 1u) << filter;
    EXPECT_EQ(list[0].Id, id) << filter;
    EXPECT_EQ(list[0].Names, std::vector<std::string>{"/" + name}) << filter;
    EXPECT_EQ(list[0].State, "running") << filter;
  }
  ContainerInspect inspect;
  ASSERT_FALSE(client_->ContainerInspectById(id, &inspect));
  EXPECT_TRUE(inspect.HasState);
  EXPECT_TRUE(inspect.Running);

  // Without a terminal: output that comes at once, input ended by the
  // half-close, the mount and the user, and both framed streams.
  std::string exec_id;
  err = client_->ExecCreate(
      id,
      ExecBody(false,
               {"/bin/sh", "-c", "echo ready; cat; cat /mnt/data/hello; id -u; echo bye >&2"}),
      &exec_id);
  ASSERT_FALSE(err) << err.message();
  std::unique_ptr<HijackedConn> conn;
  err = client_->ExecAttach(exec_id, false, &conn);
  ASSERT_FALSE(err) << err.message();
  helper::Error end;
  std::string stream = ReadUntil(*conn, "ready\n", &end);
  ASSERT_FALSE(end) << end.message() << ": " << stream;
  ASSERT_FALSE(conn->Write("ping\n", 5).err);
  ASSERT_FALSE(conn->CloseWrite());
  stream += ReadUntil(*conn, "", &end);
  EXPECT_TRUE(end.IsEof()) << end.message();
  std::string out, errs;
  Demultiplex(stream, &out, &errs);
  EXPECT_EQ(out, "ready\nping\nfrom the host\n65534\n");
  EXPECT_EQ(errs, "bye\n");

  ExecInspect exec;
  EXPECT_TRUE(Eventually([&] {
    return !client_->ExecInspectById(exec_id, &exec) && !exec.Running && exec.HasExitCode;
  }));
  EXPECT_EQ(exec.ExitCode, 0);

  // With a terminal: the resize reaches the exec's terminal (which starts
  // at 0x0, where stty size reports an error line instead).
  err = client_->ExecCreate(id, ExecBody(true, {"/bin/sh", "-c", "stty size; read x; stty size"}),
                            &exec_id);
  ASSERT_FALSE(err) << err.message();
  err = client_->ExecAttach(exec_id, true, &conn);
  ASSERT_FALSE(err) << err.message();
  std::string screen = ReadUntil(*conn, "\n", &end);
  ASSERT_FALSE(end) << end.message() << ": " << screen;
  err = client_->ExecResize(exec_id, 33, 101);
  EXPECT_FALSE(err) << err.message();
  ASSERT_FALSE(conn->Write("\n", 1).err);
  screen += ReadUntil(*conn, "", &end);
  EXPECT_NE(screen.find("33 101"), std::string::npos) << screen;

  ASSERT_FALSE(client_->ContainerKill(id, "KILL"));
  // AutoRemove: the engine deletes the stopped container by itself.
  helper::Error gone;
  EXPECT_TRUE(Eventually([&] { return bool(gone = client_->ContainerInspectById(id, &inspect)); }));
  EXPECT_EQ(gone.message(), "Error: No such container: " + id);
  EXPECT_EQ(client_->ContainerRemove(id).message(), "Error: No such container: " + id);
}

TEST_F(RealEngineTest, SecondCreateWithTheSameNameConflicts) {
  const std::string name = Name("twice");
  std::string first, second;
  ASSERT_FALSE(Create(name, ContainerBody(false), &first));
  helper::Error err = Create(name, ContainerBody(false), &second);
  ASSERT_TRUE(err);
  // Each engine's words; a login tells a name conflict by "is already in use".
  const std::string want =
      testsupport::PodmanRun()
          ? "Error response from daemon: container create: creating container storage: the "
            "container name \"" +
                name + "\" is already in use by " + first + "."
          : "Error response from daemon: Conflict. The container name \"/" + name +
                "\" is already in use by container \"" + first + "\"";
  EXPECT_EQ(err.message().rfind(want, 0), 0u) << err.message();

  EXPECT_FALSE(client_->ContainerRemove(first));
  ContainerInspect inspect;
  EXPECT_EQ(client_->ContainerInspectById(first, &inspect).message(),
            "Error: No such container: " + first);
}

TEST_F(RealEngineTest, AttachToAnUnknownExecIsRefused) {
  std::unique_ptr<HijackedConn> conn;
  helper::Error err = client_->ExecAttach("yv-no-such-exec", false, &conn);
  EXPECT_EQ(err.message(), "unable to upgrade to /v1.41/exec/yv-no-such-exec/start, received 404");
}

TEST_F(RealEngineTest, PullFromAnUnreachableRegistryEnds) {
  // A registry on a loopback port where nothing listens: the engine fails
  // the pull, either with an error answer or inside the progress stream.
  helper::Error err = client_->ImagePull("localhost:1/yv-none:x");
  EXPECT_EQ(err.kind(), helper::Error::Kind::kRefused) << err.message();
  EXPECT_EQ(err.message().rfind("Error response from daemon: ", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("localhost:1"), std::string::npos) << err.message();
  ASSERT_FALSE(client_->Ping());
}

TEST_F(RealEngineTest, UserWithoutSocketAccessGetsPermissionDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string message = "could not become nobody";
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
      message = client_->Ping().message();
    }
    // A short write shows as a wrong message in the parent.
    if (::write(pipe_fds[1], message.data(), message.size()) !=
        static_cast<ssize_t>(message.size())) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string message;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) message.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);

  const std::string path = env_.host.substr(std::string("unix://").size());
  EXPECT_EQ(message,
            "Got permission denied while trying to connect to the Docker daemon socket at " +
                env_.host + ": connect " + path + ": Permission denied");
}

}  // namespace
}  // namespace engine
