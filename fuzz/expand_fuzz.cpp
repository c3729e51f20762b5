// Environment expansion against a model of the reference forms, over a
// fixed environment whose values hold "$" (they must not be scanned again).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "check.h"
#include "shell/expand.h"

namespace {

// One table drives both sides: LLVMFuzzerInitialize exports it to the process environment and
// Value reads it for the model, so an entry added here reaches both.
const std::map<std::string, std::string>& Env() {
  static const auto* env = new std::map<std::string, std::string>{
      {"USER", "alice"}, {"HOME", "/home/alice"},
      {"A", "$USER"},    {"a_1", "${HOME}"},
      {"1", "one"},      {"*", "star"},
      {"?", "q"},        {"$", "dollar"},
      {"a b", "space"},  {"X", ""},
  };
  return *env;
}

// An unset name and the empty "X" give the same empty text, so the comparison can't tell them
// apart.
std::string Value(const std::string& name) {
  auto it = Env().find(name);
  return it == Env().end() ? "" : it->second;
}

bool Special(char c) {
  return std::string_view("*#$@!?-0123456789").find(c) != std::string_view::npos;
}
bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Text put into out is not looked at again. "$USER-${a_1}$" gives "alice-${HOME}$": the name run
// stops at "-", the braces yield a value that stays as it is, and the last "$" has nothing after
// it.
std::string Model(std::string_view t) {
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] != '$' || i + 1 == t.size()) {
      out += t[i++];
      continue;
    }
    const char c = t[i + 1];
    if (c == '{') {
      const size_t close = t.find('}', i + 2);
      if (close == std::string_view::npos) {
        i += 2;  // "${" without its brace is dropped; scanning goes on
      } else {
        out += Value(std::string(t.substr(i + 2, close - i - 2)));
        i = close + 1;
      }
    } else if (Special(c)) {
      // A special character is a whole name by itself, so "$12" is the value of "1" followed by a
      // plain "2", giving "one2".
      out += Value(std::string(1, c));
      i += 2;
    } else if (NameChar(c)) {
      size_t j = i + 1;
      while (j < t.size() && NameChar(t[j])) ++j;
      out += Value(std::string(t.substr(i + 1, j - i - 1)));
      i = j;
    } else {
      // Only the "$" is copied here; the character after it is handled by the next round.
      out += t[i++];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Variables inherited from the caller would expand in ExpandEnv but not in the model, so they
  // are removed first.
  clearenv();
  for (const auto& [name, value] : Env()) setenv(name.c_str(), value.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string got = shell::ExpandEnv(text);
  const std::string want = Model(text);
  FUZZ_CHECK(got == want,
             "input " + fuzz::Show(text) + " got " + fuzz::Show(got) + " want " + fuzz::Show(want));
  return 0;
}
