// The file-name pattern matcher against a backtracking model of the rules
// ("*", "?", "[...]" with ranges and "^", backslash escapes; a well-formed
// UTF-8 sequence is one character, a stray byte one character of its own),
// and the expansion of one-component patterns in a fixed directory against
// the matcher applied to each entry.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "platform/pattern.h"
#include "utf8.h"

namespace {

// Characters as numbers: code points, and stray bytes above the Unicode range.
using Char = uint32_t;

// The stray byte FF becomes 0x1100FF, beyond the last code point 0x10FFFF, so it never equals a
// real character such as U+00FF. A two-byte "\xC3\xA9" becomes the single number 0xE9, which one
// "?" can match.
std::vector<Char> Chars(std::string_view s) {
  std::vector<Char> out;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t len = fuzz::WellFormedAt(s, i, &cp);
    if (len == 0) {
      out.push_back(0x110000 + static_cast<unsigned char>(s[i]));
      i += 1;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

// One pattern element; a class holds ranges.
struct Elem {
  enum Kind { kStar, kAny, kLit, kClass };
  static Elem Of(Kind kind, Char c = 0) {
    Elem e;
    e.kind = kind;
    e.c = c;
    return e;
  }
  Kind kind = kLit;
  Char c = 0;
  bool negated = false;
  // Both ends are included, and a single character is stored as a range from itself to itself.
  std::vector<std::pair<Char, Char>> ranges;
};

// Parses the pattern; nullopt when malformed.
std::optional<std::vector<Elem>> Parse(const std::vector<Char>& p) {
  std::vector<Elem> out;
  size_t i = 0;
  // A class character: not an unescaped "-" or "]"; a backslash needs a follower.
  auto class_char = [&](Char* c) {
    // Shares i with the loop below and moves it past the character taken. A false result makes the
    // whole pattern malformed, so callers need not restore i.
    if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
    if (p[i] == '\\') {
      if (++i >= p.size()) return false;
    }
    *c = p[i++];
    return true;
  };
  while (i < p.size()) {
    const Char c = p[i++];
    if (c == '*') {
      out.push_back(Elem::Of(Elem::kStar));
    } else if (c == '?') {
      out.push_back(Elem::Of(Elem::kAny));
    } else if (c == '\\') {
      if (i >= p.size()) return std::nullopt;
      out.push_back(Elem::Of(Elem::kLit, p[i++]));
    } else if (c == '[') {
      Elem e = Elem::Of(Elem::kClass);
      // Only a "^" right after the bracket negates; later in the class it is an ordinary
      // character.
      if (i < p.size() && p[i] == '^') e.negated = true, ++i;
      for (;;) {
        // A "]" closes the class only once it holds a range. In "[]" and "[^]" it falls through to
        // class_char, which refuses it, so both are malformed.
        if (i < p.size() && p[i] == ']' && !e.ranges.empty()) {
          ++i;
          break;
        }
        Char lo, hi;
        if (!class_char(&lo)) return std::nullopt;
        hi = lo;
        // "[a-c\-]" gives the ranges a to c and "-" to "-". "[a-]" is malformed, because the "-"
        // demands an upper end and finds "]".
        if (i < p.size() && p[i] == '-') {
          ++i;
          if (!class_char(&hi)) return std::nullopt;
        }
        e.ranges.push_back({lo, hi});
      }
      out.push_back(e);
    } else {
      out.push_back(Elem::Of(Elem::kLit, c));
    }
  }
  return out;
}

bool One(const Elem& e, Char c) {
  switch (e.kind) {
    case Elem::kAny:
      return true;
    case Elem::kLit:
      return e.c == c;
    case Elem::kClass: {
      bool in = false;
      // A reversed range such as "[z-a]" is accepted by Parse and holds no character, so its
      // negated form matches any one character.
      for (auto [lo, hi] : e.ranges) in = in || (lo <= c && c <= hi);
      return in != e.negated;
    }
    case Elem::kStar:
      break;
  }
  return false;
}

// Plain recursion over (element, character) with a memo.
bool Match(const std::vector<Elem>& p, const std::vector<Char>& n) {
  // One cell for each pair of positions, the ends included: -1 is unknown, 0 no, 1 yes. Each pair
  // is worked out once, which keeps patterns with many stars, such as "*a*a*a", from taking
  // exponential time.
  std::vector<int8_t> memo((p.size() + 1) * (n.size() + 1), -1);
  auto rec = [&](auto& self, size_t i, size_t j) -> bool {
    // The reference is held across the recursive calls, so memo must not be resized while rec
    // runs.
    int8_t& m = memo[i * (n.size() + 1) + j];
    if (m >= 0) return m;
    bool r;
    if (i == p.size()) {
      r = j == n.size();
    } else if (p[i].kind == Elem::kStar) {
      // A star either takes nothing and gives way to the next element, or takes one character and
      // stays. For "*b" on "ab" it takes "a", then gives way to "b".
      r = self(self, i + 1, j) || (j < n.size() && self(self, i, j + 1));
    } else {
      r = j < n.size() && One(p[i], n[j]) && self(self, i + 1, j + 1);
    }
    m = r;
    return r;
  };
  return rec(rec, 0, 0);
}

// A fixed directory to expand patterns in, and its entries.
std::string g_root;

// Used both to create the files and to predict the matches. The names hold wildcards, a backslash,
// a stray byte and a leading dot, so escapes and odd names are met on disk as well.
const std::vector<std::string>& Entries() {
  static const auto* names = new std::vector<std::string>{
      "a",     "b.json", ".hidden", "10-staff.json", "20-alice.json", "[x]",
      "*star", "q?",     "back\\",  "caf\xC3\xA9",   "stray\xFF",     "-dash",
      "]",     "dir",    "A",       "\xE2\x80\xA8"};
  return *names;
}

// Relies on MatchName, which the caller has just compared with the model for this same pattern. A
// leading dot gets no special treatment: "*" must also return ".hidden".
void CheckExpand(std::string_view pattern) {
  if (pattern.empty() || pattern.find('/') != std::string_view::npos) return;
  if (pattern.find_first_of("*?[") == std::string_view::npos) return;
  const std::vector<std::string> got = platform::ExpandPattern(g_root + "/" + std::string(pattern));
  std::vector<std::string> want;
  // The name "x" is only a probe: whether a pattern is malformed does not depend on the name. A
  // malformed pattern must expand to nothing.
  if (platform::MatchName(pattern, "x") != platform::PatternMatch::kMalformed) {
    for (const std::string& name : Entries()) {
      if (platform::MatchName(pattern, name) == platform::PatternMatch::kYes) want.push_back(name);
    }
    // The expansion must come sorted by bytes, so "A" stands before "a" and names with high bytes
    // come last.
    std::sort(want.begin(), want.end());
    for (std::string& name : want) name = g_root + "/" + name;
  }
  std::string shown;
  for (const std::string& g : got) shown += fuzz::Show(g) + " ";
  FUZZ_CHECK(got == want, "expanding " + fuzz::Show(pattern) + " gave " + shown);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // mkdtemp's letters and digits hold no wildcard.
  char dir[] = "/tmp/yv-fuzz-pattern.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  g_root = dir;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(g_root, ignored);
  });
  for (const std::string& name : Entries()) {
    const std::string path = g_root + "/" + name;
    if (name == "dir") {
      // One entry is a directory, so the expansion has to return directories as well as files.
      mkdir(path.c_str(), 0755);
    } else {
      std::ofstream(path) << "x";
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string pattern = in.ConsumeRandomLengthString(64);
  const std::string name = in.ConsumeRemainingBytesAsString();
  if (name.find('/') != std::string::npos || pattern.find('/') != std::string::npos) return 0;

  const platform::PatternMatch got = platform::MatchName(pattern, name);
  std::optional<std::vector<Elem>> parsed = Parse(Chars(pattern));
  // The model settles malformed patterns before it looks at the name, so "a[" is malformed even
  // for "b", where the first character already differs.
  const platform::PatternMatch want = !parsed ? platform::PatternMatch::kMalformed
                                      : Match(*parsed, Chars(name)) ? platform::PatternMatch::kYes
                                                                    : platform::PatternMatch::kNo;
  FUZZ_CHECK(got == want, "pattern " + fuzz::Show(pattern) + " name " + fuzz::Show(name) + " got " +
                              std::to_string(static_cast<int>(got)) + " want " +
                              std::to_string(static_cast<int>(want)));
  CheckExpand(pattern);
  return 0;
}
