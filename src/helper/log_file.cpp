#include "helper/log_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>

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

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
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

Error WriteFully(int fd, std::string_view data, const std::string& path, size_t* written) {
  *written = 0;
  while (*written < data.size()) {
    ssize_t w = write(fd, data.data() + *written, data.size() - *written);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::Errno("write " + path, errno);
    }
    *written += static_cast<size_t>(w);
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
  cleanup_requests_.Close();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
  if (fd_ >= 0) close(fd_);
}

TimePoint LogFile::Now() const {
  return settings_.now ? settings_.now() : std::chrono::system_clock::now();
}

Error LogFile::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  return WriteLocked(line);
}

Error LogFile::WriteLast(std::string_view line) {
  mu_.lock();  // never unlocked: the process ends holding it
  return line.empty() ? Error() : WriteLocked(line);
}

Error LogFile::WriteLocked(std::string_view line) {
  const int64_t n = static_cast<int64_t>(line.size());
  if (n > settings_.max_size) {
    return Error("write length " + std::to_string(n) + " exceeds maximum file size " +
                 std::to_string(settings_.max_size));
  }
  if (fd_ < 0) {
    if (Error err = OpenExistingOrNew(n)) return err;
  }
  // Reaching the maximum exactly is allowed; only passing it rotates.
  if (size_ + n > settings_.max_size) {
    if (Error err = Rotate()) return err;
  }
  size_t written = 0;
  Error err = WriteFully(fd_, line, settings_.path, &written);
  size_ += static_cast<int64_t>(written);
  return err;
}

Error LogFile::OpenExistingOrNew(int64_t n) {
  RequestCleanUp();
  struct stat st;
  if (stat(settings_.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return Error::Errno("stat " + settings_.path, errno).Prefixed("error getting log file info: ");
  }
  // At opening the limit is reached with ">=": a file that would end exactly
  // full is moved aside before the first line goes in.
  if (st.st_size + n >= settings_.max_size) return Rotate();
  int fd = open(settings_.path.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC);
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

Error LogFile::Rotate() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (Error err = OpenNew()) return err;
  RequestCleanUp();
  return {};
}

Error LogFile::OpenNew() {
  const std::string& path = settings_.path;
  PathParts parts = SplitPath(path);
  if (Error err = MakeDirs(parts.dir, 0744)) {
    return err.Prefixed("can't make directories for new logfile: ");
  }
  mode_t mode = 0644;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    std::string backup = BackupName(path, Now());
    if (rename(path.c_str(), backup.c_str()) != 0) {
      return Error::Errno("rename " + path + " " + backup, errno)
          .Prefixed("can't rename log file: ");
    }
    // The new file takes the old one's owner and group, so that rotating as
    // root does not hand the log to root.
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return Error::Errno("open " + path, errno);
    int rc = fchown(fd, st.st_uid, st.st_gid);
    int saved = errno;
    close(fd);
    if (rc != 0) return Error::Errno("chown " + path, saved);
  }
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return Error::Errno("open " + path, errno).Prefixed("can't open new logfile: ");
  }
  fd_ = fd;
  size_ = 0;
  return {};
}

void LogFile::RequestCleanUp() {
  if (!cleanup_thread_.joinable()) {
    cleanup_thread_ = std::thread([this] {
      while (cleanup_requests_.Take()) CleanUpPass();
    });
  }
  // A request that finds one already waiting is dropped: the waiting pass
  // has not listed the directory yet, so it sees this change too.
  cleanup_requests_.TryPut(true);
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
