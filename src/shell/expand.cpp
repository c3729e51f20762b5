#include "shell/expand.h"

#include <cstdlib>

namespace shell {
namespace {

bool IsSpecial(char c) {
  return std::string_view("*#$@!?-").find(c) != std::string_view::npos || (c >= '0' && c <= '9');
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The variable's value, or "" when unset. A name holding "=" or a NUL can't
// name a variable (getenv would match a longer one by its prefix).
std::string Lookup(std::string_view name) {
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) {
    return "";
  }
  const char* value = std::getenv(std::string(name).c_str());
  return value ? value : "";
}

}  // namespace

std::string ExpandEnv(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$' || i + 1 == text.size()) {
      out += text[i++];
      continue;
    }
    const char next = text[i + 1];
    if (next == '{') {
      size_t close = text.find('}', i + 2);
      if (close == std::string_view::npos) {
        i += 2;  // drop "${", keep the rest
        continue;
      }
      out += Lookup(text.substr(i + 2, close - (i + 2)));
      i = close + 1;
    } else if (IsSpecial(next)) {
      out += Lookup(text.substr(i + 1, 1));
      i += 2;
    } else if (IsNameChar(next)) {
      size_t end = i + 1;
      while (end < text.size() && IsNameChar(text[end])) ++end;
      out += Lookup(text.substr(i + 1, end - (i + 1)));
      i = end;
    } else {
      out += text[i++];  // a lone "$" stays; the next character is scanned as usual
    }
  }
  return out;
}

}  // namespace shell
