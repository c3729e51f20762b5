// The program's one error type: a value that is empty on success.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace helper {

/// An error value. A default-constructed Error means success; test with
/// `if (err)`. The message is the text that reaches logs and users, so
/// wrapping composes texts exactly ("prefix: cause").
class [[nodiscard]] Error {
 public:
  /// Kinds that callers must tell apart from the rest; everything else is
  /// kOther. The engine's answers get theirs where the engine client makes
  /// the error, so that no caller reads the engine's words:
  ///   kNotFound     no such container, exec or image
  ///   kNameConflict the name is held by another container
  ///   kNotRunning   the container is not running (stopped, or going away)
  ///   kApiTooOld    the engine refuses the client's API version as too old
  ///   kRefused      any other refusal the engine answered with
  enum class Kind {
    kNone,
    kOther,
    kEof,
    kDetach,
    kNotFound,
    kNameConflict,
    kNotRunning,
    kApiTooOld,
    kRefused,
  };

  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::kOther)
      : kind_(kind), message_(std::move(message)) {}

  /// The end of a stream ("EOF"), as a read reports it.
  static Error Eof() { return Error("EOF", Kind::kEof); }
  /// "<what>: <strerror(errnum)>".
  static Error Errno(std::string_view what, int errnum);

  explicit operator bool() const { return kind_ != Kind::kNone; }
  Kind kind() const { return kind_; }
  bool IsEof() const { return kind_ == Kind::kEof; }
  const std::string& message() const { return message_; }

  /// "<prefix><message>", keeping the kind. Wrapping success gives success.
  Error Prefixed(std::string_view prefix) const {
    if (!*this) return *this;
    return Error(std::string(prefix) + message_, kind_);
  }

 private:
  Kind kind_ = Kind::kNone;
  std::string message_;
};

}  // namespace helper
