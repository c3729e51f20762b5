// JSON strings from arbitrary bytes: the one encoder behind the log's records
// and the session records, each with its own rules for which bytes it
// escapes and how it replaces bytes that are no UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace helper {

/// Which bytes a JSON string escapes. All three write printable ASCII and
/// whole UTF-8 sequences as they are, '"' and '\\' as \" and \\, tab, line
/// feed and carriage return as \t \n \r, other bytes below 0x20 as \u00XX.
enum class JsonStringRules {
  /// The log's record keys and texts: \b and \f as such, DEL as \u007f,
  /// each byte outside a UTF-8 sequence as \ufffd.
  kLogRecord,
  /// Values of the log's records that JavaScript readers may embed:
  /// \b \f < > & as \u00XX, U+2028 and U+2029 escaped, DEL as it is, each
  /// byte outside a UTF-8 sequence as \ufffd.
  kLogValue,
  /// As nlohmann::json's dump without ensure_ascii and with its replacing
  /// error handler (asciicast files): \b and \f as such, DEL as it is, and
  /// each stretch that begins no whole sequence (a lead byte with the
  /// continuation bytes that could still follow it, or one byte that can't)
  /// as one U+FFFD, written as its UTF-8 bytes.
  kCast,
};

/// Appends text to *out as a quoted JSON string under rules. No allocation
/// beyond *out's growth.
void AppendJsonString(std::string_view text, JsonStringRules rules, std::string* out);

/// AppendJsonString without the quotes. The encoding of a text is that of
/// its parts, cut anywhere before an ASCII byte, one after the other.
void AppendJsonStringBody(std::string_view text, JsonStringRules rules, std::string* out);

/// AppendJsonStringBody of text from `from` up to where a run of at least
/// min_run bytes that rules write as they are (ASCII) begins, for a caller
/// that sends such runs on from text itself. Returns where it stopped: that
/// run's start, with its length in *run, or text.size() with *run 0.
size_t AppendJsonStringBodyUntilRun(std::string_view text, size_t from, size_t min_run,
                                    JsonStringRules rules, std::string* out, size_t* run);

/// The length of the well-formed UTF-8 sequence at s[i] (1 for ASCII), or 0
/// when none begins there: no overlong form, no surrogate, nothing past
/// U+10FFFF, nothing cut short by the end of s.
size_t Utf8Length(std::string_view s, size_t i);

}  // namespace helper
