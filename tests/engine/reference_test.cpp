// The pure parts of the engine client: image references, DOCKER_HOST forms,
// query encoding, and the configuration errors that stop Client::Create.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "engine/client.h"
#include "engine/endpoint.h"

namespace engine {
namespace {

// Each row gives a reference and the name and tag expected from it. A missing tag becomes
// "latest", and a digest wins over a tag, so "debian:12@sha256:0123abcd" yields "debian" and
// "sha256:0123abcd". A colon followed by a slash belongs to a registry port. "library/" is dropped
// only before a single remaining component: "docker.io/library/a/b" keeps "library/a/b".
TEST(SplitImageReference, SplitsTheWayTheEngineDoes) {
  struct Case {
    const char* reference;
    const char* name;
    const char* tag;
  } cases[] = {
      {"debian", "debian", "latest"},
      {"debian:12", "debian", "12"},
      {"library/debian:12", "debian", "12"},
      {"docker.io/library/debian:12", "debian", "12"},
      {"index.docker.io/library/debian", "debian", "latest"},
      {"docker.io/alice/tools:1.0", "alice/tools", "1.0"},
      {"docker.io/library/a/b", "library/a/b", "latest"},
      {"registry:5000/a/b:tag", "registry:5000/a/b", "tag"},
      {"registry:5000/a/b", "registry:5000/a/b", "latest"},
      {"localhost/app", "localhost/app", "latest"},
      {"localhost:5000/app:v2", "localhost:5000/app", "v2"},
      {"ghcr.io/org/img:edge", "ghcr.io/org/img", "edge"},
      {"alice/tools", "alice/tools", "latest"},
      {"debian@sha256:0123abcd", "debian", "sha256:0123abcd"},
      {"debian:12@sha256:0123abcd", "debian", "sha256:0123abcd"},
      {"registry:5000/a@sha256:ff", "registry:5000/a", "sha256:ff"},
  };
  for (const Case& c : cases) {
    std::string name, tag;
    SplitImageReference(c.reference, &name, &tag);
    EXPECT_EQ(name, c.name) << c.reference;
    EXPECT_EQ(tag, c.tag) << c.reference;
  }
}

// Unix rows fill only the path and use the fixed host header "docker". TCP rows lose trailing
// slashes from the base path, so "/a/b//" becomes "/a/b" and a lone "/" becomes empty. Brackets
// around an IPv6 address are stripped from the host but return in the header.
TEST(ParseHost, AcceptsUnixAndTcpForms) {
  struct Case {
    const char* host;
    Endpoint::Kind kind;
    const char* path;
    const char* name;
    const char* port;
    const char* base_path;
    const char* host_header;
  } cases[] = {
      {"unix:///var/run/docker.sock", Endpoint::Kind::kUnix, "/var/run/docker.sock", "", "", "",
       "docker"},
      {"unix://relative.sock", Endpoint::Kind::kUnix, "relative.sock", "", "", "", "docker"},
      {"tcp://127.0.0.1:2375", Endpoint::Kind::kTcp, "", "127.0.0.1", "2375", "", "127.0.0.1:2375"},
      {"tcp://engine.example:2376/", Endpoint::Kind::kTcp, "", "engine.example", "2376", "",
       "engine.example:2376"},
      {"tcp://h:1/prefix", Endpoint::Kind::kTcp, "", "h", "1", "/prefix", "h:1"},
      {"tcp://h:65535/a/b//", Endpoint::Kind::kTcp, "", "h", "65535", "/a/b", "h:65535"},
      {"tcp://[::1]:2375/x", Endpoint::Kind::kTcp, "", "::1", "2375", "/x", "[::1]:2375"},
  };
  for (const Case& c : cases) {
    Endpoint ep;
    helper::Error err = ParseHost(c.host, &ep);
    // A failed ASSERT leaves the whole test, so later rows are not tried once one host fails to
    // parse.
    ASSERT_FALSE(err) << c.host << ": " << err.message();
    EXPECT_EQ(ep.kind, c.kind) << c.host;
    EXPECT_EQ(ep.path, c.path) << c.host;
    EXPECT_EQ(ep.host, c.name) << c.host;
    EXPECT_EQ(ep.port, c.port) << c.host;
    EXPECT_EQ(ep.base_path, c.base_path) << c.host;
    EXPECT_EQ(HostHeader(ep), c.host_header) << c.host;
  }
}

// Ports 0 and 65536 sit just outside the accepted range. An address with no colon after it reports
// a missing port, while a colon with nothing behind it reports an invalid one.
TEST(ParseHost, RejectsMalformedFormsNamingTheProblem) {
  struct Case {
    const char* host;
    const char* problem;
  } cases[] = {
      {"", "expected unix://PATH or tcp://HOST:PORT"},
      {"/var/run/docker.sock", "expected unix://PATH or tcp://HOST:PORT"},
      {"unix://", "missing socket path"},
      {"tcp://127.0.0.1", "missing port"},
      {"tcp://127.0.0.1:", "invalid port"},
      {"tcp://127.0.0.1:0", "invalid port"},
      {"tcp://127.0.0.1:65536", "invalid port"},
      {"tcp://127.0.0.1:23x5", "invalid port"},
      {"tcp://:2375", "missing host name"},
      {"tcp://::1:2375", "an IPv6 address needs brackets"},
      {"tcp://[::1:2375", "unclosed"},
      {"tcp://[::1]", "missing port"},
      {"tcp://h:1/p?q=1", "a query or fragment is not allowed"},
      {"ssh://user@host", "unsupported scheme \"ssh\""},
      {"http://h:1", "unsupported scheme \"http\""},
  };
  for (const Case& c : cases) {
    Endpoint ep;
    helper::Error err = ParseHost(c.host, &ep);
    ASSERT_TRUE(err) << c.host;
    // rfind with position 0 can match only at the start, which makes this a prefix check. The host
    // is quoted as given, even when empty.
    EXPECT_EQ(err.message().rfind(std::string("invalid DOCKER_HOST \"") + c.host + "\": ", 0), 0u)
        << err.message();
    EXPECT_NE(err.message().find(c.problem), std::string::npos) << c.host << ": " << err.message();
  }
}

TEST(Encoding, FiltersAreJsonThenQueryEscaped) {
  EXPECT_EQ(FilterJson("name", "box-alice"), R"({"name":{"box-alice":true}})");
  // The quote and the backslash must come out escaped, or the value would break the JSON around
  // it.
  EXPECT_EQ(FilterJson("reference", "a\"b\\c"), R"({"reference":{"a\"b\\c":true}})");
  EXPECT_EQ(QueryEscape(R"({"name":{"box-alice":true}})"),
            "%7B%22name%22%3A%7B%22box-alice%22%3Atrue%7D%7D");
  // A space becomes "+" in a query, so a literal plus has to become %2B to stay distinct.
  EXPECT_EQ(QueryEscape("a b+c/d~e_f.g"), "a+b%2Bc%2Fd~e_f.g");
  EXPECT_EQ(PathEscape("box-alice"), "box-alice");
  // In a path a space becomes %20 instead, and an escaped slash keeps the value within one path
  // segment.
  EXPECT_EQ(PathEscape("a/b c?d"), "a%2Fb%20c%3Fd");
}

TEST(ConfigFromEnvironment, ReadsTheDockerVariables) {
  ::setenv("DOCKER_HOST", "tcp://h:1", 1);
  ::setenv("DOCKER_API_VERSION", "1.43", 1);
  ::setenv("DOCKER_CERT_PATH", "/certs", 1);
  // The result is compared only after the variables have changed, so it must not depend on the
  // later environment.
  ClientConfig set = ConfigFromEnvironment();
  ::setenv("DOCKER_HOST", "", 1);
  ::unsetenv("DOCKER_API_VERSION");
  ::unsetenv("DOCKER_CERT_PATH");
  // DOCKER_HOST is empty here while the other two are removed: an empty host must give the default
  // socket, just as an unset one would.
  ClientConfig unset = ConfigFromEnvironment();
  ::unsetenv("DOCKER_HOST");

  EXPECT_EQ(set.host, "tcp://h:1");
  EXPECT_EQ(set.api_version, "1.43");
  EXPECT_EQ(set.cert_path, "/certs");
  EXPECT_EQ(unset.host, "unix:///var/run/docker.sock");
  EXPECT_EQ(unset.api_version, "1.41");
  EXPECT_EQ(unset.cert_path, "");
}

TEST(ClientCreate, FailsOnAMalformedHost) {
  ClientConfig config;
  config.host = "tcp://nowhere";
  std::unique_ptr<Client> client;
  helper::Error err = Client::Create(config, &client);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid DOCKER_HOST \"tcp://nowhere\": missing port");
  // A failed Create leaves the caller's pointer null.
  EXPECT_EQ(client, nullptr);
}

TEST(ClientCreate, FailsOnMissingOrBrokenCertificateFiles) {
  // mkdtemp replaces the X characters in place, so the template must be a writable array.
  char tmpl[] = "/tmp/yv-certs.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ClientConfig config;
  config.host = "tcp://127.0.0.1:2376";
  config.cert_path = dir;
  std::unique_ptr<Client> client;

  helper::Error missing = Client::Create(config, &client);
  ASSERT_TRUE(missing);
  // With all three files absent, the CA file is the one reported.
  EXPECT_EQ(missing.message(),
            "unable to read TLS file " + dir + "/ca.pem: No such file or directory");

  // All three files now exist, so the next failure comes from their content.
  for (const char* name : {"ca.pem", "cert.pem", "key.pem"}) {
    std::ofstream(dir + "/" + name) << "not a PEM file\n";
  }
  helper::Error broken = Client::Create(config, &client);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken.message().rfind("unable to load CA certificate " + dir + "/ca.pem: ", 0), 0u)
      << broken.message();

  // rmdir removes only an empty directory, so the files go first.
  for (const char* name : {"ca.pem", "cert.pem", "key.pem"}) ::unlink((dir + "/" + name).c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace engine
