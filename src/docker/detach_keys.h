// The detach key sequence: its text syntax, the default, and the filter that
// recognises it when typed key by key on the login's input.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "helper/error.h"
#include "platform/io.h"

namespace docker {

/// ctrl-p (16) then ctrl-q (17). Sequences are byte strings.
std::string defaultDetachKeys();

/// Parses a comma-separated list of keys, one byte per piece: a single byte
/// stands for itself, "ctrl-@" .. "ctrl-_" (lower-case letters only) give 0
/// .. 31, "DEL" gives 127. Any other piece, the empty one included, fails
/// with "Unknown character: '<piece>'" and leaves *keys untouched.
helper::Error parseDetachKeys(std::string_view text, std::string* keys);

/// The error a filter read ends with once the whole sequence was typed:
/// "read escape sequence", Kind::kDetach.
helper::Error detachError();

/// A reader over input that holds back a detach sequence typed one byte per
/// read and ends with detachError() when the last key of it arrives. Only
/// reads that return exactly one byte take part: a sequence that arrives
/// within one read (a paste) passes through. Each filter read reads input
/// once, so a read that holds a key back delivers nothing and no error.
/// Held-back keys are delivered ahead of the next read's bytes; what does
/// not fit the caller's buffer is kept for the following reads, in order.
/// Close closes input (and may be called from another thread while a read
/// is blocked). REQUIRES: keys is not empty. input must outlive the filter.
std::unique_ptr<platform::ReadCloser> detachFilter(platform::ReadCloser& input, std::string keys);

}  // namespace docker
