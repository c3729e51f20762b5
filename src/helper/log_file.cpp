#include "helper/log_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <thread>

#include "helper/fd.h"
#include "helper/path.h"

namespace helper {
namespace {

constexpr std::string_view kCompressSuffix = ".gz";
// How many milliseconds after the rotation's own a backup name may say, when
// the names before it are taken.
constexpr int kMaxBackupNameTries = 1000;
constexpr size_t kStampLength = sizeof("2006-01-02T15-04-05.000") - 1;

// The parts of a log path that backup names are built from.
struct PathParts {
  std::string dir;     // empty for a bare file name
  std::string prefix;  // base name without extension, then "-"
  std::string ext;     // base name from its last "." on, or empty
};

PathParts SplitPath(std::string_view path) {
  PathParts parts;
  size_t slash = path.rfind('/');
  std::string_view base = path;
  if (slash != std::string_view::npos) {
    parts.dir = std::string(path.substr(0, slash == 0 ? 1 : slash));
    base = path.substr(slash + 1);
  }
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) dot = base.size();
  parts.prefix = std::string(base.substr(0, dot)) + "-";
  parts.ext = std::string(base.substr(dot));
  return parts;
}

std::string Stamp(TimePoint t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Floor division keeps times before 1970 formatting like the others.
  time_t secs = static_cast<time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  int millis = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

// Reads exactly `width` decimal digits at s[pos].
bool Digits(std::string_view s, size_t pos, size_t width, int* out) {
  int v = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Parses a stamp in Stamp's layout as UTC; rejects dates that do not exist.
bool ParseStamp(std::string_view s, TimePoint* out) {
  if (s.size() != kStampLength) return false;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' || s[16] != '-' || s[19] != '.') {
    return false;
  }
  int year, month, day, hour, minute, second, millis;
  if (!Digits(s, 0, 4, &year) || !Digits(s, 5, 2, &month) || !Digits(s, 8, 2, &day) ||
      !Digits(s, 11, 2, &hour) || !Digits(s, 14, 2, &minute) || !Digits(s, 17, 2, &second) ||
      !Digits(s, 20, 3, &millis)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return false;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  time_t secs = timegm(&tm);
  // timegm normalises 31 April to 1 May; such a name is not a backup.
  if (tm.tm_mday != day || tm.tm_mon != month - 1) return false;
  *out = std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(millis);
  return true;
}

bool BackupTime(std::string_view name, const PathParts& parts, TimePoint* out) {
  auto with_ext = [&](std::string_view ext) {
    if (name.size() < parts.prefix.size() + ext.size()) return false;
    if (name.substr(0, parts.prefix.size()) != parts.prefix) return false;
    if (name.substr(name.size() - ext.size()) != ext) return false;
    return ParseStamp(
        name.substr(parts.prefix.size(), name.size() - parts.prefix.size() - ext.size()), out);
  };
  return with_ext(parts.ext) || with_ext(parts.ext + std::string(kCompressSuffix));
}

// Creates dir and its missing parents with mode (before the umask).
Error MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Errno("mkdir " + dir, ENOTDIR);
  }
  size_t end = dir.find_last_not_of('/');
  if (end == std::string::npos) return {};  // "/" itself
  size_t slash = dir.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirs(dir.substr(0, slash), mode)) return err;
  }
  if (mkdir(dir.c_str(), mode) != 0) {
    int saved = errno;
    // Lost a race with another creator: fine as long as a directory is there.
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error::Errno("mkdir " + dir, saved);
  }
  return {};
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// rename(2) that fails with EEXIST rather than replace a file at to.
// EINVAL: the file system can't promise that.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno == ENOSYS || errno == EOPNOTSUPP) errno = EINVAL;
  return -1;
}

// Moves from, a name that no other process uses, to to unless a file is
// there. Without RENAME_NOREPLACE a link does the same: it never replaces.
int MovePrivateNoReplace(const std::string& from, const std::string& to) {
  if (RenameNoReplace(from, to) == 0) return 0;
  if (errno != EINVAL) return -1;
  if (link(from.c_str(), to.c_str()) != 0) return -1;
  unlink(from.c_str());
  return 0;
}

}  // namespace

std::string BackupName(std::string_view path, TimePoint t) {
  PathParts parts = SplitPath(path);
  return JoinPath(parts.dir, parts.prefix + Stamp(t) + parts.ext);
}

std::vector<std::string> BackupsToRemove(std::string_view path,
                                         const std::vector<DirEntry>& entries, TimePoint now,
                                         size_t max_backups, std::chrono::hours max_age) {
  PathParts parts = SplitPath(path);
  struct Backup {
    std::string name;
    TimePoint time;
  };
  std::vector<Backup> backups;
  for (const DirEntry& e : entries) {
    TimePoint t;
    if (!e.is_dir && BackupTime(e.name, parts, &t)) backups.push_back({e.name, t});
  }
  std::stable_sort(backups.begin(), backups.end(),
                   [](const Backup& a, const Backup& b) { return a.time > b.time; });

  std::vector<std::string> remove;
  std::vector<Backup> kept;
  if (max_backups > 0 && backups.size() > max_backups) {
    // A file and its compressed twin count as one backup.
    std::set<std::string> seen;
    for (Backup& b : backups) {
      std::string_view base = b.name;
      if (base.ends_with(kCompressSuffix)) base.remove_suffix(kCompressSuffix.size());
      seen.insert(std::string(base));
      if (seen.size() > max_backups) {
        remove.push_back(std::move(b.name));
      } else {
        kept.push_back(std::move(b));
      }
    }
  } else {
    kept = std::move(backups);
  }
  if (max_age.count() > 0) {
    TimePoint cutoff = now - max_age;
    for (Backup& b : kept) {
      if (b.time < cutoff) remove.push_back(std::move(b.name));
    }
  }
  return remove;
}

LogFile::LogFile(LogFileSettings settings) : settings_(std::move(settings)) {}

LogFile::~LogFile() {
  // A pass touches nothing of this object once it has said so.
  MutexLock lock(cleanup_mu_);
  lock.Wait(cleanup_cv_, [this]() REQUIRES(cleanup_mu_) { return cleanup_jobs_ == 0; });
  if (fd_ >= 0) close(fd_);
}

TimePoint LogFile::Now() const {
  return settings_.now ? settings_.now() : std::chrono::system_clock::now();
}

Error LogFile::Write(std::string_view line, Error* notice) {
  MutexLock lock(mu_);
  return WriteLocked(line, notice);
}

Error LogFile::WriteLast(std::string_view line, Error* notice) {
  mu_.lock();  // never unlocked: the process ends holding it
  return line.empty() ? Error() : WriteLocked(line, notice);
}

Error LogFile::WriteLocked(std::string_view line, Error* notice) {
  const int64_t n = static_cast<int64_t>(line.size());
  if (n > settings_.max_size) {
    return Error("write length " + std::to_string(n) + " exceeds maximum file size " +
                 std::to_string(settings_.max_size));
  }
  const std::string& path = settings_.path;
  // Several logins may share the file, each rotating it when it fills up,
  // none waiting for another. Each checks that the path still holds the
  // file it has open (else another login rotated it: reopen) and decides by
  // the file's own size. A line that goes in just after another login moved
  // the file aside is in that backup: never lost, only not in the newest file.
  bool at_open = false;  // an existing file was opened by this write
  for (int early = 0, rounds = 0;; ++rounds) {
    if (early == kMaxReopens || rounds == kMaxRounds) {
      return Error("log file " + path + " is replaced faster than it can be written");
    }
    if (fd_ < 0) {
      if (Error err = OpenExistingOrNew(&at_open)) return err;
      if (fd_ < 0) continue;  // another process made the file first: open that
    }
    // The open file's identity never changes, so it is read once; the
    // path's look then tells both whether it still names that file and,
    // when it does, that file's size.
    if (!open_known_) {
      struct stat open_st;
      if (fstat(fd_, &open_st) != 0) {
        Error err = Error::Errno("stat " + path, errno);
        CloseFile();
        return err;
      }
      open_dev_ = open_st.st_dev;
      open_ino_ = open_st.st_ino;
      open_known_ = true;
      model_ = open_st;
      model_known_ = true;
    }
    struct stat path_st;
    if (lstat(path.c_str(), &path_st) != 0 || path_st.st_dev != open_dev_ ||
        path_st.st_ino != open_ino_) {
      // A file that filled up was rotated by another login, which busy
      // writers may see again and again; one replaced before it filled up
      // is counted.
      struct stat open_st;
      if (fstat(fd_, &open_st) == 0) {
        if (open_st.st_size + n < settings_.max_size) ++early;
        model_ = open_st;  // as it is now, for a file made in its place
      }
      CloseFile();
      at_open = false;
      continue;
    }
    // At opening the limit is reached with ">=": a file that would end
    // exactly full is moved aside before the first line goes in. While open,
    // reaching the maximum exactly is allowed; only passing it rotates.
    const int64_t size = path_st.st_size;
    if (at_open ? size + n >= settings_.max_size : size + n > settings_.max_size) {
      Error kept;
      Error err = Rotate(path_st, &kept);
      if (!err) {
        if (kept && notice != nullptr) *notice = kept;
        at_open = false;
        continue;  // the new file is checked like any other
      }
      // A file that can't be rotated (a directory this user may not write,
      // say) takes the line all the same: a record past the limit is better
      // than a lost one. Said once, not for every record.
      if (!rotation_reported_ && notice != nullptr) {
        *notice = err.Prefixed("can't rotate log file, writing past its size limit: ");
        rotation_reported_ = true;
      }
    }
    return WriteAll(fd_, line, "write " + path);
  }
}

bool LogFile::WaitForPath() {
  if (path_wait_given_up_) return false;
  const auto deadline = std::chrono::steady_clock::now() + settings_.path_wait;
  const auto step = std::chrono::milliseconds(1);
  std::chrono::milliseconds waited{0};
  for (;;) {
    struct stat st;
    if (lstat(settings_.path.c_str(), &st) == 0 || errno != ENOENT) return true;
    if (waited >= settings_.path_wait || std::chrono::steady_clock::now() >= deadline) {
      path_wait_given_up_ = true;
      return false;
    }
    if (settings_.pause) {
      settings_.pause(step);
    } else {
      std::this_thread::sleep_for(step);
    }
    waited += step;
  }
}

void LogFile::CloseFile() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  open_known_ = false;
}

Error LogFile::OpenExistingOrNew(bool* opened_existing) {
  RequestCleanUp();
  const std::string& path = settings_.path;
  *opened_existing = false;
  // A name that another login creates meanwhile is opened on the next round.
  for (int round = 0; round < 3; ++round) {
    // Not following a link: a user who may write the log's directory could
    // point it at any file that the login (root's under sudo too) may write.
    // Not blocking: a FIFO there would hold every login.
    int fd =
        open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st;
      if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return Error("open " + path + ": not a regular file");
      }
      fcntl(fd, F_SETFL, O_APPEND);  // back to blocking writes
      fd_ = fd;
      *opened_existing = true;
      return {};
    }
    const int open_errno = errno;
    if (open_errno == ELOOP) return Error("open " + path + ": is a symbolic link, not followed");
    if (open_errno == ENXIO) return Error("open " + path + ": not a regular file");
    if (open_errno == ENOENT) {
      if (!model_known_) {
        bool exists = false;
        Error err = CreateNew(settings_.new_file_mode, &exists);
        if (exists) continue;  // made meanwhile: opened as any existing file
        return err;
      }
      // The file this writer had open was moved aside: most likely another
      // login is about to put the next one in place. Should it not (stopped,
      // say), this writer does, a file like the last one it had. Either way
      // the caller opens what is there then (busy logins may have rotated
      // it again meanwhile: the caller bounds the rounds).
      if (WaitForPath()) return {};
      bool placed = false;
      if (Error err = PutInPlace(model_, &placed)) return err.Prefixed("can't make new logfile: ");
      return {};
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      return Error::Errno("stat " + path, errno).Prefixed("error getting log file info: ");
    }
    if (!S_ISREG(st.st_mode)) return Error("open " + path + ": not a regular file");
    // A file this user may not open is someone else's log, or the shared
    // log with the wrong mode: moving it aside would hand the log over to
    // this user and cost the others theirs.
    return Error::Errno("open " + path, open_errno);
  }
  return Error("open " + path + ": created and removed again meanwhile");
}

Error LogFile::MakeReplacement(const struct stat& old, Fd* fd, std::string* name) {
  std::string temp = settings_.path + ".new-XXXXXX";
  Fd made(mkostemp(temp.data(), O_APPEND | O_CLOEXEC));
  if (!made.ok()) return Error::Errno("create " + temp, errno);
  auto failed = [&](const std::string& what, int err) {
    unlink(temp.c_str());
    return Error::Errno(what + " " + temp, err);
  };
  // The old owner and group where the process may give them (root may);
  // else the group alone, which a member of it may give. Users who write
  // the old file through its group write the new one so too, whatever the
  // directory's set-group-id bit and this process's groups say.
  if (fchown(made.get(), old.st_uid, old.st_gid) != 0 &&
      fchown(made.get(), static_cast<uid_t>(-1), old.st_gid) != 0) {
    const int saved = errno;
    if ((old.st_mode & S_IWGRP) && !(old.st_mode & S_IWOTH)) {
      return failed("chgrp " + std::to_string(old.st_gid), saved);
    }
  }
  // The mode explicitly, not through this login's file-creation mask.
  if (fchmod(made.get(), old.st_mode & 0777) != 0) return failed("chmod", errno);
  *fd = std::move(made);
  *name = std::move(temp);
  return {};
}

Error LogFile::PutInPlace(const struct stat& old, bool* placed) {
  *placed = false;
  if (Error err = CheckCallerKeptOut()) return err;
  Fd fresh;
  std::string temp;
  if (Error err = MakeReplacement(old, &fresh, &temp)) return err;
  // Never over a file at the path: that may be another login's new file,
  // with lines in it already.
  if (MovePrivateNoReplace(temp, settings_.path) != 0) {
    const int saved = errno;
    unlink(temp.c_str());  // no other login ever had it open
    if (saved == EEXIST) return {};
    return Error::Errno("rename " + temp + " " + settings_.path, saved);
  }
  CloseFile();
  fd_ = fresh.release();
  *placed = true;
  RequestCleanUp();
  return {};
}

Error LogFile::MoveAside(std::string* backup, bool* gone) {
  const std::string& path = settings_.path;
  *gone = false;
  const TimePoint now = Now();
  for (int i = 0; i < kMaxBackupNameTries; ++i) {
    std::string name = BackupName(path, now + std::chrono::milliseconds(i));
    // Never over a backup: two logins may rotate within one millisecond.
    if (RenameNoReplace(path, name) == 0) {
      *backup = std::move(name);
      return {};
    }
    if (errno == EINVAL) {
      // A file system that can't promise it: only a rotation between the
      // look and the rename, in the same millisecond, could be lost.
      struct stat st;
      if (lstat(name.c_str(), &st) == 0) continue;
      if (rename(path.c_str(), name.c_str()) != 0) {
        *gone = errno == ENOENT;
        return Error::Errno("rename " + path + " " + name, errno);
      }
      *backup = std::move(name);
      return {};
    }
    if (errno != EEXIST) {
      *gone = errno == ENOENT;
      return Error::Errno("rename " + path + " " + name, errno);
    }
  }
  return Error("rename " + path + ": every backup name for " + std::to_string(kMaxBackupNameTries) +
               " ms from now is taken");
}

Error LogFile::Rotate(const struct stat& old, Error* notice) {
  const std::string& path = settings_.path;
  // Before anything moves: a file that can't be replaced stays where it is.
  if (Error err = CheckCallerKeptOut()) return err;
  // Logins that found the file full at the same moment all come here; the
  // first to move it aside rotates it, and the others find the path holding
  // the new file (or none yet): they write there, rotating nothing. Looked
  // at before the new file is made, and again just before the move.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !SameFile(st, old)) return {};
  Fd fresh;
  std::string temp;
  if (Error err = MakeReplacement(old, &fresh, &temp)) {
    return err.Prefixed("can't make new logfile: ");
  }
  if (lstat(path.c_str(), &st) != 0 || !SameFile(st, old)) {
    unlink(temp.c_str());
    return {};
  }
  std::string backup;
  bool gone = false;
  if (Error err = MoveAside(&backup, &gone)) {
    unlink(temp.c_str());
    if (gone) return {};  // another login moved it first
    return err.Prefixed("can't rename log file: ");
  }
  // Between the look and the move another login may have rotated the file
  // and put its new one in place: that one, not full, goes back, unless a
  // file took the path meanwhile (then it stays a backup, lines and all).
  if (lstat(backup.c_str(), &st) != 0 || !SameFile(st, old)) {
    if (RenameNoReplace(backup, path) != 0 && errno == EINVAL) {
      if (link(backup.c_str(), path.c_str()) == 0) unlink(backup.c_str());
    }
    unlink(temp.c_str());
    return {};
  }
  // The path is empty now: the new file goes in unless a writer that found
  // it so (this one stopped here for a while) put one there first.
  const bool placed = MovePrivateNoReplace(temp, path) == 0;
  const int saved = errno;
  CloseFile();
  if (placed) {
    fd_ = fresh.release();
  } else {
    unlink(temp.c_str());
    if (saved != EEXIST) {
      *notice = Error::Errno("rename " + temp + " " + path, saved)
                    .Prefixed("can't put new log file in place: ");
    }
  }
  RequestCleanUp();
  return {};
}

Error LogFile::CheckCallerKeptOut() const {
  if (!settings_.hide_new_files_from_caller || getuid() == 0) return {};
  std::string dir = SplitPath(settings_.path).dir;
  if (dir.empty()) dir = ".";
  // access() answers for the real user and group: the caller's.
  if (access(dir.c_str(), X_OK) == 0) {
    return Error("can't make a new log file in " + dir +
                 ": the login user may enter that directory, and the file would be theirs");
  }
  // The caller reaches as far as the missing part: a directory made there
  // would be theirs.
  if (errno == ENOENT) {
    return Error("can't make a new log file: " + dir +
                 " does not exist, and a directory made by this login would be the login user's");
  }
  return {};
}

Error LogFile::CreateNew(mode_t mode, bool* exists) {
  const std::string& path = settings_.path;
  if (Error err = CheckCallerKeptOut()) return err;
  if (Error err = MakeDirs(SplitPath(path).dir, 0744)) {
    return err.Prefixed("can't make directories for new logfile: ");
  }
  // Exclusive: whatever another user put at the path meanwhile (a link to
  // a file to be truncated, say) is not opened.
  int fd =
      open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    *exists = errno == EEXIST;
    return Error::Errno("open " + path, errno).Prefixed("can't open new logfile: ");
  }
  fd_ = fd;
  return {};
}

void LogFile::RequestCleanUp() {
  {
    MutexLock lock(cleanup_mu_);
    // A request that finds a pass already waiting is dropped: that pass has
    // not listed the directory yet, so it sees this change too.
    if (cleanup_queued_) return;
    cleanup_queued_ = true;
    ++cleanup_jobs_;
  }
  helper::Error err = helper::RunInBackground([this] {
    {
      MutexLock lock(cleanup_mu_);
      cleanup_queued_ = false;
    }
    CleanUpPass();
    MutexLock lock(cleanup_mu_);
    --cleanup_jobs_;
    cleanup_cv_.notify_all();
  });
  if (err) {
    // No thread to spare (the user is at their process limit): this pass
    // runs here, and the next request tries for a thread again.
    {
      MutexLock lock(cleanup_mu_);
      cleanup_queued_ = false;
      --cleanup_jobs_;
    }
    CleanUpPass();
  }
}

void LogFile::CleanUpPass() {
  if (settings_.max_backups == 0 && settings_.max_age.count() <= 0) return;  // keeps every backup
  PathParts parts = SplitPath(settings_.path);
  std::string dir = parts.dir.empty() ? "." : parts.dir;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<DirEntry> entries;
  while (struct dirent* ent = readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // lstat: a link to a directory is not a directory here, as when listing.
    bool is_dir = lstat(JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    entries.push_back({std::move(name), is_dir});
  }
  closedir(d);
  for (const std::string& name :
       BackupsToRemove(settings_.path, entries, Now(), settings_.max_backups, settings_.max_age)) {
    unlink(JoinPath(dir, name).c_str());  // a file that stays is tried again next pass
  }
}

}  // namespace helper
