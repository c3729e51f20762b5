// Well-formed UTF-8 as the Unicode standard defines it (table 3-7), written
// apart from the program's own decoders so that the models do not share
// their faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

/// The length of the well-formed sequence at s[i], 0 when none starts there;
/// *cp receives its code point.
inline size_t WellFormedAt(std::string_view s, size_t i, uint32_t* cp) {
  auto at = [&](size_t k) -> int { return k < s.size() ? static_cast<unsigned char>(s[k]) : -1; };
  const int b0 = at(i);
  if (b0 < 0x80) {
    *cp = static_cast<uint32_t>(b0);
    return 1;
  }
  // Second-byte bounds by first byte; later bytes are 80..BF.
  int lo = 0x80, hi = 0xBF;
  size_t len = 0;
  uint32_t value = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    const int b = at(i + k);
    const int l = k == 1 ? lo : 0x80;
    const int h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    value = (value << 6) | (b & 0x3F);
  }
  *cp = value;
  return len;
}

/// s with every byte that is not part of a well-formed sequence replaced by
/// U+FFFD (EF BF BD).
inline std::string Sanitize(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t len = WellFormedAt(s, i, &cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace fuzz
