#include "shell/exact_command.h"

#include <algorithm>

#include "helper/log.h"

namespace shell {
namespace {

bool IsUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = helper::Utf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A printf format that writes text single-quoted for the shell: "'" becomes
// '\'' and each byte outside UTF-8 an octal escape of three digits (so that
// a digit after it is never read as part of it). The format is UTF-8, and
// it begins with a quote, which printf never takes for an option.
std::string QuotingFormat(const std::string& text) {
  std::string f = "'";
  for (size_t i = 0; i < text.size();) {
    const size_t n = helper::Utf8Length(text, i);
    if (n == 0) {
      const auto b = static_cast<unsigned char>(text[i]);
      f += '\\';
      f += static_cast<char>('0' + (b >> 6));
      f += static_cast<char>('0' + ((b >> 3) & 7));
      f += static_cast<char>('0' + (b & 7));
      ++i;
      continue;
    }
    const char c = text[i];
    if (c == '\'') {
      f += "'\\\\''";  // printf turns "\\" into one backslash
    } else if (c == '\\') {
      f += "\\\\";
    } else if (c == '%') {
      f += "%%";
    } else {
      f.append(text, i, n);
    }
    i += n;
  }
  f += "'";
  return f;
}

}  // namespace

std::vector<std::string> ExactCommand(const std::vector<std::string>& cmd) {
  if (std::all_of(cmd.begin(), cmd.end(), IsUtf8)) return cmd;
  // The quoted words end in a quote, so the command substitution drops no
  // trailing line feed of theirs, and no variable is set that the program
  // could inherit.
  std::string script = "eval \"exec";
  for (size_t i = 1; i <= cmd.size(); ++i) {
    script += " $(printf \"${" + std::to_string(i) + "}\")";
  }
  script += "\"";
  std::vector<std::string> out = {kRebuildShell, "-c", script, "sh"};
  for (const std::string& word : cmd) out.push_back(QuotingFormat(word));
  return out;
}

}  // namespace shell
