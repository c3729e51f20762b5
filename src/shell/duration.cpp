#include "shell/duration.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

namespace shell {

using std::chrono::seconds;

helper::Error ParseDuration(std::string_view text, seconds* out) {
  *out = seconds(0);
  if (text.empty() || text == "0") return {};
  const auto bad = [&](const std::string& why) {
    return helper::Error("\"" + std::string(text) + "\" is not a duration: " + why +
                         " (write a whole number and s, m, h or d, as \"90s\", \"30m\", \"8h\" "
                         "or \"2d\"; \"0\" for none)");
  };
  if (text[0] == '-') return bad("it is negative");
  int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, n);
  if (ec == std::errc::result_out_of_range) return bad("the number is too large");
  if (ec != std::errc() || p == text.data()) return bad("it does not begin with a number");
  if (p == end) return bad("it has no unit");
  if (p + 1 != end) return bad("unknown unit \"" + std::string(p, end) + "\"");
  int64_t unit = 0;
  switch (*p) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return bad("unknown unit \"" + std::string(p, end) + "\"");
  }
  // Up to ten years: far beyond any session, and far from any overflow of
  // the clocks' arithmetic.
  constexpr int64_t kMaxSeconds = int64_t{3650} * 86400;
  if (n > kMaxSeconds / unit) return bad("longer than ten years");
  *out = seconds(n * unit);
  return {};
}

}  // namespace shell
