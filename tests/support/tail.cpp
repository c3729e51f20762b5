/*
 * Cuts a text or a file down to its last lines and renders them so that binary content can be
 * printed. Both entry points end in TailOf, which applies the byte limit, then the line limit, and
 * passes what is left to Visible. TailOfFile reads only the end of a file and hands over how many
 * bytes it skipped, so the note counts from the start of the file.
 */
#include "support/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "helper/fd.h"

namespace testsupport {
namespace {

// text with the bytes that do not print made visible.
std::string Visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\0') {
      size_t run = text.find_first_not_of('\0', i);
      if (run == std::string_view::npos) run = text.size();
      out += "[" + std::to_string(run - i) + " NUL bytes]";
      i = run;
      continue;
    }
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays as it was.
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

// The last lines of the end of something left out bytes long before it.
std::string TailOf(std::string_view end, size_t left_out, size_t lines) {
  if (end.size() > kTailBytes) {
    left_out += end.size() - kTailBytes;
    end.remove_prefix(end.size() - kTailBytes);
  }
  // A final line feed ends the last line; it does not begin another.
  size_t pos = end.size() - (end.ends_with('\n') ? 1 : 0);
  size_t begin = end.size();
  for (size_t seen = 0; seen < lines; ++seen) {
    // At pos 0 the subtraction would wrap round and search the whole text. With "a\nb\n" and one
    // line, pos starts at 3, the feed is found at 1 and "b\n" is kept.
    const size_t feed = pos == 0 ? std::string_view::npos : end.rfind('\n', pos - 1);
    if (feed == std::string_view::npos) {
      begin = 0;
      break;
    }
    begin = feed + 1;
    pos = feed;
  }
  left_out += begin;
  end.remove_prefix(begin);
  std::string out;
  if (left_out > 0) out = "[... " + std::to_string(left_out) + " bytes before these]\n";
  return out + Visible(end);
}

}  // namespace

std::string Tail(std::string_view text, size_t lines) { return TailOf(text, 0, lines); }

std::string TailOfFile(const std::string& path, size_t lines) {
  helper::Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    return "[" + path + ": " + std::strerror(errno) + "]\n";
  }
  if (!S_ISREG(st.st_mode)) return "[" + path + ": not a regular file]\n";
  const off_t from = st.st_size > static_cast<off_t>(kTailBytes) ? st.st_size - kTailBytes : 0;
  std::string end(static_cast<size_t>(st.st_size - from), '\0');
  size_t got = 0;
  while (got < end.size()) {
    const ssize_t n = pread(fd.get(), end.data() + got, end.size() - got, from + got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // A file that shrank after fstat yields fewer bytes; the unread zeros must not show as NUL
  // bytes.
  end.resize(got);
  return TailOf(end, static_cast<size_t>(from), lines);
}

}  // namespace testsupport
