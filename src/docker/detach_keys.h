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
/// The default sequence in the text syntax, as the engine is told it.
inline constexpr const char* kDefaultDetachKeysText = "ctrl-p,ctrl-q";

/// Parses a comma-separated list of keys, one byte per piece: a single byte
/// stands for itself, "ctrl-@" .. "ctrl-_" (lower-case letters only) give 0
/// .. 31, "DEL" gives 127. Any other piece, the empty one included, fails
/// with "Unknown character: '<piece>'" and leaves *keys untouched.
helper::Error parseDetachKeys(std::string_view text, std::string* keys);

/// The length of the notice at the end of output with which an engine tells
/// that it ended the attach on its own detach keys (Docker writes
/// "exec attach failed: error on attach stdin: read escape sequence" and a
/// line end, then closes the stream); 0 when output does not end with it.
/// The output relay keeps such a tail off the terminal and counts the end
/// as a detach.
size_t EngineDetachNoticeLength(std::string_view output);

/// The error a filter read ends with once the whole sequence was typed:
/// "read escape sequence", Kind::kDetach.
helper::Error DetachError();

/// A reader over input that takes the detach sequence out of it, however
/// the sequence arrives: typed key by key, within one read (a paste, a fast
/// typist over a slow link, a terminal multiplexer), or with other bytes
/// around it. The bytes before the sequence are delivered; the read after
/// them ends with DetachError(), and what followed the sequence is dropped.
/// So the delivered bytes never hold the sequence, and an engine told the
/// same keys never sees them. A tail of the input that may still grow into
/// the sequence is held back (a lone ctrl-p until the next key); a read that
/// only holds back delivers nothing and no error. Each filter read reads
/// input at most once. Held-back bytes come ahead of the next read's; what
/// does not fit the caller's buffer is kept for the following reads, in
/// order. The input's end or error delivers what was held, then the error.
/// Close closes input (and may be called from another thread while a read
/// is blocked). REQUIRES: keys is not empty. input must outlive the filter.
std::unique_ptr<platform::ReadCloser> detachFilter(platform::ReadCloser& input, std::string keys);

}  // namespace docker
