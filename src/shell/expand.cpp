#include "shell/expand.h"

#include <algorithm>
#include <cstdlib>

#include "helper/log.h"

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

std::string ExpandEnv(std::string_view text) { return ExpandEnv(text, Lookup); }

std::string ExpandEnv(std::string_view text, const VariableLookup& lookup) {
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
      out += lookup(text.substr(i + 2, close - (i + 2)));
      i = close + 1;
    } else if (IsSpecial(next)) {
      out += lookup(text.substr(i + 1, 1));
      i += 2;
    } else if (IsNameChar(next)) {
      size_t end = i + 1;
      while (end < text.size() && IsNameChar(text[end])) ++end;
      out += lookup(text.substr(i + 1, end - (i + 1)));
      i = end;
    } else {
      out += text[i++];  // a lone "$" stays; the next character is scanned as usual
    }
  }
  return out;
}

std::vector<std::string> ReferencedNames(std::string_view text) {
  std::vector<std::string> names;
  (void)ExpandEnv(text, [&names](std::string_view name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
    return std::string();
  });
  return names;
}

bool IsUserVariable(std::string_view name) {
  return name == "USER" || name == "LOGNAME" || name == "HOME";
}

std::string ExpandSetting(std::string_view text, bool confined, std::string_view what) {
  if (!confined) return ExpandEnv(text);
  // Anything else in the environment is the caller's to choose, and these
  // settings steer what the engine, which runs as root, does on the host.
  return ExpandEnv(text, [&](std::string_view name) {
    if (IsUserVariable(name)) return Lookup(name);
    helper::LogWarn()
        .Str("setting", what)
        .Str("variable", name)
        .Msgf(
            "Confined login: %s refers to $%s, which expands to nothing (only USER, LOGNAME "
            "and HOME do)",
            std::string(what), std::string(name));
    return std::string();
  });
}

}  // namespace shell
