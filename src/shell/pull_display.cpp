#include "shell/pull_display.h"

#include <cstdio>
#include <utility>

#include "helper/fd.h"

namespace shell {
namespace {

// Clears the rest of the line after the cursor.
constexpr const char* kClearToEnd = "\x1b[K";

// The engine's and the registry's words reach a terminal: no control
// character goes with them. Printable ASCII alone: a terminal in UTF-8 takes
// U+0080-U+009F (0xc2 0x80-0x9f) as controls too (U+009B opens a control
// sequence, U+009D a command, the clipboard's among them), and an 8-bit one
// takes the bytes 0x80-0x9f so. Image references and the engine's messages
// are ASCII.
std::string Printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u >= 0x7f) ? '?' : c;
  }
  return out;
}

}  // namespace

std::string ByteCount(int64_t n) {
  if (n < 1000) return std::to_string(n) + " B";
  static const char* const kUnits[] = {"kB", "MB", "GB", "TB"};
  double value = static_cast<double>(n) / 1000;
  size_t unit = 0;
  while (value >= 1000 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

PullDisplay::PullDisplay(int fd, std::string image, bool updating, std::chrono::milliseconds every)
    : fd_(fd), image_(Printable(image)), updating_(updating), every_(every) {}

std::string PullDisplay::Summary() const {
  std::string text = std::to_string(state_.layers_done) + "/" + std::to_string(state_.layers) +
                     " layer" + (state_.layers == 1 ? "" : "s");
  if (state_.total > 0) text += ", " + ByteCount(state_.bytes) + " of " + ByteCount(state_.total);
  return text;
}

void PullDisplay::Write(const std::string& text) const { (void)helper::WriteAll(fd_, text); }

void PullDisplay::Begin() {
  Write(updating_ ? "Pulling image " + image_ + " ..." : "Pulling image " + image_ + "\n");
}

void PullDisplay::Update(const engine::PullState& state) {
  state_ = state;
  if (!updating_) return;
  const auto now = std::chrono::steady_clock::now();
  if (shown_ && now - *shown_ < every_) return;
  shown_ = now;
  Write("\rPulling image " + image_ + ": " + Summary() + kClearToEnd);
}

void PullDisplay::End(const helper::Error& err, bool with_reason) {
  std::string text;
  if (err) {
    text = "Pulling image " + image_ + " failed";
    if (with_reason) text += ": " + Printable(err.message());
  } else {
    // A stream that named no layer gives no count.
    text = "Pulled image " + image_;
    if (state_.layers > 0) {
      text += ": " + std::to_string(state_.layers) + " layer" + (state_.layers == 1 ? "" : "s") +
              (state_.total > 0 ? ", " + ByteCount(state_.total) : std::string());
    }
  }
  // A terminal not yet in raw mode turns the line feed into both.
  Write(updating_ ? "\r" + text + kClearToEnd + "\n" : text + "\n");
}

}  // namespace shell
