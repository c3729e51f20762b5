// Tests against the private test engine (scripts/engine.sh) read where it
// listens and which image to use from YV_TEST_DOCKER_HOST and
// YV_TEST_IMAGE. Without them such a test is skipped, or fails when the
// environment variable CI is set, so that CI never passes by skipping.
//
// Usage, in a test body or a fixture's SetUp:
//   testsupport::EngineEnv env;
//   YV_REQUIRE_ENGINE(env);
//   ... env.host, env.image ...
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace testsupport {

struct EngineEnv {
  std::string host;   // YV_TEST_DOCKER_HOST, e.g. unix:///tmp/yv-engine/docker.sock
  std::string image;  // YV_TEST_IMAGE, e.g. yv-test:latest
};

/// Fills env; false when either variable is unset or empty.
inline bool ReadEngineEnv(EngineEnv* env) {
  const char* host = std::getenv("YV_TEST_DOCKER_HOST");
  const char* image = std::getenv("YV_TEST_IMAGE");
  if (host == nullptr || *host == '\0' || image == nullptr || *image == '\0') return false;
  env->host = host;
  env->image = image;
  return true;
}

/// Whether a missing engine is a failure rather than a reason to skip.
inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

}  // namespace testsupport

/// Fills env (a testsupport::EngineEnv) or leaves the current test function:
/// skipped, or failed under CI.
#define YV_REQUIRE_ENGINE(env)                                                            \
  do {                                                                                    \
    if (!::testsupport::ReadEngineEnv(&(env))) {                                          \
      if (::testsupport::InCi()) {                                                        \
        GTEST_FAIL() << "YV_TEST_DOCKER_HOST and YV_TEST_IMAGE must be set under CI "     \
                        "(scripts/engine.sh start && eval \"$(scripts/engine.sh env)\")"; \
      }                                                                                   \
      GTEST_SKIP() << "no test engine: run scripts/engine.sh start and "                  \
                      "eval \"$(scripts/engine.sh env)\"";                                \
    }                                                                                     \
  } while (0)
