// The end of a text or of a file, bounded, for a failing test to print: the
// last lines of a log or an output explain a failure, while the whole of it
// may be huge (a test may make the log a 100 MB sparse file) or binary.
//
// Usage:
//   EXPECT_NE(log.find(want), std::string::npos) << testsupport::Tail(log);
//   if (HasFailure()) std::cerr << "log:\n" << testsupport::TailOfFile(path);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace testsupport {

/// How much of the end is shown: at most this many lines, out of at most
/// this many bytes.
constexpr size_t kTailLines = 40;
constexpr size_t kTailBytes = 16 * 1024;

/// The last lines of text. Bytes that do not print (but tabs and line
/// feeds) show as \xNN, a run of NUL bytes as one note of its length; a
/// first line says how many bytes were left out, if any.
std::string Tail(std::string_view text, size_t lines = kTailLines);

/// Tail of the file at path, which is read no further back than its last
/// kTailBytes; a note instead when it is missing or not a regular file (a
/// FIFO is never opened for reading).
std::string TailOfFile(const std::string& path, size_t lines = kTailLines);

}  // namespace testsupport
