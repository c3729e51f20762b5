/*
 * Turns text into a form that can be printed on a terminal, and lines it up in columns. Shown
 * escapes what would not print, would reorder the line or is not valid UTF-8; Columns measures the
 * result with the same width lookup. Table escapes every cell first and measures afterwards, so an
 * escape counts at its printed length.
 */
#include "ctl/text.h"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <cstdint>

#include "helper/log.h"

namespace ctl {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The terminal's idea of a character's width, from the C library's UTF-8
// tables whatever the process's own locale: -1 for one that does not print.
int Width(char32_t c) {
  static const locale_t kUtf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return -1;
  // Without the locale every character left counts as one column and none is escaped for its
  // width.
  if (kUtf8 == static_cast<locale_t>(0)) return 1;
  // uselocale changes the calling thread only, and the old locale must be put back before
  // returning.
  const locale_t old = uselocale(kUtf8);
  const int width = wcwidth(static_cast<wchar_t>(c));
  uselocale(old);
  return width;
}

// Marks that reorder the text around them: a label could show one thing
// and be another.
bool ReordersText(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Checks nothing: len must be the non-zero length that helper::Utf8Length gave for i. E2 80 AE
// gives 0x2000 | 0 | 0x2E = 0x202E.
char32_t Decode(std::string_view s, size_t i, size_t len) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
             (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

void AppendHex(std::string* out, uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out->push_back(kHex[(value >> shift) & 15]);
}

}  // namespace

std::string Shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t len = helper::Utf8Length(text, i);
    if (len == 0) {
      // Only this byte is skipped, so decoding resumes at the very next one; a byte FF shows as
      // \xff.
      out.append("\\x");
      AppendHex(&out, static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    const char32_t c = Decode(text, i, len);
    if (c == '\\') {
      // Doubled, so that a backslash in the text can't pass for the start of an escape.
      out.append("\\\\");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (Width(c) < 0 || ReordersText(c)) {
      out.append(c > 0xFFFF ? "\\U" : "\\u");
      AppendHex(&out, c, c > 0xFFFF ? 8 : 4);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

size_t Columns(std::string_view shown) {
  size_t columns = 0;
  for (size_t i = 0; i < shown.size();) {
    const size_t len = std::max<size_t>(helper::Utf8Length(shown, i), 1);
    const int width = len == 1 ? 1 : Width(Decode(shown, i, len));
    // Combining marks have width 0; a -1 must not reach the unsigned sum.
    columns += static_cast<size_t>(std::max(width, 0));
    i += len;
  }
  return columns;
}

std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::vector<std::string>> shown;
  std::vector<size_t> width;
  for (const auto& row : rows) {
    std::vector<std::string>& cells = shown.emplace_back();
    for (size_t i = 0; i < row.size(); ++i) {
      cells.push_back(Shown(row[i]));
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], Columns(cells.back()));
    }
  }
  std::string text;
  for (const auto& cells : shown) {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
      line += cells[i];
      // width[i] is the column's maximum, so the subtraction can't wrap: 2 columns in a width of 5
      // get 3 + 2 spaces. The last cell gets none.
      if (i + 1 < cells.size()) line += std::string(width[i] - Columns(cells[i]) + 2, ' ');
    }
    text += line + "\n";
  }
  return text;
}

}  // namespace ctl
