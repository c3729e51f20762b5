// Tests against a private test engine read where it listens and which image
// to use from YV_TEST_DOCKER_HOST and YV_TEST_IMAGE (scripts/engine.sh), or,
// when YV_TEST_ENGINE is "podman", from YV_TEST_PODMAN_HOST and
// YV_TEST_PODMAN_IMAGE (scripts/podman.sh): ctest runs some test programs a
// second time that way. Without them such a test is skipped, or fails when
// the environment variable CI is set, so that CI never passes by skipping;
// only a Podman that cannot run on the host at all
// (YV_TEST_PODMAN_UNAVAILABLE holds why) is skipped under CI too.
//
// Usage, in a test body or a fixture's SetUp:
//   testsupport::EngineEnv env;
//   YV_REQUIRE_ENGINE(env);
//   ... env.host, env.image ...
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

struct EngineEnv {
  std::string host;   // e.g. unix:///tmp/yv-engine/docker.sock
  std::string image;  // e.g. yv-test:latest
};

/// Whether this run is against Podman rather than the Docker engine.
inline bool PodmanRun() {
  const char* engine = std::getenv("YV_TEST_ENGINE");
  return engine != nullptr && std::string(engine) == "podman";
}

/// Fills env; false when either variable is unset or empty.
inline bool ReadEngineEnv(EngineEnv* env) {
  const bool podman = PodmanRun();
  const char* host = std::getenv(podman ? "YV_TEST_PODMAN_HOST" : "YV_TEST_DOCKER_HOST");
  const char* image = std::getenv(podman ? "YV_TEST_PODMAN_IMAGE" : "YV_TEST_IMAGE");
  if (host == nullptr || *host == '\0' || image == nullptr || *image == '\0') return false;
  env->host = host;
  env->image = image;
  return true;
}

/// Why Podman cannot run on this host, as scripts/podman.sh found; empty
/// in a run against the Docker engine.
inline std::string PodmanUnavailable() {
  const char* why = std::getenv("YV_TEST_PODMAN_UNAVAILABLE");
  return PodmanRun() && why != nullptr ? why : "";
}

/// Whether a missing engine is a failure rather than a reason to skip.
inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

/// How to start the engine this run wants.
inline std::string EngineHint() {
  return PodmanRun() ? "scripts/podman.sh start && eval \"$(scripts/podman.sh env)\""
                     : "scripts/engine.sh start && eval \"$(scripts/engine.sh env)\"";
}

/// The group of the engine's socket as the sandbox knows it: the machine's
/// group with that id, else "yvdocker", which is then added to *make (as
/// NAME:GID, for yv-sandbox --group). "" when the socket can't be seen (then
/// a login gets no group for it).
inline std::string SocketGroup(const std::string& host, std::vector<std::string>* make) {
  const std::string unix_prefix = "unix://";
  struct stat st {};
  if (!host.starts_with(unix_prefix) || stat(host.substr(unix_prefix.size()).c_str(), &st) != 0) {
    return "";
  }
  if (const group* g = getgrgid(st.st_gid)) return g->gr_name;
  make->push_back("yvdocker:" + std::to_string(st.st_gid));
  return "yvdocker";
}

}  // namespace testsupport

/// Fills env (a testsupport::EngineEnv) or leaves the current test function:
/// skipped, or failed under CI.
#define YV_REQUIRE_ENGINE(env)                                                        \
  do {                                                                                \
    if (!::testsupport::ReadEngineEnv(&(env))) {                                      \
      if (const std::string why = ::testsupport::PodmanUnavailable(); !why.empty()) { \
        GTEST_SKIP() << "Podman cannot run on this host: " << why;                    \
      }                                                                               \
      if (::testsupport::InCi()) {                                                    \
        GTEST_FAIL() << "no test engine under CI: " << ::testsupport::EngineHint();   \
      }                                                                               \
      GTEST_SKIP() << "no test engine: run " << ::testsupport::EngineHint();          \
    }                                                                                 \
  } while (0)
