#include "platform/pattern.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "helper/path.h"

namespace platform {
namespace {

// A character as matched: a code point for a well-formed UTF-8 sequence, and
// for a stray byte a value above the Unicode range, so that it matches only
// itself, "?" and negated classes.
using Char = uint32_t;
constexpr Char kStrayByteBase = 0x110000;

// Decodes the character at the front of s and drops it from s.
Char TakeChar(std::string_view& s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len = 0;
  Char c = 0;
  Char min = 0;
  if (b0 < 0x80) {
    s.remove_prefix(1);
    return b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  }
  bool ok = len != 0 && s.size() >= len;
  for (size_t i = 1; ok && i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    ok = (b & 0xC0) == 0x80;
    c = (c << 6) | (b & 0x3F);
  }
  ok = ok && c >= min && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
  if (!ok) {
    s.remove_prefix(1);
    return kStrayByteBase + b0;
  }
  s.remove_prefix(len);
  return c;
}

struct Range {
  Char lo;
  Char hi;
};

// One item of a parsed pattern component; each but kStar matches one character.
struct Token {
  enum Kind { kStar, kAny, kLiteral, kClass };

  static Token Of(Kind kind, Char literal = 0) {
    Token t;
    t.kind = kind;
    t.literal = literal;
    return t;
  }

  Kind kind = kLiteral;
  Char literal = 0;
  bool negated = false;
  std::vector<Range> ranges;

  bool Matches(Char c) const {
    switch (kind) {
      case kAny:
        return true;
      case kLiteral:
        return c == literal;
      case kClass: {
        bool in = std::any_of(ranges.begin(), ranges.end(),
                              [c](const Range& r) { return r.lo <= c && c <= r.hi; });
        return in != negated;
      }
      case kStar:
        break;
    }
    return false;
  }
};

// A class character: a backslash escapes the next one; an unescaped "-" or
// "]" can't stand here.
std::optional<Char> TakeClassChar(std::string_view& p) {
  if (p.empty() || p[0] == '-' || p[0] == ']') return std::nullopt;
  if (p[0] == '\\') {
    p.remove_prefix(1);
    if (p.empty()) return std::nullopt;
  }
  return TakeChar(p);
}

// Parses a pattern component; nullopt when it is malformed.
std::optional<std::vector<Token>> Parse(std::string_view p) {
  std::vector<Token> tokens;
  while (!p.empty()) {
    switch (p[0]) {
      case '*':
        p.remove_prefix(1);
        // Runs of stars match what one star matches.
        if (tokens.empty() || tokens.back().kind != Token::kStar)
          tokens.push_back(Token::Of(Token::kStar));
        break;
      case '?':
        p.remove_prefix(1);
        tokens.push_back(Token::Of(Token::kAny));
        break;
      case '\\':
        p.remove_prefix(1);
        if (p.empty()) return std::nullopt;
        tokens.push_back(Token::Of(Token::kLiteral, TakeChar(p)));
        break;
      case '[': {
        p.remove_prefix(1);
        Token cls = Token::Of(Token::kClass);
        if (!p.empty() && p[0] == '^') {
          cls.negated = true;
          p.remove_prefix(1);
        }
        for (;;) {
          if (!p.empty() && p[0] == ']' && !cls.ranges.empty()) {
            p.remove_prefix(1);
            break;
          }
          std::optional<Char> lo = TakeClassChar(p);
          if (!lo) return std::nullopt;
          Char hi = *lo;
          if (!p.empty() && p[0] == '-') {
            p.remove_prefix(1);
            std::optional<Char> end = TakeClassChar(p);
            if (!end) return std::nullopt;
            hi = *end;
          }
          cls.ranges.push_back({*lo, hi});
        }
        tokens.push_back(std::move(cls));
        break;
      }
      default:
        tokens.push_back(Token::Of(Token::kLiteral, TakeChar(p)));
    }
  }
  return tokens;
}

bool Matches(const std::vector<Token>& tokens, std::string_view name) {
  std::vector<Char> chars;
  while (!name.empty()) chars.push_back(TakeChar(name));
  // Every token but a star consumes exactly one character, so on a mismatch
  // it is enough to let the most recent star take one character more.
  size_t t = 0, c = 0;
  std::optional<size_t> star_t, star_c;
  while (c < chars.size()) {
    if (t < tokens.size() && tokens[t].kind == Token::kStar) {
      star_t = t++;
      star_c = c;
    } else if (t < tokens.size() && tokens[t].Matches(chars[c])) {
      ++t, ++c;
    } else if (star_t) {
      t = *star_t + 1;
      c = ++*star_c;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == Token::kStar) ++t;
  return t == tokens.size();
}

bool HasWildcard(std::string_view component) {
  return component.find_first_of("*?[") != std::string_view::npos;
}

// Whether every backslash in a component has a character after it.
bool EscapesComplete(std::string_view component) {
  for (size_t i = 0; i < component.size(); ++i) {
    if (component[i] == '\\' && ++i == component.size()) return false;
  }
  return true;
}

// The component with its escapes removed; only for components without wildcards.
std::string Unescape(std::string_view component) {
  std::string out;
  for (size_t i = 0; i < component.size(); ++i) {
    if (component[i] == '\\') ++i;
    out += component[i];
  }
  return out;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// The sorted names in dir (the working directory when empty) that the
// well-formed pattern component matches.
std::vector<std::string> MatchingEntries(const std::string& dir, std::string_view component) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirCloser> d(opendir(dir.empty() ? "." : dir.c_str()));
  if (!d) return names;
  while (dirent* e = readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (MatchName(component, name) == PatternMatch::kYes) names.emplace_back(name);
  }
  // std::string compares as unsigned bytes, which is the order wanted.
  std::sort(names.begin(), names.end());
  return names;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

PatternMatch MatchName(std::string_view pattern, std::string_view name) {
  std::optional<std::vector<Token>> tokens = Parse(pattern);
  if (!tokens) return PatternMatch::kMalformed;
  return Matches(*tokens, name) ? PatternMatch::kYes : PatternMatch::kNo;
}

std::vector<std::string> ExpandPattern(std::string_view pattern) {
  if (pattern.empty()) return {};

  // Split into components; repeated slashes count as one, and a trailing
  // slash asks for directories (checked by the final existence test).
  const bool absolute = pattern.front() == '/';
  const bool trailing_slash = pattern.size() > 1 && pattern.back() == '/';
  std::vector<std::string_view> components;
  for (size_t pos = 0; pos < pattern.size();) {
    size_t end = pattern.find('/', pos);
    if (end == std::string_view::npos) end = pattern.size();
    if (end > pos) components.push_back(pattern.substr(pos, end - pos));
    pos = end + 1;
  }

  // Check the whole pattern first: a malformed pattern yields nothing, even
  // where an earlier component already finds no directory.
  for (std::string_view c : components) {
    if (HasWildcard(c) ? !Parse(c) : !EscapesComplete(c)) return {};
  }

  std::vector<std::string> paths{absolute ? "/" : ""};
  bool last_was_literal = true;
  for (size_t i = 0; i < components.size() && !paths.empty(); ++i) {
    std::vector<std::string> next;
    if (!HasWildcard(components[i])) {
      std::string literal = Unescape(components[i]);
      for (const std::string& p : paths) next.push_back(helper::JoinPath(p, literal));
      last_was_literal = true;
    } else {
      for (const std::string& p : paths) {
        for (const std::string& name : MatchingEntries(p, components[i]))
          next.push_back(helper::JoinPath(p, name));
      }
      last_was_literal = false;
    }
    paths = std::move(next);
  }

  // Names built from literal components have not met the file system yet;
  // names read from a directory exist, unless a trailing slash asks more.
  std::vector<std::string> out;
  for (std::string& p : paths) {
    if (trailing_slash) p += '/';
    if ((last_was_literal || trailing_slash) && !Exists(p)) continue;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace platform
