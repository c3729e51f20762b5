// The process-wide logger: one JSON object per line, written to a
// size-rotated file, filtered by a process-wide lowest level.
//
// Usage:
//   helper::LogInfo().Msgf("Shell login from %s", user);
//   helper::LogDebug().Json("cmd", helper::EncodeJson(list)).Msg("");
//   helper::LogFatal(err);  // record with "error", a line on stderr, then _exit(1)
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "helper/error.h"
#include "helper/json_string.h"  // Utf8Length, and the encoder behind these

namespace helper {

enum class Level : int8_t {
  kTrace = -1,
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,
  kPanic = 5,
  kDisabled = 7,
};

/// strftime layout of the "time" member (local time); the main routine sets
/// it once, before any record is made. Default: "%Y-%m-%d %H:%M:%S".
void SetTimeLayout(std::string layout);

/// Sets the process-wide lowest level and installs the rotating JSON-lines
/// writer for path (no file is opened until the first record passes the
/// filter). A record is written when its level is at least `level`. Call
/// once, before any other thread exists; until then every record is dropped.
/// A new log file is made with new_file_mode (before the umask); with
/// hide_new_files_from_caller, only where the real user can't reach it
/// (LogFileSettings).
void InitLog(const std::string& path, int8_t level, mode_t new_file_mode = 0644,
             bool hide_new_files_from_caller = false);

/// One argument of Msgf: a text, a bool ("%t"), a whole number, or an error's text.
class FormatArg {
 public:
  FormatArg(std::string_view s) : text_(s) {}
  FormatArg(const std::string& s) : text_(s) {}
  FormatArg(const char* s) : text_(s) {}
  FormatArg(bool b) : text_(b ? "true" : "false") {}
  FormatArg(const Error& e) : text_(e.message()) {}
  template <typename T,
            typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
  FormatArg(T v) : text_(std::to_string(v)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

/// The most bytes of a text that users supply (a command, a variable's
/// value, a name) that one record holds. Text fields and messages are cut
/// there, so that no login can fill the shared log with a few records.
inline constexpr size_t kMaxRecordText = 4096;

/// text when it has max bytes at most; else its first max bytes at most,
/// cut before a UTF-8 character, then " [N bytes left out]".
/// Example: BoundText("abcdef", 4) -> "abcd [2 bytes left out]".
std::string BoundText(std::string_view text, size_t max = kMaxRecordText);

/// list with max bytes at most between its texts: the first text that does
/// not fit is cut as BoundText cuts it, and the texts after it are left out,
/// their bytes counted in its note.
/// Example: BoundList({"ab", "cdef", "gh"}, 4) -> {"ab", "cd [4 bytes left out]"}.
std::vector<std::string> BoundList(const std::vector<std::string>& list,
                                   size_t max = kMaxRecordText);

/// printf-like: %s, %v, %d and %t each take the next argument's text; %% is
/// a percent sign. A missing argument renders as "%!s(MISSING)" (with the
/// verb's letter), surplus ones as "%!(EXTRA a, b)", another verb letter as
/// "%!x(text)" and a lone "%" at the end as "%!(NOVERB)".
std::string Sprintf(std::string_view format, std::initializer_list<FormatArg> args);

/// Writes a fatal record with the "error" field and no message, then, at
/// every level, the line "yv-shell: <context><error text>" on standard error
/// (after line_begin, such as "\r\n" from a login whose output left the
/// cursor inside a line), and exits 1 (Exit): the log may be
/// out of the user's reach, the line is not. context, such as "Unable to
/// resolve the login user: ", says more to the user; the record carries the
/// error alone. The line goes through TerminalText: the error may carry the
/// engine's or a registry's words. No record of another thread follows a fatal one in the log;
/// a second fatal end waits for the first.
/// Runs nothing of the login's: a login ends through its own object, which
/// finishes what it owns first.
[[noreturn]] void LogFatal(const Error& err, std::string_view context = {},
                           std::string_view line_begin = {});

/// A record being built. When its level is below the lowest level it is
/// inert: adding fields does nothing and finishing writes nothing (a fatal
/// record still ends the process).
class Event {
 public:
  explicit Event(Level level);
  Event(Event&&) = default;
  Event(const Event&) = delete;

  /// A text field; the value is cut at kMaxRecordText (BoundText).
  Event& Str(std::string_view key, std::string_view value);
  /// A field whose value is already-encoded JSON (see EncodeJson).
  Event& Json(std::string_view key, std::string encoded_json);
  /// The "error" field with err's text; nothing when err is success.
  Event& Err(const Error& err);

  /// Finishes the record with a message (may be empty, cut at
  /// kMaxRecordText as BoundText cuts it) and writes the line.
  /// A fatal record then ends the process with status 1.
  void Msg(std::string_view message);
  template <typename... Args>
  void Msgf(std::string_view format, const Args&... args) {
    // An inert record is not formatted (Msg still ends the process when fatal).
    Msg(enabled_ ? Sprintf(format, {FormatArg(args)...}) : std::string());
  }

  /// Whether the record will be written, so that a caller can skip building
  /// a costly field for a record the level keeps out.
  bool enabled() const { return enabled_; }

 private:
  friend void LogFatal(const Error& err, std::string_view context, std::string_view line_begin);
  // Writes the line when enabled (a fatal record closes the log to the
  // other threads, also when the level keeps it out); never ends the process.
  void Write(std::string_view message);

  Level level_;
  bool enabled_;
  std::string line_;  // the members built so far, after "level"
};

inline Event LogDebug() { return Event(Level::kDebug); }
inline Event LogInfo() { return Event(Level::kInfo); }
inline Event LogWarn() { return Event(Level::kWarn); }
inline Event LogError() { return Event(Level::kError); }
/// One line on standard error in the plain layout
/// "YYYY/MM/DD HH:MM:SS message\n", in a single write.
void StderrLine(std::string_view message);

/// One line for the user on standard error, "yv-shell: " and text, in one
/// write, after line_begin (as LogFatal's): for an end that is no failure
/// of the program's own.
void UserLine(std::string_view text, std::string_view line_begin = {});

/// Ends the process at once with status, without running static destructors;
/// every write of the program is unbuffered, so nothing is lost. Runs
/// nothing else: what a login must write last, its object writes first.
[[noreturn]] void Exit(int status);

// ---- Encoders, exposed for tests and for the callers that build record values.

/// A text as a JSON string under the record rules (quotes included).
std::string EncodeRecordString(std::string_view text);
/// A text as a JSON string under the rules for strings inside record and
/// list values ("<", ">", "&", U+2028 and U+2029 escaped; quotes included).
std::string EncodeValueString(std::string_view text);
/// text as it may reach a terminal: each control character (C0, DEL, C1)
/// and each byte outside well-formed UTF-8 becomes "?"; the rest is kept.
std::string TerminalText(std::string_view text);
/// A list of texts as a JSON array (EncodeValueString for each element).
std::string EncodeStringList(const std::vector<std::string>& list);

}  // namespace helper
