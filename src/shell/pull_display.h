// A pull's progress for the person waiting on it: on a terminal, one line
// rewritten in place (layers and bytes); elsewhere, a line when the pull
// starts and one when it ends, so that a remote command's output stays
// readable.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/client.h"
#include "helper/error.h"

namespace shell {

/// "512 B", "12.3 kB", "40.1 MB", "1.2 GB": powers of 1000, as the engine's
/// own client counts.
std::string ByteCount(int64_t n);

class PullDisplay {
 public:
  /// Writes to fd; updating: rewrite one line in place (fd is a terminal),
  /// at most once in every.
  PullDisplay(int fd, std::string image, bool updating,
              std::chrono::milliseconds every = std::chrono::milliseconds(100));

  /// The pull begins.
  void Begin();
  /// What the pull has done; on a terminal, shown at once the first time,
  /// then at most once in every.
  void Update(const engine::PullState& state);
  /// The pull ended, with err when it failed; its reason is shown unless
  /// the caller tells it on a line of its own.
  void End(const helper::Error& err, bool with_reason = true);

 private:
  std::string Summary() const;
  void Write(const std::string& text) const;

  int fd_;
  std::string image_;
  bool updating_;
  std::chrono::milliseconds every_;
  engine::PullState state_;
  std::optional<std::chrono::steady_clock::time_point> shown_;  // the last update shown
};

}  // namespace shell
