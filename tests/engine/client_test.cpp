// The engine client against the scripted fake engine: the wire form of each
// request, answer framings, error texts, connection reuse and the attach
// upgrade.
#include "engine/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_engine.h"

namespace engine {
namespace {

using testsupport::FakeEngine;
using testsupport::FakeReply;
using testsupport::FakeRequest;

// A Create error is only an EXPECT failure, so the caller still gets back whatever the
// out-parameter holds; a test that could meet a null client has to check before using it. The
// version is fixed at 1.41 by default, which is why the expected request targets below start with
// /v1.41.
std::unique_ptr<Client> NewClient(const std::string& host, const std::string& version = "1.41") {
  ClientConfig config;
  config.host = host;
  config.api_version = version;
  std::unique_ptr<Client> client;
  helper::Error err = Client::Create(config, &client);
  EXPECT_FALSE(err) << host << ": " << err.message();
  return client;
}

// Reads from conn until want bytes arrived or the stream ended.
std::string ReadAtLeast(HijackedConn& conn, size_t want, helper::Error* end = nullptr) {
  std::string out;
  char buf[4096];
  // The loop stops at the first read that reaches want, so the result can be longer than want: a
  // single read may bring up to 4096 bytes.
  while (out.size() < want) {
    platform::IoResult r = conn.Read(buf, sizeof buf);
    // The bytes are taken before the error is looked at, so data that a read delivers together
    // with the end of the stream is not lost.
    out.append(buf, r.n);
    if (r.err) {
      // Written only when the stream ends or fails before want bytes came. After a full read, *end
      // keeps the value the caller gave it.
      if (end != nullptr) *end = r.err;
      break;
    }
  }
  return out;
}

// With npos, the largest size_t, as the wanted size, the loop in ReadAtLeast can't be satisfied by
// data and stops only on an error. The end of the stream counts as one, so *end says how the
// stream ended.
std::string ReadToEnd(HijackedConn& conn, helper::Error* end) {
  return ReadAtLeast(conn, std::string::npos, end);
}

class ClientTest : public ::testing::Test {
 protected:
  // Must be declared before client_: the initializer of client_ asks fake_ for its address, and
  // members are destroyed in reverse order, so the client goes while its engine still exists.
  FakeEngine fake_;
  std::unique_ptr<Client> client_ = NewClient(fake_.Host());
};

// Drives each row of a table through the same steps: queue the row's answer, make the call, then
// compare the last request the fake recorded with the row. Paths, query order and percent-encoding
// are compared as exact text, so a change in how the client builds its filters shows up here.
TEST_F(ClientTest, EachOperationSendsItsRequest) {
  const std::string create_body = R"({"Image":"yv-test:latest"})";
  const std::string exec_body = R"({"Cmd":["/bin/sh"]})";
  // The calls in the table capture these output variables by reference and share them. What gets
  // decoded into them is not checked here; other tests do that.
  std::vector<ContainerSummary> list;
  size_t count = 0;
  std::string id;
  ContainerInspect inspect;
  ExecInspect exec_inspect;
  struct Case {
    std::function<helper::Error()> call;
    FakeReply reply;
    const char* method;
    std::string target;
    std::string body;
  } cases[] = {
      {[&] { return client_->Ping(); }, FakeReply::Json(200, "{}"), "GET", "/v1.41/_ping", ""},
      {[&] { return client_->ContainerList("name", "box-alice", &list); },
       FakeReply::Json(200, "[]"), "GET",
       "/v1.41/containers/json?all=1&filters=%7B%22name%22%3A%7B%22box-alice%22%3Atrue%7D%7D"
       "&limit=0",
       ""},
      {[&] { return client_->ContainerList("id", "c1", &list); }, FakeReply::Json(200, "[]"), "GET",
       "/v1.41/containers/json?all=1&filters=%7B%22id%22%3A%7B%22c1%22%3Atrue%7D%7D&limit=0", ""},
      {[&] { return client_->ContainerRemove("c1"); }, FakeReply::Json(204, ""), "DELETE",
       "/v1.41/containers/c1?force=1", ""},
      {[&] { return client_->ImageList("debian:12", &count); }, FakeReply::Json(200, "[]"), "GET",
       "/v1.41/images/json?filters=%7B%22reference%22%3A%7B%22debian%3A12%22%3Atrue%7D%7D", ""},
      {[&] { return client_->ImagePull("registry:5000/a/b:tag"); }, FakeReply::Json(200, "{}"),
       "POST", "/v1.41/images/create?fromImage=registry%3A5000%2Fa%2Fb&tag=tag", ""},
      {[&] { return client_->ContainerCreate("box-alice", create_body, &id); },
       FakeReply::Json(201, R"({"Id":"c1","Warnings":[]})"), "POST",
       "/v1.41/containers/create?name=box-alice", create_body},
      {[&] { return client_->ContainerStart("c1"); }, FakeReply::Json(204, ""), "POST",
       "/v1.41/containers/c1/start", ""},
      {[&] { return client_->ContainerInspectById("c1", &inspect); }, FakeReply::Json(200, "{}"),
       "GET", "/v1.41/containers/c1/json", ""},
      {[&] { return client_->ContainerKill("c1", "KILL"); }, FakeReply::Json(204, ""), "POST",
       "/v1.41/containers/c1/kill?signal=KILL", ""},
      {[&] { return client_->ExecCreate("c1", exec_body, &id); },
       FakeReply::Json(201, R"({"Id":"e1"})"), "POST", "/v1.41/containers/c1/exec", exec_body},
      {[&] { return client_->ExecResize("e1", 24, 80); }, FakeReply::Json(200, ""), "POST",
       "/v1.41/exec/e1/resize?h=24&w=80", ""},
      {[&] { return client_->ExecInspectById("e1", &exec_inspect); },
       FakeReply::Json(200, R"({"Running":false,"ExitCode":0})"), "GET", "/v1.41/exec/e1/json", ""},
  };
  for (Case& c : cases) {
    // The answer has to be queued before the call, because the call blocks until the fake has
    // replied.
    fake_.Push(c.reply);
    helper::Error err = c.call();
    EXPECT_FALSE(err) << c.target << ": " << err.message();
    // Kept in a local vector because got refers to an element of it and must stay valid to the end
    // of the round.
    std::vector<FakeRequest> requests = fake_.Requests();
    ASSERT_FALSE(requests.empty());
    const FakeRequest& got = requests.back();
    EXPECT_EQ(got.method, c.method) << c.target;
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.body, c.body) << c.target;
    // A request without a body must not announce a content type. Header gives an empty string for
    // that case, so one comparison covers both kinds of row.
    EXPECT_EQ(got.Header("Content-Type"), c.body.empty() ? "" : "application/json") << c.target;
    // POST and DELETE must state their length even when the body is empty, so ContainerStart is
    // expected to send a Content-Length of 0. For GET the header is not looked at.
    if (got.method != "GET") {
      EXPECT_EQ(got.Header("Content-Length"), std::to_string(c.body.size())) << c.target;
    }
    EXPECT_EQ(got.Header("Host"), "docker") << c.target;
  }
  std::vector<FakeRequest> requests = fake_.Requests();
  // Index 5 is the ImagePull row, counting from Ping at 0. A row added above it in the table
  // shifts this index.
  const FakeRequest& pull = requests[5];
  // The header must be there though its value is empty. Header alone can't tell an empty header
  // from an absent one, hence the separate HasHeader check.
  EXPECT_TRUE(pull.HasHeader("X-Registry-Auth"));
  EXPECT_EQ(pull.Header("X-Registry-Auth"), "");
  // The reference registry:5000/a/b:tag has two colons. Only the one after the last slash starts
  // the tag, so the port stays in the image name.
  EXPECT_EQ(pull.Query("fromImage"), "registry:5000/a/b");
}

// The host is given with a path and a trailing slash, "/base/". The slash must not be doubled in
// front of the version, and both an ordinary request and the attach, which has a connection of its
// own, must use the same prefix.
TEST(ClientPrefix, TcpPathPrefixAndApiVersionLeadEveryPath) {
  FakeEngine fake(FakeEngine::Listen::kTcpLoopback);
  std::unique_ptr<Client> client = NewClient(fake.Host() + "/base/", "1.43");
  fake.Push(FakeReply::Json(200, "{}"));
  ASSERT_FALSE(client->Ping());
  fake.Push(FakeReply::Upgrade());
  std::unique_ptr<HijackedConn> conn;
  ASSERT_FALSE(client->ExecAttach("e1", false, &conn));

  std::vector<FakeRequest> requests = fake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/base/v1.43/_ping");
  EXPECT_EQ(requests[0].Header("Host"), fake.Host().substr(6));
  EXPECT_EQ(requests[1].target, "/base/v1.43/exec/e1/start");
  // Host() gives back the configured text with its path and trailing slash, not a tidied form.
  EXPECT_EQ(client->Host(), fake.Host() + "/base/");
}

TEST(ClientPrefix, VersionIsAskedWithoutTheVersionPrefix) {
  FakeEngine fake(FakeEngine::Listen::kTcpLoopback);
  std::unique_ptr<Client> client = NewClient(fake.Host() + "/base/", "1.41");
  fake.Push(FakeReply::Json(
      200, R"({"Version":"29.0.0","ApiVersion":"1.52","MinAPIVersion":"1.44","Os":"linux"})"));
  VersionRange range;
  ASSERT_FALSE(client->Version(&range));
  EXPECT_EQ(range.ApiVersion, "1.52");
  EXPECT_EQ(range.MinAPIVersion, "1.44");
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests()[0].method, "GET");
  EXPECT_EQ(fake.Requests()[0].target, "/base/version");
}

// The answer is the engine's minimum, provided that it is well formed, higher than the refused
// version and not above a stated maximum; otherwise it is empty. For a minimum of 1.100 and a
// maximum of 1.200 the parts compare as 100 > 41 and 100 <= 200, giving 1.100, whereas as text
// "1.100" sorts before "1.41".
TEST(ApiVersion, TheLowestAcceptedVersion) {
  const struct {
    VersionRange range;
    const char* refused;
    // Empty means that there is no version worth trying instead.
    const char* want;
  } cases[] = {
      {{"1.52", "1.44"}, "1.41", "1.44"},
      {{"", "1.44"}, "1.41", "1.44"},         // no maximum given: the minimum
      {{"1.52", "1.100"}, "1.41", ""},        // above the maximum
      {{"1.200", "1.100"}, "1.41", "1.100"},  // numbers, not texts, are compared
      {{"1.52", "1.41"}, "1.41", ""},         // 1.41 is accepted: nothing would help
      {{"1.52", "1.24"}, "1.41", ""},         // never below 1.41
      {{"1.52", ""}, "1.41", ""},
      {{"1.52", "1.44x"}, "1.41", ""},
      {{"1.52", "v1.44"}, "1.41", ""},
      {{"2.0", "2.0"}, "1.41", "2.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LowestAcceptedVersion(c.range, c.refused), c.want)
        << c.range.MinAPIVersion << " to " << c.range.ApiVersion;
  }
}

// Covers the decoding of container lists, container inspection, exec inspection and image lists in
// turn, with stress on what absent, null and look-alike members turn into.
TEST_F(ClientTest, DecodesTheFieldsTheProgramReads) {
  fake_.Push(FakeReply::Json(200, R"([
    {"Id":"a1","Names":["/box-bob"],"State":"exited","Image":"x"},
    {"Id":"b2","Names":["/box-bobby","/alias"],"State":"running"},
    {"Id":"c3"}])"));
  std::vector<ContainerSummary> list;
  ASSERT_FALSE(client_->ContainerList("name", "box-bob", &list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Id, "a1");
  EXPECT_EQ(list[0].Names, std::vector<std::string>{"/box-bob"});
  EXPECT_EQ(list[0].State, "exited");
  EXPECT_EQ(list[1].Names, (std::vector<std::string>{"/box-bobby", "/alias"}));
  // The third entry has only an Id. Missing members leave their fields empty and do not make the
  // answer an error.
  EXPECT_EQ(list[2].State, "");

  struct Case {
    const char* body;
    std::vector<std::string> exec_ids;
    // Tells a list that the engine gave, even an empty one, from none at all: "ExecIDs":[] counts
    // as listed, while null and a missing member do not. ExecIDs is empty in all of those cases,
    // so this flag is the only difference.
    bool listed;
    bool has_state;
    // False when the answer has no State object. Running and ExitCode are then false and 0, which
    // would otherwise look like a container that ended well.
    bool running;
    int64_t exit_code;
  } cases[] = {
      {R"({"ExecIDs":null,"State":{"Running":false,"ExitCode":137}})", {}, false, true, false, 137},
      {R"({"State":{"Running":true,"ExitCode":0}})", {}, false, true, true, 0},
      {R"({"ExecIDs":["e1","e2"],"State":{"Running":true,"ExitCode":0}})",
       {"e1", "e2"},
       true,
       true,
       true,
       0},
      {R"({"ExecIDs":[]})", {}, true, false, false, 0},
  };
  for (const Case& c : cases) {
    fake_.Push(FakeReply::Json(200, c.body));
    ContainerInspect inspect;
    // Filled beforehand to show that decoding replaces old contents: with null or no ExecIDs in
    // the answer, "stale" must be gone too.
    inspect.ExecIDs = {"stale"};
    ASSERT_FALSE(client_->ContainerInspectById("c1", &inspect)) << c.body;
    EXPECT_EQ(inspect.ExecIDs, c.exec_ids) << c.body;
    EXPECT_EQ(inspect.ExecIDsListed, c.listed) << c.body;
    EXPECT_EQ(inspect.HasState, c.has_state) << c.body;
    EXPECT_EQ(inspect.Running, c.running) << c.body;
    EXPECT_EQ(inspect.ExitCode, c.exit_code) << c.body;
  }

  // The configured user and the labels, for telling whose a container is,
  // among the members that are not read: those of the same names elsewhere
  // count for nothing.
  fake_.Push(FakeReply::Json(
      200,
      R"({"Id":"c1","Name":"/box-bob","HostConfig":{"Binds":["/a:/b"],"User":"0:0","Labels":{"x":"y"}},)"
      R"("State":{"Status":"running","Running":true,"Health":{"Status":"ok"},"ExitCode":3},)"
      R"("Config":{"Env":["A=1"],"User":"1001:1001","Image":"i",)"
      R"("Labels":{"org.yv-shell.user":"bob","n":1}},"Mounts":[{"Labels":{"x":"y"}}]})"));
  ContainerInspect owned;
  ASSERT_FALSE(client_->ContainerInspectById("c1", &owned));
  // The answer also has "User":"0:0" under HostConfig. Taking that one would make the container
  // look like root's, so only the member directly under Config may count.
  EXPECT_EQ(owned.User, "1001:1001");
  // The label "n" has the number 1 as its value and is left out without an error, since only
  // string values fit the map. The labels under HostConfig and Mounts must not get in either.
  EXPECT_EQ(owned.Labels, (std::map<std::string, std::string>{{"org.yv-shell.user", "bob"}}));
  EXPECT_TRUE(owned.Running);
  EXPECT_EQ(owned.ExitCode, 3);
  EXPECT_EQ(owned.Status, "running");
  EXPECT_EQ(owned.Id, "c1");
  EXPECT_EQ(owned.Name, "/box-bob");
  // A member that is not read is still checked: a broken answer is not taken.
  fake_.Push(FakeReply::Json(200, R"({"HostConfig":{"Binds":[}},"Config":{"User":"1001:1001"}})"));
  // The fault, an array closed by a brace, sits in HostConfig.Binds, which the client has no use
  // for, and the User after it is well formed. The whole answer must still be refused.
  EXPECT_TRUE(client_->ContainerInspectById("c1", &owned));

  // An exec's life as each engine reports it: an exit code only once it
  // has ended. Podman sends 0 before that; its "CanRemove" tells.
  const struct {
    const char* body;
    bool running;
    // A zero exit code needs other evidence that the exec has ended. With Running false and
    // ExitCode 0, a Pid of 41 or a CanRemove of true gives an exit code; Pid 0 with CanRemove
    // false is an exec that was created but not started. A code other than 0, such as 126 with Pid
    // 0, is proof by itself, and null is never a code.
    bool has_exit_code;
    int64_t exit_code;
    int64_t pid;
  } execs[] = {
      {R"({"Running":false,"ExitCode":null,"Pid":0,"CanRemove":false})", false, false, 0, 0},
      {R"({"Running":true,"ExitCode":null,"Pid":41,"CanRemove":false})", true, false, 0, 41},
      {R"({"Running":false,"ExitCode":3,"Pid":41,"CanRemove":false})", false, true, 3, 41},
      {R"({"Running":false,"ExitCode":0,"Pid":41,"CanRemove":false})", false, true, 0, 41},
      {R"({"Running":false,"ExitCode":126,"Pid":0,"CanRemove":false})", false, true, 126, 0},
      // Podman: created, running, ended with 0 and with 5.
      {R"({"Running":false,"ExitCode":0,"Pid":0,"CanRemove":false})", false, false, 0, 0},
      {R"({"Running":true,"ExitCode":0,"Pid":42,"CanRemove":false})", true, false, 0, 42},
      {R"({"Running":false,"ExitCode":0,"Pid":0,"CanRemove":true})", false, true, 0, 0},
      {R"({"Running":false,"ExitCode":5,"Pid":0,"CanRemove":true})", false, true, 5, 0},
  };
  for (const auto& c : execs) {
    fake_.Push(FakeReply::Json(200, c.body));
    // Made anew in each round, so a value decoded for the row before can't hide a field that was
    // not set.
    ExecInspect exec;
    ASSERT_FALSE(client_->ExecInspectById("e1", &exec)) << c.body;
    EXPECT_EQ(exec.Running, c.running) << c.body;
    EXPECT_EQ(exec.HasExitCode, c.has_exit_code) << c.body;
    EXPECT_EQ(exec.ExitCode, c.exit_code) << c.body;
    EXPECT_EQ(exec.Pid, c.pid) << c.body;
  }

  fake_.Push(FakeReply::Json(200, R"([{"Id":"sha256:1"},{"Id":"sha256:2"}])"));
  size_t count = 0;
  ASSERT_FALSE(client_->ImageList("debian", &count));
  EXPECT_EQ(count, 2u);
}

// An answer in chunks must be read up to its closing chunk, even after the JSON in it is complete.
// Bytes left on the connection would be taken for the start of the next answer.
TEST_F(ClientTest, ReadsChunkedAnswersAndKeepsTheConnection) {
  FakeReply list = FakeReply::Json(200, "");
  // The cuts fall inside the strings "a1" and "/box", so the chunks must be joined before, or
  // while, the JSON is parsed. No chunk is valid JSON by itself.
  list.chunks = {R"([{"Id":"a)", R"(1","Names":["/bo)", R"(x"],"State":"running"}])"};
  fake_.Push(list);
  std::vector<ContainerSummary> containers;
  ASSERT_FALSE(client_->ContainerList("name", "box", &containers));
  ASSERT_EQ(containers.size(), 1u);
  EXPECT_EQ(containers[0].Id, "a1");
  EXPECT_EQ(containers[0].Names, std::vector<std::string>{"/box"});

  // A long progress stream, read to its end: the next request then goes
  // out on the same connection.
  FakeReply pull = FakeReply::Json(200, "");
  // About 93 bytes a line, so some 370 kB in all: far more than one read brings in.
  for (int i = 0; i < 4000; ++i) {
    pull.chunks.push_back(R"({"status":"Downloading","progressDetail":{"current":)" +
                          std::to_string(i) +
                          R"(,"total":4000},"id":"0123456789ab"})"
                          "\r\n");
  }
  fake_.Push(pull);
  ASSERT_FALSE(client_->ImagePull("debian"));
  fake_.Push(FakeReply::Json(200, "{}"));
  ASSERT_FALSE(client_->Ping());

  std::vector<FakeRequest> requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The fake numbers its connections. Equal numbers show that the list, the pull and the ping all
  // went over one.
  EXPECT_EQ(requests[1].connection, requests[0].connection);
  EXPECT_EQ(requests[2].connection, requests[0].connection);
}

// With neither a Content-Length nor chunks, the end of the connection is what marks the end of the
// body. The client must accept that as a complete answer and open a new connection for the next
// request.
TEST_F(ClientTest, ReadsAnAnswerThatEndsWithTheConnection) {
  fake_.Push(
      FakeReply::Raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
                     R"([{"Id":"a1","Names":["/x"],"State":"exited"}])"));
  std::vector<ContainerSummary> list;
  ASSERT_FALSE(client_->ContainerList("name", "x", &list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].State, "exited");

  fake_.Push(FakeReply::Json(200, "{}"));
  ASSERT_FALSE(client_->Ping());
  std::vector<FakeRequest> requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].connection, requests[0].connection);
}

TEST_F(ClientTest, RecoversWhenTheEngineDropsAKeptConnection) {
  // Looks reusable (HTTP/1.1, no "Connection: close"), but the fake closes it.
  fake_.Push(FakeReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"));
  ASSERT_FALSE(client_->Ping());
  fake_.Push(FakeReply::Json(200, "[]"));
  std::vector<ContainerSummary> list;
  // The client may notice the closed connection before it sends the request or only when no answer
  // comes. The test does not care which, only that the caller sees no error.
  helper::Error err = client_->ContainerList("name", "x", &list);
  EXPECT_FALSE(err) << err.message();
}

// The text after the prefix is the "message" member if that is a string, otherwise the whole body,
// in both cases without the white space around it. So "boom\n" becomes "boom", while
// {"message":42} is shown as it came. An empty body leaves the prefix with its trailing space.
TEST_F(ClientTest, ErrorAnswersCarryTheDaemonsMessage) {
  FakeReply chunked = FakeReply::Json(400, "");
  chunked.chunks = {R"({"mess)", R"(age":"split message"})"};
  // Put together by hand to get a content type of text/plain. The body has blanks on both sides to
  // show that both ends are trimmed.
  FakeReply plain;
  plain.status = 500;
  plain.headers = {{"Content-Type", "text/plain"}};
  plain.body = "  plain failure \n";
  struct Case {
    FakeReply reply;
    std::string want;
  } cases[] = {
      {FakeReply::Json(500, R"({"message":"boom\n"})"), "Error response from daemon: boom"},
      {FakeReply::Json(409, R"({"error":"x"})"), R"(Error response from daemon: {"error":"x"})"},
      {FakeReply::Json(500, R"({"message":42})"), R"(Error response from daemon: {"message":42})"},
      {FakeReply::Json(500, ""), "Error response from daemon: "},
      {plain, "Error response from daemon: plain failure"},
      {chunked, "Error response from daemon: split message"},
  };
  for (const Case& c : cases) {
    fake_.Push(c.reply);
    helper::Error err = client_->Ping();
    EXPECT_EQ(err.message(), c.want);
  }
}

// The kind of each refusal, as Docker and Podman answer them.
TEST_F(ClientTest, RefusalsCarryTheirKind) {
  using Kind = helper::Error::Kind;
  ContainerInspect inspect;
  ExecInspect exec;
  std::string id;
  const std::string body = "{}";
  // A version refusal can meet any request; Ping stands in for all of them here.
  auto info = [&] { return client_->Ping(); };
  auto create = [&] { return client_->ContainerCreate("box-bob", body, &id); };
  auto kill = [&] { return client_->ContainerKill("c1", "KILL"); };
  auto exec_create = [&] { return client_->ExecCreate("c1", body, &id); };
  auto remove = [&] { return client_->ContainerRemove("c1"); };
  auto inspect_container = [&] { return client_->ContainerInspectById("c1", &inspect); };
  auto inspect_exec = [&] { return client_->ExecInspectById("e1", &exec); };
  auto start = [&] { return client_->ContainerStart("c1"); };
  auto pull = [&] { return client_->ImagePull("yv-missing:none"); };
  // This refusal comes as plain text, not JSON, with a status of 400. The next row has the same
  // status with another message and must stay kRefused, so it is the wording that counts.
  FakeReply too_old;
  too_old.status = 400;
  too_old.headers = {{"Content-Type", "text/plain"}};
  too_old.body =
      "client version 1.41 is too old. Minimum supported API version is 1.44, please upgrade "
      "your client to a newer version\n";
  struct Case {
    // Names the row in a failure message, since several rows share a call and a status.
    const char* what;
    std::function<helper::Error()> call;
    FakeReply reply;
    Kind want;
  } cases[] = {
      {"docker: API version too old", info, too_old, Kind::kApiTooOld},
      {"a 400 of another kind", info, FakeReply::Json(400, R"({"message":"bad parameter"})"),
       Kind::kRefused},
      {"docker: name taken", create,
       FakeReply::Json(409, R"({"message":"Conflict. The container name \"/box-bob\" is )"
                            R"(already in use by container \"c0\"."})"),
       Kind::kNameConflict},
      {"podman: name taken", create,
       FakeReply::Json(500, R"({"cause":"that name is already in use","message":"container )"
                            R"(create: the container name \"box-bob\" is already in use",)"
                            R"("response":500})"),
       Kind::kNameConflict},
      {"docker: no such image", create,
       FakeReply::Json(404, R"({"message":"No such image: yv-missing:none"})"), Kind::kNotFound},
      {"podman: no such image", create,
       FakeReply::Json(404, R"({"cause":"image not known","message":"no such image",)"
                            R"("response":404})"),
       Kind::kNotFound},
      {"docker: kill of a stopped container", kill,
       FakeReply::Json(409, R"({"message":"Cannot kill container: c1: Container c1 is not )"
                            R"(running"})"),
       Kind::kNotRunning},
      {"podman: kill of a stopped container", kill,
       FakeReply::Json(500, R"({"cause":"container state improper","message":"can only kill )"
                            R"(running containers","response":500})"),
       Kind::kNotRunning},
      {"a kill refused", kill, FakeReply::Json(500, R"({"message":"permission denied"})"),
       Kind::kRefused},
      {"docker: exec in a stopped container", exec_create,
       FakeReply::Json(409, R"({"message":"Container c1 is not running"})"), Kind::kNotRunning},
      {"podman: exec in a stopped container", exec_create,
       FakeReply::Json(500, R"({"cause":"container state improper","message":"can only )"
                            R"(create exec sessions on running containers"})"),
       Kind::kNotRunning},
      {"podman: exec in a removed container", exec_create,
       FakeReply::Json(404, R"({"cause":"no such container","message":"no container with )"
                            R"(name or ID \"c1\" found: no such container"})"),
       Kind::kNotFound},
      {"docker: removal under way", remove,
       FakeReply::Json(409, R"({"message":"removal of container c1 is already in progress"})"),
       Kind::kNotRunning},
      {"removed already", remove, FakeReply::Json(404, R"({"message":"No such container: c1"})"),
       Kind::kNotFound},
      {"inspected after its removal", inspect_container,
       FakeReply::Json(404, R"({"message":"No such container: c1"})"), Kind::kNotFound},
      {"an exec gone", inspect_exec,
       FakeReply::Json(404, R"({"message":"No such exec instance: e1"})"), Kind::kNotFound},
      {"a start refused", start, FakeReply::Json(500, R"({"message":"OCI runtime create failed"})"),
       Kind::kRefused},
      {"a pull refused", pull,
       FakeReply::Json(500, R"({"message":"Get \"https://registry-1.docker.io/v2/\": dial )"
                            R"(tcp: lookup registry-1.docker.io: no such host"})"),
       Kind::kRefused},
  };
  for (const Case& c : cases) {
    fake_.Push(c.reply);
    helper::Error err = c.call();
    EXPECT_EQ(err.kind(), c.want) << c.what << ": " << err.message();
  }
}

// A pull that fails once the engine has answered 200 reports it inside its
// progress stream; a line may come in pieces, and the first report counts.
TEST_F(ClientTest, PullReportsTheErrorInsideItsProgressStream) {
  // Two healthy lines put before the error, so the client can't settle the outcome by the first
  // line alone. The id "none" is the tag being pulled.
  const std::string progress =
      R"({"status":"Pulling from library/x","id":"none"})"
      "\r\n"
      R"({"status":"Downloading","progressDetail":{"current":1,"total":2},"id":"a1"})"
      "\r\n";
  // One line of more than 100000 bytes. The client may give up on the contents of such a line but
  // must find its end again, or the error line that follows would be lost.
  const std::string long_progress =
      R"({"status":"Downloading","progress":")" + std::string(100000, '=') + "\"}\r\n";
  struct Case {
    const char* what;
    // The boundaries between chunks do not follow the lines: some cases cut a JSON string in two,
    // and one ends without a line feed, so what is left over at the end of the stream must be
    // examined as well.
    std::vector<std::string> chunks;
    std::string want;  // the error's message; empty: success
  } cases[] = {
      {"docker: access denied",
       {progress, R"({"errorDetail":{"message":"pull access denied for x, repository does )",
        R"(not exist or may require 'docker login'"},"error":"pull access denied for x"})"
        "\r\n"},
       "pull access denied for x, repository does not exist or may require 'docker login'"},
      {"manifest unknown, without a last line feed",
       {progress + R"({"errorDetail":{"message":"manifest unknown"},"error":"manifest unknown"})"},
       "manifest unknown"},
      {"podman: only the error, split across chunks",
       {R"({"progressDetail":{},"errorDetail":{"message":"pinging container registry )",
        R"(r.example: dial tcp: lookup r.example: no such host"},"error":"pinging"})"
        "\n"},
       "pinging container registry r.example: dial tcp: lookup r.example: no such host"},
      {"an error without detail",
       {progress, R"({"error":"no such host"})"
                  "\n"},
       "no such host"},
      {"the first of two",
       {R"({"error":"first"})"
        "\n"
        R"({"error":"second"})"
        "\n"},
       "first"},
      {"after a progress line too long to be a report",
       {long_progress, R"({"error":"manifest unknown"})"
                       "\n"},
       "manifest unknown"},
      {"a pull that succeeds",
       {progress, R"({"status":"Status: Downloaded newer image"})"
                  "\n"},
       ""},
      {"lines that are not JSON", {"not json\n[1,2]\n\"error\"\n"}, ""},
  };
  for (const Case& c : cases) {
    FakeReply reply = FakeReply::Json(200, "");
    reply.chunks = c.chunks;
    fake_.Push(reply);
    helper::Error err = client_->ImagePull("x:none");
    // When a line has both, the message in errorDetail wins over the shorter "error". In the first
    // case only the former mentions 'docker login'.
    EXPECT_EQ(err.message(), c.want.empty() ? "" : "Error response from daemon: " + c.want)
        << c.what;
    // The HTTP status was 200 in each case, yet an error in the stream has the same kind as a pull
    // refused outright.
    EXPECT_EQ(err.kind(),
              c.want.empty() ? helper::Error::Kind::kNone : helper::Error::Kind::kRefused)
        << c.what;
  }
}

// The pull's progress summed over its layers, from the stream as Docker
// writes it: lines cut across chunks, lines about no layer ("Pulling from",
// "Digest", the tag's id), a layer present already (no size), and a repeated
// line that changes nothing (no call).
TEST_F(ClientTest, PullProgressIsSummedOverTheLayers) {
  FakeReply reply = FakeReply::Json(200, "");
  // The id "1" on the first line is the tag of yv/app:1, so it is not counted as a layer. Were it
  // counted, the totals would end at 4 layers instead of 3.
  reply.chunks = {
      R"({"status":"Pulling from yv/app","id":"1"})"
      "\n",
      R"({"status":"Already exists","progressDetail":{},"id":"aaa"})"
      "\n"
      R"({"status":"Pulling fs layer","progressDetail":{},"id":"bbb"})"
      "\n"
      R"({"status":"Pulling fs layer","progressDetail":{},"id":"ccc"})"
      "\n",
      R"({"status":"Downloading","progressDetail":{"current":100,"total":1000},)",
      R"("progress":"[>   ]","id":"bbb"})"
      "\n"
      R"({"status":"Downloading","progressDetail":{"current":100,"total":1000},"id":"bbb"})"
      "\n"
      R"({"status":"Downloading","progressDetail":{"current":50,"total":500},"id":"ccc"})"
      "\n",
      R"({"status":"Download complete","progressDetail":{},"id":"bbb"})"
      "\n"
      R"({"status":"Extracting","progressDetail":{"current":7,"total":1000},"id":"bbb"})"
      "\n"
      R"({"status":"Pull complete","progressDetail":{},"id":"bbb"})"
      "\n"
      R"({"status":"Pull complete","progressDetail":{},"id":"ccc"})"
      "\n"
      R"({"status":"Digest: sha256:0123"})"
      "\n"
      R"({"status":"Status: Downloaded newer image for yv/app:1"})"
      "\n"};
  fake_.Push(reply);
  std::vector<std::string> seen;
  helper::Error err = client_->ImagePull("yv/app:1", [&seen](const engine::PullState& s) {
    seen.push_back(std::to_string(s.layers_done) + "/" + std::to_string(s.layers) + " " +
                   std::to_string(s.bytes) + "/" + std::to_string(s.total));
  });
  ASSERT_FALSE(err) << err.message();
  // The layer aaa, present already, gives 1/1; bbb and ccc raise the count to 3. Then bbb brings
  // 100 of 1000 bytes and ccc 50 of 500, together 150/1500. "Download complete" lifts bbb to its
  // full 1000, so 1050. The "Extracting" line changes nothing: its 7 bytes are not download
  // progress. When ccc is complete its 50 becomes 500, which makes 1500/1500.
  const std::vector<std::string> want = {"1/1 0/0",       "1/2 0/0",      "1/3 0/0",
                                         "1/3 100/1000",  "1/3 150/1500", "1/3 1050/1500",
                                         "2/3 1050/1500", "3/3 1500/1500"};
  EXPECT_EQ(seen, want);
  // An error in the stream ends the calls with it.
  reply.chunks = {R"({"status":"Pulling fs layer","progressDetail":{},"id":"bbb"})"
                  "\n"
                  R"({"errorDetail":{"message":"unauthorized"},"error":"unauthorized"})"
                  "\n"
                  R"({"status":"Pull complete","progressDetail":{},"id":"bbb"})"
                  "\n"};
  fake_.Push(reply);
  // The second callback appends to the same vector, so the calls of the first pull must go.
  seen.clear();
  err = client_->ImagePull("yv/app:1", [&seen](const engine::PullState& s) {
    seen.push_back(std::to_string(s.layers_done) + "/" + std::to_string(s.layers));
  });
  EXPECT_EQ(err.message(), "Error response from daemon: unauthorized");
  // The "Pull complete" line after the error would have made it 1/1. The missing second entry
  // shows that nothing is reported once the error has been read.
  EXPECT_EQ(seen, std::vector<std::string>{"0/1"});
}

TEST_F(ClientTest, NotFoundNamesTheContainerOnInspectAndRemove) {
  const std::string body = R"({"message":"No such container: c9"})";
  fake_.Push(FakeReply::Json(404, body));
  ContainerInspect inspect;
  // For these two operations "Error: " replaces the usual "Error response from daemon: " in front
  // of the text.
  EXPECT_EQ(client_->ContainerInspectById("c9", &inspect).message(),
            "Error: No such container: c9");
  fake_.Push(FakeReply::Json(404, body));
  EXPECT_EQ(client_->ContainerRemove("c9").message(), "Error: No such container: c9");
  // Other operations keep the daemon's own text.
  fake_.Push(FakeReply::Json(404, R"({"message":"No such exec instance: e9"})"));
  ExecInspect exec;
  EXPECT_EQ(client_->ExecInspectById("e9", &exec).message(),
            "Error response from daemon: No such exec instance: e9");
}

TEST_F(ClientTest, MalformedAnswersAreErrorsNamingTheRequest) {
  fake_.Push(FakeReply::Raw("garbage\r\n\r\n"));
  helper::Error err = client_->Ping();
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix. The rest of the message, which tells what was wrong
  // with the answer, is left open.
  EXPECT_EQ(err.message().rfind("error during connect: GET /v1.41/_ping: ", 0), 0u)
      << err.message();

  fake_.Push(FakeReply::Json(200, "not json"));
  std::vector<ContainerSummary> list;
  err = client_->ContainerList("name", "x", &list);
  EXPECT_EQ(
      err.message().rfind("unable to decode the engine's answer to GET /v1.41/containers/json", 0),
      0u)
      << err.message();

  // The status says created, but without an Id the caller would have no container to go on with,
  // so success must not be reported.
  fake_.Push(FakeReply::Json(201, R"({"Warnings":[]})"));
  std::string id;
  EXPECT_TRUE(client_->ContainerCreate("x", "{}", &id));
}

// Four threads share one client and make 25 calls each. A connection used by two calls at once
// would hand one thread the other's answer.
TEST_F(ClientTest, CallsFromSeveralThreadsAtOnce) {
  // A handler builds each answer from its own request. Answers queued with Push could not be
  // matched to calls here, since the order in which the threads' requests arrive is not fixed.
  fake_.SetHandler([](const FakeRequest& req) {
    nlohmann::json answer = nlohmann::json::array({{{"Id", req.Query("filters")}}});
    return FakeReply::Json(200, answer.dump());
  });
  std::vector<std::thread> threads;
  // One slot for each thread, so the threads write without a lock. The main thread reads the slots
  // only after joining them all.
  std::vector<std::string> failures(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Unique among the 100 calls: the 18th call of thread 2 asks for "2-17" and must get back
        // {"id":{"2-17":true}}.
        std::string value = std::to_string(t) + "-" + std::to_string(i);
        std::vector<ContainerSummary> list;
        helper::Error err = client_->ContainerList("id", value, &list);
        // Each answer echoes its own request: a crossed connection shows.
        std::string want = R"({"id":{")" + value + R"(":true}})";
        if (err || list.size() != 1 || list[0].Id != want) {
          // The value goes in front so that the slot is not empty even when the call itself
          // reported no error and only its contents were wrong.
          failures[t] = value + ": " + err.message();
          return;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

// ---- Attach

TEST_F(ClientTest, AttachHandsOutBytesThatCameWithTheUpgradeFirst) {
  // Small: all in one read with the header; large: spills over into reads
  // from the socket.
  for (size_t size : {size_t{12}, size_t{300000}}) {
    std::string early(size, 'x');
    // A running alphabet instead of a single letter, so that blocks in the wrong order show. A
    // read of 4096 bytes is not a multiple of 26, so pieces that are swapped or repeated break the
    // sequence.
    for (size_t i = 0; i < size; ++i) early[i] = static_cast<char>('a' + i % 26);
    fake_.Push(FakeReply::Upgrade(early));
    std::unique_ptr<HijackedConn> conn;
    helper::Error err = client_->ExecAttach("e1", true, &conn);
    ASSERT_FALSE(err) << err.message();
    // The fake hands its side over once all of early is sent.
    EXPECT_EQ(ReadAtLeast(*conn, size), early) << size;
    std::unique_ptr<testsupport::FakeConn> engine_side = fake_.TakeHijacked();
    ASSERT_NE(engine_side, nullptr);
    // Starts with a character that is not in the early data, which makes it plain where the bytes
    // sent after the upgrade begin.
    ASSERT_TRUE(engine_side->Write("|later"));
    EXPECT_EQ(ReadAtLeast(*conn, 6), "|later") << size;

    // Input, then a half-close: the engine sees the end of input while the
    // output still flows.
    ASSERT_FALSE(conn->Write("typed input", 11).err);
    ASSERT_TRUE(conn->CanCloseWrite());
    ASSERT_FALSE(conn->CloseWrite());
    // ReadAll returns only when the input has ended, so this line also proves that CloseWrite
    // reached the engine.
    EXPECT_EQ(engine_side->ReadAll(), "typed input");
    ASSERT_TRUE(engine_side->Write("after input ended"));
    // Dropping the fake's side closes the connection. Without that, ReadToEnd below would wait for
    // ever.
    engine_side.reset();
    helper::Error end;
    EXPECT_EQ(ReadToEnd(*conn, &end), "after input ended");
    // A normal end of the stream also comes as an error value; IsEof tells it from a real failure.
    EXPECT_TRUE(end.IsEof()) << end.message();
  }

  // The request of the last round; both rounds send the same. The Tty member of the body is the
  // second argument of ExecAttach.
  const FakeRequest req = fake_.Requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1.41/exec/e1/start");
  EXPECT_EQ(req.Header("Connection"), "Upgrade");
  EXPECT_EQ(req.Header("Upgrade"), "tcp");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.body, R"({"Detach":false,"Tty":true})");
}

// The first ping leaves an open connection that could be used again. The attach must not take it,
// because that connection turns into a raw byte stream and can carry no further requests. The
// second ping then shows that the kept one is still in use.
TEST_F(ClientTest, AttachGoesOnItsOwnConnection) {
  fake_.Push(FakeReply::Json(200, "{}"));
  ASSERT_FALSE(client_->Ping());
  fake_.Push(FakeReply::Upgrade());
  std::unique_ptr<HijackedConn> conn;
  ASSERT_FALSE(client_->ExecAttach("e1", false, &conn));
  fake_.Push(FakeReply::Json(200, "{}"));
  ASSERT_FALSE(client_->Ping());

  std::vector<FakeRequest> requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].body, R"({"Detach":false,"Tty":false})");
  EXPECT_NE(requests[1].connection, requests[0].connection);
  EXPECT_EQ(requests[2].connection, requests[0].connection);
}

// Some answers to an attach are a plain 200 that announces the close, not an upgrade. What follows
// the empty line is then already the command's output, and "raw output" must come out in front of
// what is sent later.
TEST_F(ClientTest, AttachAcceptsAnAnswerThatAnnouncesTheClose) {
  fake_.Push(
      FakeReply::Raw("HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
                     "Connection: close\r\n\r\nraw output",
                     FakeReply::Then::kHijack));
  std::unique_ptr<HijackedConn> conn;
  helper::Error err = client_->ExecAttach("e1", true, &conn);
  ASSERT_FALSE(err) << err.message();
  std::unique_ptr<testsupport::FakeConn> engine_side = fake_.TakeHijacked();
  ASSERT_NE(engine_side, nullptr);
  ASSERT_TRUE(engine_side->Write(" and more"));
  engine_side.reset();
  helper::Error end;
  EXPECT_EQ(ReadToEnd(*conn, &end), "raw output and more");
  EXPECT_TRUE(end.IsEof());
}

// A refused attach names the path and the status but not the engine's message. A 200 is no success
// by itself: the JSON answer in the last row fails, unlike the raw stream in the test above.
TEST_F(ClientTest, AttachFailsWhenTheEngineDoesNotUpgrade) {
  struct Case {
    FakeReply reply;
    std::string want;
  } cases[] = {
      {FakeReply::Json(500, R"({"message":"oops"})"),
       "unable to upgrade to /v1.41/exec/e1/start, received 500"},
      {FakeReply::Json(404, R"({"message":"No such exec instance: e1"})"),
       "unable to upgrade to /v1.41/exec/e1/start, received 404"},
      {FakeReply::Json(200, ""), "unable to upgrade to /v1.41/exec/e1/start, received 200"},
  };
  for (const Case& c : cases) {
    fake_.Push(c.reply);
    std::unique_ptr<HijackedConn> conn;
    EXPECT_EQ(client_->ExecAttach("e1", true, &conn).message(), c.want);
    // The out-parameter stays null on failure, so a caller can't go on with a connection that was
    // never upgraded.
    EXPECT_EQ(conn, nullptr);
  }
}

// ---- Connection failures

// A socket that exists but takes no connections: bound, never listening.
class DeafSocket {
 public:
  // Connecting to a socket that is bound but does not listen is refused at once. Keeping it bound
  // also holds the TCP port, so no other process can start to listen there while the test runs.
  explicit DeafSocket(int family) : fd_(::socket(family, SOCK_STREAM, 0)) {
    if (family == AF_UNIX) {
      // A writable array, since mkdtemp replaces the X characters in place.
      char tmpl[] = "/tmp/yv-deaf.XXXXXX";
      dir_ = ::mkdtemp(tmpl);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::string path = dir_ + "/docker.sock";
      // copy adds no terminating null. The zeroed addr and the limit of one byte less than the
      // array make sure that there is one.
      path.copy(addr.sun_path, sizeof addr.sun_path - 1);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      host_ = "unix://" + path;
    } else {
      sockaddr_in addr{};
      // The port stays 0, so bind picks a free one and getsockname has to be asked which it was.
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      host_ = "tcp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }
  }
  ~DeafSocket() {
    ::close(fd_);
    // Only the Unix variant has a directory. Closing a socket does not remove its file, and rmdir
    // takes only an empty directory, so the file goes first.
    if (!dir_.empty()) {
      ::unlink((dir_ + "/docker.sock").c_str());
      ::rmdir(dir_.c_str());
    }
  }
  const std::string& host() const { return host_; }

 private:
  int fd_;
  std::string dir_;
  std::string host_;
};

// Three different failures, a missing directory, a Unix socket without a listener and a refused
// TCP port, must all give the same text with the host as configured.
TEST(ClientConnect, NothingListeningGivesTheConnectText) {
  DeafSocket unix_socket(AF_UNIX), tcp_socket(AF_INET);
  for (const std::string& host : {std::string("unix:///tmp/yv-no-such-dir/docker.sock"),
                                  unix_socket.host(), tcp_socket.host()}) {
    // Making a client succeeds even for a dead address: the connection is only tried with the
    // first request.
    std::unique_ptr<Client> client = NewClient(host);
    ASSERT_NE(client, nullptr);
    const std::string want =
        "Cannot connect to the Docker daemon at " + host + ". Is the docker daemon running?";
    EXPECT_EQ(client->Ping().message(), want);
    std::unique_ptr<HijackedConn> conn;
    // The attach opens its own connection, so its failure is checked apart from that of Ping.
    EXPECT_EQ(client->ExecAttach("e1", true, &conn).message(), want);
  }
}

// Each setting is resolved by itself. In the third case the host and version come from the
// environment while the certificate path, not set there, still comes from the file.
TEST(ResolveClientConfigTest, EnvironmentThenFileThenDefault) {
  // The fields are filled by position, and the order differs: here it is host, certificate path,
  // version, but in the expected ClientConfig the version comes before the certificate path.
  const ClientFileSettings file{"unix:///run/file.sock", "/etc/file-tls", "1.44"};
  const struct {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;  // set for the case, then unset
    ClientFileSettings file;
    // When false, variables that are set must have no effect; the last case sets two of them and
    // still expects the defaults.
    bool use_environment;
    ClientConfig want;
  } cases[] = {
      {"defaults", {}, {}, true, {"unix:///var/run/docker.sock", "1.41", "", false}},
      {"the file's", {}, file, true, {"unix:///run/file.sock", "1.44", "/etc/file-tls", true}},
      {"the environment first",
       {{"DOCKER_HOST", "tcp://env:2376"}, {"DOCKER_API_VERSION", "1.43"}},
       file,
       true,
       {"tcp://env:2376", "1.43", "/etc/file-tls", true}},
      {"empty variables are unset",
       {{"DOCKER_HOST", ""}, {"DOCKER_CERT_PATH", ""}},
       file,
       true,
       {"unix:///run/file.sock", "1.44", "/etc/file-tls", true}},
      {"confined: the environment is not read",
       {{"DOCKER_HOST", "tcp://env:2376"}, {"DOCKER_CERT_PATH", "/tmp/mine"}},
       {},
       false,
       {"unix:///var/run/docker.sock", "1.41", "", false}},
  };
  for (const auto& c : cases) {
    for (const auto& [name, value] : c.env) setenv(name, value, 1);
    const ClientConfig got = ResolveClientConfig(c.file, c.use_environment);
    // Unset right after the call and before the checks, so that no case sees the variables of the
    // one before it.
    for (const auto& [name, value] : c.env) unsetenv(name);
    EXPECT_EQ(got.host, c.want.host) << c.what;
    EXPECT_EQ(got.api_version, c.want.api_version) << c.what;
    EXPECT_EQ(got.cert_path, c.want.cert_path) << c.what;
    // In spite of its name, this is also true when the version comes from the file, as in the
    // second case, where no variable is set. It is false only where the default 1.41 was used.
    EXPECT_EQ(got.api_version_from_environment, c.want.api_version_from_environment) << c.what;
  }
}

}  // namespace
}  // namespace engine
