#include "shell/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace shell {
namespace {

TEST(ParseDuration, UnitsNoneAndFaults) {
  const struct {
    const char* text;
    int64_t want;     // seconds, when it parses
    const char* why;  // part of the error, when it does not
  } cases[] = {
      {"", 0, nullptr},
      {"0", 0, nullptr},
      {"90s", 90, nullptr},
      {"30m", 1800, nullptr},
      {"8h", 28800, nullptr},
      {"2d", 172800, nullptr},
      {"0s", 0, nullptr},
      {"3650d", 3650 * 86400, nullptr},
      {"-5m", 0, "it is negative"},
      {"5", 0, "it has no unit"},
      {"5w", 0, "unknown unit \"w\""},
      {"5 m", 0, "unknown unit \" m\""},
      {"5mm", 0, "unknown unit \"mm\""},
      {"m", 0, "it does not begin with a number"},
      {"1.5h", 0, "unknown unit \".5h\""},
      {"3651d", 0, "longer than ten years"},
      {"99999999999999999999s", 0, "too large"},
  };
  for (const auto& c : cases) {
    std::chrono::seconds got{-1};
    helper::Error err = ParseDuration(c.text, &got);
    if (c.why == nullptr) {
      EXPECT_FALSE(err) << c.text << ": " << err.message();
      EXPECT_EQ(got.count(), c.want) << c.text;
    } else {
      ASSERT_TRUE(err) << c.text;
      EXPECT_NE(err.message().find(c.why), std::string::npos) << c.text << ": " << err.message();
      EXPECT_EQ(got.count(), 0) << "a bad value means none: " << c.text;
    }
  }
}

}  // namespace
}  // namespace shell
