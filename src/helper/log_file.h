// The log file writer: appends lines to one file, moves the file aside under a
// time-stamped backup name when it would grow past a maximum size, and prunes
// surplus and old backups in a clean-up thread of its own.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helper/error.h"
#include "platform/queue.h"

namespace helper {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr int64_t kMaxLogFileSize = 100 * 1024 * 1024;
inline constexpr size_t kMaxLogBackups = 3;
inline constexpr std::chrono::hours kMaxLogAge{28 * 24};

struct LogFileSettings {
  std::string path;
  int64_t max_size = kMaxLogFileSize;
  size_t max_backups = kMaxLogBackups;
  std::chrono::hours max_age = kMaxLogAge;
  /// The mode a new log file is made with (before the umask); a rotated
  /// file's successor takes the old file's.
  mode_t new_file_mode = 0644;
  /// Set in a set-group-id process, whose new files belong to the user who
  /// started it: no file is made (neither the first nor a rotated file's
  /// successor) in a directory that user may enter, where they could open
  /// their file and read or rewrite every record in it, nor a directory for
  /// it where that user reaches.
  bool hide_new_files_from_caller = false;
  /// The clock for backup names and the age limit; empty means the system clock.
  std::function<TimePoint()> now;
};

/// A size-rotated log file. Opens nothing until the first Write.
class LogFile {
 public:
  explicit LogFile(LogFileSettings settings);
  /// Closes the request queue and waits for the clean-up thread to finish the
  /// passes already requested. The process-wide logger is never destroyed.
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  /// Appends line whole, opening or rotating the file first as needed.
  /// Thread-safe: one mutex covers the whole call, so lines never interleave.
  /// A line longer than the maximum size is refused, never split.
  Error Write(std::string_view line);
  /// Writes line as Write does and then keeps the file locked for good: no
  /// later Write, from any thread, gets through. For the record that ends
  /// the process, so that nothing lands after it while the process goes.
  Error WriteLast(std::string_view line);

 private:
  // How often one write reopens a path that another process keeps replacing.
  static constexpr int kMaxReopens = 8;

  // All REQUIRES: mu_ held.
  /// Opens the file at the path (a regular file, not through a link) or
  /// creates it; *opened_existing tells which.
  Error OpenExistingOrNew(bool* opened_existing);  // REQUIRES: no file open
  /// Moves the open file, which is the one at the path (old: its status),
  /// to its backup name and opens a new one in its place; no file is open
  /// when another process made the new one first.
  Error Rotate(const struct stat& old);
  Error MoveAsideAndCreate(const struct stat& old);
  /// Creates the file at the path exclusively with mode (before the umask)
  /// and, given old, old's owner and group. *exists: something is at the path.
  Error CreateNew(mode_t mode, const struct stat* old, bool* exists);
  /// Empty unless hide_new_files_from_caller forbids a new file here.
  Error CheckCallerKeptOut() const;
  void CloseFile();
  void RequestCleanUp();
  void CleanUpPass();  // runs on the clean-up thread only
  Error WriteLocked(std::string_view line);
  TimePoint Now() const;

  const LogFileSettings settings_;
  std::mutex mu_;
  int fd_ = -1;                   // guarded by mu_; -1 when no file is open
  bool lock_waited_out_ = false;  // guarded by mu_: the last write did not get the file's lock
  platform::Queue<bool> cleanup_requests_{1};
  std::thread cleanup_thread_;  // guarded by mu_; started by the first request
};

// ---- The decisions of the writer as plain functions, for tests.

/// The name a rotated file gets: in path's directory, the base name without
/// its extension, "-", t in UTC as 2006-01-02T15-04-05.000, and the extension
/// (the base name from its last "." on).
/// Example: "/var/log/yv-shell.log" -> "/var/log/yv-shell-2021-09-01T10-00-00.000.log".
std::string BackupName(std::string_view path, TimePoint t);

/// One entry of the log file's directory.
struct DirEntry {
  std::string name;
  bool is_dir = false;
};

/// The names in entries that a clean-up pass removes: backups of path
/// (BackupName's shape, optionally followed by ".gz"), newest first by the
/// time in the name; beyond max_backups distinct names (without ".gz") the
/// rest, and of those kept every one older than now - max_age.
std::vector<std::string> BackupsToRemove(std::string_view path,
                                         const std::vector<DirEntry>& entries, TimePoint now,
                                         size_t max_backups, std::chrono::hours max_age);

}  // namespace helper
