// Names a test owns alone. Tests run side by side (ctest -j, the sanitizer
// stages) against one engine, and whatever acts on a user rather than on one
// container (yv-shellctl end, sessions) reaches every container labelled for
// that user: so each test's accounts carry a mark of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace testsupport {

/// stem, eight hexadecimal digits of the running test's full name (suite,
/// name and parameter) and suffix: the same in every run of that test, and
/// another in every other test. Short (the stem and suffix plus eight)
/// and of letters and digits alone, so that it fits an account name's
/// limits (32 bytes, a letter first) and a container name.
inline std::string TestAccount(const std::string& stem, const std::string& suffix = "") {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string full =
      info == nullptr ? "" : std::string(info->test_suite_name()) + "." + info->name();
  uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : full) {
    hash ^= c;
    hash *= 16777619u;
  }
  char hex[9];
  snprintf(hex, sizeof hex, "%08x", hash);
  return stem + hex + suffix;
}

}  // namespace testsupport
