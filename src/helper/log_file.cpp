#include "helper/log_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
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
  std::unique_lock<std::mutex> lock(cleanup_mu_);
  cleanup_cv_.wait(lock, [this] { return cleanup_jobs_ == 0; });
  if (fd_ >= 0) close(fd_);
}

TimePoint LogFile::Now() const {
  return settings_.now ? settings_.now() : std::chrono::system_clock::now();
}

Error LogFile::Write(std::string_view line, Error* notice) {
  std::lock_guard<std::mutex> lock(mu_);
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
  // Several logins may share the file, each rotating it when it fills up.
  // Under the file's lock, each checks that the path still holds the file it
  // has open (else another login rotated it: reopen) and decides by the
  // file's own size, so a file is rotated once, and no line goes into a file
  // that has been renamed away.
  bool at_open = false;  // an existing file was opened by this write
  for (int early = 0, rounds = 0;; ++rounds) {
    if (early == kMaxReopens || rounds == kMaxRounds) {
      return Error("log file " + path + " is replaced faster than it can be written");
    }
    if (fd_ < 0) {
      if (Error err = OpenExistingOrNew(&at_open)) return err;
      if (fd_ < 0) continue;  // another process made the file first: open that
    }
    const bool locked = LockFile();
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
    }
    struct stat path_st;
    if (lstat(path.c_str(), &path_st) != 0 || path_st.st_dev != open_dev_ ||
        path_st.st_ino != open_ino_) {
      // A file that filled up was rotated by another login while this one
      // waited for it, which busy writers may see again and again; one
      // replaced before it filled up is counted.
      struct stat open_st;
      if (fstat(fd_, &open_st) == 0 && open_st.st_size + n < settings_.max_size) ++early;
      CloseFile();  // releases the lock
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
        continue;  // the new file is locked and checked like any other
      }
      // A file that can't be rotated (a directory this user may not write,
      // say) takes the line all the same: a record past the limit is better
      // than a lost one. Said once, not for every record.
      if (!rotation_reported_ && notice != nullptr) {
        *notice = err.Prefixed("can't rotate log file, writing past its size limit: ");
        rotation_reported_ = true;
      }
    }
    Error err = WriteAll(fd_, line, "write " + path);
    if (locked) flock(fd_, LOCK_UN);
    return err;
  }
}

bool LogFile::LockFile() {
  if (lock_given_up_) return false;
  // Every login that writes the log may open it, and so hold its lock as
  // long as it likes: the lock is waited for once, for a moment, and then
  // the lines go in without it.
  const auto deadline = std::chrono::steady_clock::now() + settings_.lock_wait;
  const auto step = std::chrono::milliseconds(1);
  std::chrono::milliseconds waited{0};
  for (;;) {
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || waited >= settings_.lock_wait ||
        std::chrono::steady_clock::now() >= deadline) {
      lock_given_up_ = true;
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
  // A name that another login creates meanwhile is opened on the second round.
  for (int round = 0; round < 2; ++round) {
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
      bool exists = false;
      Error err = CreateNew(settings_.new_file_mode, &exists);
      if (exists) continue;  // made meanwhile: opened as any existing file
      return err;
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

Error LogFile::Rotate(const struct stat& old, Error* notice) {
  const std::string& path = settings_.path;
  // Before anything moves: a file that can't be replaced stays where it is.
  if (Error err = CheckCallerKeptOut()) return err;
  Fd fresh;
  std::string temp;
  if (Error err = MakeReplacement(old, &fresh, &temp)) {
    return err.Prefixed("can't make new logfile: ");
  }
  const std::string backup = BackupName(path, Now());
  // The new file takes the path in one step, so that no login finds the
  // path empty and creates a file of its own there. The old file's lock is
  // held until then, so a login waiting for it finds the new file.
  if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    // temp now names the old file.
    if (rename(temp.c_str(), backup.c_str()) != 0) {
      *notice =
          Error::Errno("rename " + temp + " " + backup, errno).Prefixed("can't rename log file: ");
    }
  } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
    // A file system without the exchange: move the old file aside, then
    // link the new one in, unless another login was quicker.
    if (rename(path.c_str(), backup.c_str()) != 0) {
      const int saved = errno;
      unlink(temp.c_str());
      return Error::Errno("rename " + path + " " + backup, saved)
          .Prefixed("can't rename log file: ");
    }
    const bool linked = link(temp.c_str(), path.c_str()) == 0;
    unlink(temp.c_str());
    if (!linked) fresh.reset();  // the caller opens what is at the path
  } else {
    const int saved = errno;
    unlink(temp.c_str());
    return Error::Errno("rename " + temp + " " + path, saved).Prefixed("can't rename log file: ");
  }
  CloseFile();
  fd_ = fresh.release();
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
    std::lock_guard<std::mutex> lock(cleanup_mu_);
    // A request that finds a pass already waiting is dropped: that pass has
    // not listed the directory yet, so it sees this change too.
    if (cleanup_queued_) return;
    cleanup_queued_ = true;
    ++cleanup_jobs_;
  }
  helper::Error err = helper::RunInBackground([this] {
    {
      std::lock_guard<std::mutex> lock(cleanup_mu_);
      cleanup_queued_ = false;
    }
    CleanUpPass();
    std::lock_guard<std::mutex> lock(cleanup_mu_);
    --cleanup_jobs_;
    cleanup_cv_.notify_all();
  });
  if (err) {
    // No thread to spare (the user is at their process limit): this pass
    // runs here, and the next request tries for a thread again.
    {
      std::lock_guard<std::mutex> lock(cleanup_mu_);
      cleanup_queued_ = false;
      --cleanup_jobs_;
    }
    CleanUpPass();
  }
}

void LogFile::CleanUpPass() {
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
