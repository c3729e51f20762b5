// The log file writer: appends lines to one file, moves the file aside under a
// time-stamped backup name when it would grow past a maximum size, and prunes
// surplus and old backups in the background (helper::RunInBackground).
//
// Many processes (logins of different users) share the file, and any of them
// may be stopped at any moment, so no process waits on another: there is no
// lock between them. Each line is one write with O_APPEND; a file is only
// ever moved, never renamed over nor removed (except by the pruning), so a
// line written into a file that was just moved aside is in that backup.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/error.h"
#include "helper/fd.h"
#include "helper/thread.h"
#include "helper/thread_annotations.h"

namespace helper {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr int64_t kMaxLogFileSize = 100 * 1024 * 1024;
inline constexpr size_t kMaxLogBackups = 3;
inline constexpr std::chrono::hours kMaxLogAge{28 * 24};
/// A writer that finds the path empty (another login between moving the
/// full file aside and putting the next one in place, or stopped there)
/// waits this long at most, once in its life, before putting one there itself.
inline constexpr std::chrono::milliseconds kLogPathWait{100};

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
  /// How long a writer that had a file open waits for an empty path to be
  /// filled, once in its life (a wait that ran out is not made again).
  std::chrono::milliseconds path_wait = kLogPathWait;
  /// The pause between looks at the path; empty means sleeping that long.
  std::function<void(std::chrono::milliseconds)> pause;
};

/// A size-rotated log file. Opens nothing until the first Write.
class LogFile {
 public:
  explicit LogFile(LogFileSettings settings);
  /// Waits for the clean-up passes already requested to finish. The
  /// process-wide logger is never destroyed.
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  /// Appends line whole, opening or rotating the file first as needed.
  /// Thread-safe: one mutex covers the whole call, so lines never interleave.
  /// Other processes' writers are not waited for: while several write at the
  /// moment a file fills up, it may pass its maximum by their lines.
  /// A line longer than the maximum size is refused, never split. A file
  /// that can't be rotated takes the line past its maximum size; *notice
  /// (when given) then says why, the first time only in the writer's life.
  /// The error: the line is lost.
  Error Write(std::string_view line, Error* notice = nullptr);
  /// Writes line as Write does and then keeps the file locked for good: no
  /// later Write, from any thread, gets through. For the record that ends
  /// the process, so that nothing lands after it while the process goes.
  /// (Unchecked by the analysis, which has no word for a lock kept for good.)
  Error WriteLast(std::string_view line, Error* notice = nullptr) NO_THREAD_SAFETY_ANALYSIS;

 private:
  // How often one write reopens a path that another process keeps replacing
  // with files that are not full: a user's doing, not rotations.
  static constexpr int kMaxReopens = 8;
  // How often one write reopens the path at all: rotations by other logins
  // of files that filled up, which many busy writers make often.
  static constexpr int kMaxRounds = 1000;

  /// Opens the file at the path (a regular file, not through a link) or,
  /// when there is none, creates it; *opened_existing tells which. A writer
  /// that had a file open before makes the new one like that file
  /// (PutInPlace), after waiting a moment for another login to do so; no
  /// file may be open then, when another login's is to be opened. A file
  /// that this user may not open is reported, and left where it is.
  Error OpenExistingOrNew(bool* opened_existing) REQUIRES(mu_);  // and no file open
  /// Moves the open file (old: its status, read at the path) to a backup
  /// name that no file has, and puts a new one in its place, made whole
  /// first (PutInPlace). On an error nothing was moved and the old file
  /// stays open. Else the new file is open, or the old one still is when
  /// another login had rotated it first (the caller then finds the path
  /// changed), or none; *notice: the new file could not be put in place.
  Error Rotate(const struct stat& old, Error* notice) REQUIRES(mu_);
  /// Makes a file like old (MakeReplacement) and puts it at the path unless
  /// a file is there; then it is the open file. *placed: it was put there
  /// (else the one there was first, and nothing is open).
  Error PutInPlace(const struct stat& old, bool* placed) REQUIRES(mu_);
  /// Makes the file that PutInPlace puts in place, under a temporary name
  /// in the log's directory: *fd open on it, *name its path. It has old's
  /// permission bits and group (and owner, where the process may give it),
  /// so that every user who could write the old file can write the new one.
  Error MakeReplacement(const struct stat& old, Fd* fd, std::string* name) REQUIRES(mu_);
  /// Moves the file at the path to BackupName's name for now, or for the
  /// first millisecond after it that no file has: *backup. *gone: no file
  /// was at the path (another login moved it first).
  Error MoveAside(std::string* backup, bool* gone) REQUIRES(mu_);
  /// Creates the file at the path exclusively with mode (before the umask).
  /// *exists: something is at the path.
  Error CreateNew(mode_t mode, bool* exists) REQUIRES(mu_);
  /// Waits for a file at the path, path_wait at most, once in the writer's
  /// life: once a wait has run out, false at once. True: a file is there.
  [[nodiscard]] bool WaitForPath() REQUIRES(mu_);
  /// Empty unless hide_new_files_from_caller forbids a new file here.
  Error CheckCallerKeptOut() const REQUIRES(mu_);
  void CloseFile() REQUIRES(mu_);
  void RequestCleanUp();
  void CleanUpPass();  // a background job, or in its place when no thread can be had
  Error WriteLocked(std::string_view line, Error* notice) REQUIRES(mu_);
  TimePoint Now() const;

  const LogFileSettings settings_;
  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;  // -1 when no file is open
  // The open file's identity, read once per opening.
  bool open_known_ GUARDED_BY(mu_) = false;
  dev_t open_dev_ GUARDED_BY(mu_) = 0;
  ino_t open_ino_ GUARDED_BY(mu_) = 0;
  // The last file this writer had open, which a new file is made like.
  bool model_known_ GUARDED_BY(mu_) = false;
  struct stat model_ GUARDED_BY(mu_) {};
  bool path_wait_given_up_ GUARDED_BY(mu_) = false;
  bool rotation_reported_ GUARDED_BY(mu_) = false;
  Mutex cleanup_mu_;
  std::condition_variable cleanup_cv_;
  bool cleanup_queued_ GUARDED_BY(cleanup_mu_) = false;  // a pass waits to run
  int cleanup_jobs_ GUARDED_BY(cleanup_mu_) = 0;         // passes that may still touch this
};

// ---- The decisions of the writer as plain functions, for tests.

/// The name a rotated file gets: in path's directory, the base name without
/// its extension, "-", t in UTC as 2006-01-02T15-04-05.000, and the extension
/// (the base name from its last "." on). Two rotations in one millisecond
/// get the names of consecutive milliseconds (LogFile::MoveAside).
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
